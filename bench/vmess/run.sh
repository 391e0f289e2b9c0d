#!/usr/bin/env bash
# One large curl download from a loopback nginx through VMess, each fetched RUNS times (the best is reported),
# per body security: the kernel's mixed port and a "vmess" proxy to Debian's v2ray server, v2ray's client to the
# same server and to the kernel's own VMess listener, and the kernel's proxy to its own listener; all over plain
# TCP, measured alike. The kernel runs in the Shadowsocks benchmark's core program; korvel_vmess_bench gives the
# headers sealed and opened per second.
# Usage: bench/vmess/run.sh <build dir> [file size in MiB, default 256] [runs, default 3]
set -euo pipefail
# A sanitizer build of the core reports OpenSSL's per-thread state at exit; figures come from release builds.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
build=${1:?build directory}
mib=${2:-256}
runs=${3:-3}
core="$build/bench/shadowsocks/korvel_ss_core_bench"
[ -x "$core" ] || { echo "build $core first (target korvel_ss_core_bench)" >&2; exit 1; }
command -v v2ray >/dev/null || { echo "v2ray is not installed" >&2; exit 1; }
uuid=b831381d-6324-4d53-ad4f-8cda48b30811

. "$(dirname "$0")/../support/loopback_download.sh"
serve_file

node=$(free_port)
cat > "$work/v2ray-server.json" <<JSON
{"log":{"loglevel":"none"},"inbounds":[{"listen":"127.0.0.1","port":$node,"protocol":"vmess",
 "settings":{"clients":[{"id":"$uuid","alterId":0}]},"streamSettings":{"network":"tcp"}}],
 "outbounds":[{"protocol":"freedom"}]}
JSON
v2ray -config "$work/v2ray-server.json" >/dev/null 2>&1 & pids+=($!)
wait_port "$node"

own=$(free_port); mixed=$(free_port)
write_core() {  # the server port and cipher that port $web goes through
  cat > "$work/core.yaml" <<YAML
mixed-port: $mixed
bind-address: 127.0.0.1
allow-lan: false
mode: rule
log-level: silent
listeners:
  - {name: own, type: vmess, listen: 127.0.0.1, port: $own, proxy: DIRECT, users: [{username: u, uuid: '$uuid', alterId: 0}]}
proxies:
  - {name: p, type: vmess, server: 127.0.0.1, port: $1, uuid: '$uuid', alterId: 0, cipher: $2}
rules:
  - DST-PORT,$web,p
  - MATCH,DIRECT
YAML
}
start_core() { write_core "$1" "$2"; serve_core "$mixed" "$own"; }
stop_core() { end_core "$mixed" "$own"; }
line() { printf '%-64s %s\n' "$1" "$(fmt "$2")"; }
v2ray_client() {  # socks port, server port, security
  cat > "$work/v2ray-client-$1.json" <<JSON
{"log":{"loglevel":"none"},"inbounds":[{"listen":"127.0.0.1","port":$1,"protocol":"socks","settings":{"udp":false}}],
 "outbounds":[{"protocol":"vmess","settings":{"vnext":[{"address":"127.0.0.1","port":$2,
 "users":[{"id":"$uuid","alterId":0,"security":"$3"}]}]},"streamSettings":{"network":"tcp"}}]}
JSON
  v2ray -config "$work/v2ray-client-$1.json" >/dev/null 2>&1 &
}

echo "one ${mib} MiB download, best of $runs, plain TCP"
line "straight from nginx" "$(best)"
for sec in aes-128-gcm chacha20-poly1305 none zero; do
  start_core "$node" "$sec"
  line "mixed port -> vmess proxy ($sec) -> v2ray server" "$(best --socks5 "127.0.0.1:$mixed")"
  client=$(free_port); v2ray_client "$client" "$node" "$sec"; c1=$!; wait_port "$client"
  line "v2ray client ($sec) -> v2ray server" "$(best --socks5 "127.0.0.1:$client")"
  stop "$c1"
  client=$(free_port); v2ray_client "$client" "$own" "$sec"; c2=$!; wait_port "$client"
  line "v2ray client ($sec) -> kernel's VMess listener" "$(best --socks5 "127.0.0.1:$client")"
  stop "$c2"
  stop_core
  start_core "$own" "$sec"
  line "mixed port -> vmess proxy ($sec) -> kernel's VMess listener" "$(best --socks5 "127.0.0.1:$mixed")"
  stop_core
done
