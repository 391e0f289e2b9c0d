#!/usr/bin/env bash
# One large curl download from a loopback nginx through the kernel's mixed port and an "ss" proxy to the
# kernel's own shadowsocks listener in the same core, measured alike: aes-128-gcm with no plugin, then behind a
# shadow-tls front of each version (the handshake server a loopback `openssl s_server -www`, TLS 1.2 only for
# version 1). Each fetch runs RUNS times and the best is reported.
# Usage: bench/shadowtls/own_to_own.sh <build dir> [file size in MiB, default 256] [runs, default 3]
set -euo pipefail
build=${1:?build directory}
mib=${2:-256}
runs=${3:-3}
core="$build/bench/shadowsocks/korvel_ss_core_bench"
[ -x "$core" ] || { echo "build $core first (target korvel_ss_core_bench)" >&2; exit 1; }
method=aes-128-gcm
password="bench pass"

. "$(dirname "$0")/../support/loopback_download.sh"
serve_file

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost \
  -keyout "$work/hs.key" -out "$work/hs.crt" >/dev/null 2>&1
hs13=$(free_port)
hs12=$(free_port)
openssl s_server -accept "127.0.0.1:$hs13" -cert "$work/hs.crt" -key "$work/hs.key" -www -quiet \
  </dev/null >/dev/null 2>&1 & pids+=($!)
openssl s_server -accept "127.0.0.1:$hs12" -cert "$work/hs.crt" -key "$work/hs.key" -www -quiet -tls1_2 \
  </dev/null >/dev/null 2>&1 & pids+=($!)
wait_port "$hs13"
wait_port "$hs12"

# name | shadow-tls version (empty: no plugin)
rows=("no plugin|" "shadow-tls v1|1" "shadow-tls v2|2" "shadow-tls v3|3")

echo "one ${mib} MiB download, best of $runs, $method, own client to own server in one core"
printf '%-52s %s\n' "straight from nginx" "$(fmt "$(best)")"
for row in "${rows[@]}"; do
  IFS='|' read -r name version <<<"$row"
  node=$(free_port)
  mixed=$(free_port)
  plugin="" front=""
  if [ -n "$version" ]; then
    dest=$hs13
    [ "$version" != 1 ] || dest=$hs12
    plugin=", plugin: shadow-tls, plugin-opts: {host: localhost, password: front, version: $version, skip-cert-verify: true}"
    front=", shadow-tls: {enable: true, version: $version, password: front, handshake: {dest: '127.0.0.1:$dest', proxy: DIRECT}}"
  fi
  cat > "$work/core.yaml" <<YAML
mixed-port: $mixed
bind-address: 127.0.0.1
allow-lan: false
mode: rule
log-level: silent
proxies:
  - {name: s, type: ss, server: 127.0.0.1, port: $node, cipher: $method, password: '$password'$plugin}
listeners:
  - {name: ssin, type: shadowsocks, listen: 127.0.0.1, port: $node, cipher: $method, password: '$password', udp: false$front}
rules:
  - IN-NAME,ssin,DIRECT
  - MATCH,s
YAML
  serve_core "$mixed" "$node"
  kernel=$(best --socks5 "127.0.0.1:$mixed")
  end_core "$mixed"
  printf '%-52s %s\n' "$name: mixed port -> ss -> own listener" "$(fmt "$kernel")"
done
