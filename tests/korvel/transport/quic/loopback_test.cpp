// Own client to own server over UDP on 127.0.0.1: streams both ways, waiting and non-waiting opens at the limit,
// datagrams, the exporter, and closes seen from the other side.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <random>
#include <thread>

#include "korvel/common/net/socket.h"
#include "korvel/transport/quic/quic.h"
#include "tests/korvel/transport/quic/link.h"
#include "tests/korvel/transport/vmess/pool_shutdown.h"
#include "tests/support/await.h"

namespace korvel::quic {
namespace {

using testsupport::await;
using namespace std::chrono_literals;

using testlink::cert;

struct Loopback {
  std::shared_ptr<Listener> listener;
  HostPort addr;
  explicit Loopback(Config cfg = {}) {
    auto pc = net::ListenUDP(HostPort(*IP::Parse("127.0.0.1"), 0));
    EXPECT_TRUE(pc);
    tls::ServerOptions so;
    so.certificate = testlink::PairOf(cert());
    so.alpn = {"h3"};
    auto l = Listener::Listen(*pc, so, cfg);
    EXPECT_TRUE(l);
    listener = *l;
    addr = listener->Addr();
  }
  ~Loopback() {
    listener->Close();
    // Nothing may outlive the test: the server's connections end and free their state.
    for (int i = 0; i < 400 && listener->Live() > 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(listener->Live(), 0u);
  }
  Result<QuicConnPtr> Dial(Config cfg = {}) {
    auto pc = net::ListenUDP(HostPort(*IP::Parse("127.0.0.1"), 0));
    if (!pc) return Fail(pc.error());
    ClientTLS t;
    t.config = testlink::Trusting(cert());
    t.alpn = {"h3"};
    return await(QuicConn::Dial(*pc, addr, t, cfg));
  }
};

std::string sha(const Bytes& b) {
  uint8_t d[32];
  SHA256(b.data(), b.size(), d);
  return std::string(reinterpret_cast<char*>(d), 32);
}

Task<Result<Bytes>> readAll(StreamPtr s) {
  Bytes out;
  std::vector<std::byte> buf(64 * 1024);
  for (;;) {
    auto r = co_await s->Read(buf);
    if (!r) {
      if (r.error().Is(ErrEOF())) co_return out;
      co_return Fail(r.error());
    }
    auto* p = reinterpret_cast<uint8_t*>(buf.data());
    out.insert(out.end(), p, p + *r);
  }
}

// The server side: echoes every stream back, then finishes it.
Task<void> echo(QuicConnPtr c) {
  for (;;) {
    auto s = co_await c->AcceptStream();
    if (!s) co_return;
    auto data = co_await readAll(*s);
    if (!data) co_return;
    auto w = co_await (*s)->Write(std::as_bytes(std::span(*data)));
    if (!w) co_return;
    (*s)->CloseWrite();
  }
}

TEST(QuicLoopback, EchoStreamsDatagramsAndClose) {
  Config cfg;
  cfg.enableDatagrams = true;
  Loopback lb(cfg);
  auto srv = testsupport::start(lb.listener->Accept());
  auto c = lb.Dial(cfg);
  ASSERT_TRUE(c) << c.error().Text();
  auto s = srv.get();
  ASSERT_TRUE(s) << s.error().Text();
  QuicConnPtr server = *s;
  runtime::Spawn(echo(server));

  std::mt19937 rng(5);
  Bytes data(4 * 1024 * 1024);
  for (auto& b : data) b = uint8_t(rng());
  auto st = (*c)->OpenStream();
  ASSERT_TRUE(st);
  auto back = await([&]() -> Task<Result<Bytes>> {
    auto w = co_await (*st)->Write(std::as_bytes(std::span(data)));
    if (!w) co_return Fail(w.error());
    (*st)->CloseWrite();
    co_return co_await readAll(*st);
  }());
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->size(), data.size());
  EXPECT_TRUE(sha(*back) == sha(data));

  // Datagrams: one at the limit arrives, one byte more fails with the limit in the error.
  size_t max = (*c)->MaxDatagramPayload();
  ASSERT_GT(max, 1000u);
  Bytes dg(max, 0x5a);
  EXPECT_FALSE((*c)->SendDatagram(dg));
  Bytes big(max + 1, 1);
  Error e = (*c)->SendDatagram(big);
  EXPECT_TRUE(e.Is(ErrDatagramTooLarge()));
  EXPECT_NE(e.Text().find(std::to_string(max)), std::string::npos);
  auto got = await(server->ReceiveDatagram());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, dg);

  // Exporters agree; the close's code and reason reach the server.
  EXPECT_EQ(*(*c)->ExportKeyingMaterial("EXPORTER-x", "", 16), *server->ExportKeyingMaterial("EXPORTER-x", "", 16));
  (*c)->CloseWithError(0x1234567890, "done here");
  Error why = await(server->Done());
  EXPECT_TRUE(why.Is(ErrApplicationClose())) << why.Text();
  CloseInfo info = server->Info();
  EXPECT_EQ(info.code, 0x1234567890u);
  EXPECT_EQ(info.reason, "done here");
  EXPECT_TRUE(info.remote);
  await((*c)->Done());
}

TEST(QuicLoopback, OpenAtTheLimitFailsOrWaits) {
  Config two;
  two.maxIncomingStreams = 2;
  Loopback lb(two);
  auto srv = testsupport::start(lb.listener->Accept());
  auto c = lb.Dial();
  ASSERT_TRUE(c) << c.error().Text();
  auto server = srv.get();
  ASSERT_TRUE(server);
  runtime::Spawn(echo(*server));
  auto a = (*c)->OpenStream();
  auto b = (*c)->OpenStream();
  ASSERT_TRUE(a && b);
  auto third = (*c)->OpenStream();
  ASSERT_FALSE(third);
  EXPECT_TRUE(third.error().Is(ErrStreamLimit()));
  // A waiting open goes on once a stream is done on both sides.
  auto waiting = testsupport::start((*c)->OpenStreamSync());
  EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
  auto echoed = await([&]() -> Task<Result<Bytes>> {
    Bytes x{1, 2, 3};
    auto w = co_await (*a)->Write(std::as_bytes(std::span(x)));
    if (!w) co_return Fail(w.error());
    (*a)->CloseWrite();
    co_return co_await readAll(*a);
  }());
  ASSERT_TRUE(echoed);
  (*a)->Close();
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  auto opened = waiting.get();
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_EQ((*opened)->ID(), 8u);
  (*c)->CloseWithError(0, "");
  await((*c)->Done());
}

TEST(QuicLoopback, IdleTimeoutEndsBothWaiters) {
  Config idle;
  idle.maxIdleTimeout = 600ms;
  Loopback lb(idle);
  auto srv = testsupport::start(lb.listener->Accept());
  auto c = lb.Dial(idle);
  ASSERT_TRUE(c) << c.error().Text();
  auto server = srv.get();
  ASSERT_TRUE(server);
  auto st = (*c)->OpenStream();
  ASSERT_TRUE(st);
  std::vector<std::byte> buf(16);
  auto r = await((*st)->Read(buf));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrIdleTimeout())) << r.error().Text();
  EXPECT_TRUE(r.error().Timeout());
  EXPECT_TRUE(await((*server)->Done()).Is(ErrIdleTimeout()));
}

TEST(QuicLoopback, HandshakeFailureClosesTheSocket) {
  Loopback lb;
  auto pc = net::ListenUDP(HostPort(*IP::Parse("127.0.0.1"), 0));
  ASSERT_TRUE(pc);
  ClientTLS t;
  t.config = std::make_shared<ca::TLSConfig>();  // the system roots: the test certificate is not trusted
  t.config->ServerName = "localhost";
  t.alpn = {"h3"};
  auto c = await(QuicConn::Dial(*pc, lb.addr, t, {}));
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(ErrTransportClose())) << c.error().Text();
  // The dial owned the socket: it is closed now.
  std::vector<std::byte> buf(16);
  auto r = await((*pc)->ReadFrom(buf));
  EXPECT_FALSE(r);
}

}  // namespace
}  // namespace korvel::quic
