#!/usr/bin/env bash
# One large curl download from a loopback nginx through the kernel's mixed port and a "trusttunnel" proxy to the
# kernel's own TrustTunnel listener, over HTTP/2 and over HTTP/3, each fetched RUNS times (the best is reported);
# beside it, measured alike in the same core, VLESS over gRPC (a stream inside one HTTP/2 request, on the same
# HTTP/2 layer) and TUIC v5 (a relayed QUIC stream on the same QUIC layer); then datagrams per second to a
# loopback UDP echo through the kernel's udp tunnel over "_udp2", on both transports. The kernel runs in the
# Shadowsocks benchmark's core program.
#
# Figures, g++ 12 Release (-O2), cores 2-14 of a machine shared with other builds (load 10-18), MiB/s:
#   128 MiB, best of 2: trusttunnel HTTP/2 41.8-57.1, HTTP/3 74.3-80.0, VLESS over gRPC 51.9-56.0, TUIC v5 109-111
#   64 MiB, one run: 34.5, 65.6, 49.1, 100.1; datagrams/s: HTTP/2 932-1089, HTTP/3 1109-1135, DIRECT 12109.
#   (Those datagram figures are from before the client queued its frames; each then waited for the request
#   body's pump to take it.) A core carries no bare HTTP/2 stream or raw QUIC stream: korvel_trusttunnel_bench
#   measures the tunnels beside both, and the datagrams, in one process.
# Usage: bench/trusttunnel/run.sh <build dir> [file size in MiB, default 256] [runs, default 3] [udp seconds, default 5]
set -euo pipefail
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
build=${1:?build directory}
mib=${2:-256}
runs=${3:-3}
udp_secs=${4:-5}
core="$build/bench/shadowsocks/korvel_ss_core_bench"
[ -x "$core" ] || { echo "build $core first (target korvel_ss_core_bench)" >&2; exit 1; }
uuid=b831381d-6324-4d53-ad4f-8cda48b30811

. "$(dirname "$0")/../support/loopback_download.sh"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=tt.test \
  -addext subjectAltName=DNS:tt.test -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
pin=$(openssl x509 -noout -fingerprint -sha256 -in "$work/cert.pem" | cut -d= -f2)
serve_file
start_echo "$core"

tt=$(free_port); grpc=$(free_port); tuic=$(free_port)
mixed=$(free_port); tun=$(free_port)
certs="certificate: '$work/cert.pem', private-key: '$work/key.pem'"
write_core() {  # the proxy that port $web and the udp tunnel go through
  cat > "$work/core.yaml" <<YAML
mixed-port: $mixed
bind-address: 127.0.0.1
allow-lan: false
mode: rule
log-level: silent
listeners:
  - {name: tt, type: trusttunnel, listen: 127.0.0.1, port: $tt, proxy: DIRECT, network: [tcp, udp],
     users: [{username: u, password: p}], $certs}
  - {name: grpc, type: vless, listen: 127.0.0.1, port: $grpc, proxy: DIRECT, users: [{username: u, uuid: '$uuid'}],
     $certs, grpc-service-name: gs}
  - {name: tuic, type: tuic, listen: 127.0.0.1, port: $tuic, proxy: DIRECT, users: {'$uuid': p}, $certs}
proxies:
  - {name: tt-h2, type: trusttunnel, server: 127.0.0.1, port: $tt, username: u, password: p, sni: tt.test,
     fingerprint: '$pin', udp: true}
  - {name: tt-h3, type: trusttunnel, server: 127.0.0.1, port: $tt, username: u, password: p, sni: tt.test,
     fingerprint: '$pin', udp: true, quic: true}
  - {name: grpc, type: vless, server: 127.0.0.1, port: $grpc, uuid: '$uuid', network: grpc,
     grpc-opts: {grpc-service-name: gs}, tls: true, servername: tt.test, skip-cert-verify: true}
  - {name: tuic, type: tuic, server: 127.0.0.1, port: $tuic, uuid: '$uuid', password: p, sni: tt.test,
     skip-cert-verify: true}
tunnels:
  - udp,127.0.0.1:$tun,127.0.0.1:$echo_port,$1
rules:
  - DST-PORT,$web,$1
  - MATCH,DIRECT
YAML
}
start_core() { write_core "$1"; serve_core "$mixed" "$tt"; }
stop_core() { end_core "$mixed"; }
line() { printf '%-56s %s\n' "$1" "$(fmt "$2")"; }

echo "one ${mib} MiB download, best of $runs; $udp_secs s of 512-byte datagrams, 32 in flight"
line "straight from nginx" "$(best)"
for p in tt-h2 tt-h3; do
  start_core "$p"
  line "mixed port -> trusttunnel ($p) -> kernel's listener" "$(best --socks5 "127.0.0.1:$mixed")"
  udp=$("$core" udp "$tun" "$udp_secs")
  printf '%-56s %8s datagrams/s (sent, back: %s)\n' "udp tunnel -> trusttunnel ($p) -> echo" "${udp%% *}" "${udp#* }"
  stop_core
done
start_core DIRECT
udp=$("$core" udp "$tun" "$udp_secs")
printf '%-56s %8s datagrams/s (sent, back: %s)\n' "udp tunnel -> DIRECT -> echo, for comparison" "${udp%% *}" "${udp#* }"
stop_core
start_core grpc
line "mixed port -> vless over gRPC (HTTP/2 stream) -> listener" "$(best --socks5 "127.0.0.1:$mixed")"
stop_core
start_core tuic
line "mixed port -> tuic v5 (QUIC stream) -> listener" "$(best --socks5 "127.0.0.1:$mixed")"
stop_core
