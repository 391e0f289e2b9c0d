#!/usr/bin/env bash
# Bytes per second of one large curl download from a loopback nginx, through the kernel's mixed port (tunnel ->
# DIRECT) and through its peers on the same machine, in one run: SOCKS5 beside dante-server, v2ray (socks in,
# freedom out) and microsocks; the HTTP proxy port beside tinyproxy, as a plain proxy and through CONNECT; a second
# mixed port whose relay copies through its buffers instead of splicing; and straight from nginx, the ceiling. The
# ways take turns within each round, so that a machine whose load changes moves them alike; each reports the
# median of RUNS rounds and its ratio to the peer. Then PAR parallel 10 MiB downloads through the mixed port and
# through dante-server, alternately, each the median of RUNS rounds of wall-clock throughput. Every download
# must bring the file's exact size, and one fetch of each way (untimed) must bring its exact bytes.
# Usage: bench/mixed_throughput.sh <build dir> [file size in MiB, default 1024] [runs, default 3] [parallel, 200]
# WAYS="core_http tinyproxy ..." measures only those ways (the names below); parallel 0 leaves the parallel runs out.
set -euo pipefail
build=${1:?build directory}
mib=${2:-1024}
runs=${3:-3}
par=${4:-200}
port_exe="$build/bench/mixed_throughput/korvel_mixed_port_bench"
[ -x "$port_exe" ] || { echo "build $port_exe first (target korvel_mixed_port_bench)" >&2; exit 1; }

. "$(dirname "$0")/support/loopback_download.sh"
nginx_connections=1024
serve_file
head -c $((10 * 1024 * 1024)) /dev/urandom > "$work/www/small.bin"
small_url="http://127.0.0.1:$web/small.bin"
size=$(stat -c %s "$work/www/big.bin")

dante=$(free_port)
start_danted "$dante"

v2=$(free_port)
cat > "$work/v2ray.json" <<V2RAY
{"log": {"loglevel": "none"},
 "inbounds": [{"listen": "127.0.0.1", "port": $v2, "protocol": "socks", "settings": {"auth": "noauth", "udp": false}}],
 "outbounds": [{"protocol": "freedom"}]}
V2RAY
v2ray -config "$work/v2ray.json" >/dev/null 2>&1 & pids+=($!)

micro=$(free_port)
microsocks -i 127.0.0.1 -p "$micro" >/dev/null 2>&1 & pids+=($!)

tiny=$(free_port)
cat > "$work/tinyproxy.conf" <<TINY
Port $tiny
Listen 127.0.0.1
Timeout 600
MaxClients 400
LogLevel Critical
LogFile "$work/tinyproxy.log"
PidFile "$work/tinyproxy.pid"
Allow 127.0.0.1
DisableViaHeader Yes
TINY
tinyproxy -d -c "$work/tinyproxy.conf" >/dev/null 2>&1 & pids+=($!)

mixed=$(free_port)
exec 3> >("$port_exe" "127.0.0.1:$mixed" > "$work/mixed.addr")
copied=$(free_port)
exec 4> >("$port_exe" "127.0.0.1:$copied" buffered > "$work/copied.addr")
for p in "$dante" "$v2" "$micro" "$tiny" "$mixed" "$copied"; do wait_port "$p"; done

names=(direct core_socks core_copied dante v2ray microsocks core_http tinyproxy core_connect tinyproxy_connect)
declare -A label=(
  [direct]="straight from nginx" [core_socks]="mixed port --socks5 -> DIRECT"
  [core_copied]="mixed port, copied not spliced" [dante]="dante-server --socks5"
  [v2ray]="v2ray socks -> freedom" [microsocks]="microsocks --socks5" [core_http]="mixed port --proxy (HTTP)"
  [tinyproxy]="tinyproxy --proxy (HTTP)" [core_connect]="mixed port --proxytunnel (CONNECT)"
  [tinyproxy_connect]="tinyproxy --proxytunnel (CONNECT)")
declare -A args=(
  [direct]="" [core_socks]="--socks5 127.0.0.1:$mixed" [core_copied]="--socks5 127.0.0.1:$copied"
  [dante]="--socks5 127.0.0.1:$dante"
  [v2ray]="--socks5 127.0.0.1:$v2" [microsocks]="--socks5 127.0.0.1:$micro" [core_http]="--proxy http://127.0.0.1:$mixed"
  [tinyproxy]="--proxy http://127.0.0.1:$tiny" [core_connect]="--proxytunnel --proxy http://127.0.0.1:$mixed"
  [tinyproxy_connect]="--proxytunnel --proxy http://127.0.0.1:$tiny")
run_ways 34
show_ratio "mixed port / dante-server" core_socks dante
show_ratio "mixed port / v2ray" core_socks v2ray
show_ratio "mixed port / microsocks" core_socks microsocks
show_ratio "mixed port / straight" core_socks direct
show_ratio "copied / dante-server" core_copied dante
show_ratio "mixed port HTTP / tinyproxy" core_http tinyproxy
show_ratio "mixed port CONNECT / tinyproxy" core_connect tinyproxy_connect

# PAR parallel downloads of the 10 MiB file; the aggregate bytes per second over the wall-clock time.
parallel() {
  local t0 t1 i bad=0 curls=()
  t0=$(date +%s.%N)
  for i in $(seq "$par"); do
    # shellcheck disable=SC2086
    curl -s -o /dev/null -w '%{size_download}\n' $1 "$small_url" > "$work/par.$i" & curls+=($!)
  done
  for i in "${curls[@]}"; do wait "$i" || true; done
  t1=$(date +%s.%N)
  for i in $(seq "$par"); do
    [ "$(cat "$work/par.$i")" = $((10 * 1024 * 1024)) ] || bad=$((bad + 1))
  done
  if [ "$bad" -gt 0 ]; then echo "$bad of $par parallel downloads through $2 came short" >> "$failures"; fi
  awk -v n="$par" -v t0="$t0" -v t1="$t1" 'BEGIN { printf "%d", n * 10 * 1048576 / (t1 - t0) }'
}
if [ "$par" -eq 0 ]; then
  if [ -s "$failures" ]; then cat "$failures" >&2; echo "FAILED" >&2; exit 1; fi
  exit 0
fi
core_par="" dante_par=""
for r in $(seq "$runs"); do
  core_par+="$(parallel "--socks5 127.0.0.1:$mixed" "the mixed port") "
  dante_par+="$(parallel "--socks5 127.0.0.1:$dante" "dante-server") "
done
# shellcheck disable=SC2086
cp=$(median $core_par)
# shellcheck disable=SC2086
dp=$(median $dante_par)
echo "$par parallel 10 MiB downloads, aggregate, median of $runs alternating rounds (load at end: $(cut -d' ' -f1-3 /proc/loadavg))"
printf '%-34s %s\n' "mixed port --socks5 -> DIRECT" "$(fmt "$cp")"
printf '%-34s %s\n' "dante-server --socks5" "$(fmt "$dp")"
printf '%-34s %s\n' "mixed port / dante-server" "$(ratio "$cp" "$dp")"
if [ -s "$failures" ]; then cat "$failures" >&2; echo "FAILED" >&2; exit 1; fi
