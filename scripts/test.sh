#!/usr/bin/env bash
# Installs the dependencies, builds everything and runs every test in one build: clang with AddressSanitizer and
# UndefinedBehaviorSanitizer, whose libraries also carry the fuzzer's coverage. It builds the programs, every test
# and the fuzz targets, runs every test, then each fuzz target briefly over its seeds.
# A second, g++ -O2 build of the programs and benchmarks as they ship (build-plain/) runs only with
# TARVOLEN_PLAIN=1: on two cores it took 32 of the 94 minutes of a cold run.
# TARVOLEN_SKIP_SANITIZE=1 skips the sanitizer build and its tests, TARVOLEN_SKIP_FUZZ=1 the fuzz runs.
set -euo pipefail
cd "$(dirname "$0")/.."
# Cache hits across checkouts in different folders (CI clones elsewhere than a developer's tree).
export CCACHE_BASEDIR="$PWD"
phase_start=$SECONDS
# What the builds cost (a figure to read, from a cold or a warm cache as this run was), then the tests that passed
# only on their re-run, whatever else happened.
print_summary() {
  local d
  for d in build-plain build-asan; do
    # The figure taken right after the build: the qmllint run after it would be the last one in its log.
    if [ -s "$d/build-cost.txt" ]; then
      echo "test.sh: cost of $d:"
      cat "$d/build-cost.txt"
    elif [ -s "$d/.ninja_log" ]; then
      echo "test.sh: cost of $d:"
      ./scripts/build_cost.sh "$d" 20 || true
    fi
  done
  if [ -s build-asan/flaky-tests.txt ]; then
    echo "test.sh: tests that failed once and passed on their re-run (flaky):"
    cat build-asan/flaky-tests.txt
  fi
}
trap print_summary EXIT
phase() {
  echo "test.sh: $1 took $((SECONDS - phase_start)) s"
  phase_start=$SECONDS
}

./scripts/deps.sh
phase "dependencies"
# g++ 12 destroys aggregate temporaries inside co_await expressions twice; none may come back.
/usr/bin/python3 scripts/check_coawait_temporaries.py
./scripts/check_kind_names.sh
# Text from the panel, a subscription, a node or the core is never drawn as markup.
/usr/bin/python3 scripts/check_plain_text.py
./scripts/check_format.sh
phase "source checks"
jobs=$(nproc)

. scripts/build_flags.sh

if [ "${TARVOLEN_PLAIN:-0}" = 1 ]; then
  ./scripts/build.sh build-plain "${unity_flags[@]}" -DTARVOLEN_BUILD_TESTS=OFF "${plain_flags[@]}"
  phase "plain build"
fi

if [ "${TARVOLEN_SKIP_SANITIZE:-0}" != 1 ]; then
  # clang's precompiled headers record the source and build folders, and the compiler cache then serves another
  # checkout nothing. So the sanitizer build runs from fixed paths: the checkout through a link, the build folder
  # beside it, build-asan/ here a link to it. One run holds them at a time; another checkout starts a clean build
  # folder (the cache fills it), as file times say nothing across checkouts.
  ci_root=${TARVOLEN_CI_ROOT:-/var/tmp/tarvolen-ci-$(id -u)}
  mkdir -p "$ci_root"
  exec 9>"$ci_root/lock"
  flock 9
  if [ "$(cat "$ci_root/checkout" 2>/dev/null)" != "$PWD" ]; then
    rm -rf "$ci_root/build-asan"
    echo "$PWD" > "$ci_root/checkout"
  fi
  ln -sfn "$PWD" "$ci_root/src"
  [ -L build-asan ] || rm -rf build-asan
  ln -sfn "$ci_root/build-asan" build-asan
  (export CCACHE_BASEDIR="$ci_root/src"
    cd "$ci_root/src"
    cmake -S "$ci_root/src" -B "$ci_root/build-asan" -G Ninja "${sanitizer_flags[@]}" >/dev/null
    rm -f "$ci_root/build-asan/build-cost.txt"
    cmake --build "$ci_root/build-asan"
    ./scripts/build_cost.sh "$ci_root/build-asan" 20 > "$ci_root/build-asan/build-cost.txt" || true
    # After the build: qmllint reads the type files the build wrote for every QML module (.qmllint.ini).
    cmake --build "$ci_root/build-asan" --target all_qmllint)
  phase "sanitizer build"
  rm -f build-asan/flaky-tests.txt
  # Two tests per core: most of them wait on sockets, peers and timers far more than they compute. On two cores
  # this took the first pass from 927 s to 599 s with the same failures.
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ./scripts/ctest_twice.sh build-asan $((jobs * 2))
  phase "sanitizer tests"
  if [ "${TARVOLEN_SKIP_FUZZ:-0}" != 1 ]; then
    ./scripts/fuzz.sh build-asan
    phase "fuzz runs"
  fi
fi
