#!/usr/bin/env bash
# One large curl download from a loopback nginx, each fetched RUNS times (the best is reported): straight from
# nginx, then through the kernel's mixed port and a "hysteria2" proxy to the same kernel's "hysteria2" listener
# (plain, salamander, gecko) and, measured alike, a "tuic" proxy to its listener; then the raw QUIC stream of the
# same QUIC layer in one process (korvel_tuic_bench) and the layers' cost per datagram (korvel_hysteria2_bench).
# Usage: bench/hysteria2/run.sh <build dir> [file size in MiB, default 256] [runs, default 3]
#
# Figures: salamander's sealing, the same code built standalone with g++ -O2, cores 2-14 at load 12: 300 ns for a
# 64-byte datagram and 437 ns for 1252 bytes (2669 ns before the XOR went a word at a time); BLAKE2b of password
# and salt is most of it.
# Figures, 256 MiB, best of 3, g++ 12 -O2 Release build, cores 2-14 of a machine shared with other builds (load
# 17-33 over the run): straight from nginx 690 MiB/s; hysteria2 29.1, with salamander 12.0, with gecko 5.7; tuic
# (v5) 24.7 MiB/s; the raw QUIC stream in one process 69.3 MiB/s. Salamander per datagram in that build: sealing
# 322-434 ns at 64 bytes and 423-577 ns at 1252, opening 288-295 and 399-428 ns.
set -euo pipefail
build=${1:?build directory}
mib=${2:-256}
runs=${3:-3}
cert_name=hy2.test
. "$(dirname "$0")/../support/quic_core.sh"

echo "one ${mib} MiB download, best of $runs"
line "straight from nginx" "$(best)"
own_in="name: own, listen: 127.0.0.1, port: $own, proxy: DIRECT, certificate: '$work/cert.pem', private-key: '$work/key.pem'"
own_p="name: p, server: 127.0.0.1, port: $own, skip-cert-verify: true"
hy="{$own_in, type: hysteria2, users: {u: pw}"
hp="{$own_p, type: hysteria2, password: pw"
run_way "mixed port -> hysteria2 proxy -> kernel's hysteria2 listener" "$hy}" "$hp}"
run_way "mixed port -> hysteria2, salamander" "$hy, obfs: salamander, obfs-password: o}" \
  "$hp, obfs: salamander, obfs-password: o}"
run_way "mixed port -> hysteria2, gecko" "$hy, obfs: gecko, obfs-password: o}" "$hp, obfs: gecko, obfs-password: o}"
run_way "mixed port -> tuic proxy -> kernel's tuic listener (v5)" "{$own_in, type: tuic, users: {'$uuid': pw}}" \
  "{$own_p, type: tuic, uuid: '$uuid', password: pw}"
if [ -x "$build/bench/tuic/korvel_tuic_bench" ]; then
  echo "in one process (korvel_tuic_bench):"
  TUIC_BENCH_MIB=$mib "$build/bench/tuic/korvel_tuic_bench" --benchmark_filter='RawQuic' 2>/dev/null | grep -E 'Quic' || true
fi
if [ -x "$build/bench/hysteria2/korvel_hysteria2_bench" ]; then
  "$build/bench/hysteria2/korvel_hysteria2_bench" 2>/dev/null | grep -E '^BM_'
fi
