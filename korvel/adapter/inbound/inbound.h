// How every inbound describes an accepted stream or received packet: the record builders, the additions through
// which a listener stamps its own facts on each record, and the process-wide source-address lists with the
// checks the default listeners run on every client.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/constant/iface/tunnel.h"

namespace korvel::inbound {

using Addition = std::function<void(constant::Metadata&)>;
using Additions = std::vector<Addition>;

Addition WithInName(std::string name);
Addition WithInUser(std::string user);
Addition WithSpecialRules(std::string name);
Addition WithSpecialProxy(std::string name);
// A destination that does not parse leaves the record as it was.
Addition WithDstAddr(HostPort addr);
Addition WithSrcAddr(HostPort addr);
Addition WithInAddr(HostPort addr);
// Reserves a slot that its owner overwrites later.
Addition Placeholder();

void ApplyAdditions(constant::Metadata& m, const Additions& additions);

// A stream whose destination came in SOCKS address form.
constant::MetadataPtr NewSocket(std::span<const uint8_t> target, const net::Conn& conn, constant::Type type,
                                const Additions& additions);
// A plain HTTP proxy request: the client connection gives the addresses.
constant::MetadataPtr NewHTTP(std::span<const uint8_t> target, const net::Conn& client, const Additions& additions);
// An HTTP CONNECT: the destination is the request URL's host part ("host[:port]", default port 80).
constant::MetadataPtr NewHTTPS(std::string_view requestHost, const net::Conn& client, const Additions& additions);
// One UDP packet.
constant::MetadataPtr NewPacket(std::span<const uint8_t> target, const constant::UDPPacket& packet,
                                constant::Type type, const Additions& additions);

// The client may skip authentication (its address is in the skip-auth prefixes).
bool SkipAuthRemoteAddr(const HostPort& addr);
// True when the client is admitted (allowed and not disallowed); false when it is refused.
bool IsRemoteAddrDisAllowed(const HostPort& addr);
void SetSkipAuthPrefixes(std::vector<Prefix> prefixes);
void SetAllowedIPs(std::vector<Prefix> prefixes);
void SetDisAllowedIPs(std::vector<Prefix> prefixes);
std::vector<Prefix> SkipAuthPrefixes();
std::vector<Prefix> AllowedIPs();
std::vector<Prefix> DisAllowedIPs();

}  // namespace korvel::inbound
