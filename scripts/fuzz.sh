#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (only they and the kernel libraries they link) and runs each one for
# a few seconds over its seeds, so that they cannot rot. scripts/fuzz.sh [build dir] [seconds per target]
# A target is the directory fuzz/<name>/ with its seeds in fuzz/<name>/seeds/; its executable is fuzz_<name>.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-fuzz}
secs=${2:-${TARVOLEN_FUZZ_SECONDS:-5}}

cmake -S . -B "$dir" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DTARVOLEN_FUZZ=ON \
  -DTARVOLEN_BUILD_TESTS=OFF -DTARVOLEN_BUILD_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1" \
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1" >/dev/null
cmake --build "$dir" --target tarvolen_fuzzers

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for t in fuzz/*/; do
  name=$(basename "$t")
  bin="$dir/fuzz/$name/fuzz_$name"
  [ -x "$bin" ] || { echo "fuzz: $bin was not built" >&2; exit 1; }
  seeds=()
  [ -d "$t/seeds" ] && seeds=("$t/seeds")
  mkdir -p "$work/$name"
  echo "fuzz: $name for ${secs}s"
  # New inputs go to a scratch corpus (the first directory); the checked-in seeds are only read.
  "$bin" -max_total_time="$secs" -seed=1 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$work/$name/" "$work/$name" "${seeds[@]}" 2>"$work/$name.log" || {
    tail -n 60 "$work/$name.log" >&2
    for a in "$work/$name"/crash-* "$work/$name"/leak-* "$work/$name"/timeout-* "$work/$name"/oom-*; do
      [ -e "$a" ] && { echo "fuzz: input that failed ($a), base64:" >&2; base64 "$a" >&2; }
    done
    exit 1
  }
  grep -E "stat::number_of_executed_units" "$work/$name.log" || true
done
