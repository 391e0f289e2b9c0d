#!/usr/bin/env bash
# One large curl download from a loopback nginx, each fetched RUNS times (the best is reported): straight from
# nginx, and through the kernel's mixed port and a "tuic" proxy to the same kernel's "tuic" listener (version 5
# native, version 5 quic, version 4), all measured alike with curl; then the raw QUIC stream of the same QUIC
# layer and the relayed stream in one process (korvel_tuic_bench), for the cost of the kernel around it.
# Usage: bench/tuic/run.sh <build dir> [file size in MiB, default 256] [runs, default 3]
#
# Figures, 128 MiB, best of 3, two runs, g++ 12 Release build, cores 2-14 of a machine shared with other builds
# (load 21-26): straight from nginx 1006-1128 MiB/s; through the tuic proxy and listener v5 62-85, v5 quic relay mode
# 83-85, v4 72-86 MiB/s; in one process the relayed v5 stream 85-109 MiB/s and the raw QUIC stream 115-119 MiB/s
# (283-287 and 287-320 MiB/s at load 5-8).
set -euo pipefail
# A sanitizer build of the core reports OpenSSL's per-thread state at exit; figures come from release builds.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
build=${1:?build directory}
mib=${2:-256}
runs=${3:-3}
core="$build/bench/shadowsocks/korvel_ss_core_bench"
[ -x "$core" ] || { echo "build $core first (target korvel_ss_core_bench)" >&2; exit 1; }
uuid=b831381d-6324-4d53-ad4f-8cda48b30811

. "$(dirname "$0")/../support/loopback_download.sh"
serve_file
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=tuic.test \
  -keyout "$work/key.pem" -out "$work/cert.pem" >/dev/null 2>&1

own=$(free_port); mixed=$(free_port)
start_core() {  # the proxy's credentials and way
  cat > "$work/core.yaml" <<YAML
mixed-port: $mixed
bind-address: 127.0.0.1
allow-lan: false
mode: rule
log-level: silent
listeners:
  - {name: own, type: tuic, listen: 127.0.0.1, port: $own, proxy: DIRECT, users: {'$uuid': pw}, token: [tk],
     certificate: '$work/cert.pem', private-key: '$work/key.pem'}
proxies:
  - {name: p, type: tuic, server: 127.0.0.1, port: $own, sni: tuic.test, skip-cert-verify: true, $1}
rules:
  - DST-PORT,$web,p
  - MATCH,DIRECT
YAML
  serve_core "$mixed"
  sleep 0.3  # the UDP listener has no port to wait for
}
stop_core() { end_core "$mixed"; }
line() { printf '%-72s %s\n' "$1" "$(fmt "$2")"; }

echo "one ${mib} MiB download, best of $runs"
line "straight from nginx" "$(best)"
run_way() {  # label, the proxy's credentials and way
  start_core "$2"
  line "mixed port -> tuic proxy ($1) -> kernel's tuic listener" "$(best --socks5 "127.0.0.1:$mixed")"
  stop_core
}
run_way "v5" "uuid: '$uuid', password: pw"
run_way "v5, quic relay mode" "uuid: '$uuid', password: pw, udp-relay-mode: quic"
run_way "v4" "token: tk"
if [ -x "$build/bench/tuic/korvel_tuic_bench" ]; then
  echo "in one process (korvel_tuic_bench):"
  TUIC_BENCH_MIB=$mib "$build/bench/tuic/korvel_tuic_bench" --benchmark_filter='Stream' 2>/dev/null | grep -E 'Stream'
fi
