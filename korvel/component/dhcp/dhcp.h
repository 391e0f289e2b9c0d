// Asking an interface's DHCP server which DNS servers it hands out: one DHCPDISCOVER broadcast on the
// interface, and the DNS servers option of the OFFER that answers it. No lease is taken.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "korvel/common/base/addr.h"
#include "korvel/common/base/context.h"
#include "korvel/common/net/conn.h"

namespace korvel::dhcp {

using net::Task;

constexpr uint8_t kOptSubnetMask = 1, kOptRouter = 3, kOptDNS = 6, kOptDomainName = 15, kOptMessageType = 53,
                  kOptParameterList = 55, kOptEnd = 255, kOptPad = 0;
constexpr uint8_t kDiscover = 1, kOffer = 2, kAck = 5;
constexpr uint16_t kFlagBroadcast = 0x8000;

// A DHCPv4 message (RFC 2131) as read off the wire; options in order of first appearance, the parts of an
// option given more than once joined (RFC 3396).
struct Message {
  uint8_t Op = 0, HType = 0, HLen = 0, Hops = 0;
  uint32_t Xid = 0;
  uint16_t Secs = 0, Flags = 0;
  std::array<uint8_t, 4> CIAddr{}, YIAddr{}, SIAddr{}, GIAddr{};
  std::array<uint8_t, 16> CHAddr{};
  std::vector<std::pair<uint8_t, std::vector<uint8_t>>> Options;

  const std::vector<uint8_t>* Option(uint8_t code) const;
  // The message type option's value, 0 without one.
  uint8_t MessageType() const;
};

// Fails on anything shorter than the fixed part and the magic cookie, and on an option that runs past the end.
Result<Message> ParseMessage(std::span<const uint8_t> b);

// The DISCOVER of hardware address hw (at most 16 bytes) with transaction id xid: Ethernet hardware type,
// broadcast flag, message type DISCOVER and a request for subnet mask, router, domain name and DNS servers.
Result<std::vector<uint8_t>> NewDiscover(std::span<const uint8_t> hw, uint32_t xid);

// What one received datagram means to the DISCOVER of xid from hw.
struct OfferRead {
  enum Kind { Skip, NoDNS, Servers } kind = Skip;
  std::vector<IP> servers;  // for Servers: never empty
};
// Skip: not a DHCPv4 message, no OFFER, another transaction or another hardware address. NoDNS: the answering
// OFFER has no (or an empty) DNS servers option.
OfferRead readOffer(std::span<const uint8_t> datagram, uint32_t xid, std::span<const uint8_t> hw);

// The UDP socket of the exchange: port 68 on every address, bound to the interface.
Result<net::EnhancePacketConnPtr> ListenDHCPClient(ContextPtr ctx, const std::string& ifaceName);

// The DNS servers the DHCP server of the interface offers. "DHCP not responding" when ctx ends before an
// answering OFFER; "DNS option not found" when the OFFER lists none.
Task<Result<std::vector<IP>>> ResolveDNSFromDHCP(ContextPtr ctx, std::string ifaceName);

// The exchange itself over an open socket: the DISCOVER of hw and xid sent once to server, then the datagrams
// read until the answering OFFER. The socket is the caller's; ResolveDNSFromDHCP closes its own.
Task<Result<std::vector<IP>>> exchangeOffer(ContextPtr ctx, net::PacketConnPtr conn, std::vector<uint8_t> hw,
                                            uint32_t xid, HostPort server);

}  // namespace korvel::dhcp
