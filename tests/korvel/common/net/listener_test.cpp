/*
 * Tests a listener that runs a handshake on each connection before Accept returns it, then a
 * helper that ties a connection to a context, WebSocket key and masking functions, and TCP reads
 * after the end of the stream. The listener tests dial real loopback sockets, and each client's
 * first byte steers its handshake, so the order of completion is set by delays. Closed connections
 * are observed from the client side, as an end of stream.
 */
#include "korvel/common/net/listener.h"

#include <gtest/gtest.h>

#include "korvel/common/base/first_of.h"
#include "korvel/common/net/socket.h"
#include "tests/korvel/common/net/sync.h"

namespace korvel::net {
namespace {

using namespace std::chrono_literals;
using korvel::testing::Bytes;
using korvel::testing::ReadN;
using korvel::testing::Sync;

ListenerPtr tcpListener() { return ListenTCP(HostPort(IP::V4(127, 0, 0, 1), 0)).value(); }

// Reads the client's one-byte id, waits (5 - id) * 40 ms, and hands the connection on.
Task<Result<ConnPtr>> slowHandshake(ContextPtr, ConnPtr c) {
  std::byte id[1];
  auto r = co_await c->Read(id);
  if (!r) co_return Fail(r.error());
  // Has to come before the delay, which is computed for ids 0 to 4: 'x' is 120 and would make it
  // negative.
  if (id[0] == std::byte{'x'}) co_return Fail(Error("refused"));
  // Id 0 waits 200 ms and id 4 waits 40 ms, so later ids finish first.
  co_await Sleep(std::chrono::milliseconds(40 * (5 - static_cast<int>(id[0]))));
  co_return c;
}


TEST(HandleContextListenerTest, AcceptsInTheOrderHandshakesFinish) {
  auto l = NewHandleContextListener(Context::Background(), tcpListener(), slowHandshake, nullptr);
  std::vector<ConnPtr> clients;
  for (int i = 0; i < 5; ++i) {
    // The dial succeeds before any Accept, because the system completes TCP connections for a
    // listening socket by itself.
    clients.push_back(Sync(DialTCP(l->Addr())).value());
    std::byte id[1] = {static_cast<std::byte>(i)};
    ASSERT_TRUE(Sync(clients.back()->Write(id)));
  }
  // A refused handshake never reaches Accept, and its connection is closed.
  auto refused = Sync(DialTCP(l->Addr())).value();
  ASSERT_TRUE(Sync(refused->Write(Bytes("x"))));

  std::vector<HostPort> order;
  for (int i = 0; i < 5; ++i) {
    auto c = Sync(l->Accept());
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    order.push_back((*c)->RemoteAddr());
  }
  // The order is reversed: order[0] is client 4, with the 40 ms delay, and order[4] is client 0,
  // with 200 ms. Clients are recognised by address, as the accepted side's remote address is the
  // client's local one.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(order[i], clients[4 - i]->LocalAddr()) << i;
  EXPECT_EQ(Sync(ReadN(refused, 1)).second, ErrEOF());
  EXPECT_FALSE(l->Close());
  auto after = Sync(l->Accept());
  ASSERT_FALSE(after.has_value());
}

TEST(HandleContextListenerTest, CloseBeforeAcceptStartsNothing) {
  int handshakes = 0;
  auto l = NewHandleContextListener(
      Context::Background(), tcpListener(),
      [&handshakes](ContextPtr, ConnPtr c) -> Task<Result<ConnPtr>> {
        ++handshakes;
        co_return c;
      },
      nullptr);
  EXPECT_FALSE(l->Close());
  auto r = Sync(l->Accept());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ErrNetClosing());
  EXPECT_EQ(handshakes, 0);
}

TEST(HandleContextListenerTest, AHandshakeFinishingAfterCloseHasItsConnectionClosed) {
  auto l = NewHandleContextListener(Context::Background(), tcpListener(), slowHandshake, nullptr);
  // Accept is spawned because the test thread has to go on and dial the clients it waits for.
  auto accept = boost::asio::co_spawn(runtime::Executor(), l->Accept(), boost::asio::use_future);
  // Id 4 finishes first and is accepted; id 0 is still in its handshake when the listener closes.
  auto late = Sync(DialTCP(l->Addr())).value();
  std::byte id0[1] = {std::byte{0}};
  ASSERT_TRUE(Sync(late->Write(id0)));
  auto early = Sync(DialTCP(l->Addr())).value();
  std::byte id4[1] = {std::byte{4}};
  ASSERT_TRUE(Sync(early->Write(id4)));
  ASSERT_TRUE(accept.get().has_value());
  // A third finishes and waits for a hand-over nobody takes.
  auto waiting = Sync(DialTCP(l->Addr())).value();
  ASSERT_TRUE(Sync(waiting->Write(id4)));
  // Long enough for the third client's 40 ms handshake, short enough for the first one's 200 ms.
  // Roughly, the early client is done at 40 ms, the third at 80 ms and Close comes at 120 ms, with
  // id 0 still waiting.
  std::this_thread::sleep_for(80ms);
  EXPECT_FALSE(l->Close());
  EXPECT_EQ(Sync(ReadN(waiting, 1)).second, ErrEOF());
  EXPECT_EQ(Sync(ReadN(late, 1)).second, ErrEOF());  // not leaked
}

TEST(HandleContextListenerTest, FaultsGoToTheFaultLogger) {
  // A promise accepts only one value, so the test dials a single connection and expects a single
  // fault.
  std::promise<std::string> fault;
  auto l = NewHandleContextListener(
      Context::Background(), tcpListener(),
      [](ContextPtr, ConnPtr) -> Task<Result<ConnPtr>> {
        throw std::runtime_error("handshake exploded");
        // Never reached, but a co_return makes the lambda a coroutine, so the exception is raised
        // inside the task and not in the call that creates it.
        co_return nullptr;
      },
      [&fault](const std::string& what) { fault.set_value(what); });
  auto accept = boost::asio::co_spawn(runtime::Executor(), l->Accept(), boost::asio::use_future);
  auto c = Sync(DialTCP(l->Addr())).value();
  auto f = fault.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), "handshake exploded");
  EXPECT_EQ(Sync(ReadN(c, 1)).second, ErrEOF());
  // The faulty handshake delivered no connection, so the spawned Accept is still waiting and needs
  // Close to end it.
  l->Close();
  EXPECT_FALSE(accept.get().has_value());
}

Task<Error> handshakeUnder(ContextPtr ctx, ConnPtr c, bool blockInRead) {
  Error err;
  auto done = SetupContextForConn(ctx, c);
  if (blockInRead) {
    std::byte b[1];
    auto r = co_await c->Read(b);
    if (!r) err = r.error();
  } else {
    err = Error("own failure");
  }
  // Must be awaited before err is returned, since it may replace the error through the pointer: a
  // cancelled context turns the failed read into ErrCanceled.
  co_await done(&err);
  co_return err;
}

TEST(SetupContextForConnTest, CancellationClosesTheConnectionAndBecomesTheError) {
  auto [a, b] = Sync(LoopbackPair()).value();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto fut = boost::asio::co_spawn(runtime::Executor(), handshakeUnder(ctx, a, true), boost::asio::use_future);
  // Lets the read start waiting. The peer b never sends, so only the cancellation can end it.
  std::this_thread::sleep_for(20ms);
  cancel();
  EXPECT_EQ(fut.get(), ErrCanceled());

  // Finished before the context ended: the caller's own result stays and the connection stays open.
  auto [c, d] = Sync(LoopbackPair()).value();
  auto [ctx2, cancel2] = Context::WithCancel(Context::Background());
  EXPECT_EQ(Sync(handshakeUnder(ctx2, c, false)).Text(), "own failure");
  // Comes after done was awaited, so it must no longer affect the connection; the byte sent next
  // proves that c is still open.
  cancel2();
  ASSERT_TRUE(Sync(d->Write(Bytes("z"))));
  EXPECT_EQ(Sync(ReadN(c, 1)).first, "z");
}

TEST(WebSocketTest, SecAcceptOfTheSampleKey) {
  // The value printed in RFC 6455 section 1.3.
  EXPECT_EQ(GetWebSocketSecAccept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // The whole key counts, also past 24 characters.
  EXPECT_NE(GetWebSocketSecAccept("dGhlIHNhbXBsZSBub25jZQ==A"), GetWebSocketSecAccept("dGhlIHNhbXBsZSBub25jZQ=="));
}

TEST(WebSocketTest, MaskUsesTheKeyBytesLittleEndian) {
  const uint32_t key = 0x44332211;  // k0 = 0x11 ... k3 = 0x44
  // Covers empty data and lengths such as 3, 13 and 255 that leave a tail shorter than the
  // four-byte key.
  for (size_t n : {0u, 3u, 13u, 200u, 255u}) {
    std::vector<std::byte> data(n);
    for (size_t i = 0; i < n; ++i) data[i] = static_cast<std::byte>(i * 7);
    auto orig = data;
    MaskWebSocket(key, data);
    for (size_t i = 0; i < n; ++i) {
      // The key repeats every four bytes, lowest byte first. For i = 5 the key byte is 0x22 and
      // the data byte 35 (0x23), so the masked byte is 0x01.
      auto k = static_cast<std::byte>(key >> (8 * (i % 4)));
      ASSERT_EQ(data[i], orig[i] ^ k) << "n " << n << " byte " << i;
    }
    // XOR with the same key undoes itself, so a second pass has to restore the data.
    MaskWebSocket(key, data);
    EXPECT_EQ(data, orig);
  }
}

// A read after the end of stream reports the end again at once, whatever deadline came and went before it.
TEST(TCPConnTest, ReadsAfterTheEndKeepReportingIt) {
  auto [a, b] = korvel::testing::ConnectedPair();
  ASSERT_FALSE(a->Close());
  // Returns a future instead of blocking in Sync, so a read that hangs fails the test after 3 s
  // rather than stalling it.
  auto readOnce = [&b = b] {
    return boost::asio::co_spawn(runtime::Executor(), ReadN(b, 1), boost::asio::use_future);
  };
  EXPECT_EQ(Sync(ReadN(b, 1)).second, ErrEOF());
  ASSERT_FALSE(b->SetReadDeadline(korvel::testing::After(1000ms)));
  // Cleared long before the 1000 ms are up, so the deadline never fires and the next read has to
  // find the end by itself.
  ASSERT_FALSE(b->SetReadDeadline(Deadline{}));
  auto f = readOnce();
  ASSERT_EQ(f.wait_for(3s), std::future_status::ready) << "a read after a cleared deadline hangs";
  EXPECT_EQ(f.get().second, ErrEOF());
  // Reads again with no deadline call in between, to show that reporting the end once does not use
  // it up.
  auto g = readOnce();
  ASSERT_EQ(g.wait_for(3s), std::future_status::ready);
  EXPECT_EQ(g.get().second, ErrEOF());
}

}  // namespace
}  // namespace korvel::net
