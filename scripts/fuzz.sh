#!/usr/bin/env bash
# Runs each libFuzzer target for a few seconds over its seeds, so that they cannot rot:
# scripts/fuzz.sh [build dir] [seconds per target] [target names...]. The targets live in the sanitizer build
# (scripts/test.sh makes it as build-asan); a directory that is not one yet is configured as one, and only the
# targets are built. Names pick targets to run long (scripts/fuzz.sh build-asan 600 dns socks_handshake): only
# those are built and run; with none, every target runs.
# A target is the directory fuzz/<name>/ with its seeds in fuzz/<name>/seeds/; it runs as fuzz_<name>, its own
# program or a link to the one it shares with the targets that link the same libraries (fuzz/CMakeLists.txt).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-asan}
# Three seconds each: its seeds and a little beyond. ~180 targets at five seconds came to 7.5 minutes on two cores.
secs=${2:-${TARVOLEN_FUZZ_SECONDS:-3}}
shift $(($# < 2 ? $# : 2))
targets=()
build=(tarvolen_fuzzers)
if [ $# -gt 0 ]; then
  build=()
  for name in "$@"; do
    name=${name#fuzz_}
    [ -f "fuzz/$name/CMakeLists.txt" ] || { echo "fuzz: no target fuzz/$name" >&2; exit 2; }
    targets+=("fuzz/$name/")
    build+=("fuzz_$name")
  done
else
  targets=(fuzz/*/)
fi
export CCACHE_BASEDIR="$PWD"

if ! grep -q '^TARVOLEN_FUZZ:BOOL=ON' "$dir/CMakeCache.txt" 2>/dev/null; then
  . scripts/build_flags.sh
  cmake -S . -B "$dir" -G Ninja "${sanitizer_flags[@]}" >/dev/null
fi
cmake --build "$dir" --target "${build[@]}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
run_one() {
  local t=$1 dir=$2 secs=$3 work=$4
  local name bin seeds=()
  name=$(basename "$t")
  bin="$dir/fuzz/$name/fuzz_$name"
  [ -x "$bin" ] || { echo "fuzz: $bin was not built" >&2; return 1; }
  [ -d "$t/seeds" ] && seeds=("$t/seeds")
  mkdir -p "$work/$name"
  # New inputs go to a scratch corpus (the first directory); the checked-in seeds are only read. What the code
  # under test logs goes to the target's log too, shown only when it fails.
  # libFuzzer stops once the whole seconds since its start exceed -max_total_time: N ran N + 1 seconds.
  local limit=$((secs > 1 ? secs - 1 : 1))
  if ! "$bin" -max_total_time="$limit" -seed=1 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$work/$name/" "$work/$name" "${seeds[@]}" >"$work/$name.log" 2>&1; then
    {
      echo "fuzz: $name failed"
      tail -n 60 "$work/$name.log"
      for a in "$work/$name"/crash-* "$work/$name"/leak-* "$work/$name"/timeout-* "$work/$name"/oom-*; do
        [ -e "$a" ] && { echo "fuzz: input that failed ($a), base64:"; base64 "$a"; }
      done
    } >&2
    return 1
  fi
  echo "fuzz: $name for ${secs}s: $(grep -E "stat::number_of_executed_units" "$work/$name.log" || true)"
}
export -f run_one
# One target per core: each is a single process.
printf '%s\n' "${targets[@]}" | xargs -P "$(nproc)" -I{} bash -c 'run_one "$@"' _ {} "$dir" "$secs" "$work"
