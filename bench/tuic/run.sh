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
build=${1:?build directory}
mib=${2:-256}
runs=${3:-3}
cert_name=tuic.test
. "$(dirname "$0")/../support/quic_core.sh"
tuic_in="{name: own, type: tuic, listen: 127.0.0.1, port: $own, proxy: DIRECT, users: {'$uuid': pw}, token: [tk],
     certificate: '$work/cert.pem', private-key: '$work/key.pem'}"
tuic_p="name: p, type: tuic, server: 127.0.0.1, port: $own, sni: tuic.test, skip-cert-verify: true"

echo "one ${mib} MiB download, best of $runs"
line "straight from nginx" "$(best)"
to="-> kernel's tuic listener"
run_way "mixed port -> tuic proxy (v5) $to" "$tuic_in" "{$tuic_p, uuid: '$uuid', password: pw}"
run_way "mixed port -> tuic proxy (v5, quic relay mode) $to" "$tuic_in" \
  "{$tuic_p, uuid: '$uuid', password: pw, udp-relay-mode: quic}"
run_way "mixed port -> tuic proxy (v4) $to" "$tuic_in" "{$tuic_p, token: tk}"
if [ -x "$build/bench/tuic/korvel_tuic_bench" ]; then
  echo "in one process (korvel_tuic_bench):"
  TUIC_BENCH_MIB=$mib "$build/bench/tuic/korvel_tuic_bench" --benchmark_filter='Stream' 2>/dev/null | grep -E 'Stream'
fi
