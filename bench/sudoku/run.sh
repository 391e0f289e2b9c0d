#!/usr/bin/env bash
# One large curl download from a loopback nginx through the kernel's mixed ports, each fetched RUNS times (the
# best speed and the shortest time to the first byte are reported): "sudoku" proxies to the kernel's own Sudoku
# listeners (pure and packed downlink with the legacy HTTP mask, the three record ciphers, a multiplex session,
# the stream, poll, ws and auto HTTP tunnels, directly and through a second nginx in front of the listener),
# next to a "socks5" proxy to microsocks and DIRECT, measured alike. The kernel runs in the Shadowsocks
# benchmark's core program.
# Usage: bench/sudoku/run.sh <build dir> [file size in MiB, default 256] [runs, default 3]
set -euo pipefail
build=${1:?build directory}
mib=${2:-256}
runs=${3:-3}
core="$build/bench/shadowsocks/korvel_ss_core_bench"
[ -x "$core" ] || { echo "build $core first (target korvel_ss_core_bench)" >&2; exit 1; }
command -v microsocks >/dev/null || { echo "microsocks is not installed" >&2; exit 1; }

. "$(dirname "$0")/../support/loopback_download.sh"

# name, listener and proxy keys, and "front" when the proxy goes through nginx in front of the listener
variants=(
  "pure|"
  "packed|enable-pure-downlink: false"
  "aes-128-gcm|aead-method: aes-128-gcm"
  "none|aead-method: none"
  "mux|MUX"
  "stream|http-mask-mode: stream"
  "poll|http-mask-mode: poll"
  "ws|http-mask-mode: ws"
  "auto|http-mask-mode: auto"
  "stream, nginx in front|http-mask-mode: stream|front"
  "poll, nginx in front|http-mask-mode: poll|front"
  "ws, nginx in front|http-mask-mode: ws|front"
)
declare -A mixed listen front
# What a tunnel needs of a reverse proxy: HTTP/1.1 upstream, no buffering either way, the upgrade passed.
nginx_extra="map \$http_upgrade \$connection_upgrade { default upgrade; '' ''; }"
for v in "${variants[@]}"; do
  name=${v%%|*}
  listen[$name]=$(free_port); mixed[$name]=$(free_port)
  if [ "${v##*|}" = front ]; then
    front[$name]=$(free_port)
    nginx_extra+="
  server { listen 127.0.0.1:${front[$name]}; client_max_body_size 0; location / {
    proxy_pass http://127.0.0.1:${listen[$name]}; proxy_http_version 1.1; proxy_buffering off;
    proxy_request_buffering off; proxy_set_header Host \$http_host; proxy_set_header Upgrade \$http_upgrade;
    proxy_set_header Connection \$connection_upgrade; proxy_read_timeout 300s; } }"
  fi
done
serve_file
ms=$(free_port)
microsocks -i 127.0.0.1 -p "$ms" >/dev/null 2>&1 & pids+=($!)
wait_port "$ms"

listeners="" proxies=""
for v in "${variants[@]}"; do
  name=${v%%|*}; rest=${v#*|}; keys=${rest%%|*}
  lkeys=$keys pkeys=$keys
  if [ "$keys" = MUX ]; then lkeys=""; pkeys="http-mask-multiplex: 'on'"; fi
  port=${listen[$name]}; server=${front[$name]:-$port}
  listeners+="  - {name: 'in-$name', type: sudoku, listen: 127.0.0.1, port: $port, key: 'bench key', proxy: DIRECT${lkeys:+, $lkeys}}
  - {name: 'mixed-$name', type: mixed, listen: 127.0.0.1, port: ${mixed[$name]}, proxy: 'sd-$name'}
"
  proxies+="  - {name: 'sd-$name', type: sudoku, server: 127.0.0.1, port: $server, key: 'bench key'${pkeys:+, $pkeys}}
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

# The best speed and the shortest time to the first byte of RUNS fetches; arguments go to curl.
speed_and_first_byte() {
  local top=0 first=999999 s t
  for _ in $(seq "$runs"); do
    read -r s t < <(curl -s -o /dev/null -w '%{speed_download} %{time_starttransfer}\n' "$@" "$url")
    s=${s%.*}
    [ "$s" -gt "$top" ] && top=$s
    t=$(awk -v t="$t" 'BEGIN { printf "%d", t * 1000000 }')
    [ "$t" -lt "$first" ] && first=$t
  done
  awk -v b="$top" -v t="$first" 'BEGIN { printf "%8.1f MiB/s  first byte %8.2f ms", b / 1048576, t / 1000 }'
}

echo "one ${mib} MiB download, best of $runs"
printf '%-76s %s\n' "straight from nginx" "$(speed_and_first_byte)"
printf '%-76s %s\n' "mixed port -> DIRECT" "$(speed_and_first_byte -x "socks5h://127.0.0.1:${mixed[direct]}")"
printf '%-76s %s\n' "mixed port -> socks5 proxy -> microsocks" "$(speed_and_first_byte -x "socks5h://127.0.0.1:${mixed[socks5]}")"
for v in "${variants[@]}"; do
  name=${v%%|*}
  printf '%-76s %s\n' "mixed port -> sudoku proxy ($name) -> kernel's listener" \
    "$(speed_and_first_byte -x "socks5h://127.0.0.1:${mixed[$name]}")"
done
