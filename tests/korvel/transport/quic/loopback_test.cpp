// Own client to own server over UDP on 127.0.0.1: streams both ways, waiting and non-waiting opens at the limit,
// datagrams, the exporter, closes seen from the other side; a Retry and the NEW_TOKEN that spares the next, a
// restarted server's stateless reset, a client whose NAT keeps rebinding.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <mutex>
#include <random>
#include <thread>

#include "korvel/common/net/socket.h"
#include "korvel/transport/quic/quic.h"
#include "tests/korvel/transport/quic/link.h"
#include "tests/korvel/transport/quic/slow_socket.h"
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

// The server's side of a dial: a failure after a minute rather than a test that hangs when the handshake never
// completes there.
Result<QuicConnPtr> accepted(std::future<Result<QuicConnPtr>>& f) {
  if (f.wait_for(60s) != std::future_status::ready) return Fail("the listener accepted nothing within a minute");
  return f.get();
}

std::string loopbackSha(const Bytes& b) {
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
  auto s = accepted(srv);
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
  EXPECT_TRUE(loopbackSha(*back) == loopbackSha(data));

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

// Clients dialing together: the endpoint makes a connection per first Initial and each one's driver starts on
// its own strand, whenever that runs; every handshake completes and every stream echoes.
TEST(QuicLoopback, ManyClientsDialingAtOnceAllGetThrough) {
  Loopback lb;
  constexpr int kClients = 24;
  std::atomic<int> served{0};
  auto serving = testsupport::start([](std::shared_ptr<Listener> l, std::atomic<int>& n) -> Task<void> {
    for (int i = 0; i < kClients; ++i) {
      auto c = co_await l->Accept();
      if (!c) co_return;
      ++n;
      runtime::Spawn(echo(*c));
    }
  }(lb.listener, served));
  std::vector<std::future<Result<Bytes>>> clients;
  for (int i = 0; i < kClients; ++i) {
    auto pc = net::ListenUDP(HostPort(*IP::Parse("127.0.0.1"), 0));
    ASSERT_TRUE(pc);
    clients.push_back(testsupport::start([](net::PacketConnPtr pc, HostPort to, int i) -> Task<Result<Bytes>> {
      ClientTLS t;
      t.config = testlink::Trusting(cert());
      t.alpn = {"h3"};
      Config cfg;
      auto c = co_await QuicConn::Dial(pc, to, t, cfg);
      if (!c) co_return Fail(c.error());
      auto st = (*c)->OpenStream();
      if (!st) co_return Fail(st.error());
      Bytes x(100, uint8_t(i));
      auto w = co_await (*st)->Write(std::as_bytes(std::span(x)));
      if (!w) co_return Fail(w.error());
      (*st)->CloseWrite();
      auto back = co_await readAll(*st);
      (*c)->CloseWithError(0, "");
      co_await (*c)->Done();
      co_return back;
    }(*pc, lb.addr, i)));
  }
  for (int i = 0; i < kClients; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(clients[i].wait_for(60s), std::future_status::ready);
    auto back = clients[i].get();
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, Bytes(100, uint8_t(i)));
  }
  ASSERT_EQ(serving.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(served.load(), kClients);
}

TEST(QuicLoopback, OpenAtTheLimitFailsOrWaits) {
  Config two;
  two.maxIncomingStreams = 2;
  Loopback lb(two);
  auto srv = testsupport::start(lb.listener->Accept());
  auto c = lb.Dial();
  ASSERT_TRUE(c) << c.error().Text();
  auto server = accepted(srv);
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

TEST(QuicLoopback, ADeadlineSetDuringABlockedWriteEndsItAtOnce) {
  Loopback lb;
  auto srv = testsupport::start(lb.listener->Accept());
  Config small;
  small.streamSendBuffer = 4096;
  auto c = lb.Dial(small);
  ASSERT_TRUE(c) << c.error().Text();
  auto server = accepted(srv);  // held, never read: the stream's credit runs out
  ASSERT_TRUE(server);
  auto st = (*c)->OpenStream();
  ASSERT_TRUE(st);
  auto big = std::make_shared<std::vector<std::byte>>(4 << 20);
  auto w = testsupport::start((*st)->Write(*big));
  ASSERT_EQ(w.wait_for(300ms), std::future_status::timeout) << "the write waits for credit";
  auto t0 = std::chrono::steady_clock::now();
  (*st)->SetWriteDeadline(net::Clock::now());
  ASSERT_EQ(w.wait_for(10s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  auto r = w.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrTimeout())) << r.error().Text();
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
  auto server = accepted(srv);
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

// A packet connection of the test's that can be muted (its writes vanish, as a crashed server's would) or moved
// to a new local port (a NAT that rebinds): reads follow the current socket.
class TestSocket final : public net::PacketConn {
 public:
  explicit TestSocket(net::PacketConnPtr pc) : cur_(std::move(pc)) {}
  Task<Result<std::pair<size_t, HostPort>>> ReadFrom(std::span<std::byte> buf) override {
    for (;;) {
      auto c = current();
      auto r = co_await c->ReadFrom(buf);
      if (r || closed_ || c == current()) co_return r;
    }
  }
  Task<Result<size_t>> WriteTo(std::span<const std::byte> buf, const HostPort& to) override {
    if (muted_) co_return buf.size();
    co_return co_await current()->WriteTo(buf, to);
  }
  Error Close() override {
    closed_ = true;
    return current()->Close();
  }
  HostPort LocalAddr() const override { return current()->LocalAddr(); }
  Error SetReadDeadline(net::Deadline t) override { return current()->SetReadDeadline(t); }
  Error SetWriteDeadline(net::Deadline t) override { return current()->SetWriteDeadline(t); }
  void Mute() { muted_ = true; }
  // A new socket on another port; the old one closes, ending a read waiting on it.
  void Move() {
    auto n = net::ListenUDP(HostPort(*IP::Parse("127.0.0.1"), 0));
    ASSERT_TRUE(n);
    net::PacketConnPtr old;
    {
      std::lock_guard lk(mu_);
      old = std::exchange(cur_, *n);
    }
    old->Close();
  }

 private:
  net::PacketConnPtr current() const {
    std::lock_guard lk(mu_);
    return cur_;
  }
  mutable std::mutex mu_;
  net::PacketConnPtr cur_;
  std::atomic<bool> muted_{false}, closed_{false};
};

Result<QuicConnPtr> dialOver(net::PacketConnPtr pc, HostPort to, Config cfg = {}) {
  ClientTLS t;
  t.config = testlink::Trusting(cert());
  t.alpn = {"h3"};
  return await(QuicConn::Dial(pc, to, t, cfg));
}

TEST(QuicLoopback, RetryFirstThenANewTokenSparesTheNextOne) {
  Config sc;
  sc.requireAddressValidation = true;
  Loopback lb(sc);
  auto store = std::make_shared<TokenStore>(1, 10);
  Config cc;
  cc.tokenStore = store;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first: Retry" : "second: NEW_TOKEN");
    auto srv = testsupport::start(lb.listener->Accept());
    auto c = lb.Dial(cc);
    ASSERT_TRUE(c) << c.error().Text();
    EXPECT_EQ((*c)->Stats().retried, round == 0);
    EXPECT_EQ((*c)->Stats().usedToken, round == 1);
    auto server = accepted(srv);
    ASSERT_TRUE(server) << server.error().Text();
    runtime::Spawn(echo(*server));
    auto st = (*c)->OpenStream();
    ASSERT_TRUE(st);
    auto back = await([&]() -> Task<Result<Bytes>> {
      Bytes x{1, 2, 3};
      auto w = co_await (*st)->Write(std::as_bytes(std::span(x)));
      if (!w) co_return Fail(w.error());
      (*st)->CloseWrite();
      co_return co_await readAll(*st);
    }());
    ASSERT_TRUE(back && back->size() == 3);
    // The server's NEW_TOKEN follows its handshake.
    for (int i = 0; i < 200 && store->Size() == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(store->Size(), 1u);
    (*c)->CloseWithError(0, "");
    await((*c)->Done());
  }
  // Without a kept token a client goes through the Retry again.
  auto srv = testsupport::start(lb.listener->Accept());
  auto c = lb.Dial();
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_TRUE((*c)->Stats().retried);
  ASSERT_TRUE(accepted(srv));
  (*c)->CloseWithError(0, "");
  await((*c)->Done());
}

TEST(QuicLoopback, ARestartedServerResetsItsOldClientsAtOnce) {
  Config sc;
  sc.endpointKey = "kept across restarts";
  auto raw = net::ListenUDP(HostPort(*IP::Parse("127.0.0.1"), 0));
  ASSERT_TRUE(raw);
  HostPort addr = (*raw)->LocalAddr();
  auto sock = std::make_shared<TestSocket>(*raw);
  tls::ServerOptions so;
  so.certificate = testlink::PairOf(cert());
  so.alpn = {"h3"};
  auto first = Listener::Listen(sock, so, sc);
  ASSERT_TRUE(first);
  auto srv = testsupport::start((*first)->Accept());
  auto pc = net::ListenUDP(HostPort(*IP::Parse("127.0.0.1"), 0));
  ASSERT_TRUE(pc);
  auto c = dialOver(*pc, addr);
  ASSERT_TRUE(c) << c.error().Text();
  auto server = accepted(srv);  // held: dropping it would close the connection in good order
  ASSERT_TRUE(server);
  // The server dies without a word: its close never leaves.
  sock->Mute();
  (*first)->Close();
  for (int i = 0; i < 400 && (*first)->Live() > 0; ++i) std::this_thread::sleep_for(10ms);
  Result<net::EnhancePacketConnPtr> again = Fail("not bound");
  for (int i = 0; i < 100 && !again; ++i, std::this_thread::sleep_for(10ms)) again = net::ListenUDP(addr);
  ASSERT_TRUE(again) << again.error().Text();
  auto second = Listener::Listen(*again, so, sc);
  ASSERT_TRUE(second);
  // The next packet of the client (its acknowledgements of the last server packets, or the write below) draws
  // a reset from the new process, which knows the old one's tokens.
  auto t0 = std::chrono::steady_clock::now();
  if (auto st = (*c)->OpenStream()) {
    Bytes x{1};
    await((*st)->Write(std::as_bytes(std::span(x))));
  }
  Error why = await((*c)->Done());
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(why.Is(ErrStatelessReset())) << why.Text();
  EXPECT_EQ(why.Text(), "stateless reset");
  EXPECT_LT(took, 2s) << "ended by the reset, not by a time-out";
  (*second)->Close();
}

TEST(QuicLoopback, AClientMovingEveryFiftyMillisecondsKeepsItsStream) {
  Loopback lb;
  auto srv = testsupport::start(lb.listener->Accept());
  auto raw = net::ListenUDP(HostPort(*IP::Parse("127.0.0.1"), 0));
  ASSERT_TRUE(raw);
  auto sock = std::make_shared<TestSocket>(*raw);
  auto c = dialOver(sock, lb.addr);
  ASSERT_TRUE(c) << c.error().Text();
  auto server = accepted(srv);
  ASSERT_TRUE(server);
  auto received = testsupport::start([](QuicConnPtr s) -> Task<Result<Bytes>> {
    auto st = co_await s->AcceptStream();
    if (!st) co_return Fail(st.error());
    co_return co_await readAll(*st);
  }(*server));
  auto st = (*c)->OpenStream();
  ASSERT_TRUE(st);
  std::mt19937 rng(9);
  Bytes sent;
  // 2 KiB every 10 ms for 400 ms, the socket moving every 50 ms.
  auto t0 = std::chrono::steady_clock::now();
  int moves = 0;
  for (int i = 0; i < 40; ++i) {
    Bytes chunk(2048);
    for (auto& b : chunk) b = uint8_t(rng());
    ASSERT_TRUE(await((*st)->Write(std::as_bytes(std::span(chunk)))));
    sent.insert(sent.end(), chunk.begin(), chunk.end());
    std::this_thread::sleep_until(t0 + (i + 1) * 10ms);
    if (i % 5 == 4 && i < 39) {
      sock->Move();
      ++moves;
    }
  }
  (*st)->CloseWrite();
  ASSERT_EQ(received.wait_for(10s), std::future_status::ready);
  auto got = received.get();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(loopbackSha(*got) == loopbackSha(sent));
  EXPECT_GE(moves, 7);
  // Each new address was validated, and the server now sends to the last one.
  EXPECT_GE((*server)->Stats().pathsValidated, 5u);
  EXPECT_EQ((*server)->RemoteAddr(), sock->LocalAddr());
  (*c)->CloseWithError(0, "");
  await((*c)->Done());
}

TEST(QuicLoopback, ZeroRTTOnResumptionAndARefusalFailsWhatWentEarly) {
  Config sc;
  sc.acceptEarly = true;
  Loopback lb(sc);
  auto sessions = std::make_shared<SessionStore>();
  Config cc;
  cc.sessions = sessions;
  auto roundTrip = [](QuicConnPtr c, Bytes x) -> Result<Bytes> {
    auto st = c->OpenStream();
    if (!st) return Fail(st.error());
    return await([&]() -> Task<Result<Bytes>> {
      auto w = co_await (*st)->Write(std::as_bytes(std::span(x)));
      if (!w) co_return Fail(w.error());
      (*st)->CloseWrite();
      co_return co_await readAll(*st);
    }());
  };
  // On a path of 50 ms what is written right after the dial goes before the handshake completes.
  auto dialEarly = [&cc](HostPort to) {
    auto pc = net::ListenUDP(HostPort(*IP::Parse("127.0.0.1"), 0));
    ClientTLS t;
    t.config = testlink::Trusting(cert());
    t.alpn = {"h3"};
    return await(QuicConn::DialEarly(std::make_shared<SlowSocket>(*pc), to, t, cc));
  };
  // A full handshake leaves a ticket and the server's parameters.
  {
    auto srv = testsupport::start(lb.listener->Accept());
    auto c = dialEarly(lb.addr);
    ASSERT_TRUE(c) << c.error().Text();
    EXPECT_EQ((*c)->Stats().zeroRTTSent, 0u);
    auto server = accepted(srv);
    ASSERT_TRUE(server);
    runtime::Spawn(echo(*server));
    ASSERT_TRUE(roundTrip(*c, Bytes{1}));
    for (int i = 0; i < 200 && sessions->Size() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(sessions->Size(), 1u);
    (*c)->CloseWithError(0, "");
    await((*c)->Done());
  }
  // Resumed: the dial returns at once and the request goes out in 0-RTT; the early listener hands the
  // connection over while it takes that data.
  {
    auto srv = testsupport::start(lb.listener->Accept());
    auto c = dialEarly(lb.addr);
    ASSERT_TRUE(c) << c.error().Text();
    auto server = accepted(srv);
    ASSERT_TRUE(server);
    runtime::Spawn(echo(*server));
    auto back = roundTrip(*c, Bytes{4, 5, 6});
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, (Bytes{4, 5, 6}));
    auto cs = (*c)->Stats(), ss = (*server)->Stats();
    EXPECT_TRUE(cs.resumed);
    EXPECT_TRUE(cs.earlyAccepted);
    EXPECT_GT(cs.zeroRTTSent, 0u);
    EXPECT_GT(ss.zeroRTTReceived, 0u);
    for (int i = 0; i < 200 && sessions->Size() == 0; ++i) std::this_thread::sleep_for(10ms);
    (*c)->CloseWithError(0, "");
    await((*c)->Done());
  }
  // Another server of the same name knows nothing of the ticket: what went early fails as such.
  ASSERT_EQ(sessions->Size(), 1u);
  Loopback other(sc);
  auto srv = testsupport::start(other.listener->Accept());
  auto c = dialEarly(other.addr);
  ASSERT_TRUE(c) << c.error().Text();
  auto back = roundTrip(*c, Bytes{7});
  ASSERT_FALSE(back);
  EXPECT_TRUE(back.error().Is(Err0RTTRejected())) << back.error().Text();
  EXPECT_TRUE(await((*c)->Done()).Is(Err0RTTRejected()));
  EXPECT_GT((*c)->Stats().zeroRTTSent, 0u);
  // The next dial goes through a full handshake.
  auto again = dialEarly(other.addr);
  ASSERT_TRUE(again) << again.error().Text();
  (*again)->CloseWithError(0, "");
  await((*again)->Done());
}

}  // namespace
}  // namespace korvel::quic
