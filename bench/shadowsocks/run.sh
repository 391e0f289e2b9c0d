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

work=$(mktemp -d)
pids=()
cleanup() {
  for fd in 3 4; do eval "exec $fd>&-" 2>/dev/null || true; done
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  local p
  for _ in $(seq 200); do
    p=$((20000 + RANDOM % 12000))
    if ! (exec 9<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then echo "$p"; return; fi
  done
  echo "no free port" >&2; exit 1
}
wait_port() {
  for _ in $(seq 100); do (exec 9<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return; sleep 0.1; done
  echo "nothing listens on $1" >&2; exit 1
}
stop() { kill "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; }

mkdir -p "$work/www"
head -c "$((mib * 1024 * 1024))" /dev/urandom > "$work/www/big.bin"
web=$(free_port)
cat > "$work/nginx.conf" <<NGINX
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
  server { listen 127.0.0.1:$web; root $work/www; }
}
NGINX
nginx -e "$work/error.log" -p "$work" -c "$work/nginx.conf" & pids+=($!)
wait_port "$web"

exec 4> >("$core" echo > "$work/echo.port")
for _ in $(seq 50); do [ -s "$work/echo.port" ] && break; sleep 0.1; done
echo_port=$(cat "$work/echo.port")

url="http://127.0.0.1:$web/big.bin"
best() {
  local top=0 s
  for _ in $(seq "$runs"); do
    s=$(curl -s -o /dev/null -w '%{speed_download}' "$@" "$url")
    s=${s%.*}
    [ "$s" -gt "$top" ] && top=$s
  done
  echo "$top"
}
fmt() { awk -v b="$1" 'BEGIN { printf "%8.1f MiB/s", b / 1048576 }'; }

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
  exec 3> >("$core" serve "$work/core.yaml" > "$work/core.out")
  wait_port "$mixed"
  kernel=$(best --socks5 "127.0.0.1:$mixed")
  kernel_udp=$("$core" udp "$tun" "$udp_secs")
  exec 3>&-
  sleep 0.3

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
