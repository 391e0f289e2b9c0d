#!/usr/bin/env bash
# One large curl download from a loopback nginx through VLESS, each fetched RUNS times (the best is reported):
# the kernel's mixed port and a "vless" proxy to Debian's v2ray server (TLS), v2ray's client to the same server
# and to the kernel's own VLESS listener, and the kernel's proxy to its own listener over TLS, ws+TLS, gRPC,
# Vision (an https download, so the flow switches to direct copy) and VLESS encryption (with the cipher this
# machine's client picks: AES-256-GCM with AES instructions, else ChaCha20-Poly1305; korvel_vless_bench's
# BM_EncryptedStream measures both on one machine); then datagrams per second
# to a loopback UDP echo through the kernel's udp tunnel over XUDP, to both servers. The kernel runs in the
# Shadowsocks benchmark's core program.
# Usage: bench/vless/run.sh <build dir> [file size in MiB, default 256] [runs, default 3] [udp seconds, default 5]
set -euo pipefail
# A sanitizer build of the core reports OpenSSL's per-thread state at exit; figures come from release builds.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
build=${1:?build directory}
mib=${2:-256}
runs=${3:-3}
udp_secs=${4:-5}
core="$build/bench/shadowsocks/korvel_ss_core_bench"
[ -x "$core" ] || { echo "build $core first (target korvel_ss_core_bench)" >&2; exit 1; }
command -v v2ray >/dev/null || { echo "v2ray is not installed" >&2; exit 1; }
uuid=b831381d-6324-4d53-ad4f-8cda48b30811

. "$(dirname "$0")/../support/loopback_download.sh"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=vless.test \
  -addext subjectAltName=DNS:vless.test,IP:127.0.0.1 -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
https=$(free_port)
nginx_extra="server { listen 127.0.0.1:$https ssl; ssl_protocols TLSv1.3; ssl_certificate $work/cert.pem;
           ssl_certificate_key $work/key.pem; root $work/www; }"
serve_file
wait_port "$https"
start_echo "$core"

tls_in="\"security\":\"tls\",\"tlsSettings\":{\"certificates\":[{\"certificateFile\":\"$work/cert.pem\",\"keyFile\":\"$work/key.pem\"}]}"
tls_out='"security":"tls","tlsSettings":{"serverName":"vless.test","allowInsecure":true}'
node=$(free_port)
cat > "$work/v2ray-server.json" <<JSON
{"log":{"loglevel":"none"},"inbounds":[{"listen":"127.0.0.1","port":$node,"protocol":"vless",
 "settings":{"clients":[{"id":"$uuid"}],"decryption":"none"},"streamSettings":{"network":"tcp",$tls_in}}],
 "outbounds":[{"protocol":"freedom"}]}
JSON
v2ray -config "$work/v2ray-server.json" >/dev/null 2>&1 & pids+=($!)
wait_port "$node"

# VLESS encryption keys: an X25519 pair in the URL alphabet without padding.
openssl genpkey -algorithm X25519 -out "$work/x25519.pem" 2>/dev/null
b64url() { base64 -w0 | tr '+/' '-_' | tr -d '='; }
priv=$(openssl pkey -in "$work/x25519.pem" -outform DER 2>/dev/null | tail -c 32 | b64url)
pub=$(openssl pkey -in "$work/x25519.pem" -pubout -outform DER 2>/dev/null | tail -c 32 | b64url)

own=$(free_port); own_ws=$(free_port); own_grpc=$(free_port); own_enc=$(free_port)
mixed=$(free_port); tun=$(free_port); tun_own=$(free_port)
certs="certificate: '$work/cert.pem', private-key: '$work/key.pem'"
users="users: [{username: u, uuid: '$uuid'}, {username: v, uuid: 3b2c1f0a-7d4e-4f5a-9b6c-1d2e3f4a5b6c, flow: xtls-rprx-vision}]"
tls_proxy="tls: true, servername: vless.test, skip-cert-verify: true, udp: true"
write_core() {  # the proxy that port $web (and $https) goes through
  cat > "$work/core.yaml" <<YAML
mixed-port: $mixed
bind-address: 127.0.0.1
allow-lan: false
mode: rule
log-level: silent
listeners:
  - {name: own, type: vless, listen: 127.0.0.1, port: $own, proxy: DIRECT, $users, $certs}
  - {name: own-ws, type: vless, listen: 127.0.0.1, port: $own_ws, proxy: DIRECT, $users, $certs, ws-path: /ws}
  - {name: own-grpc, type: vless, listen: 127.0.0.1, port: $own_grpc, proxy: DIRECT, $users, $certs, grpc-service-name: gs}
  - {name: own-enc, type: vless, listen: 127.0.0.1, port: $own_enc, proxy: DIRECT, $users,
     decryption: mlkem768x25519plus.native.600s.$priv}
proxies:
  - {name: peer, type: vless, server: 127.0.0.1, port: $node, uuid: '$uuid', $tls_proxy}
  - {name: self, type: vless, server: 127.0.0.1, port: $own, uuid: '$uuid', $tls_proxy}
  - {name: self-ws, type: vless, server: 127.0.0.1, port: $own_ws, uuid: '$uuid', network: ws, ws-opts: {path: /ws}, $tls_proxy}
  - {name: self-grpc, type: vless, server: 127.0.0.1, port: $own_grpc, uuid: '$uuid', network: grpc,
     grpc-opts: {grpc-service-name: gs}, $tls_proxy}
  - {name: self-vision, type: vless, server: 127.0.0.1, port: $own, uuid: 3b2c1f0a-7d4e-4f5a-9b6c-1d2e3f4a5b6c,
     flow: xtls-rprx-vision, $tls_proxy}
  - {name: self-enc, type: vless, server: 127.0.0.1, port: $own_enc, uuid: '$uuid', udp: true,
     encryption: mlkem768x25519plus.native.0rtt.$pub}
tunnels:
  - udp,127.0.0.1:$tun,127.0.0.1:$echo_port,peer
  - udp,127.0.0.1:$tun_own,127.0.0.1:$echo_port,self
rules:
  - DST-PORT,$web,$1
  - DST-PORT,$https,$1
  - MATCH,DIRECT
YAML
}
start_core() { write_core "$1"; serve_core "$mixed" "$own"; }
stop_core() { end_core "$mixed"; }

best_of() {  # url, curl flags...: the shared best, with the test certificate accepted
  local url=$1
  shift
  best -k "$@"
}
http="http://127.0.0.1:$web/big.bin"
line() { printf '%-60s %s\n' "$1" "$(fmt "$2")"; }
v2ray_client() {  # socks port, server port, streamSettings
  cat > "$work/v2ray-client-$1.json" <<JSON
{"log":{"loglevel":"none"},"inbounds":[{"listen":"127.0.0.1","port":$1,"protocol":"socks","settings":{"udp":false}}],
 "outbounds":[{"protocol":"vless","settings":{"vnext":[{"address":"127.0.0.1","port":$2,
 "users":[{"id":"$uuid","encryption":"none"}]}]},"streamSettings":$3}]}
JSON
  v2ray -config "$work/v2ray-client-$1.json" >/dev/null 2>&1 &
}

echo "one ${mib} MiB download, best of $runs; $udp_secs s of 512-byte datagrams, 32 in flight"
line "straight from nginx" "$(best_of "$http")"
start_core peer
line "mixed port -> vless proxy (tls) -> v2ray server" "$(best_of "$http" --socks5 "127.0.0.1:$mixed")"
client=$(free_port); v2ray_client "$client" "$node" "{\"network\":\"tcp\",$tls_out}"; c1=$!; wait_port "$client"
line "v2ray client (tls) -> v2ray server" "$(best_of "$http" --socks5 "127.0.0.1:$client")"
stop "$c1"
client=$(free_port); v2ray_client "$client" "$own" "{\"network\":\"tcp\",$tls_out}"; c2=$!; wait_port "$client"
line "v2ray client (tls) -> kernel's VLESS listener" "$(best_of "$http" --socks5 "127.0.0.1:$client")"
stop "$c2"
udp=$("$core" udp "$tun" "$udp_secs")
printf '%-60s %8s datagrams/s (sent, back: %s)\n' "udp tunnel -> vless proxy (xudp) -> v2ray server -> echo" "${udp%% *}" "${udp#* }"
udp=$("$core" udp "$tun_own" "$udp_secs")
printf '%-60s %8s datagrams/s (sent, back: %s)\n' "udp tunnel -> vless proxy (xudp) -> kernel's listener -> echo" "${udp%% *}" "${udp#* }"
stop_core
for p in self self-ws self-grpc self-enc; do
  start_core "$p"
  line "mixed port -> vless proxy ($p) -> kernel's listener" "$(best_of "$http" --socks5 "127.0.0.1:$mixed")"
  stop_core
done
start_core self-vision
line "mixed port -> vless proxy (vision), https -> kernel's listener" \
  "$(best_of "https://127.0.0.1:$https/big.bin" --socks5 "127.0.0.1:$mixed")"
stop_core
start_core self
line "mixed port -> vless proxy (tls), https, for comparison" \
  "$(best_of "https://127.0.0.1:$https/big.bin" --socks5 "127.0.0.1:$mixed")"
stop_core
