// DialQuic through a "socks5" dialer-proxy: the QUIC datagrams travel in dante's UDP association, so the server
// sees the proxy's relay socket as its client, and streams work across it.
#include <gtest/gtest.h>

#include "korvel/common/net/socket.h"
#include "korvel/component/proxydialer/proxydialer.h"
#include "korvel/transport/tuic/common/quic.h"
#include "tests/korvel/adapter/outbound/openssl_init.h"
#include "tests/korvel/adapter/outbound/peers.h"
#include "tests/korvel/transport/quic/link.h"
#include "tests/support/await.h"

namespace korvel::tuic::common {
namespace {

using testsupport::await;

// The connection comes in by value, so the coroutine frame holds its own QuicConnPtr however long
// the echo runs. Any failed Read ends the loop, so a normal end of stream and a broken one look
// alike here; the caller tells them apart by comparing the returned text with what it sent.
Task<Result<std::string>> echoOnce(quic::QuicConnPtr c) {
  auto s = co_await c->AcceptStream();
  if (!s) co_return Fail(s.error());
  std::vector<std::byte> buf(64);
  std::string got;
  for (;;) {
    auto r = co_await (*s)->Read(buf);
    if (!r) break;
    got.append(reinterpret_cast<const char*>(buf.data()), *r);
  }
  // The write result is kept and checked only after CloseWrite, so the client's read loop gets its
  // end of stream even when the write failed.
  auto w = co_await (*s)->Write(std::as_bytes(std::span(got)));
  (*s)->CloseWrite();
  if (!w) co_return Fail(w.error());
  co_return got;
}

TEST(DialQuic, ThroughASocks5DialerProxy) {
  outboundtest::dante d;
  ASSERT_TRUE(d.ready);
  auto proxy = outboundtest::parse("{name: s5, type: socks5, server: 127.0.0.1, port: " + std::to_string(d.port) +
                                   ", udp: true}");
  ASSERT_TRUE(proxy);
  auto viaProxy = proxydialer::New(proxy, false);

  // Port 0 lets the system pick a free port; the dial below learns it from the listener's Addr().
  auto pc = net::ListenUDP(HostPort(*IP::Parse("127.0.0.1"), 0));
  ASSERT_TRUE(pc);
  tls::ServerOptions so;
  so.certificate = quic::testlink::PairOf(quic::testlink::cert());
  auto l = quic::Listener::Listen(*pc, so, {});
  ASSERT_TRUE(l);
  // Started rather than awaited: the connection it waits for comes from the dial further down, so
  // blocking here would stop the test.
  auto accepted = testsupport::start((*l)->Accept());

  // dante's children may still be starting when its port first accepts.
  Result<DialResult> r = Fail("not dialed");
  // r begins as a failure so that the loop is entered. Ten attempts with a 200 ms pause before
  // each but the first give dante up to 1.8 seconds of waiting, and the last error is the one the
  // assertion prints.
  for (int i = 0; i < 10 && !r; ++i) {
    if (i) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    r = await(DialQuic(Context::Background(), (*l)->Addr().String(), {}, viaProxy,
                       quic::testlink::Trusting(quic::testlink::cert()), {}, false));
  }
  ASSERT_TRUE(r) << r.error().Text();
  // The cast tells the two routes apart: a proxied dial returns the proxy's packet connection as
  // its socket, and its chain then names the proxy.
  auto* socks = dynamic_cast<constant::PacketConn*>(r->socket.get());
  ASSERT_NE(socks, nullptr) << "the socket is the proxy's packet connection";
  EXPECT_EQ(socks->Chains(), constant::Chain{"s5"});

  ASSERT_EQ(accepted.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto server = accepted.get();
  ASSERT_TRUE(server) << server.error().Text();
  // The server's client is dante's relay socket, not the one the test's process holds towards dante.
  HostPort seen = (*server)->RemoteAddr();
  // Ports are compared because proxy and test share one machine, where the address alone need not
  // tell the two sockets apart.
  EXPECT_NE(seen.Port(), r->socket->LocalAddr().Port());
  EXPECT_NE(d.log().find("udp/udpassociate"), std::string::npos) << d.log();

  // The echo has to run beside the client code below, which blocks this thread while it waits for
  // the answer.
  auto echoed = testsupport::start(echoOnce(*server));
  auto s = r->conn->OpenStream();
  ASSERT_TRUE(s);
  std::string msg = "over the proxy's UDP";
  ASSERT_TRUE(await((*s)->Write(std::as_bytes(std::span(msg)))));
  (*s)->CloseWrite();
  std::vector<std::byte> buf(64);
  std::string back;
  for (;;) {
    auto n = await((*s)->Read(buf));
    if (!n) break;
    back.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  EXPECT_EQ(back, msg);
  // Waiting with a limit first means a stuck echo fails the test, where a bare get() would hang
  // it.
  ASSERT_EQ(echoed.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto got = echoed.get();
  EXPECT_TRUE(got && *got == msg);

  quicNetConn carrier(r->conn, r->socket);
  EXPECT_FALSE(carrier.Close());
  (*l)->Close();
  // Gives the listener up to 400 × 10 ms, or 4 seconds, to let go of its connections before the
  // locals are destroyed.
  for (int i = 0; i < 400 && (*l)->Live() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace
}  // namespace korvel::tuic::common
