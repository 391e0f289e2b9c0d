/*
 * Checks the wire layer of the SNTP client without a network: building a request, turning a reply
 * plus the local send and receive times into an offset, and converting between system time and
 * 64-bit NTP timestamps. Replies are assembled byte by byte, valid first and then spoiled in one
 * place, so each refusal has one cause. The duration and local-time formatters are covered here
 * too.
 */
#include "korvel/ntp/ntp/sntp.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <vector>

#include "korvel/ntp/ntp/service.h"
#include "tests/korvel/ntp/ntp/wire_bytes.h"

namespace korvel::ntp::ntp {
namespace {

using namespace std::chrono;

SysTime unixTime(int64_t secs, int64_t ns = 0) {
  return SysTime(duration_cast<system_clock::duration>(seconds(secs) + nanoseconds(ns)));
}

// 2026-01-01T00:00:00Z
const SysTime kT1 = unixTime(1'767'225'600);

using test::put64;

// A server's reply to the request with the given transmit bits.
std::vector<uint8_t> reply(uint64_t originate, SysTime t2, SysTime t3) {
  std::vector<uint8_t> b(kMessageSize);
  b[0] = 0 << 6 | 4 << 3 | 4;  // no leap warning, version 4, server
  b[1] = 2;
  put64(b, 24, originate);
  put64(b, 32, ToNtpTime(t2));
  put64(b, 40, ToNtpTime(t3));
  return b;
}

TEST(Sntp, RequestIsAClientMessageCarryingTheTransmitBits) {
  auto m = NewRequest(0x0123456789ABCDEFull);
  std::array<uint8_t, kMessageSize> want{};
  // 0xE3 is 3 << 6 | 4 << 3 | 3: leap 3 for an unsynchronised clock, version 4, mode 3 for a
  // client. The other bytes before the transmit field stay zero.
  want[0] = 0xE3;
  // Most significant byte first: i = 0 shifts by 56 and puts 0x01 at byte 40, i = 7 shifts by 0
  // and puts 0xEF at byte 47.
  for (size_t i = 0; i < 8; ++i) want[40 + i] = static_cast<uint8_t>(0x0123456789ABCDEFull >> (56 - 8 * i));
  EXPECT_EQ(m, want);
}

TEST(Sntp, OffsetIsHalfTheSumOfBothLegs) {
  struct tc {
    const char* name;
    nanoseconds serverAhead;
  };
  for (const tc& c : {tc{"ahead", seconds(2)}, tc{"behind", -milliseconds(750)}, tc{"in step", nanoseconds(0)}}) {
    SCOPED_TRACE(c.name);
    // 10 ms out, 5 ms in the server, 25 ms back.
    SysTime t4 = kT1 + milliseconds(40);
    SysTime t2 = kT1 + milliseconds(10) + c.serverAhead;
    SysTime t3 = t2 + milliseconds(5);
    auto r = ParseReply(reply(42, t2, t3), 42, kT1, t4);
    ASSERT_TRUE(r) << r.error().Text();
    // ((10 + ahead) + (15 - 40 + ahead)) / 2 = ahead - 7.5 ms; timestamps resolve to a fraction of a nanosecond.
    nanoseconds want = c.serverAhead - microseconds(7500);
    // With the server 2 s ahead the wanted value is 1.9925 s. The 2 ns margin covers the rounding
    // of timestamps to and from NTP fractions.
    EXPECT_NEAR(static_cast<double>(r->ClockOffset.count()), static_cast<double>(want.count()), 2);
    EXPECT_NEAR(static_cast<double>(duration_cast<nanoseconds>(r->Time - t3).count()), 0, 1);
  }
}

// Only a server's answer to this very request from a synchronised server counts.
TEST(Sntp, RepliesThatDoNotAnswerTheRequestAreRefused) {
  SysTime t2 = kT1 + seconds(30);
  struct tc {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> forge;
    const char* wantErr;
  };
  // The request bits are 42, so 43 and 0 both fail the originate check; 47 bytes is one short of a
  // full message.
  const std::vector<tc> cases = {
      {"other originate", [](auto& b) { put64(b, 24, 43); }, "ntp: reply does not answer the request"},
      {"no originate", [](auto& b) { put64(b, 24, 0); }, "ntp: reply does not answer the request"},
      {"client mode", [](auto& b) { b[0] = (b[0] & ~7) | 3; }, "ntp: reply has mode 3, not server"},
      {"broadcast mode", [](auto& b) { b[0] = (b[0] & ~7) | 5; }, "ntp: reply has mode 5, not server"},
      {"kiss of death", [](auto& b) { b[1] = 0; }, "ntp: reply has stratum 0"},
      {"stratum 16", [](auto& b) { b[1] = 16; }, "ntp: reply has stratum 16"},
      {"unsynchronised", [](auto& b) { b[0] |= 3 << 6; }, "ntp: server clock is not synchronised"},
      {"no transmit time", [](auto& b) { put64(b, 40, 0); }, "ntp: reply has no transmit time"},
      {"short", [](auto& b) { b.resize(47); }, "ntp: short reply of 47 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = reply(42, t2, t2);
    c.forge(b);
    auto r = ParseReply(b, 42, kT1, kT1 + milliseconds(1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.wantErr);
  }
  // The bounds themselves are fine.
  for (uint8_t stratum : {1, 15}) {
    auto b = reply(42, t2, t2);
    b[1] = stratum;
    EXPECT_TRUE(ParseReply(b, 42, kT1, kT1)) << int(stratum);
  }
}

// NTP seconds wrap every 136 years (first on 2036-02-07T06:28:16Z); the era nearest the local clock is taken.
TEST(Sntp, TimestampsCrossTheEraBoundary) {
  // This is 2^32 seconds less the 2,208,988,800 between 1900 and 1970, as Unix time: the moment
  // the 32-bit seconds return to 0.
  const int64_t rollover = 2'085'978'496;
  struct tc {
    const char* name;
    SysTime t;
    SysTime near;
  };
  for (const tc& c : {tc{"today", kT1 + milliseconds(1234), kT1},
                      tc{"server past the wrap", unixTime(rollover + 5, 250'000'000), unixTime(rollover - 3)},
                      tc{"server before the wrap", unixTime(rollover - 5, 750'000'000), unixTime(rollover + 3)},
                      tc{"far into the next era", unixTime(rollover + 86400 * 365), unixTime(rollover + 86400 * 364)}}) {
    SCOPED_TRACE(c.name);
    // For the second case the wire holds 5 seconds and the local clock is 3 s before the wrap, so
    // the next era, 8.25 s away, must win over one 136 years back.
    auto back = FromNtpTime(ToNtpTime(c.t), c.near);
    EXPECT_NEAR(static_cast<double>(duration_cast<nanoseconds>(back - c.t).count()), 0, 1);
  }
  EXPECT_EQ(ToNtpTime(unixTime(rollover)) >> 32, 0u);
}

TEST(Format, DurationsUseTheCompactUnits) {
  struct tc {
    nanoseconds d;
    const char* want;
  };
  // A value under one second uses one unit with a fraction; from a minute up, smaller units are
  // kept even when zero, and hours are not folded into days: 26 h and 1 s give 26h0m1s.
  for (const tc& c : {tc{nanoseconds(0), "0s"}, tc{nanoseconds(1), "1ns"}, tc{nanoseconds(1500), "1.5\u00b5s"},
                      tc{milliseconds(350), "350ms"}, tc{nanoseconds(999'999'999), "999.999999ms"},
                      tc{milliseconds(1500), "1.5s"}, tc{seconds(2), "2s"}, tc{nanoseconds(2'000'300'000), "2.0003s"},
                      tc{minutes(2) + milliseconds(3004), "2m3.004s"}, tc{hours(1), "1h0m0s"},
                      tc{hours(26) + seconds(1), "26h0m1s"}, tc{-seconds(2), "-2s"}}) {
    EXPECT_EQ(FormatDuration(c.d), c.want);
  }
}

TEST(Format, LocalTimeCarriesTheZoneOffset) {
  // Copied because setenv may invalidate the pointer getenv returned; had tells an unset variable
  // from an empty one, so the end of the test can restore either.
  std::string saved = std::getenv("TZ") ? std::getenv("TZ") : "";
  bool had = std::getenv("TZ") != nullptr;
  struct tc {
    const char* tz;
    const char* want;
  };
  // 2025-03-03T21:06:07.9Z; POSIX zone names count hours west of Greenwich.
  for (const tc& c : {tc{"UTC-8", "2025-03-04 05:06:07 +0800"}, tc{"UTC+3", "2025-03-03 18:06:07 -0300"},
                      tc{"UTC0", "2025-03-03 21:06:07 +0000"}}) {
    setenv("TZ", c.tz, 1);
    tzset();
    // 21:06:07.9 plus 8 h is 05:06:07 on the next day; the fraction is cut, not rounded.
    EXPECT_EQ(FormatLocalTime(unixTime(1'741'035'967, 900'000'000)), c.want);
  }
  if (had) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace korvel::ntp::ntp
