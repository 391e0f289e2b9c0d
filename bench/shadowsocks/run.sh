#!/usr/bin/env bash
# One large curl download from a loopback nginx through Debian's ss-server, per method: through the kernel's
# mixed port and an "ss" proxy, and through ss-local, each fetched RUNS times (the best is reported); then
# datagrams per second to a loopback UDP echo through the same ss-server, from the kernel's udp tunnel and from
# ss-tunnel; then the cipher benchmarks (seal/open per method, allocations counted).
# Usage: bench/shadowsocks/run.sh <build dir> [file size in MiB, default 256] [runs, default 3] [udp seconds, default 5]
set -euo pipefail
build=${1:?build directory}
mib=${2:-256}
runs=${3:-3}
udp_secs=${4:-5}
core="$build/bench/shadowsocks/korvel_ss_core_bench"
ciphers="$build/bench/shadowsocks/korvel_ss_cipher_bench"
for exe in "$core" "$ciphers"; do
  [ -x "$exe" ] || { echo "build $exe first (targets korvel_ss_core_bench korvel_ss_cipher_bench)" >&2; exit 1; }
done
methods=(aes-128-gcm chacha20-ietf-poly1305)
password="bench pass"

. "$(dirname "$0")/../support/loopback_download.sh"
serve_file
start_echo "$core"

echo "one ${mib} MiB download, best of $runs; $udp_secs s of 512-byte datagrams, 32 in flight"
printf '%-52s %s\n' "straight from nginx" "$(fmt "$(best)")"
for m in "${methods[@]}"; do
  node=$(free_port)
  ss-server -s 127.0.0.1 -p "$node" -k "$password" -m "$m" -u -t 30 >"$work/ss-server.log" 2>&1 & server=$!
  wait_port "$node"

  mixed=$(free_port); tun=$(free_port)
  cat > "$work/core.yaml" <<YAML
mixed-port: $mixed
bind-address: 127.0.0.1
allow-lan: false
mode: rule
log-level: silent
proxies:
  - {name: s, type: ss, server: 127.0.0.1, port: $node, cipher: $m, password: '$password', udp: true}
tunnels:
  - udp,127.0.0.1:$tun,127.0.0.1:$echo_port,s
rules:
  - MATCH,s
YAML
  serve_core "$mixed"
  kernel=$(best --socks5 "127.0.0.1:$mixed")
  kernel_udp=$("$core" udp "$tun" "$udp_secs")
  end_core

  local_port=$(free_port)
  ss-local -s 127.0.0.1 -p "$node" -l "$local_port" -b 127.0.0.1 -k "$password" -m "$m" >"$work/ss-local.log" 2>&1 &
  sslocal=$!
  wait_port "$local_port"
  reference=$(best --socks5 "127.0.0.1:$local_port")
  stop "$sslocal"

  tunnel_port=$(free_port)
  ss-tunnel -s 127.0.0.1 -p "$node" -l "$tunnel_port" -b 127.0.0.1 -k "$password" -m "$m" -U \
    -L "127.0.0.1:$echo_port" >"$work/ss-tunnel.log" 2>&1 &
  sstunnel=$!
  sleep 0.3
  reference_udp=$("$core" udp "$tunnel_port" "$udp_secs")
  stop "$sstunnel"
  stop "$server"

  printf '%-52s %s\n' "$m: mixed port --socks5 -> ss -> ss-server" "$(fmt "$kernel")"
  printf '%-52s %s\n' "$m: ss-local --socks5 -> ss-server" "$(fmt "$reference")"
  printf '%-52s %8s datagrams/s (sent, back: %s)\n' "$m: udp tunnel -> ss -> ss-server -> echo" \
    "${kernel_udp%% *}" "${kernel_udp#* }"
  printf '%-52s %8s datagrams/s (sent, back: %s)\n' "$m: ss-tunnel -> ss-server -> echo" \
    "${reference_udp%% *}" "${reference_udp#* }"
done

echo
"$ciphers" --benchmark_min_time=0.2 --benchmark_counters_tabular=true
