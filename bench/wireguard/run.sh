#!/usr/bin/env bash
# One large download from nginx on a wireguard-go peer's tunnel address, best of RUNS: through the kernel's mixed
# port and a "wireguard" proxy, next to wireguard-go as the client. The peer (Debian's wireguard-go on a TUN) and
# nginx live in one network namespace; the kernel and the wireguard-go client each in a namespace of their own,
# joined to the peer's by a veth pair, so nothing of the host's network is touched. The kernel runs in the
# Shadowsocks benchmark's core program. Needs root. Then the engine's own figures (handshakes/s, sealing).
# Usage: bench/wireguard/run.sh <build dir> [file size in MiB, default 128] [runs, default 3]
set -euo pipefail
build=${1:?build directory}
mib=${2:-128}
runs=${3:-3}
core="$(realpath "$build")/bench/shadowsocks/korvel_ss_core_bench"
engine="$(realpath "$build")/bench/wireguard/korvel_wireguard_bench"
[ -x "$core" ] || { echo "build $core first (target korvel_ss_core_bench)" >&2; exit 1; }
command -v wireguard-go >/dev/null && command -v wg >/dev/null || { echo "wireguard-go and wg are not installed" >&2; exit 1; }

work=$(mktemp -d)
tag=$$
srv=tvwb-s$tag; kern=tvwb-k$tag; cli=tvwb-c$tag
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  for n in $srv $kern $cli; do ip netns del "$n" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
in_ns() { local n=$1; shift; ip netns exec "$n" "$@"; }
wg_up() {  # namespace, interface: a wireguard-go TUN, once its control socket is there
  WG_PROCESS_FOREGROUND=1 ip netns exec "$1" wireguard-go -f "$2" & pids+=($!)
  for _ in $(seq 100); do [ -S "/var/run/wireguard/$2.sock" ] && return; sleep 0.1; done
  echo "wireguard-go $2 did not start" >&2; exit 1
}

for n in $srv $kern $cli; do ip netns add "$n"; ip -n "$n" link set lo up; done
link() {  # namespace, subnet's third octet
  ip link add "v$2s$tag" netns $srv type veth peer name "v$2c$tag" netns "$1"
  ip -n $srv addr add "10.77.$2.1/24" dev "v$2s$tag"; ip -n $srv link set "v$2s$tag" up
  ip -n "$1" addr add "10.77.$2.2/24" dev "v$2c$tag"; ip -n "$1" link set "v$2c$tag" up
}
link $kern 1
link $cli 2

cd "$work"
umask 077
for n in server kernel client; do wg genkey > $n.key; wg pubkey < $n.key > $n.pub; done
sif=wbs$tag; cif=wbc$tag
wg_up $srv $sif
in_ns $srv wg set $sif private-key server.key listen-port 51820 \
  peer "$(cat kernel.pub)" allowed-ips 10.9.0.2/32 peer "$(cat client.pub)" allowed-ips 10.9.0.3/32
ip -n $srv addr add 10.9.0.1/24 dev $sif; ip -n $srv link set $sif mtu 1420 up

mkdir -p www
head -c "$((mib * 1024 * 1024))" /dev/urandom > www/big.bin
cat > nginx.conf <<NGINX
daemon off;
master_process off;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $work/body; proxy_temp_path $work/proxy; fastcgi_temp_path $work/fcgi;
  uwsgi_temp_path $work/uwsgi; scgi_temp_path $work/scgi;
  sendfile on;
  server { listen 0.0.0.0:8080; root $work/www; }
}
NGINX
ip netns exec $srv nginx -e "$work/error.log" -p "$work" -c "$work/nginx.conf" & pids+=($!)
url=http://10.9.0.1:8080/big.bin

best() {  # namespace, curl arguments...
  local n=$1 top=0 s; shift
  for _ in $(seq "$runs"); do
    s=$(in_ns "$n" curl -s --max-time 300 -o /dev/null -w '%{speed_download}' "$@" "$url")
    s=${s%.*}
    [ "$s" -gt "$top" ] && top=$s
  done
  echo "$top"
}
fmt() { awk -v b="$1" 'BEGIN { printf "%8.1f MiB/s", b / 1048576 }'; }

echo "one ${mib} MiB download over WireGuard, best of $runs"
cat > core.yaml <<YAML
mixed-port: 7890
bind-address: 127.0.0.1
allow-lan: false
mode: rule
log-level: silent
proxies:
  - {name: w, type: wireguard, server: 10.77.1.1, port: 51820, ip: 10.9.0.2, mtu: 1420, udp: true,
     private-key: "$(cat kernel.key)", public-key: "$(cat server.pub)", allowed-ips: [0.0.0.0/0]}
rules:
  - MATCH,w
YAML
exec 3> >(in_ns $kern env SKIP_SAFE_PATH_CHECK=1 "$core" serve "$work/core.yaml" > "$work/core.out")
for _ in $(seq 100); do in_ns $kern bash -c '(exec 9<>/dev/tcp/127.0.0.1/7890)' 2>/dev/null && break; sleep 0.1; done
printf '%-52s %s\n' "mixed port -> wireguard proxy (own engine)" "$(fmt "$(best $kern --socks5 127.0.0.1:7890)")"
exec 3>&-
sleep 0.5

wg_up $cli $cif
in_ns $cli wg set $cif private-key client.key peer "$(cat server.pub)" endpoint 10.77.2.1:51820 allowed-ips 10.9.0.0/24
ip -n $cli addr add 10.9.0.3/24 dev $cif; ip -n $cli link set $cif mtu 1420 up
printf '%-52s %s\n' "wireguard-go as the client (tun)" "$(fmt "$(best $cli)")"

if [ -x "$engine" ]; then "$engine" --benchmark_min_time=1; fi
