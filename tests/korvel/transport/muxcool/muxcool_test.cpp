// V2Ray multiplexing: the frame bytes, what a peer's frames decode to, and the client session against the
// server over one stream (TCP sub-streams and XUDP datagrams to several addresses).
#include "korvel/transport/muxcool/muxcool.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "korvel/common/base/runtime.h"
#include "tests/korvel/transport/peer.h"
#include "tests/support/await.h"

namespace korvel::muxcool {
namespace {

using socktest::bytes;
using testsupport::await;
using namespace std::chrono_literals;

std::string str(const std::vector<std::byte>& v) { return std::string(reinterpret_cast<const char*>(v.data()), v.size()); }
// The span does not own its bytes, so the string has to outlive each coroutine that uses it. The
// handler below keeps its greeting in a named local for that reason.
std::span<const std::byte> span(const std::string& s) { return std::as_bytes(std::span(s.data(), s.size())); }

TEST(MuxCoolFrames, EncodeAndDecode) {
  struct row {
    const char* what;
    FrameMeta m;
    // `wire` is the whole frame: a two-byte metadata length, the metadata, and, when there is
    // data, a two-byte data length and the data. For the first row the metadata is 2 (id) + 1
    // (status) + 1 (option) + 1 (network) + 2 (port) + 1 (address type) + 1 (name length) + 6
    // ("a.test") = 15.
    std::string data, wire;
  };
  FrameMeta newTCP{5, StatusNew, 0, NetworkTCP, HostPort("a.test", 80), std::nullopt};
  FrameMeta newUDP{0, StatusNew, 0, NetworkUDP, HostPort(IP::V4(10, 1, 2, 3), 53), GlobalID{1, 2, 3, 4, 5, 6, 7, 8}};
  FrameMeta keepUDP{0, StatusKeep, 0, NetworkUDP, HostPort(*IP::Parse("2001:db8::1"), 53), std::nullopt};
  FrameMeta keep{5, StatusKeep, 0, 0, HostPort(), std::nullopt};
  FrameMeta end{5, StatusEnd, 0, 0, HostPort(), std::nullopt};
  const row rows[] = {
      {"new tcp with data", newTCP, "hi", bytes({0, 15, 0, 5, 1, 1, 1, 0, 80, 2, 6}) + "a.test" + bytes({0, 2}) + "hi"},
      {"new udp with global id", newUDP, "q",
       bytes({0, 20, 0, 0, 1, 1, 2, 0, 53, 1, 10, 1, 2, 3, 1, 2, 3, 4, 5, 6, 7, 8, 0, 1}) + "q"},
      {"xudp keep", keepUDP, "r",
       bytes({0, 24, 0, 0, 2, 1, 2, 0, 53, 3, 0x20, 1, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1}) + "r"},
      {"keep", keep, "xyz", bytes({0, 4, 0, 5, 2, 1, 0, 3}) + "xyz"},
      {"end", end, "", bytes({0, 4, 0, 5, 3, 0})},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    auto f = EncodeFrame(r.m, span(r.data));
    ASSERT_TRUE(f) << f.error().Text();
    EXPECT_EQ(str(*f), r.wire);
    // DecodeMeta takes the metadata without its length prefix or the data behind it. The uint8_t
    // casts keep a length byte of 0x80 or more from turning negative where char is signed.
    const std::string meta = r.wire.substr(2, (uint8_t(r.wire[0]) << 8) | uint8_t(r.wire[1]));
    auto d = DecodeMeta(std::span(reinterpret_cast<const uint8_t*>(meta.data()), meta.size()));
    ASSERT_TRUE(d) << d.error().Text();
    EXPECT_EQ(d->SessionID, r.m.SessionID);
    EXPECT_EQ(d->Status, r.m.Status);
    EXPECT_EQ(d->Network, r.m.Network);
    EXPECT_EQ(d->Target, r.m.Target);
    EXPECT_EQ(d->XUDP, r.m.XUDP);
    // The rows leave the third initializer at 0, yet the option byte on the wire is 1 whenever
    // there is data, so the encoder has to derive that flag from the payload.
    EXPECT_EQ(d->HasData(), !r.data.empty());
  }
  // A plain (not XUDP) New UDP frame has no global id; a TCP Keep frame's extra bytes name nothing.
  const std::string plainUDP = bytes({0, 0, 1, 1, 2, 0, 53, 1, 10, 1, 2, 3});
  auto p = DecodeMeta(std::span(reinterpret_cast<const uint8_t*>(plainUDP.data()), plainUDP.size()));
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->XUDP);
  // In order: fewer than the four fixed bytes, network 3, address type 7, a name that claims nine
  // bytes but has one, an IPv4 address cut to two bytes, and a name of length zero.
  const std::string refused[] = {bytes({0, 1, 1}), bytes({0, 1, 1, 0, 3, 0, 80, 1, 1, 2, 3, 4}),
                                 bytes({0, 1, 1, 0, 1, 0, 80, 7, 1}), bytes({0, 1, 1, 0, 1, 0, 80, 2, 9, 'a'}),
                                 bytes({0, 1, 1, 0, 1, 0, 80, 1, 1, 2}), bytes({0, 1, 1, 0, 1, 0, 80, 2, 0})};
  for (const auto& r : refused) {
    EXPECT_FALSE(DecodeMeta(std::span(reinterpret_cast<const uint8_t*>(r.data()), r.size())));
  }
  // A New frame has to say where to connect, so encoding one with an empty target must fail.
  FrameMeta noTarget{1, StatusNew, 0, NetworkTCP, HostPort(), std::nullopt};
  EXPECT_FALSE(EncodeFrame(noTarget, {}));
}

TEST(MuxCoolSession, ClientAgainstServer) {
  auto [a, b] = socktest::pair();
  std::mutex mu;
  std::vector<std::string> targets;
  ServerHandler h;
  // Streams are echoed with their target in front; datagrams come back from the address they went to.
  h.NewConnection = [&](net::ConnPtr c, HostPort t) -> net::Task<void> {
    {
      // The inner block drops the lock before the first co_await. A coroutine may resume on
      // another thread, and a std::mutex must be unlocked by the thread that locked it.
      std::lock_guard lk(mu);
      targets.push_back(t.String());
    }
    const std::string hello = t.String() + ":";
    co_await net::WriteFull(*c, span(hello));
    std::vector<std::byte> buf(65536);
    for (;;) {
      auto n = co_await c->Read(buf);
      if (!n) break;
      // WriteFull yields an error that is true on failure, while Read and WriteTo yield results
      // that are false on failure, hence the opposite tests in these loops.
      if (co_await net::WriteFull(*c, std::span(buf).first(*n))) break;
    }
    c->Close();
  };
  h.NewPacketConnection = [&](net::PacketConnPtr pc, HostPort t) -> net::Task<void> {
    {
      std::lock_guard lk(mu);
      targets.push_back("udp " + t.String());
    }
    std::vector<std::byte> buf(2048);
    for (;;) {
      auto r = co_await pc->ReadFrom(buf);
      if (!r) break;
      if (!co_await pc->WriteTo(std::span(buf).first(r->first), r->second)) break;
    }
    pc->Close();
  };
  auto served = testsupport::start(ServeConn(b, h));
  ClientSession cs(a);
  auto s1 = await(cs.OpenStream(HostPort("one.test", 1)));
  auto s2 = await(cs.OpenStream(HostPort(IP::V4(10, 0, 0, 2), 2)));
  ASSERT_TRUE(s1 && s2);
  // A two-byte data length reaches 65535 at most, so 200000 bytes need at least four frames.
  const std::string big(200000, 'z');  // more than one frame
  socktest::send(*s2, "two");
  socktest::send(*s1, big);
  EXPECT_EQ(socktest::readN(*s2, 14), "10.0.0.2:2:two");
  EXPECT_EQ(socktest::readN(*s1, 11 + big.size()), "one.test:1:" + big);

  auto pc = await(cs.OpenPacket(HostPort(IP::V4(10, 0, 0, 3), 53), GlobalID{9, 9, 9, 9, 9, 9, 9, 9}));
  ASSERT_TRUE(pc);
  std::vector<std::byte> buf(64);
  // The second address differs from the one the packet connection was opened with, so each
  // datagram has to carry its own address in both directions.
  for (const auto& to : {HostPort(IP::V4(10, 0, 0, 3), 53), HostPort(IP::V4(10, 0, 0, 4), 54)}) {
    ASSERT_TRUE(await((*pc)->WriteTo(span("d"), to)));
    (*pc)->SetReadDeadline(net::Clock::now() + 5s);
    // The deadline set just before makes a lost reply fail the test instead of hanging it.
    auto r = await((*pc)->ReadFrom(buf));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->second, to);
  }
  // Two streams and one packet connection; the second datagram address does not add a session.
  EXPECT_EQ(cs.NumSessions(), 3u);
  (*s1)->Close();
  // The server ends the sub-stream it got End for; the other goes on.
  socktest::send(*s2, "!");
  EXPECT_EQ(socktest::readN(*s2, 1), "!");
  EXPECT_EQ(cs.NumSessions(), 2u);
  cs.Close();
  // Waits for ServeConn to return after the client has closed, before the recorded targets are
  // compared.
  served.get();
  std::lock_guard lk(mu);
  EXPECT_EQ(targets, (std::vector<std::string>{"10.0.0.2:2", "one.test:1", "udp 10.0.0.3:53"}));
}

}  // namespace
}  // namespace korvel::muxcool
