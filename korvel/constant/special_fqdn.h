// Reserved destination names that clients put in place of a real destination to say how the stream is to be
// read: a multiplexed connection or UDP carried inside the stream. Servers serve these names themselves;
// outbounds that forward a destination to a node must never send them as one.
#pragma once

#include <string_view>

namespace korvel::constant {

// The multiplexing library's underlying connection (dialled at port 444).
inline constexpr std::string_view MuxFqdn = "sp.mux.sing-box.arpa";
// VMess-style multiplexing (Mux.Cool).
inline constexpr std::string_view MuxCoolFqdn = "v1.mux.cool";
// UDP over TCP, version 1: every packet carries its own destination.
inline constexpr std::string_view UOTFqdn = "sp.udp-over-tcp.arpa";
// UDP over TCP, version 2: a one-time request header, then packets.
inline constexpr std::string_view UOTV2Fqdn = "sp.v2.udp-over-tcp.arpa";

// Packet addressing: a UDP stream whose datagrams each carry their own address.
inline constexpr std::string_view PacketAddrFqdn = "sp.packet-addr.v2fly.arpa";

inline constexpr std::string_view SpecialFqdns[] = {MuxFqdn, MuxCoolFqdn, UOTFqdn, UOTV2Fqdn};

// Exact comparison: callers that accept other spellings normalise first.
constexpr bool IsSpecialFqdn(std::string_view host) {
  for (auto n : SpecialFqdns)
    if (host == n) return true;
  return false;
}

}  // namespace korvel::constant
