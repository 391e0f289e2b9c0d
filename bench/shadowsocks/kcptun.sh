#!/usr/bin/env bash
# One large curl download from a loopback nginx through ss-server behind Debian's kcptun-server, measured alike on
# both sides: via the kernel's mixed port and an "ss" proxy with plugin "kcptun", and via ss-local through
# kcptun-client. Straight to kcptun-server, then through a UDP relay in front of it at no loss and at 1 % loss of
# the datagrams each way (the relay, one Python process, caps both sides alike). Each fetch runs RUNS times; the
# best is reported.
# Usage: bench/shadowsocks/kcptun.sh <build dir> [file size in MiB, default 128] [runs, default 3]
set -euo pipefail
build=${1:?build directory}
mib=${2:-128}
runs=${3:-3}
core="$build/bench/shadowsocks/korvel_ss_core_bench"
[ -x "$core" ] || { echo "build $core first (target korvel_ss_core_bench)" >&2; exit 1; }
method=aes-128-gcm
password="bench pass"
key="bench key"
here=$(dirname "$0")

. "$here/../support/loopback_download.sh"
serve_file

node=$(free_port)
ss-server -s 127.0.0.1 -p "$node" -k "$password" -m "$method" -t 30 >"$work/ss-server.log" 2>&1 & pids+=($!)
wait_port "$node"
kcp=$(free_port)
kcptun-server -t "127.0.0.1:$node" -l "127.0.0.1:$kcp" --key "$key" --crypt aes --mode fast --quiet \
  >"$work/kcptun-server.log" 2>&1 & pids+=($!)

echo "one ${mib} MiB download, best of $runs, $method over kcptun (aes, fast, smux 1)"
printf '%-70s %s\n' "straight from nginx" "$(fmt "$(best)")"
for loss in direct 0 0.01; do
  if [ "$loss" = direct ]; then
    relay=$kcp relay_pid=
    label="no relay"
  else
    : > "$work/relay.port"
    /usr/bin/python3 "$here/lossy_udp.py" "$kcp" "$loss" > "$work/relay.port" & relay_pid=$!
    pids+=($relay_pid)
    for _ in $(seq 50); do [ -s "$work/relay.port" ] && break; sleep 0.1; done
    relay=$(cat "$work/relay.port")
    label="relay, loss $(awk "BEGIN { print $loss * 100 }")%"
  fi
  mixed=$(free_port)
  cat > "$work/core.yaml" <<YAML
mixed-port: $mixed
bind-address: 127.0.0.1
allow-lan: false
mode: rule
log-level: silent
proxies:
  - {name: s, type: ss, server: 127.0.0.1, port: $relay, cipher: $method, password: '$password', plugin: kcptun,
     plugin-opts: {key: '$key', crypt: aes, mode: fast}}
rules:
  - MATCH,s
YAML
  serve_core "$mixed"
  kernel=$(best --socks5 "127.0.0.1:$mixed")
  end_core

  local_kcp=$(free_port)
  kcptun-client -l "127.0.0.1:$local_kcp" -r "127.0.0.1:$relay" --key "$key" --crypt aes --mode fast --quiet \
    >"$work/kcptun-client.log" 2>&1 & kclient=$!
  wait_port "$local_kcp"
  local_port=$(free_port)
  ss-local -s 127.0.0.1 -p "$local_kcp" -l "$local_port" -b 127.0.0.1 -k "$password" -m "$method" \
    >"$work/ss-local.log" 2>&1 & sslocal=$!
  wait_port "$local_port"
  reference=$(best --socks5 "127.0.0.1:$local_port")
  stop "$sslocal"
  stop "$kclient"
  [ -z "$relay_pid" ] || stop "$relay_pid"
  printf '%-70s %s\n' "$label: mixed port -> ss + own kcptun -> kcptun-server" "$(fmt "$kernel")"
  printf '%-70s %s\n' "$label: ss-local -> kcptun-client -> kcptun-server" "$(fmt "$reference")"
done
