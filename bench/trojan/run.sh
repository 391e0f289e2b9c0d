#!/usr/bin/env bash
# One large curl download from a loopback nginx through Trojan, each fetched RUNS times (the best is reported):
# the kernel's mixed port and a "trojan" proxy to Debian's trojan server, Debian's trojan client to the same
# server, the kernel's proxy to the kernel's own Trojan listener, and Debian's client to that listener; then
# datagrams per second to a loopback UDP echo through the kernel's udp tunnel and a "trojan" proxy, to both
# servers, next to trojan's forward mode. The kernel runs in the Shadowsocks benchmark's core program.
# Usage: bench/trojan/run.sh <build dir> [file size in MiB, default 256] [runs, default 3] [udp seconds, default 5]
set -euo pipefail
build=${1:?build directory}
mib=${2:-256}
runs=${3:-3}
udp_secs=${4:-5}
core="$build/bench/shadowsocks/korvel_ss_core_bench"
[ -x "$core" ] || { echo "build $core first (target korvel_ss_core_bench)" >&2; exit 1; }
command -v trojan >/dev/null || { echo "trojan is not installed" >&2; exit 1; }
password="bench pass"

. "$(dirname "$0")/../support/loopback_download.sh"
serve_file
start_echo "$core"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=trojan.test \
  -addext subjectAltName=DNS:trojan.test,IP:127.0.0.1 -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
ssl='"cipher": "", "cipher_tls13": "", "alpn": ["http/1.1"], "reuse_session": true, "session_ticket": false, "curves": ""'
trojan_client() {  # run_type, local port, server port[, forward target port]
  local extra=""
  [ -n "${4:-}" ] && extra="\"target_addr\": \"127.0.0.1\", \"target_port\": $4, \"udp_timeout\": 60,"
  cat > "$work/client-$2.json" <<JSON
{"run_type": "$1", "local_addr": "127.0.0.1", "local_port": $2, "remote_addr": "127.0.0.1", "remote_port": $3,
 $extra "password": ["$password"], "log_level": 3,
 "ssl": {"verify": false, "verify_hostname": false, "cert": "", "sni": "trojan.test", $ssl}}
JSON
  trojan -c "$work/client-$2.json" >/dev/null 2>&1 &
}

node=$(free_port)
cat > "$work/server.json" <<JSON
{"run_type": "server", "local_addr": "127.0.0.1", "local_port": $node, "remote_addr": "127.0.0.1",
 "remote_port": $web, "password": ["$password"], "log_level": 3,
 "ssl": {"cert": "$work/cert.pem", "key": "$work/key.pem", "key_password": "", "prefer_server_cipher": true,
         "plain_http_response": "", "dhparam": "", $ssl}}
JSON
trojan -c "$work/server.json" >/dev/null 2>&1 & pids+=($!)
wait_port "$node"

own=$(free_port); mixed=$(free_port); tun=$(free_port); tun_own=$(free_port)
cat > "$work/core.yaml" <<YAML
mixed-port: $mixed
bind-address: 127.0.0.1
allow-lan: false
mode: rule
log-level: silent
listeners:
  - {name: own, type: trojan, listen: 127.0.0.1, port: $own, proxy: DIRECT, users: [{username: u, password: '$password'}],
     certificate: '$work/cert.pem', private-key: '$work/key.pem'}
proxies:
  - {name: peer, type: trojan, server: 127.0.0.1, port: $node, password: '$password', skip-cert-verify: true, udp: true}
  - {name: self, type: trojan, server: 127.0.0.1, port: $own, password: '$password', skip-cert-verify: true, udp: true}
tunnels:
  - udp,127.0.0.1:$tun,127.0.0.1:$echo_port,peer
  - udp,127.0.0.1:$tun_own,127.0.0.1:$echo_port,self
rules:
  - IN-NAME,own,DIRECT
  - DST-PORT,$web,peer
  - MATCH,DIRECT
YAML
serve_core "$mixed" "$own"

echo "one ${mib} MiB download, best of $runs; $udp_secs s of 512-byte datagrams, 32 in flight"
printf '%-56s %s\n' "straight from nginx" "$(fmt "$(best)")"
printf '%-56s %s\n' "mixed port --socks5 -> trojan proxy -> trojan server" "$(fmt "$(best --socks5 "127.0.0.1:$mixed")")"
client=$(free_port); trojan_client client "$client" "$node"; c1=$!; wait_port "$client"
printf '%-56s %s\n' "trojan client --socks5 -> trojan server" "$(fmt "$(best --socks5 "127.0.0.1:$client")")"
stop "$c1"
client=$(free_port); trojan_client client "$client" "$own"; c2=$!; wait_port "$client"
printf '%-56s %s\n' "trojan client --socks5 -> kernel's Trojan listener" "$(fmt "$(best --socks5 "127.0.0.1:$client")")"
stop "$c2"
end_core
# Own to own: the mixed port's traffic to nginx goes to the kernel's own listener.
sed -i "s/DST-PORT,$web,peer/DST-PORT,$web,self/" "$work/core.yaml"
serve_core "$mixed"
printf '%-56s %s\n' "mixed port --socks5 -> trojan proxy -> kernel's listener" "$(fmt "$(best --socks5 "127.0.0.1:$mixed")")"

udp=$("$core" udp "$tun" "$udp_secs")
printf '%-56s %8s datagrams/s (sent, back: %s)\n' "udp tunnel -> trojan proxy -> trojan server -> echo" "${udp%% *}" "${udp#* }"
udp=$("$core" udp "$tun_own" "$udp_secs")
printf '%-56s %8s datagrams/s (sent, back: %s)\n' "udp tunnel -> trojan proxy -> kernel's listener -> echo" "${udp%% *}" "${udp#* }"
fwd=$(free_port); trojan_client forward "$fwd" "$node" "$echo_port"; c3=$!; wait_port "$fwd"
udp=$("$core" udp "$fwd" "$udp_secs")
printf '%-56s %8s datagrams/s (sent, back: %s)\n' "trojan forward -> trojan server -> echo" "${udp%% *}" "${udp#* }"
stop "$c3"
