#!/usr/bin/env bash
# Bytes per second of one large curl download from a loopback nginx, in one run on one file: through the
# kernel's mixed port as a SOCKS5 client (tunnel -> DIRECT), through dante-server, through microsocks, and
# straight from nginx. Each way is fetched RUNS times; the best is reported.
# Usage: bench/mixed_throughput.sh <build dir> [file size in MiB, default 512] [runs, default 3]
set -euo pipefail
build=${1:?build directory}
mib=${2:-512}
runs=${3:-3}
port_exe="$build/bench/mixed_throughput/korvel_mixed_port_bench"
[ -x "$port_exe" ] || { echo "build $port_exe first (target korvel_mixed_port_bench)" >&2; exit 1; }

work=$(mktemp -d)
pids=()
cleanup() {
  exec 3>&- 2>/dev/null || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# A free loopback port below the ephemeral range.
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

dante=$(free_port)
cat > "$work/danted.conf" <<DANTE
logoutput: $work/danted.log
internal: 127.0.0.1 port = $dante
external: 127.0.0.1
clientmethod: none
socksmethod: none
user.privileged: root
user.unprivileged: nobody
client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }
socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }
DANTE
danted -f "$work/danted.conf" -p "$work/danted.pid" & pids+=($!)

micro=$(free_port)
microsocks -i 127.0.0.1 -p "$micro" >/dev/null 2>&1 & pids+=($!)

mixed=$(free_port)
exec 3> >("$port_exe" "127.0.0.1:$mixed" > "$work/mixed.addr")
for p in "$web" "$dante" "$micro" "$mixed"; do wait_port "$p"; done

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
fmt() { awk -v b="$1" 'BEGIN { printf "%10.1f MiB/s", b / 1048576 }'; }

direct=$(best)
kernel=$(best --socks5 "127.0.0.1:$mixed")
dante_s=$(best --socks5 "127.0.0.1:$dante")
micro_s=$(best --socks5 "127.0.0.1:$micro")

echo "one ${mib} MiB download, best of $runs"
printf '%-36s %s\n' "straight from nginx" "$(fmt "$direct")"
printf '%-36s %s\n' "mixed port --socks5 -> DIRECT" "$(fmt "$kernel")"
printf '%-36s %s\n' "dante-server --socks5" "$(fmt "$dante_s")"
printf '%-36s %s\n' "microsocks --socks5" "$(fmt "$micro_s")"
