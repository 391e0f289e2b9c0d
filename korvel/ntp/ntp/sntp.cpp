/*
 * Measures the offset between the system clock and a server's clock with one request and one
 * reply. Query dials, sends 48 bytes whose transmit field is random, waits for a single read and
 * passes the bytes on with the two local times. ParseReply does no I/O: it checks that the reply
 * belongs to the request before it reads times from it. The timestamp helpers convert between
 * system time and the big-endian wire form, 32 bits of seconds and 32 bits of fraction.
 */
#include "korvel/ntp/ntp/sntp.h"

#include <random>

#include "korvel/common/base/first_of.h"
#include "korvel/common/base/format.h"

namespace korvel::ntp::ntp {
namespace {

using namespace std::chrono;

// Seconds from 1900-01-01 (the NTP epoch) to 1970-01-01.
constexpr int64_t kNtpToUnix = 2'208'988'800;

constexpr uint8_t kModeClient = 3;
constexpr uint8_t kModeServer = 4;
constexpr uint8_t kLeapNotSynchronised = 3;

uint64_t readTimestamp(std::span<const uint8_t> b, size_t at) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = v << 8 | b[at + i];
  return v;
}

void writeTimestamp(std::span<uint8_t> b, size_t at, uint64_t v) {
  for (size_t i = 0; i < 8; ++i) b[at + i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}

// 64 unpredictable bits for the transmit field: a reply must echo them, which an off-path sender cannot guess.
uint64_t transmitBits() {
  // std::random_device can throw, both when constructed and when read; the clock then fills the
  // field so that the query still goes out.
  try {
    std::random_device rd;
    return static_cast<uint64_t>(rd()) << 32 | rd();
  } catch (...) {
    return ToNtpTime(system_clock::now());
  }
}

}  // namespace

std::array<uint8_t, kMessageSize> NewRequest(uint64_t transmit) {
  std::array<uint8_t, kMessageSize> m{};
  m[0] = kLeapNotSynchronised << 6 | 4 << 3 | kModeClient;  // 0xE3
  writeTimestamp(m, 40, transmit);
  return m;
}

uint64_t ToNtpTime(SysTime t) {
  int64_t ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t rem = ns % 1'000'000'000;
  // Division truncates towards zero, so times before 1970 leave a negative remainder: -1.5 s gives
  // -1 and -500,000,000, corrected here to -2 and 500,000,000.
  if (rem < 0) {
    rem += 1'000'000'000;
    --secs;
  }
  auto hi = static_cast<uint32_t>(static_cast<uint64_t>(secs + kNtpToUnix));
  // rem is below 2^30, so the shift cannot overflow 64 bits; half a second becomes 0x80000000.
  auto lo = static_cast<uint32_t>((static_cast<uint64_t>(rem) << 32) / 1'000'000'000);
  return static_cast<uint64_t>(hi) << 32 | lo;
}

SysTime FromNtpTime(uint64_t ts, SysTime near) {
  int64_t nearSecs = duration_cast<seconds>(near.time_since_epoch()).count() + kNtpToUnix;
  // If near's low 32 bits are 0xFFFFFFFF and hi is 0, the difference wraps to 1: the result lies
  // one second after near, in the next era, not 136 years before it.
  auto hi = static_cast<uint32_t>(ts >> 32);
  // The signed distance between the two in the 32-bit second count picks the era.
  int64_t secs = nearSecs + static_cast<int32_t>(hi - static_cast<uint32_t>(nearSecs)) - kNtpToUnix;
  int64_t frac = static_cast<int64_t>(((ts & 0xFFFFFFFFu) * 1'000'000'000) >> 32);
  return SysTime(duration_cast<system_clock::duration>(nanoseconds(secs * 1'000'000'000 + frac)));
}

Result<Response> ParseReply(std::span<const uint8_t> reply, uint64_t transmit, SysTime t1, SysTime t4) {
  // The fixed offsets read below reach byte 47, so the length has to be checked first.
  if (reply.size() < kMessageSize) return Fail(Errorf("ntp: short reply of %d bytes", reply.size()));
  uint8_t leap = reply[0] >> 6;
  uint8_t mode = reply[0] & 7;
  uint8_t stratum = reply[1];
  if (readTimestamp(reply, 24) != transmit) return Fail(Errorf("ntp: reply does not answer the request"));
  if (mode != kModeServer) return Fail(Errorf("ntp: reply has mode %d, not server", mode));
  // Stratum 0 marks a kiss-o'-death message and 16 an unsynchronised server; neither carries
  // usable time.
  if (stratum < 1 || stratum > 15) return Fail(Errorf("ntp: reply has stratum %d", stratum));
  if (leap == kLeapNotSynchronised) return Fail(Errorf("ntp: server clock is not synchronised"));
  uint64_t rx = readTimestamp(reply, 32);
  uint64_t tx = readTimestamp(reply, 40);
  if (tx == 0) return Fail(Errorf("ntp: reply has no transmit time"));

  SysTime t2 = FromNtpTime(rx, t1);
  SysTime t3 = FromNtpTime(tx, t1);
  // Equal delays cancel out: with t1 = 100.0, t2 = 102.1, t3 = 102.2 and t4 = 100.3 this is (2.1 +
  // 1.9) / 2 = 2.0 seconds.
  auto d = duration_cast<nanoseconds>((t2 - t1) + (t3 - t4)) / 2;
  return Response{t3, d};
}

Task<Result<Response>> Query(ContextPtr ctx, proxydialer::AddrDialerPtr d, HostPort server) {
  auto dialed = co_await d->DialContext(ctx, "udp", server);
  if (!dialed) co_return Fail(dialed.error());
  net::ConnPtr conn = std::move(*dialed);
  // Set after the dial, so the five seconds cover the write and the read together.
  conn->SetDeadline(net::Clock::now() + kExchangeTimeout);

  uint64_t transmit = transmitBits();
  auto req = NewRequest(transmit);
  // The request carries random bits, not the send time: the send time stays here, and the receive time is
  // measured from it on the monotonic clock so that a clock step in between cannot skew the result.
  SysTime t1 = system_clock::now();
  auto sent = steady_clock::now();
  auto w = co_await conn->Write(std::as_bytes(std::span(req)));
  if (!w) {
    conn->Close();
    co_return Fail(w.error());
  }

  std::array<uint8_t, 512> buf{};
  auto readOp = conn->Read(std::as_writable_bytes(std::span(buf)));
  auto op = WithContext(std::move(readOp), ctx);
  auto r = co_await std::move(op);
  SysTime t4 = t1 + duration_cast<system_clock::duration>(steady_clock::now() - sent);
  // Closed before the result is looked at, so a failed read releases the connection too.
  conn->Close();
  if (!r) co_return Fail(r.error());
  co_return ParseReply(std::span(buf.data(), *r), transmit, t1, t4);
}

}  // namespace korvel::ntp::ntp
