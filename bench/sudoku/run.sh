#!/usr/bin/env bash
# One large curl download from a loopback nginx through the kernel's mixed ports, each fetched RUNS times (the
# best is reported): "sudoku" proxies to the kernel's own Sudoku listeners (pure and packed downlink, the three
# record ciphers, a multiplex session, the stream and poll HTTP tunnels), next to a "socks5" proxy to microsocks and DIRECT, measured alike. The
# kernel runs in the Shadowsocks benchmark's core program.
# Usage: bench/sudoku/run.sh <build dir> [file size in MiB, default 256] [runs, default 3]
set -euo pipefail
build=${1:?build directory}
mib=${2:-256}
runs=${3:-3}
core="$build/bench/shadowsocks/korvel_ss_core_bench"
[ -x "$core" ] || { echo "build $core first (target korvel_ss_core_bench)" >&2; exit 1; }
command -v microsocks >/dev/null || { echo "microsocks is not installed" >&2; exit 1; }

. "$(dirname "$0")/../support/loopback_download.sh"
serve_file
ms=$(free_port)
microsocks -i 127.0.0.1 -p "$ms" >/dev/null 2>&1 & pids+=($!)
wait_port "$ms"

# name, listener and proxy keys
variants=(
  "pure|"
  "packed|enable-pure-downlink: false"
  "aes-128-gcm|aead-method: aes-128-gcm"
  "none|aead-method: none"
  "mux|MUX"
  "stream|http-mask-mode: stream"
  "poll|http-mask-mode: poll"
)
listeners="" proxies="" declare -A mixed
for v in "${variants[@]}"; do
  name=${v%%|*}; keys=${v#*|}
  port=$(free_port); mixed[$name]=$(free_port)
  lkeys=$keys pkeys=$keys
  if [ "$keys" = MUX ]; then lkeys=""; pkeys="http-mask-multiplex: 'on'"; fi
  listeners+="  - {name: in-$name, type: sudoku, listen: 127.0.0.1, port: $port, key: 'bench key', proxy: DIRECT${lkeys:+, $lkeys}}
  - {name: mixed-$name, type: mixed, listen: 127.0.0.1, port: ${mixed[$name]}, proxy: sd-$name}
"
  proxies+="  - {name: sd-$name, type: sudoku, server: 127.0.0.1, port: $port, key: 'bench key'${pkeys:+, $pkeys}}
"
done
mixed[socks5]=$(free_port); mixed[direct]=$(free_port)
cat > "$work/core.yaml" <<YAML
bind-address: 127.0.0.1
allow-lan: false
mode: rule
log-level: silent
listeners:
$listeners  - {name: mixed-socks5, type: mixed, listen: 127.0.0.1, port: ${mixed[socks5]}, proxy: ms}
  - {name: mixed-direct, type: mixed, listen: 127.0.0.1, port: ${mixed[direct]}, proxy: DIRECT}
proxies:
$proxies  - {name: ms, type: socks5, server: 127.0.0.1, port: $ms}
rules:
  - MATCH,DIRECT
YAML
serve_core "${mixed[@]}"

echo "one ${mib} MiB download, best of $runs"
printf '%-56s %s\n' "straight from nginx" "$(fmt "$(best)")"
printf '%-56s %s\n' "mixed port -> DIRECT" "$(fmt "$(best -x "socks5h://127.0.0.1:${mixed[direct]}")")"
printf '%-56s %s\n' "mixed port -> socks5 proxy -> microsocks" "$(fmt "$(best -x "socks5h://127.0.0.1:${mixed[socks5]}")")"
for v in "${variants[@]}"; do
  name=${v%%|*}
  printf '%-56s %s\n' "mixed port -> sudoku proxy ($name) -> kernel's listener" \
    "$(fmt "$(best -x "socks5h://127.0.0.1:${mixed[$name]}")")"
done
