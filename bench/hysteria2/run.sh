#!/usr/bin/env bash
# One large curl download from a loopback nginx, each fetched RUNS times (the best is reported): straight from
# nginx, then through the kernel's mixed port and a "hysteria2" proxy to the same kernel's "hysteria2" listener
# (plain, salamander, gecko) and, measured alike, a "tuic" proxy to its listener; then the raw QUIC stream of the
# same QUIC layer in one process (korvel_tuic_bench) and the layers' cost per datagram (korvel_hysteria2_bench).
# Usage: bench/hysteria2/run.sh <build dir> [file size in MiB, default 256] [runs, default 3]
#
# Figures: salamander's sealing, the same code built standalone with g++ -O2, cores 2-14 at load 12: 300 ns for a
# 64-byte datagram and 437 ns for 1252 bytes (2669 ns before the XOR went a word at a time); BLAKE2b of password
# and salt is most of it. The download figures are still to be taken on a release build.
set -euo pipefail
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
build=${1:?build directory}
mib=${2:-256}
runs=${3:-3}
core="$build/bench/shadowsocks/korvel_ss_core_bench"
[ -x "$core" ] || { echo "build $core first (target korvel_ss_core_bench)" >&2; exit 1; }
uuid=b831381d-6324-4d53-ad4f-8cda48b30811

. "$(dirname "$0")/../support/loopback_download.sh"
serve_file
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=hy2.test \
  -keyout "$work/key.pem" -out "$work/cert.pem" >/dev/null 2>&1

own=$(free_port); mixed=$(free_port)
start_core() {  # the listener entry, the proxy entry
  cat > "$work/core.yaml" <<YAML
mixed-port: $mixed
bind-address: 127.0.0.1
allow-lan: false
mode: rule
log-level: silent
listeners:
  - {name: own, listen: 127.0.0.1, port: $own, proxy: DIRECT, certificate: '$work/cert.pem', private-key: '$work/key.pem', $1}
proxies:
  - {name: p, server: 127.0.0.1, port: $own, skip-cert-verify: true, $2}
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
run_way() {  # label, listener entry, proxy entry
  start_core "$2" "$3"
  line "mixed port -> $1" "$(best --socks5 "127.0.0.1:$mixed")"
  stop_core
}
hy="type: hysteria2, users: {u: pw}"
run_way "hysteria2 proxy -> kernel's hysteria2 listener" "$hy" "type: hysteria2, password: pw"
run_way "hysteria2, salamander" "$hy, obfs: salamander, obfs-password: o" \
  "type: hysteria2, password: pw, obfs: salamander, obfs-password: o"
run_way "hysteria2, gecko" "$hy, obfs: gecko, obfs-password: o" "type: hysteria2, password: pw, obfs: gecko, obfs-password: o"
run_way "tuic proxy -> kernel's tuic listener (v5)" "type: tuic, users: {'$uuid': pw}" \
  "type: tuic, uuid: '$uuid', password: pw"
if [ -x "$build/bench/tuic/korvel_tuic_bench" ]; then
  echo "in one process (korvel_tuic_bench):"
  TUIC_BENCH_MIB=$mib "$build/bench/tuic/korvel_tuic_bench" --benchmark_filter='RawQuic' 2>/dev/null | grep -E 'Quic' || true
fi
if [ -x "$build/bench/hysteria2/korvel_hysteria2_bench" ]; then
  "$build/bench/hysteria2/korvel_hysteria2_bench" 2>/dev/null | grep -E '^BM_'
fi
