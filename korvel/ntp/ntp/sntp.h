// One SNTP client exchange (RFC 5905 message layout) over a connected UDP stream, and the pure parts of it:
// the request bytes and the check and reading of a reply.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <span>

#include "korvel/common/base/addr.h"
#include "korvel/common/base/context.h"
#include "korvel/common/net/conn.h"
#include "korvel/component/proxydialer/proxydialer.h"

namespace korvel::ntp::ntp {

using net::Task;
using SysTime = std::chrono::system_clock::time_point;

inline constexpr size_t kMessageSize = 48;
inline constexpr auto kExchangeTimeout = std::chrono::seconds(5);

struct Response {
  // The server's transmit time.
  SysTime Time;
  // ((T2 - T1) + (T3 - T4)) / 2: positive when the server is ahead of the system clock.
  std::chrono::nanoseconds ClockOffset{};
};

// A client request (leap 3, version 4, client mode) whose transmit timestamp carries the given 64 bits.
std::array<uint8_t, kMessageSize> NewRequest(uint64_t transmit);

// Reads a reply to the request whose transmit timestamp was `transmit`, sent at t1 and received at t4 (both by
// the system clock). Fails unless the reply is a server's answer to exactly that request from a synchronised
// server: its originate timestamp echoes `transmit`, its mode is server, its stratum is 1 to 15 and its leap
// indicator is not 3.
Result<Response> ParseReply(std::span<const uint8_t> reply, uint64_t transmit, SysTime t1, SysTime t4);

// The 64-bit NTP timestamp of t.
uint64_t ToNtpTime(SysTime t);
// The time of an NTP timestamp, taking the 136-year era nearest to `near`.
SysTime FromNtpTime(uint64_t ts, SysTime near);

// Dials server over "udp" through d and makes one exchange within kExchangeTimeout; ends early when ctx does.
Task<Result<Response>> Query(ContextPtr ctx, proxydialer::AddrDialerPtr d, HostPort server);

}  // namespace korvel::ntp::ntp
