/*
 * Checks a wrapper that adds read deadlines to a packet connection, against real UDP sockets on
 * loopback. Two of the tests let a read time out first, then send a datagram and check that a
 * later read still gets it. ReaderReplaceable shows the state in between: false once a read has
 * timed out, true again after the late record is taken and the deadline cleared.
 */
#include "korvel/common/net/deadline/packet.h"

#include <gtest/gtest.h>

#include "korvel/common/net/socket.h"
#include "tests/korvel/common/net/sync.h"

namespace korvel::net::deadline {
namespace {

using namespace std::chrono_literals;
using korvel::testing::After;
using korvel::testing::Bytes;
using korvel::testing::Str;
using korvel::testing::Sync;

EnhancePacketConnPtr udp() { return ListenUDP(HostPort(IP::V4(127, 0, 0, 1), 0)).value(); }

// Takes the buffer by pointer, so the caller's vector must stay alive until the task ends; Sync
// ensures that by blocking.
Task<Result<std::pair<size_t, HostPort>>> readFrom(PacketConnPtr c, std::vector<std::byte>* b) {
  co_return co_await c->ReadFrom(*b);
}
Task<PacketRead> waitReadFrom(EnhancePacketConnPtr c) { co_return co_await c->WaitReadFrom(); }

TEST(DeadlinePacketConnTest, ShapeFollowsTheWrappedConnection) {
  auto u = udp();
  auto w = NewNetPacketConn(u);
  EXPECT_NE(dynamic_cast<EnhancePacketConn*>(w.get()), nullptr);
  EXPECT_FALSE(dynamic_cast<EnhancePacketConn*>(w.get())->NeedAdditionalReadDeadline());
  EXPECT_EQ(dynamic_cast<net::BufferPacketConn*>(w.get()), nullptr);
  EXPECT_TRUE(w->ReaderReplaceable());
}

TEST(DeadlinePacketConnTest, ALateDatagramGoesToTheNextReadCutToItsSize) {
  auto u = udp();
  auto peer = udp();
  auto w = NewNetPacketConn(u);
  // SetReadDeadline returns an Error, which tests true when set, so ASSERT_FALSE means success.
  ASSERT_FALSE(w->SetReadDeadline(After(30ms)));
  std::vector<std::byte> b2048(2048);
  auto r = Sync(readFrom(w, &b2048));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ErrTimeout());
  EXPECT_FALSE(w->ReaderReplaceable());

  // The 1500 bytes would fit the 2048-byte buffer of the timed-out read but not the 512-byte one
  // that receives them, which forces the cut.
  std::string dgram(1500, 'd');
  ASSERT_TRUE(Sync(peer->WriteTo(Bytes(dgram), u->LocalAddr())));
  ASSERT_FALSE(w->SetReadDeadline(After(5s)));
  std::vector<std::byte> b512(512);
  auto r2 = Sync(readFrom(w, &b512));
  ASSERT_TRUE(r2.has_value()) << r2.error().Text();
  EXPECT_EQ(r2->first, 512u);
  EXPECT_EQ(r2->second, peer->LocalAddr());

  // The other 988 bytes are gone: the next read sees the next datagram.
  ASSERT_TRUE(Sync(peer->WriteTo(Bytes("next"), u->LocalAddr())));
  auto r3 = Sync(readFrom(w, &b512));
  ASSERT_TRUE(r3.has_value());
  EXPECT_EQ(Str(std::span(b512.data(), r3->first)), "next");
}

TEST(DeadlinePacketConnTest, WaitReadFromHandsOverTheLateRecordUnchanged) {
  auto u = udp();
  auto peer = udp();
  auto w = NewEnhancePacketConn(u);
  ASSERT_FALSE(w->SetReadDeadline(After(20ms)));
  EXPECT_EQ(Sync(waitReadFrom(w)).err, ErrTimeout());
  ASSERT_TRUE(Sync(peer->WriteTo(Bytes("late"), u->LocalAddr())));
  // An empty deadline clears the expired one, which would otherwise still apply to the next read.
  ASSERT_FALSE(w->SetReadDeadline({}));
  auto r = Sync(waitReadFrom(w));
  ASSERT_FALSE(r.err);
  EXPECT_EQ(Str(r.data), "late");
  EXPECT_TRUE(r.put);
  // Nothing pending and no deadline: reads go straight to the socket.
  EXPECT_TRUE(w->ReaderReplaceable());
  ASSERT_TRUE(Sync(peer->WriteTo(Bytes("direct"), u->LocalAddr())));
  EXPECT_EQ(Str(Sync(waitReadFrom(w)).data), "direct");
}

}  // namespace
}  // namespace korvel::net::deadline
