#!/usr/bin/env bash
# Kinds are found through their registries: the parsers that dispatch by "type" or URL scheme, and the core host,
# hold no kind's name as a text literal. A kind's name lives in its own file's registrar line (or in the table of
# kinds still to come).
set -euo pipefail
cd "$(dirname "$0")/.."
files=(
  korvel/adapter/parser/parser.cpp
  korvel/adapter/outboundgroup/parser.cpp
  korvel/listener/patch/parse.cpp
  korvel/config/dns_nameserver.cpp
  korvel/config/proxies.cpp
  korvel/config/listeners.cpp
  korvel/dns/resolver.cpp
  core/host/setup.cpp
)
names=(
  # outbounds, with those still to come
  direct dns reject http socks5 harvelin naive anytls-native
  anytls gost-relay hysteria hysteria2 masque mieru openvpn snell ss ssh ssr sudoku tailscale trojan trusttunnel
  tuic vless vmess wireguard
  # groups
  select url-test fallback load-balance relay
  # listeners, with those still to come
  socks mixed redir tproxy tun tunnel shadowsocks hysteria2-realm
  # nameserver schemes
  udp tcp tls quic https dhcp system rcode ts
)
# Texts the configuration itself defines, not a dispatch: a bare "system" nameserver is the system scheme's URL.
allowed=(
  'korvel/config/dns_nameserver.cpp:  if (server == "system") return "system://";'
)
pattern=$(printf '"%s"|' "${names[@]}")
pattern=${pattern%|}
found=$(grep -HE "$pattern" "${files[@]}" | grep -vxF -f <(printf '%s\n' "${allowed[@]}") || true)
if [ -n "$found" ]; then
  echo "check_kind_names: a kind's name outside its registry:"
  echo "$found"
  exit 1
fi
