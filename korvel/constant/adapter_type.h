// The kind of an outbound adapter or group, as every outbound's Type reports it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace korvel::constant {

enum class AdapterType : int64_t {
  Direct,
  Reject,
  RejectDrop,
  Compatible,
  Pass,
  PassRule,
  Dns,
  Relay,
  Selector,
  Fallback,
  URLTest,
  LoadBalance,
  Shadowsocks,
  ShadowsocksR,
  Snell,
  Socks5,
  Http,
  Vmess,
  Vless,
  Trojan,
  Hysteria,
  Hysteria2,
  WireGuard,
  Tuic,
  Ssh,
  Mieru,
  AnyTLS,
  Sudoku,
  Masque,
  TrustTunnel,
  OpenVPN,
  Tailscale,
  GostRelay,
  Naive,
  // Not a value: how many there are. Stays last, so that a table with one row per value is checked against it.
  Count,
};

inline constexpr size_t kAdapterTypeCount = static_cast<size_t>(AdapterType::Count);

// The display text; "Unknown" for a value outside the table.
std::string_view String(AdapterType t);

}  // namespace korvel::constant
