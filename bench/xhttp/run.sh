#!/usr/bin/env bash
# One large curl download from a loopback nginx through VLESS over XHTTP, each fetched RUNS times (the best is
# reported): the kernel's mixed port and a "vless" proxy with network "xhttp" to the kernel's own listener, for
# every mode over HTTP/1.1 and HTTP/2 with TLS; beside it the kernel's VLESS over ws+TLS to its own listener and
# to Debian's v2ray server (ws+TLS), measured alike. korvel_xhttp_bench gives posts per second and the latency of
# one post. The kernel runs in the Shadowsocks benchmark's core program.
# Usage: bench/xhttp/run.sh <build dir> [file size in MiB, default 256] [runs, default 3]
set -euo pipefail
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
build=${1:?build directory}
mib=${2:-256}
runs=${3:-3}
core="$build/bench/shadowsocks/korvel_ss_core_bench"
[ -x "$core" ] || { echo "build $core first (target korvel_ss_core_bench)" >&2; exit 1; }
command -v v2ray >/dev/null || { echo "v2ray is not installed" >&2; exit 1; }
uuid=b831381d-6324-4d53-ad4f-8cda48b30811

. "$(dirname "$0")/../support/loopback_download.sh"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=vless.test \
  -addext subjectAltName=DNS:vless.test,IP:127.0.0.1 -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
serve_file
start_echo "$core"

node=$(free_port)
cat > "$work/v2ray-server.json" <<JSON
{"log":{"loglevel":"none"},"inbounds":[{"listen":"127.0.0.1","port":$node,"protocol":"vless",
 "settings":{"clients":[{"id":"$uuid"}],"decryption":"none"},"streamSettings":{"network":"ws","wsSettings":{"path":"/ws"},
 "security":"tls","tlsSettings":{"certificates":[{"certificateFile":"$work/cert.pem","keyFile":"$work/key.pem"}]}}}],
 "outbounds":[{"protocol":"freedom"}]}
JSON
v2ray -config "$work/v2ray-server.json" >/dev/null 2>&1 & pids+=($!)
wait_port "$node"

own_ws=$(free_port); mixed=$(free_port)
certs="certificate: '$work/cert.pem', private-key: '$work/key.pem'"
users="users: [{username: u, uuid: '$uuid'}]"
tls_proxy="tls: true, servername: vless.test, skip-cert-verify: true"
declare -A xport
listeners=""
proxies=""
for mode in stream-one stream-up packet-up; do
  xport[$mode]=$(free_port)
  listeners+="  - {name: own-$mode, type: vless, listen: 127.0.0.1, port: ${xport[$mode]}, proxy: DIRECT, $users, $certs,
     xhttp-config: {path: /x, mode: $mode}}
"
  for alpn in http/1.1 h2; do
    proxies+="  - {name: x-$mode-${alpn%%/*}, type: vless, server: 127.0.0.1, port: ${xport[$mode]}, uuid: '$uuid',
     network: xhttp, alpn: ['$alpn'], xhttp-opts: {path: /x, mode: $mode}, $tls_proxy}
"
  done
done
write_core() {  # the proxy that port $web goes through
  cat > "$work/core.yaml" <<YAML
mixed-port: $mixed
bind-address: 127.0.0.1
allow-lan: false
mode: rule
log-level: silent
listeners:
  - {name: own-ws, type: vless, listen: 127.0.0.1, port: $own_ws, proxy: DIRECT, $users, $certs, ws-path: /ws}
$listeners
proxies:
  - {name: peer-ws, type: vless, server: 127.0.0.1, port: $node, uuid: '$uuid', network: ws, ws-opts: {path: /ws}, $tls_proxy}
  - {name: self-ws, type: vless, server: 127.0.0.1, port: $own_ws, uuid: '$uuid', network: ws, ws-opts: {path: /ws}, $tls_proxy}
$proxies
rules:
  - DST-PORT,$web,$1
  - MATCH,DIRECT
YAML
}
start_core() { write_core "$1"; serve_core "$mixed" "$own_ws"; }
stop_core() { end_core "$mixed"; }
line() { printf '%-64s %s\n' "$1" "$(fmt "$2")"; }

echo "one ${mib} MiB download, best of $runs"
line "straight from nginx" "$(best)"
for p in peer-ws self-ws x-stream-one-http x-stream-one-h2 x-stream-up-http x-stream-up-h2 x-packet-up-http \
         x-packet-up-h2; do
  start_core "$p"
  to="kernel's listener"; [ "$p" = peer-ws ] && to="v2ray server"
  line "mixed port -> vless proxy ($p) -> $to" "$(best --socks5 "127.0.0.1:$mixed")"
  stop_core
done
bench="$build/bench/xhttp/korvel_xhttp_bench"
[ -x "$bench" ] && "$bench" --benchmark_format=console
