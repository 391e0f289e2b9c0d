// The DNS-message side of the facade: the installed DNS service, and the relay that answers queries arriving on
// stream connections (two-byte length framing) and in packets through it. Messages cross this header in DNS
// wire format, so no DNS library leaks into its users.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "korvel/common/base/context.h"
#include "korvel/common/base/error.h"
#include "korvel/common/net/conn.h"
#include "korvel/common/pool/pool.h"
#include "korvel/component/resolver/resolver.h"

namespace korvel::resolver {

class Service {
 public:
  virtual ~Service() = default;
  // A query and its answer in DNS wire format.
  virtual Task<Result<std::vector<uint8_t>>> ServeMsg(ContextPtr ctx, std::vector<uint8_t> msg) = 0;
};
using ServicePtr = std::shared_ptr<Service>;

// Absent at start and while DNS is disabled.
ServicePtr DnsService();
void SetDnsService(ServicePtr s);

// The installed service's answer; NoAddressError when none is installed.
Task<Result<std::vector<uint8_t>>> ServeMsg(ContextPtr ctx, std::vector<uint8_t> msg);

// A packed reply: in the caller's target when it fitted, else in Spill.
struct RelayReply {
  std::span<const std::byte> Bytes;
  pool::Block Spill;
  bool InTarget() const { return Spill.Cap() == 0; }
};

// The largest reply a packet relay sends.
inline constexpr int DnsPacketLimit = 2048;

// Answers the query in payload through ServeMsg, shaped as a reply to it and, when limit is above zero,
// truncated to limit bytes (at least 512) with TC set. A service failure becomes a server-failure reply; an
// unparsable query is the error. target may overlap payload: the query is read before anything is packed.
Task<Result<RelayReply>> relayDnsPacket(ContextPtr ctx, std::span<const std::byte> payload,
                                        std::span<std::byte> target, int limit);
Task<Result<RelayReply>> RelayDnsPacket(ContextPtr ctx, std::span<const std::byte> payload,
                                        std::span<std::byte> target);

// Serves DNS over a stream, one query at a time, until the peer stops, sends a length above 16384 or a read
// fails (no error then); conn is closed on return. readTimeout above zero bounds each wait for a query.
Task<Error> RelayDnsConn(ContextPtr ctx, net::ConnPtr conn, std::chrono::nanoseconds readTimeout);

}  // namespace korvel::resolver
