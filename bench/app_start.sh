#!/usr/bin/env bash
# Start-to-connected time of the real application: tarvolen under Xvfb (threaded render loop) in a new temporary
# home, from the launch until its core child runs and until the application reports the core initialised (the
# pipe connected and the init answered). Each run gets a new home, so every run is a first start.
# Usage: bench/app_start.sh <build dir> [runs, default 5]
set -euo pipefail
build=${1:?build directory}
runs=${2:-5}
app="$build/app/shell/tarvolen"
[ -x "$app" ] || app="$build/tarvolen"
[ -x "$app" ] || { echo "build the tarvolen target first" >&2; exit 1; }
command -v Xvfb >/dev/null || { echo "Xvfb is needed (package xvfb)" >&2; exit 1; }

work=$(mktemp -d)
xvfb=""
child=""
cleanup() {
  [ -n "$child" ] && kill "$child" 2>/dev/null && wait "$child" 2>/dev/null || true
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A display number nobody uses.
display=""
for n in $(seq 140 240); do
  if [ ! -e "/tmp/.X$n-lock" ] && [ ! -e "/tmp/.X11-unix/X$n" ]; then display=$n; break; fi
done
[ -n "$display" ] || { echo "no free display" >&2; exit 1; }
Xvfb ":$display" -screen 0 1600x1000x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X$display" ] && break; sleep 0.05; done

now_ms() { date +%s%3N; }
core_child() { pgrep -P "$1" -x tarvolenCore 2>/dev/null | head -1 || true; }

core_times=()
init_times=()
for run in $(seq "$runs"); do
  home="$work/home$run"
  mkdir -p "$home/rt"
  chmod 700 "$home/rt"
  log="$work/run$run.log"
  start=$(now_ms)
  env DISPLAY=":$display" QT_QPA_PLATFORM=xcb QSG_RENDER_LOOP=threaded HOME="$home" \
    XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache" \
    XDG_RUNTIME_DIR="$home/rt" "$app" >"$log" 2>&1 &
  child=$!
  core_ms=""
  init_ms=""
  while kill -0 "$child" 2>/dev/null && [ $(($(now_ms) - start)) -lt 60000 ]; do
    [ -z "$core_ms" ] && [ -n "$(core_child "$child")" ] && core_ms=$(($(now_ms) - start))
    if grep -q "\[APP\] init result: true" "$log"; then init_ms=$(($(now_ms) - start)); break; fi
    sleep 0.01
  done
  kill "$child" 2>/dev/null || true
  wait "$child" 2>/dev/null || true
  child=""
  if [ -z "$init_ms" ] || ! grep -q "\[APP\] IPC Connected" "$log"; then
    echo "run $run: the core was not connected within 60 s; the application wrote:" >&2
    tail -20 "$log" >&2
    exit 1
  fi
  echo "run $run: core child after ${core_ms:-?} ms, initialised and connected after $init_ms ms"
  core_times+=("${core_ms:-0}")
  init_times+=("$init_ms")
done

median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }
echo "median of $runs: core child after $(median "${core_times[@]}") ms, connected after $(median "${init_times[@]}") ms" \
  "(load $(cut -d' ' -f1 /proc/loadavg))"
