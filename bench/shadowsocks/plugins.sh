#!/usr/bin/env bash
# One large curl download from a loopback nginx, measured alike on both sides: through Debian's ss-server behind
# a plugin, once via the kernel's mixed port and an "ss" proxy with that plugin and once via ss-local with the
# Debian plugin; then ss-local (plain) via the kernel's own Shadowsocks server next to via ss-server. Each fetch
# runs RUNS times and the best is reported.
# Usage: bench/shadowsocks/plugins.sh <build dir> [file size in MiB, default 256] [runs, default 3]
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

# name | server plugin (empty: none) | its options | local plugin | its options | kernel plugin | its plugin-opts
rows=(
  "no plugin|||||||"
  "obfs tls|obfs-server|obfs=tls|obfs-local|obfs=tls;obfs-host=cdn.test|obfs|{mode: tls, host: cdn.test}"
  "v2ray-plugin|ss-v2ray-plugin|server|ss-v2ray-plugin||v2ray-plugin|{mode: websocket}"
)

echo "one ${mib} MiB download, best of $runs, $method"
printf '%-58s %s\n' "straight from nginx" "$(fmt "$(best)")"
for row in "${rows[@]}"; do
  IFS='|' read -r name splugin sopts lplugin lopts kplugin kopts <<<"$row"
  node=$(free_port)
  sargs=() largs=() kargs=""
  [ -z "$splugin" ] || sargs=(--plugin "$splugin" --plugin-opts "$sopts")
  [ -z "$lplugin" ] || largs=(--plugin "$lplugin" --plugin-opts "$lopts")
  [ -z "$kplugin" ] || kargs=", plugin: $kplugin, plugin-opts: $kopts"
  ss-server -s 127.0.0.1 -p "$node" -k "$password" -m "$method" -t 30 "${sargs[@]}" \
    >"$work/ss-server.log" 2>&1 & server=$!
  wait_port "$node"

  mixed=$(free_port)
  cat > "$work/core.yaml" <<YAML
mixed-port: $mixed
bind-address: 127.0.0.1
allow-lan: false
mode: rule
log-level: silent
proxies:
  - {name: s, type: ss, server: 127.0.0.1, port: $node, cipher: $method, password: '$password'$kargs}
rules:
  - MATCH,s
YAML
  serve_core "$mixed"
  kernel=$(best --socks5 "127.0.0.1:$mixed")
  end_core

  local_port=$(free_port)
  ss-local -s 127.0.0.1 -p "$node" -l "$local_port" -b 127.0.0.1 -k "$password" -m "$method" \
    "${largs[@]}" >"$work/ss-local.log" 2>&1 & sslocal=$!
  wait_port "$local_port"
  reference=$(best --socks5 "127.0.0.1:$local_port")
  stop "$sslocal"
  stop "$server"

  printf '%-58s %s\n' "$name: mixed port -> ss node -> ss-server" "$(fmt "$kernel")"
  printf '%-58s %s\n' "$name: ss-local -> ss-server" "$(fmt "$reference")"
done

# ss-local against the kernel's own server, next to ss-server.
node=$(free_port)
cat > "$work/core.yaml" <<YAML
bind-address: 127.0.0.1
allow-lan: false
mode: rule
log-level: silent
listeners:
  - {name: ssin, type: shadowsocks, listen: 127.0.0.1, port: $node, cipher: $method, password: '$password'}
rules:
  - MATCH,DIRECT
YAML
serve_core "$node"
local_port=$(free_port)
ss-local -s 127.0.0.1 -p "$node" -l "$local_port" -b 127.0.0.1 -k "$password" -m "$method" >"$work/ss-local.log" 2>&1 &
sslocal=$!
wait_port "$local_port"
own=$(best --socks5 "127.0.0.1:$local_port")
stop "$sslocal"
end_core

node=$(free_port)
ss-server -s 127.0.0.1 -p "$node" -k "$password" -m "$method" -t 30 >"$work/ss-server.log" 2>&1 & server=$!
wait_port "$node"
local_port=$(free_port)
ss-local -s 127.0.0.1 -p "$node" -l "$local_port" -b 127.0.0.1 -k "$password" -m "$method" >"$work/ss-local.log" 2>&1 &
sslocal=$!
wait_port "$local_port"
reference=$(best --socks5 "127.0.0.1:$local_port")
stop "$sslocal"
stop "$server"
printf '%-58s %s\n' "ss-local -> the kernel's shadowsocks listener" "$(fmt "$own")"
printf '%-58s %s\n' "ss-local -> ss-server" "$(fmt "$reference")"
