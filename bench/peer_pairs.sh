#!/usr/bin/env bash
# Every plain-TCP protocol next to its peer's own client, in one run: one large curl download from a loopback
# nginx through the kernel (a socks listener in front of a proxy of that protocol, in the Shadowsocks benchmark's
# core program) and through the peer's client to the same Debian server. Shadowsocks AEAD (both methods) against
# ss-local to ss-server; VMess (aes-128-gcm) against v2ray's client to v2ray; Trojan against Debian's trojan
# client to its server; SSH against `ssh -D` to sshd, with its default cipher and with the one the kernel
# negotiated; the kernel's mixed port to DIRECT against no relay, dante-server and v2ray (socks -> freedom). The
# ways take turns within each round; each reports the median of RUNS rounds and each pair its ratio. Then
# CONNECTS rounds of one connect, 4 KiB GET and close through the DIRECT ways in turn: median and 90th percentile
# of curl's total time. Every download must bring the file's exact size, and one fetch of each way its bytes.
# Usage: bench/peer_pairs.sh <build dir> [file size in MiB, default 256] [runs, default 3] [connects, default 300]
# WAYS="core_trojan trojan ..." measures only those downloads (the names below); connects 0 leaves them out.
set -euo pipefail
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
build=${1:?build directory}
mib=${2:-256}
runs=${3:-3}
connects=${4:-300}
core="$build/bench/shadowsocks/korvel_ss_core_bench"
[ -x "$core" ] || { echo "build $core first (target korvel_ss_core_bench)" >&2; exit 1; }
for c in ss-server ss-local v2ray trojan danted /usr/sbin/sshd; do
  command -v "$c" >/dev/null || { echo "$c is not installed" >&2; exit 1; }
done
uuid=b831381d-6324-4d53-ad4f-8cda48b30811
password="bench pass"
user=$(id -un)

. "$(dirname "$0")/support/loopback_download.sh"
serve_file
head -c 4096 /dev/urandom > "$work/www/small.bin"
size=$(stat -c %s "$work/www/big.bin")

# Shadowsocks: one ss-server and one ss-local per method.
declare -A ss_node=() ss_local=()
for m in chacha20-ietf-poly1305 aes-128-gcm; do
  ss_node[$m]=$(free_port); ss_local[$m]=$(free_port)
  ss-server -s 127.0.0.1 -p "${ss_node[$m]}" -k "$password" -m "$m" -t 30 >/dev/null 2>&1 & pids+=($!)
  ss-local -s 127.0.0.1 -p "${ss_node[$m]}" -l "${ss_local[$m]}" -b 127.0.0.1 -k "$password" -m "$m" \
    >/dev/null 2>&1 & pids+=($!)
done

# v2ray: a VMess server, its client, and a socks -> freedom relay.
vmess=$(free_port); v2_vmess=$(free_port); v2_socks=$(free_port)
cat > "$work/v2ray-server.json" <<JSON
{"log":{"loglevel":"none"},"inbounds":[{"listen":"127.0.0.1","port":$vmess,"protocol":"vmess",
 "settings":{"clients":[{"id":"$uuid","alterId":0}]},"streamSettings":{"network":"tcp"}}],
 "outbounds":[{"protocol":"freedom"}]}
JSON
cat > "$work/v2ray-client.json" <<JSON
{"log":{"loglevel":"none"},"inbounds":[{"listen":"127.0.0.1","port":$v2_vmess,"protocol":"socks","settings":{"udp":false}}],
 "outbounds":[{"protocol":"vmess","settings":{"vnext":[{"address":"127.0.0.1","port":$vmess,
 "users":[{"id":"$uuid","alterId":0,"security":"aes-128-gcm"}]}]},"streamSettings":{"network":"tcp"}}]}
JSON
cat > "$work/v2ray-socks.json" <<JSON
{"log":{"loglevel":"none"},"inbounds":[{"listen":"127.0.0.1","port":$v2_socks,"protocol":"socks","settings":{"auth":"noauth","udp":false}}],
 "outbounds":[{"protocol":"freedom"}]}
JSON
for f in server client socks; do v2ray -config "$work/v2ray-$f.json" >/dev/null 2>&1 & pids+=($!); done

# Trojan: Debian's server (its fallback is nginx) and client.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=trojan.test \
  -addext subjectAltName=DNS:trojan.test,IP:127.0.0.1 -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
ssl='"cipher": "", "cipher_tls13": "", "alpn": ["http/1.1"], "reuse_session": true, "session_ticket": false, "curves": ""'
trojan_node=$(free_port); trojan_local=$(free_port)
cat > "$work/trojan-server.json" <<JSON
{"run_type": "server", "local_addr": "127.0.0.1", "local_port": $trojan_node, "remote_addr": "127.0.0.1",
 "remote_port": $web, "password": ["$password"], "log_level": 3,
 "ssl": {"cert": "$work/cert.pem", "key": "$work/key.pem", "key_password": "", "prefer_server_cipher": true,
         "plain_http_response": "", "dhparam": "", $ssl}}
JSON
cat > "$work/trojan-client.json" <<JSON
{"run_type": "client", "local_addr": "127.0.0.1", "local_port": $trojan_local, "remote_addr": "127.0.0.1",
 "remote_port": $trojan_node, "password": ["$password"], "log_level": 3,
 "ssl": {"verify": false, "verify_hostname": false, "cert": "", "sni": "trojan.test", $ssl}}
JSON
trojan -c "$work/trojan-server.json" >/dev/null 2>&1 & pids+=($!)
trojan -c "$work/trojan-client.json" >/dev/null 2>&1 & pids+=($!)

# sshd; ssh -D starts once the kernel's connection has shown its cipher.
ssh_node=$(free_port)
start_sshd "$ssh_node"

dante=$(free_port)
start_danted "$dante"

mixed=$(free_port)
declare -A core_port=()
for p in ss_chacha ss_aes vmess trojan ssh; do core_port[$p]=$(free_port); done
cat > "$work/core.yaml" <<YAML
mixed-port: $mixed
bind-address: 127.0.0.1
allow-lan: false
mode: rule
log-level: silent
listeners:
  - {name: in-ss-chacha, type: socks, listen: 127.0.0.1, port: ${core_port[ss_chacha]}, udp: false, proxy: ss-chacha}
  - {name: in-ss-aes, type: socks, listen: 127.0.0.1, port: ${core_port[ss_aes]}, udp: false, proxy: ss-aes}
  - {name: in-vmess, type: socks, listen: 127.0.0.1, port: ${core_port[vmess]}, udp: false, proxy: vmess}
  - {name: in-trojan, type: socks, listen: 127.0.0.1, port: ${core_port[trojan]}, udp: false, proxy: trojan}
  - {name: in-ssh, type: socks, listen: 127.0.0.1, port: ${core_port[ssh]}, udp: false, proxy: ssh}
proxies:
  - {name: ss-chacha, type: ss, server: 127.0.0.1, port: ${ss_node[chacha20-ietf-poly1305]},
     cipher: chacha20-ietf-poly1305, password: '$password'}
  - {name: ss-aes, type: ss, server: 127.0.0.1, port: ${ss_node[aes-128-gcm]}, cipher: aes-128-gcm,
     password: '$password'}
  - {name: vmess, type: vmess, server: 127.0.0.1, port: $vmess, uuid: '$uuid', alterId: 0, cipher: aes-128-gcm}
  - {name: trojan, type: trojan, server: 127.0.0.1, port: $trojan_node, password: '$password', sni: trojan.test,
     skip-cert-verify: true}
  - {name: ssh, type: ssh, server: 127.0.0.1, port: $ssh_node, username: $user, private-key: '$work/id',
     host-key: ['$(cut -d' ' -f1,2 "$work/host.pub")']}
rules:
  - MATCH,DIRECT
YAML
for p in "${ss_node[@]}" "${ss_local[@]}" "$vmess" "$v2_vmess" "$v2_socks" "$trojan_node" "$trojan_local" \
  "$ssh_node" "$dante"; do
  wait_port "$p"
done
serve_core "$mixed" "${core_port[@]}"

# The kernel's SSH connection is the first that sshd serves: its cipher and MAC, for the second ssh -D.
curl -s -o /dev/null --socks5 "127.0.0.1:${core_port[ssh]}" "http://127.0.0.1:$web/small.bin"
kex=$(grep -m1 'kex: client->server cipher:' "$work/sshd.log" || true)
cipher=$(sed -n 's/.*cipher: \([^ ]*\) MAC: \([^ ]*\) .*/\1/p' <<<"$kex")
mac=$(sed -n 's/.*cipher: \([^ ]*\) MAC: \([^ ]*\) .*/\2/p' <<<"$kex")
[ "$mac" = "<implicit>" ] && mac=""
ssh_d() {  # local port, extra ssh options...
  local port=$1; shift
  ssh -N -D "127.0.0.1:$port" -i "$work/id" -p "$ssh_node" -o StrictHostKeyChecking=no \
    -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR "$@" "$user@127.0.0.1" & pids+=($!)
  wait_port "$port"
}
ssh_default=$(free_port); ssh_default_cipher=$(free_port)
ssh_d "$ssh_default"
ssh_d "$ssh_default_cipher" ${cipher:+-c "$cipher"} ${mac:+-m "$mac"}

names=(direct core_direct dante v2ray core_ss_chacha ss_local_chacha core_ss_aes ss_local_aes core_vmess v2ray_vmess
  core_trojan trojan core_ssh ssh_d ssh_d_cipher)
declare -A label=(
  [direct]="straight from nginx" [core_direct]="mixed port --socks5 -> DIRECT" [dante]="dante-server --socks5"
  [v2ray]="v2ray socks -> freedom"
  [core_ss_chacha]="kernel -> ss chacha20 -> ss-server" [ss_local_chacha]="ss-local chacha20 -> ss-server"
  [core_ss_aes]="kernel -> ss aes-128-gcm -> ss-server" [ss_local_aes]="ss-local aes-128-gcm -> ss-server"
  [core_vmess]="kernel -> vmess -> v2ray" [v2ray_vmess]="v2ray client -> vmess -> v2ray"
  [core_trojan]="kernel -> trojan -> trojan server" [trojan]="trojan client -> trojan server"
  [core_ssh]="kernel -> ssh -> sshd" [ssh_d]="ssh -D -> sshd (its default cipher)"
  [ssh_d_cipher]="ssh -D -> sshd (${cipher:-?}${mac:+, $mac})")
declare -A args=(
  [direct]="" [core_direct]="--socks5 127.0.0.1:$mixed" [dante]="--socks5 127.0.0.1:$dante"
  [v2ray]="--socks5 127.0.0.1:$v2_socks"
  [core_ss_chacha]="--socks5 127.0.0.1:${core_port[ss_chacha]}"
  [ss_local_chacha]="--socks5 127.0.0.1:${ss_local[chacha20-ietf-poly1305]}"
  [core_ss_aes]="--socks5 127.0.0.1:${core_port[ss_aes]}" [ss_local_aes]="--socks5 127.0.0.1:${ss_local[aes-128-gcm]}"
  [core_vmess]="--socks5 127.0.0.1:${core_port[vmess]}" [v2ray_vmess]="--socks5 127.0.0.1:$v2_vmess"
  [core_trojan]="--socks5 127.0.0.1:${core_port[trojan]}" [trojan]="--socks5 127.0.0.1:$trojan_local"
  [core_ssh]="--socks5 127.0.0.1:${core_port[ssh]}" [ssh_d]="--socks5 127.0.0.1:$ssh_default"
  [ssh_d_cipher]="--socks5 127.0.0.1:$ssh_default_cipher")
run_ways 44
show_ratio "ss chacha20 / ss-local" core_ss_chacha ss_local_chacha
show_ratio "ss aes-128-gcm / ss-local" core_ss_aes ss_local_aes
show_ratio "vmess / v2ray client" core_vmess v2ray_vmess
show_ratio "trojan / trojan client" core_trojan trojan
show_ratio "ssh / ssh -D (its default cipher)" core_ssh ssh_d
show_ratio "ssh / ssh -D (the same cipher)" core_ssh ssh_d_cipher
show_ratio "DIRECT / straight" core_direct direct
show_ratio "DIRECT / dante-server" core_direct dante
show_ratio "DIRECT / v2ray" core_direct v2ray

if [ "$connects" -gt 0 ]; then
  # Connect, GET 4 KiB, close: curl's total time per way, the ways in turn within each round.
  small="http://127.0.0.1:$web/small.bin"
  lat=(direct core_direct dante v2ray)
  declare -A times=()
  for _ in $(seq "$connects"); do
    for n in "${lat[@]}"; do
      # shellcheck disable=SC2086
      out=$(curl -s -o /dev/null -w '%{time_total} %{size_download}' ${args[$n]} "$small") || true
      [ "${out#* }" = 4096 ] || { echo "short small GET through ${label[$n]}: ${out#* }" >> "$failures"; continue; }
      times[$n]+="${out% *} "
    done
  done
  # shellcheck disable=SC2086
  pct() { printf '%s\n' $1 | sort -g | awk -v q="$2" '{ v[NR] = $1 } END { i = int(NR * q + 0.999); if (i < 1) i = 1; printf "%.3f", v[i] * 1000 }'; }
  echo "connect + 4 KiB GET + close, $connects interleaved rounds: median, 90th percentile (ms)"
  declare -A lmed=()
  for n in "${lat[@]}"; do
    lmed[$n]=$(pct "${times[$n]:-}" 0.5)
    printf '%-44s %8s %8s\n' "${label[$n]}" "${lmed[$n]}" "$(pct "${times[$n]:-}" 0.9)"
  done
  printf '%-44s %s\n' "DIRECT median / v2ray's" "$(ratio "${lmed[core_direct]}" "${lmed[v2ray]}")"
  printf '%-44s %s\n' "DIRECT median / dante-server's" "$(ratio "${lmed[core_direct]}" "${lmed[dante]}")"
fi
if [ -s "$failures" ]; then cat "$failures" >&2; echo "FAILED" >&2; exit 1; fi
