#!/usr/bin/env bash
# The real application under Xvfb with openbox: time from process start to the first frame of the root, then CPU
# time and frames drawn over a stretch shown idle against the same stretch hidden to the tray (Ctrl+W).
# Usage: bench/root/render_pause.sh <build dir> [seconds per stretch, default 60]
set -euo pipefail
build=${1:?build directory}
secs=${2:-60}
exe="$build/app/shell/tarvolen"
work=$(mktemp -d)
cleanup() {
  exec 3>&-
  for p in ${app:-} ${wm:-} ${xvfb:-}; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  if [ -n "${KEEP:-}" ]; then cp "$work/err" "$KEEP"; fi
  rm -rf "$work"
}
trap cleanup EXIT

exec 3> >(cat > "$work/display")
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp & xvfb=$!
for _ in $(seq 50); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=":$(head -1 "$work/display")"
openbox --sm-disable >/dev/null 2>&1 & wm=$!
sleep 0.7

export HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/run"
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
# One line per frame rendered, from Qt Quick's own render-loop timing.
export QT_LOGGING_RULES="qt.scenegraph.time.renderloop=true" QSG_RENDER_LOOP=basic
start=$(date +%s%N)
"$exe" > "$work/out" 2> "$work/err" & app=$!
while ! grep -q "first frame" "$work/err" 2>/dev/null; do
  kill -0 "$app" 2>/dev/null || { echo "tarvolen ended before its first frame"; tail -20 "$work/err"; exit 1; }
  sleep 0.01
done
echo "first frame: $(( ($(date +%s%N) - start) / 1000000 )) ms after the process started"

cpu() { awk '{print $14 + $15}' "/proc/$app/stat"; }
frames() { grep -c "syncAndRender" "$work/err" || true; }
tick=$(getconf CLK_TCK)
measure() {
  local label=$1 c0 f0
  c0=$(cpu); f0=$(frames)
  sleep "$secs"
  echo "$label over ${secs} s: CPU $(( ($(cpu) - c0) * 1000 / tick )) ms, frames $(( $(frames) - f0 ))"
}
sleep 2
measure "shown idle"
win=$(xdotool search --pid "$app" --onlyvisible | head -1)
xdotool windowactivate --sync "$win" key ctrl+w
sleep 6  # the pause comes 5 s after the hide
measure "hidden"
echo "pause lines: $(grep -c 'pause$' "$work/err" || true)"
