#!/usr/bin/env bash
# One large download from nginx on an openvpn server's tunnel address, for each data cipher (three AEADs and
# AES-256-CBC with SHA256), best of RUNS: through the kernel's mixed port and an "openvpn" proxy, next to
# openvpn's own client. The server (Debian's openvpn 2.6, UDP) and nginx live in one network namespace; the
# kernel and openvpn's client each in a namespace of their own, joined to the server's by a veth pair, so nothing
# of the host's network is touched. The kernel runs in the Shadowsocks benchmark's core program. Needs root.
# Usage: [CIPHERS="AES-128-GCM ..."] bench/openvpn/run.sh <build dir> [file size in MiB, default 128] [runs, default 3]
set -euo pipefail
build=${1:?build directory}
mib=${2:-128}
runs=${3:-3}
core="$(realpath "$build")/bench/shadowsocks/korvel_ss_core_bench"
[ -x "$core" ] || { echo "build $core first (target korvel_ss_core_bench)" >&2; exit 1; }
command -v openvpn >/dev/null || { echo "openvpn is not installed" >&2; exit 1; }

work=$(mktemp -d)
tag=$$
srv=tvob-s$tag; kern=tvob-k$tag; cli=tvob-c$tag
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  for n in $srv $kern $cli; do ip netns del "$n" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
in_ns() { local n=$1; shift; ip netns exec "$n" "$@"; }
wait_for() {  # file text
  for _ in $(seq 300); do grep -q "$2" "$1" 2>/dev/null && return; sleep 0.1; done
  echo "no '$2' in $1" >&2; cat "$1" >&2; exit 1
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
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.crt -days 2 \
  -subj /CN=bench-ca 2>/dev/null
for n in server client; do
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout $n.key -out $n.csr -subj /CN=bench-$n 2>/dev/null
done
printf 'extendedKeyUsage=serverAuth\n' > server.ext
printf 'extendedKeyUsage=clientAuth\n' > client.ext
for n in server client; do
  openssl x509 -req -in $n.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out $n.crt -days 2 -extfile $n.ext 2>/dev/null
done
ciphers=${CIPHERS:-"AES-128-GCM AES-256-GCM CHACHA20-POLY1305 AES-256-CBC"}
cat > server.conf <<CONF
port 1194
proto udp
dev tun
topology subnet
server 10.8.0.0 255.255.255.0
ca $work/ca.crt
cert $work/server.crt
key $work/server.key
dh none
data-ciphers ${ciphers// /:}
auth SHA256
sndbuf 4194304
rcvbuf 4194304
verb 3
log $work/server.log
CONF
ip netns exec $srv openvpn --config server.conf & pids+=($!)
wait_for server.log "Initialization Sequence Completed"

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
url=http://10.8.0.1:8080/big.bin

best() {  # namespace, curl arguments...
  local n=$1 top=0 s; shift
  for _ in $(seq "$runs"); do
    s=$(in_ns "$n" curl -s -o /dev/null -w '%{speed_download}' "$@" "$url")
    s=${s%.*}
    [ "$s" -gt "$top" ] && top=$s
  done
  echo "$top"
}
fmt() { awk -v b="$1" 'BEGIN { printf "%8.1f MiB/s", b / 1048576 }'; }
inline() { awk '{ printf "%s\\n", $0 }' "$1"; }

echo "one ${mib} MiB download over UDP, best of $runs"
for c in $ciphers; do
  cat > core.yaml <<YAML
mixed-port: 7890
bind-address: 127.0.0.1
allow-lan: false
mode: rule
log-level: silent
proxies:
  - {name: o, type: openvpn, server: 10.77.1.1, port: 1194, proto: udp, cipher: $c, auth: SHA256,
     ca: "$(inline ca.crt)", cert: "$(inline client.crt)", key: "$(inline client.key)"}
rules:
  - MATCH,o
YAML
  exec 3> >(in_ns $kern env SKIP_SAFE_PATH_CHECK=1 "$core" serve "$work/core.yaml" > "$work/core.out")
  for _ in $(seq 100); do in_ns $kern bash -c '(exec 9<>/dev/tcp/127.0.0.1/7890)' 2>/dev/null && break; sleep 0.1; done
  printf '%-52s %s\n' "$c: mixed port -> openvpn proxy" "$(fmt "$(best $kern --socks5 127.0.0.1:7890)")"
  exec 3>&-
  sleep 0.5

  rm -f client.log
  ip netns exec $cli openvpn --client --dev tun --proto udp --remote 10.77.2.1 1194 --nobind --ca ca.crt --cert client.crt \
    --key client.key --data-ciphers "$c" --auth SHA256 --sndbuf 4194304 --rcvbuf 4194304 --verb 3 \
    --log "$work/client.log" & ovpn=$!
  wait_for client.log "Initialization Sequence Completed"
  printf '%-52s %s\n' "$c: openvpn's own client (tun)" "$(fmt "$(best $cli)")"
  kill $ovpn; wait $ovpn 2>/dev/null || true
done
