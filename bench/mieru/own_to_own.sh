#!/usr/bin/env bash
# One large curl download from a loopback nginx through the kernel's mixed port to the kernel's own listener in
# the same core, measured alike: "ss" aes-128-gcm without a plugin, "ss" behind a shadow-tls v3 front (the
# handshake server a loopback `openssl s_server -www`), and "mieru" over TCP and over UDP. Each fetch runs RUNS
# times and the best is reported.
# Usage: bench/mieru/own_to_own.sh <build dir> [file size in MiB, default 256] [runs, default 3]
set -euo pipefail
build=${1:?build directory}
mib=${2:-256}
runs=${3:-3}
core="$build/bench/shadowsocks/korvel_ss_core_bench"
[ -x "$core" ] || { echo "build $core first (target korvel_ss_core_bench)" >&2; exit 1; }

. "$(dirname "$0")/../support/loopback_download.sh"
serve_file

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost \
  -keyout "$work/hs.key" -out "$work/hs.crt" >/dev/null 2>&1
hs=$(free_port)
openssl s_server -accept "127.0.0.1:$hs" -cert "$work/hs.crt" -key "$work/hs.key" -www -quiet \
  </dev/null >/dev/null 2>&1 & pids+=($!)
wait_port "$hs"

ss_proxy() { echo "{name: s, type: ss, server: 127.0.0.1, port: $1, cipher: aes-128-gcm, password: 'bench pass'$2}"; }
ss_listener() {
  echo "{name: ssin, type: shadowsocks, listen: 127.0.0.1, port: $1, cipher: aes-128-gcm, password: 'bench pass', udp: false$2}"
}
mieru_proxy() {
  echo "{name: s, type: mieru, server: 127.0.0.1, port: $1, transport: $2, username: bench, password: 'bench pass', multiplexing: MULTIPLEXING_LOW}"
}
mieru_listener() {
  echo "{name: ssin, type: mieru, listen: 127.0.0.1, port: $1, transport: $2, users: {bench: 'bench pass'}}"
}

rows=("ss aes-128-gcm, no plugin|ss|" "ss aes-128-gcm behind shadow-tls v3|ss|3" "mieru over TCP|mieru|TCP"
      "mieru over UDP|mieru|UDP")

echo "one ${mib} MiB download, best of $runs, own client to own server in one core"
printf '%-52s %s\n' "straight from nginx" "$(fmt "$(best)")"
for row in "${rows[@]}"; do
  IFS='|' read -r name kind arg <<<"$row"
  node=$(free_port)
  mixed=$(free_port)
  wait_for=("$mixed" "$node")
  if [ "$kind" = ss ]; then
    plugin="" front=""
    if [ -n "$arg" ]; then
      plugin=", plugin: shadow-tls, plugin-opts: {host: localhost, password: front, version: 3, skip-cert-verify: true}"
      front=", shadow-tls: {enable: true, version: 3, password: front, handshake: {dest: '127.0.0.1:$hs', proxy: DIRECT}}"
    fi
    proxy=$(ss_proxy "$node" "$plugin")
    listener=$(ss_listener "$node" "$front")
  else
    proxy=$(mieru_proxy "$node" "$arg")
    listener=$(mieru_listener "$node" "$arg")
    [ "$arg" = TCP ] || wait_for=("$mixed")
  fi
  cat > "$work/core.yaml" <<YAML
mixed-port: $mixed
bind-address: 127.0.0.1
allow-lan: false
mode: rule
log-level: silent
proxies:
  - $proxy
listeners:
  - $listener
rules:
  - IN-NAME,ssin,DIRECT
  - MATCH,s
YAML
  serve_core "${wait_for[@]}"
  kernel=$(best --socks5 "127.0.0.1:$mixed")
  end_core "$mixed"
  printf '%-52s %s\n' "$name: mixed port -> own listener" "$(fmt "$kernel")"
done
