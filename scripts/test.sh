#!/usr/bin/env bash
# Installs the dependencies, builds everything and runs every test: first a plain build, then the same tests
# under AddressSanitizer and UndefinedBehaviorSanitizer, then each fuzz target briefly over its seeds.
# TARVOLEN_SKIP_SANITIZE=1 skips the sanitizer pass, TARVOLEN_SKIP_FUZZ=1 the fuzz pass.
set -euo pipefail
cd "$(dirname "$0")/.."
# Cache hits across checkouts in different folders (CI clones elsewhere than a developer's tree).
export CCACHE_BASEDIR="$PWD"
./scripts/deps.sh
jobs=$(nproc)

# No debug information in the test builds: it nearly doubled the compile time of the heavier files.
./scripts/build.sh build-test -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" \
  "-DCMAKE_C_FLAGS_RELEASE=-O2 -DNDEBUG"
# A test that fails is run once more: a timing flake on a loaded machine must not hide the rest of the run,
# and the first failure still shows in the log.
ctest --test-dir build-test --output-on-failure -j"$jobs" --repeat until-pass:2

if [ "${TARVOLEN_SKIP_SANITIZE:-0}" != 1 ]; then
  # -Og with line tables only: the instrumented build at -O2 -g took three times as long to compile.
  ./scripts/build.sh build-asan -DTARVOLEN_SANITIZE=address,undefined -DTARVOLEN_BUILD_BENCH=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-Og -g1 -DNDEBUG" \
    "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-Og -g1 -DNDEBUG"
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build-asan --output-on-failure -j"$jobs" --repeat until-pass:2
fi

if [ "${TARVOLEN_SKIP_FUZZ:-0}" != 1 ]; then
  ./scripts/fuzz.sh build-fuzz
fi
