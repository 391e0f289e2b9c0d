/*
 * Tests the TUN handler's choice between answering DNS itself and passing datagrams to the tunnel,
 * plus the rule for retrying a failed device. A hijack list is parsed and given to the handler; a
 * datagram whose destination matches goes to the DNS service and its answer to a writer from the
 * factory, while others reach the recording tunnel. The number of hijacked queries in flight is
 * bounded, and those beyond it are dropped and counted. The DNS service is shared by the process,
 * so the test that sets it also resets it.
 */
#include "korvel/listener/sing_tun/handler.h"

#include <gtest/gtest.h>

#include <thread>

#include "korvel/common/base/format.h"
#include "korvel/common/base/runtime.h"
#include "korvel/listener/sing_tun/tun.h"
#include "tests/korvel/listener/sing_tun/support.h"

namespace korvel::listener::sing_tun {
namespace {

using testing::fixedDns;
using testing::recordingTunnel;

AddrPort hijackAp(const char* s) { return *AddrPort::Parse(s); }

// Callers pass a list that parses: the EXPECT reports a failure but doesn't stop, and the list is
// dereferenced right after. Without a tunnel argument the handler gets a fresh recording one.
ListenerHandlerPtr handlerWith(std::vector<std::string> hijack, std::shared_ptr<recordingTunnel> t = nullptr) {
  auto list = parseDnsHijack(hijack);
  EXPECT_TRUE(list) << (list ? "" : list.error().Text());
  sing::ListenerConfig c;
  c.Tunnel = t ? t : std::make_shared<recordingTunnel>();
  c.Type = constant::Type::TUN;
  return std::make_shared<ListenerHandler>(sing::NewListenerHandler(c), *list, std::vector<Prefix>{},
                                           std::vector<Prefix>{}, false);
}

TEST(TunHandler, HijackListMatchesExactEntriesAndAnyOnPort53) {
  struct tc {
    std::vector<std::string> list;
    const char* dst;
    bool hijacked;
  };
  const std::vector<tc> cases = {
      {{"any:53"}, "1.1.1.1:53", true},
      {{"udp://any:53"}, "[2001:db8::1]:53", true},
      {{"tcp://any:53"}, "1.1.1.1:5353", false},
      {{"0.0.0.0:5353"}, "9.9.9.9:53", true},
      {{"0.0.0.0:5353"}, "0.0.0.0:5353", true},
      {{"0.0.0.0:5353"}, "9.9.9.9:5353", false},
      {{"8.8.8.8:53"}, "8.8.8.8:53", true},
      {{"8.8.8.8:53"}, "8.8.4.4:53", false},
      {{"[::]:53"}, "10.0.0.1:53", true},
      {{}, "1.1.1.1:53", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(handlerWith(c.list)->ShouldHijackDns(hijackAp(c.dst)), c.hijacked) << c.dst;
  }
}

TEST(TunHandler, HijackEntriesThatAreNoAddressAndPortFail) {
  // In turn: no port, nothing after the scheme, "any" without a port, and a host name where an
  // address is needed.
  for (const char* bad : {"8.8.8.8", "udp://", "any", "example.com:53"}) {
    auto r = parseDnsHijack({bad});
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().Text().starts_with("parse dns-hijack url error: ")) << r.error().Text();
  }
}

// Replies land here.
class countingWriter final : public net::PacketConn {
 public:
  net::Task<Result<std::pair<size_t, HostPort>>> ReadFrom(std::span<std::byte>) override {
    co_return Fail(ErrNetClosing());
  }
  net::Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const HostPort& from) override {
    std::lock_guard lk(mu);
    // Address and bytes are appended under one lock, so the same index in both vectors belongs to
    // the same reply.
    froms.push_back(from);
    // The span is only lent for the call, so the bytes are copied.
    replies.emplace_back(b.begin(), b.end());
    co_return b.size();
  }
  Error Close() override { return {}; }
  HostPort LocalAddr() const override { return {}; }
  Error SetReadDeadline(net::Deadline) override { return {}; }
  Error SetWriteDeadline(net::Deadline) override { return {}; }
  size_t count() {
    std::lock_guard lk(mu);
    return replies.size();
  }
  std::mutex mu;
  std::vector<HostPort> froms;
  std::vector<std::vector<std::byte>> replies;
};

std::vector<std::byte> asBytes(const std::vector<uint8_t>& v) {
  std::vector<std::byte> out(v.size());
  std::memcpy(out.data(), v.data(), v.size());
  return out;
}

TEST(TunHandler, AFloodOfHijackedDatagramsStaysWithinTheBoundAndCountsTheRest) {
  auto dns = std::make_shared<fixedDns>(std::array<uint8_t, 4>{198, 18, 0, 7}, true);
  // The service holds its answers back until Release(), so accepted queries stay in flight and the
  // bound is reached.
  resolver::SetDnsService(dns);
  auto tunnel = std::make_shared<recordingTunnel>();
  auto h = handlerWith({"any:53"}, tunnel);
  auto w = std::make_shared<countingWriter>();
  sing::WriterFactory factory = [w](net::PacketConnPtr) { return w; };
  // With 476 more than the bound, the first queries fill all places and exactly 476 are left to be
  // dropped.
  constexpr int kFlood = kMaxHijackedInFlight + 476;
  for (int i = 0; i < kFlood; ++i) {
    sing::ConnMetadata m{"tun", HostPort(IP::V4(172, 19, 0, 1), 40000), HostPort(IP::V4(172, 19, 0, 2), 53)};
    h->NewPacket(Context::Background(), m.Source, asBytes(testing::aQuery(static_cast<uint16_t>(i), "a.test")), m,
                 factory);
  }
  // Checked without waiting, so NewPacket has to take a place or count the drop before it returns.
  EXPECT_EQ(h->HijackedInFlight(), kMaxHijackedInFlight);
  EXPECT_EQ(h->DroppedHijacked(), 476u);
  EXPECT_TRUE(tunnel->seen().empty()) << "hijacked queries never reach the tunnel";
  dns->Release();
  // Waits up to about five seconds for both conditions, since the handler's count and the writer's
  // are updated separately.
  for (int i = 0; i < 500 && (h->HijackedInFlight() > 0 || w->count() < kMaxHijackedInFlight); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(h->HijackedInFlight(), 0);
  ASSERT_EQ(w->count(), static_cast<size_t>(kMaxHijackedInFlight));
  // Each answer comes from the address the client asked, with the fixed address in it.
  EXPECT_EQ(w->froms[0], HostPort(IP::V4(172, 19, 0, 2), 53));
  const auto& r = w->replies[0];
  ASSERT_GE(r.size(), 4u);
  // The address is the last thing in the answer, so its final byte is the 7 of 198.18.0.7.
  EXPECT_EQ(std::to_integer<uint8_t>(r[r.size() - 1]), 7);
  // Once the answers are out, new queries are served again.
  sing::ConnMetadata m{"tun", HostPort(IP::V4(172, 19, 0, 1), 40001), HostPort(IP::V4(9, 9, 9, 9), 53)};
  // A full handler must recover: this query is accepted only if finished answers gave their places
  // back.
  h->NewPacket(Context::Background(), m.Source, asBytes(testing::aQuery(1, "b.test")), m, factory);
  for (int i = 0; i < 300 && w->count() == static_cast<size_t>(kMaxHijackedInFlight); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(w->count(), static_cast<size_t>(kMaxHijackedInFlight) + 1);
  resolver::SetDnsService(nullptr);
}

TEST(TunHandler, DatagramsNotHijackedGoToTheTunnelAsTun) {
  auto tunnel = std::make_shared<recordingTunnel>();
  auto h = handlerWith({"any:53"}, tunnel);
  // Port 5353 keeps this datagram from matching any:53, although its content is a DNS query.
  sing::ConnMetadata m{"tun", HostPort(IP::V4(172, 19, 0, 1), 40000), HostPort(IP::V4(10, 0, 0, 2), 5353)};
  // No writer factory is needed, because the handler itself sends no answer here.
  h->NewPacket(Context::Background(), m.Source, asBytes(testing::aQuery(1, "c.test")), m, nullptr);
  auto seen = tunnel->seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]->Type, constant::Type::TUN);
  EXPECT_EQ(seen[0]->RemoteAddress(), "10.0.0.2:5353");
  EXPECT_EQ(h->HijackedInFlight(), 0);
}

TEST(TunHandler, RetryableDeviceErrors) {
  using std::chrono::milliseconds;
  struct tc {
    Error err;
    milliseconds took;
    bool retry;
  };
  // Errors are recognized by system code, also when wrapped, or by text regardless of case, and
  // then the time taken doesn't matter. Other errors depend on it: "permission denied" is retried
  // after 999 ms but not after 3000 ms. Success is not retried, even at 0 ms.
  const std::vector<tc> cases = {
      {Error(), milliseconds(0), false},
      {Error::FromSystem(EEXIST, "File exists"), milliseconds(5000), true},
      {Errorf("configure: %w", Error::FromSystem(EBUSY, "Device or resource busy")), milliseconds(5000), true},
      {Error("Cannot create a file when that file ALREADY EXISTS."), milliseconds(5000), true},
      {Error("The process cannot access the file because it is being used by another process"), milliseconds(5000),
       true},
      {Error("sharing violation"), milliseconds(5000), true},
      {Error("permission denied"), milliseconds(3000), false},
      {Error("permission denied"), milliseconds(999), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isRetryableTunError(c.err, c.took), c.retry) << c.err.Text() << " after " << c.took.count();
  }
}

}  // namespace
}  // namespace korvel::listener::sing_tun
