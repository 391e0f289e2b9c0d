#!/usr/bin/env bash
# Installs the dependencies, builds everything and starts the application.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/deps.sh
./scripts/build.sh build
if [ -x build/app/shell/tarvolen ]; then
  exec build/app/shell/tarvolen "$@"
fi
echo "Built everything under build/. The programs' entry points are not part of this build yet, so there is"
echo "nothing to start; run scripts/test.sh to exercise what exists."
