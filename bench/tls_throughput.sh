#!/usr/bin/env bash
# Bytes per second of one large curl download from a loopback nginx through Debian's v2ray server over TLS, in
# one run: VLESS, Trojan and VMess (aes-128-gcm) inbounds of one v2ray server, each reached by v2ray's own client
# and by the kernel (a socks listener in front of a proxy of that protocol, tls on, in the Shadowsocks
# benchmark's core program). The ways take turns within each round, so that a machine whose load changes moves
# them alike; each reports the median of RUNS rounds, and each protocol the kernel's figure over v2ray's. Every
# download must bring the file's exact size, and one fetch of each way (untimed) its exact bytes.
# Usage: bench/tls_throughput.sh <build dir> [file size in MiB, default 1024] [runs, default 3]
# WAYS="core_vless v2ray_vless ..." measures only those ways (the names below).
set -euo pipefail
# A sanitizer build of the core reports OpenSSL's per-thread state at exit; figures come from release builds.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
build=${1:?build directory}
mib=${2:-1024}
runs=${3:-3}
core="$build/bench/shadowsocks/korvel_ss_core_bench"
[ -x "$core" ] || { echo "build $core first (target korvel_ss_core_bench)" >&2; exit 1; }
command -v v2ray >/dev/null || { echo "v2ray is not installed" >&2; exit 1; }
uuid=b831381d-6324-4d53-ad4f-8cda48b30811
password="bench pass"

. "$(dirname "$0")/support/loopback_download.sh"
serve_file
size=$(stat -c %s "$work/www/big.bin")
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=node.test \
  -addext subjectAltName=DNS:node.test,IP:127.0.0.1 -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null

tls_in="{\"network\":\"tcp\",\"security\":\"tls\",\"tlsSettings\":{\"certificates\":[{\"certificateFile\":\"$work/cert.pem\",\"keyFile\":\"$work/key.pem\"}]}}"
tls_out='{"network":"tcp","security":"tls","tlsSettings":{"serverName":"node.test","allowInsecure":true}}'
vless=$(free_port); trojan=$(free_port); vmess=$(free_port)
cat > "$work/v2ray-server.json" <<JSON
{"log":{"loglevel":"none"},"inbounds":[
 {"listen":"127.0.0.1","port":$vless,"protocol":"vless","settings":{"clients":[{"id":"$uuid"}],"decryption":"none"},
  "streamSettings":$tls_in},
 {"listen":"127.0.0.1","port":$trojan,"protocol":"trojan","settings":{"clients":[{"password":"$password"}]},
  "streamSettings":$tls_in},
 {"listen":"127.0.0.1","port":$vmess,"protocol":"vmess","settings":{"clients":[{"id":"$uuid","alterId":0}]},
  "streamSettings":$tls_in}],
 "outbounds":[{"protocol":"freedom"}]}
JSON
v2ray -config "$work/v2ray-server.json" >/dev/null 2>&1 & pids+=($!)

# v2ray's clients, one socks port each.
declare -A outbound=(
  [vless]="{\"protocol\":\"vless\",\"settings\":{\"vnext\":[{\"address\":\"127.0.0.1\",\"port\":$vless,\"users\":[{\"id\":\"$uuid\",\"encryption\":\"none\"}]}]}"
  [trojan]="{\"protocol\":\"trojan\",\"settings\":{\"servers\":[{\"address\":\"127.0.0.1\",\"port\":$trojan,\"password\":\"$password\"}]}"
  [vmess]="{\"protocol\":\"vmess\",\"settings\":{\"vnext\":[{\"address\":\"127.0.0.1\",\"port\":$vmess,\"users\":[{\"id\":\"$uuid\",\"alterId\":0,\"security\":\"aes-128-gcm\"}]}]}")
declare -A v2_port=() core_port=()
for p in vless trojan vmess; do
  v2_port[$p]=$(free_port)
  cat > "$work/v2ray-$p.json" <<JSON
{"log":{"loglevel":"none"},"inbounds":[{"listen":"127.0.0.1","port":${v2_port[$p]},"protocol":"socks","settings":{"udp":false}}],
 "outbounds":[${outbound[$p]},"streamSettings":$tls_out}]}
JSON
  v2ray -config "$work/v2ray-$p.json" >/dev/null 2>&1 & pids+=($!)
  core_port[$p]=$(free_port)
done

tls_proxy="tls: true, servername: node.test, skip-cert-verify: true"
cat > "$work/core.yaml" <<YAML
bind-address: 127.0.0.1
allow-lan: false
mode: rule
log-level: silent
listeners:
  - {name: in-vless, type: socks, listen: 127.0.0.1, port: ${core_port[vless]}, udp: false, proxy: vless}
  - {name: in-trojan, type: socks, listen: 127.0.0.1, port: ${core_port[trojan]}, udp: false, proxy: trojan}
  - {name: in-vmess, type: socks, listen: 127.0.0.1, port: ${core_port[vmess]}, udp: false, proxy: vmess}
proxies:
  - {name: vless, type: vless, server: 127.0.0.1, port: $vless, uuid: '$uuid', $tls_proxy}
  - {name: trojan, type: trojan, server: 127.0.0.1, port: $trojan, password: '$password', sni: node.test,
     skip-cert-verify: true}
  - {name: vmess, type: vmess, server: 127.0.0.1, port: $vmess, uuid: '$uuid', alterId: 0, cipher: aes-128-gcm,
     $tls_proxy}
rules:
  - MATCH,DIRECT
YAML
for p in "$vless" "$trojan" "$vmess" "${v2_port[@]}"; do wait_port "$p"; done
serve_core "${core_port[@]}"

names=(v2ray_vless core_vless v2ray_trojan core_trojan v2ray_vmess core_vmess)
declare -A label=() args=()
for p in vless trojan vmess; do
  label[v2ray_$p]="v2ray client -> $p+tls -> v2ray"; args[v2ray_$p]="--socks5 127.0.0.1:${v2_port[$p]}"
  label[core_$p]="kernel -> $p+tls -> v2ray"; args[core_$p]="--socks5 127.0.0.1:${core_port[$p]}"
done
run_ways 36
for p in vless trojan vmess; do
  [ -n "${med[core_$p]:-}" ] && [ -n "${med[v2ray_$p]:-}" ] &&
    printf '%-36s %s\n' "kernel / v2ray client, $p+tls" "$(ratio "${med[core_$p]}" "${med[v2ray_$p]}")"
done
if [ -s "$failures" ]; then cat "$failures" >&2; echo "FAILED" >&2; exit 1; fi
