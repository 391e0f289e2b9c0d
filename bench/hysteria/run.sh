#!/usr/bin/env bash
# One large curl download from a loopback nginx, each fetched RUNS times (the best is reported): straight from
# nginx; through the core's mixed port and a "hysteria" proxy to the test node (korvel_hysteria_node) over plain
# UDP, XPlus and WeChat-video; and through the same core's mixed port and a "tuic" proxy to its own "tuic"
# listener, all measured alike with curl. Then the raw QUIC stream of the same QUIC layer in one process and XPlus
# per datagram (korvel_hysteria_bench).
# Usage: bench/hysteria/run.sh <build dir> [file size in MiB, default 256] [runs, default 3]
#
# Figures, 128 MiB, best of 3, two runs, g++ 12 -O2 build, cores 2-14 of a machine shared with other builds
# (load 14-21): straight from nginx 1141-1272 MiB/s; through the core to the node over plain UDP 80-111, XPlus
# 15-19, WeChat-video 25-32 MiB/s; through the core's tuic proxy and listener (v5) 55-56 MiB/s; in one process the
# raw QUIC stream 84-107 MiB/s and the hysteria stream 86-91 MiB/s; XPlus per datagram: obfuscate 4.7-6.5 us
# (100 B) and 6.3-8.3 us (1252 B), open 1.0-1.1 us and 2.9-3.0 us.
set -euo pipefail
build=${1:?build directory}
mib=${2:-256}
runs=${3:-3}
node="$build/bench/hysteria/korvel_hysteria_node"
[ -x "$node" ] || { echo "build $node first (target korvel_hysteria_node)" >&2; exit 1; }
cert_name=tuic.test
. "$(dirname "$0")/../support/quic_core.sh"

# The node in the given mode, kept open on descriptor 5; sets node_port.
start_node() {
  rm -f "$work/node.port"
  exec 5> >("$node" "$@" > "$work/node.port")
  for _ in $(seq 100); do [ -s "$work/node.port" ] && break; sleep 0.1; done
  node_port=$(cat "$work/node.port")
}
stop_node() { exec 5>&-; sleep 0.3; }
tuic_in="{name: own, type: tuic, listen: 127.0.0.1, port: $own, proxy: DIRECT, users: {'$uuid': pw},
     certificate: '$work/cert.pem', private-key: '$work/key.pem'}"

echo "one ${mib} MiB download, best of $runs"
line "straight from nginx" "$(best)"
hy_way() {  # label, node mode words, what the entry adds
  start_node $2
  run_way "mixed port -> hysteria proxy ($1) -> test node" "$tuic_in" \
    "{name: p, type: hysteria, server: 127.0.0.1, port: $node_port, up: 4000, down: 4000, auth-str: secret, sni: localhost, skip-cert-verify: true$3}"
  stop_node
}
hy_way "plain UDP" "plain" ""
hy_way "XPlus" "xplus bench-key" ", obfs: bench-key"
hy_way "WeChat-video" "wechat" ", protocol: wechat-video"
run_way "mixed port -> tuic proxy (v5) -> the core's tuic listener" "$tuic_in" \
  "{name: p, type: tuic, server: 127.0.0.1, port: $own, sni: tuic.test, skip-cert-verify: true, uuid: '$uuid', password: pw}"
if [ -x "$build/bench/hysteria/korvel_hysteria_bench" ]; then
  echo "in one process (korvel_hysteria_bench):"
  HYSTERIA_BENCH_MIB=$mib "$build/bench/hysteria/korvel_hysteria_bench" \
    --benchmark_filter='RawQuicStream|HysteriaPlain|XPlus(Ob|De)' 2>/dev/null | grep -E 'BM_'
fi
