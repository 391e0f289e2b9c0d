#!/usr/bin/env bash
# Installs the dependencies, builds everything and starts the desktop application on the current display
# (under a virtual X server when there is none). Arguments go to the application (a vexlo:, vexlokalvo: or
# kestvane: link).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/deps.sh
# The programs only, as they ship (-O2, no debug information): the tests and benchmarks are scripts/test.sh's.
. scripts/build_flags.sh
./scripts/build.sh build -DTARVOLEN_BUILD_TESTS=OFF -DTARVOLEN_BUILD_BENCH=OFF "${unity_flags[@]}" "${plain_flags[@]}"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display: starting tarvolen under a virtual X server (xvfb-run)."
  exec xvfb-run -a -s "-screen 0 1280x800x24" build/app/shell/tarvolen "$@"
fi
exec build/app/shell/tarvolen "$@"
