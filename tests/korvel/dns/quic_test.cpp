// DNS over HTTP/3 against gtlsserver serving a canned reply, and DNS over QUIC against a scripted server on our
// QUIC listener (checked first with kdig +quic).
#include <array>
#include <atomic>
#include <mutex>

#include "korvel/common/net/socket.h"
#include "korvel/dns/encrypted.h"
#include "korvel/transport/quic/quic.h"
#include "tests/korvel/dns/testutil.h"
#include "tests/korvel/transport/quic/interop.h"
#include "tests/korvel/transport/vmess/pool_shutdown.h"

namespace korvel::dns {
namespace {

using namespace test;
using namespace std::chrono_literals;

// gtlsserver with htdocs/dns-query: an answer of id 0 to whatever is asked (the query string is dropped).
struct cannedDoH {
  Msg answer = Reply(Query("canned.test", TypeA), {{TypeA, 60, A("192.0.2.7")}});
  std::unique_ptr<quic::interop::NgServer> srv;
  explicit cannedDoH(std::vector<std::string> extra = {}) {
    SetMsgID(answer, 0);
    srv = std::make_unique<quic::interop::NgServer>("", extra);
    srv->dir.Write("htdocs/dns-query", std::string(answer.begin(), answer.end()));
  }
  std::string URL() const { return "https://127.0.0.1:" + std::to_string(srv->port) + "/dns-query"; }
};

bool haveGtlsserver() { return quic::interop::havePeers(); }

TEST(DoH3, H3AloneGetsTheCannedAnswerWithTheCallersID) {
  if (!haveGtlsserver()) GTEST_SKIP() << "ngtcp2-server not installed";
  cannedDoH srv;
  logLines lines;
  auto c = clientFor("https", srv.URL(), {{"h3", "true"}, {"skip-cert-verify", "true"}});
  auto q = Query("a.test", TypeA);
  SetMsgID(q, 0x4242);
  auto r = ask(c, q);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(MsgID(*r), 0x4242);
  Msg want = srv.answer;
  SetMsgID(want, 0x4242);
  EXPECT_EQ(*r, want);
  EXPECT_EQ(lines.Containing("using HTTP/3 for this upstream: QUIC was faster"), 1);
  EXPECT_EQ(lines.Containing("elapsed on establishing"), 0) << "no race with h3 alone";
}

TEST(DoH3, PreferH3WithNothingOnTCPTakesH3AtOnce) {
  if (!haveGtlsserver()) GTEST_SKIP() << "ngtcp2-server not installed";
  cannedDoH srv;
  logLines lines;
  auto c = clientFor("https", srv.URL(), {{"skip-cert-verify", "true"}}, true);
  auto r = ask(c, Query("a.test", TypeA));
  ASSERT_TRUE(r) << r.error().Text();
  // The refused TCP connect is normally seen first and h3 is taken without waiting for QUIC; on a loaded machine the
  // QUIC handshake can end first, and then the TLS probe's failure is never reported. Either way h3 is taken.
  EXPECT_LE(lines.Containing("probing TLS: opening TLS connection: "), 1);
  EXPECT_EQ(lines.Containing("using HTTP/3 for this upstream: QUIC was faster"), 1);
}

TEST(DoH3, BothOpenWithTLSHeldGivesQUIC) {
  if (!haveGtlsserver()) GTEST_SKIP() << "ngtcp2-server not installed";
  cannedDoH srv;
  // TCP on the same port takes the connection and says nothing for 500 ms: the TLS probe is still waiting when
  // QUIC is up.
  auto tcp = net::ListenTCP(HostPort(*IP::Parse("127.0.0.1"), uint16_t(srv.srv->port)));
  ASSERT_TRUE(tcp) << tcp.error().Text();
  runtime::Spawn([](net::ListenerPtr l) -> Task<void> {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c) co_return;
      runtime::Spawn([](net::ConnPtr c) -> Task<void> {
        co_await Sleep(500ms);
        c->Close();
      }(*c));
    }
  }(*tcp));
  logLines lines;
  auto c = clientFor("https", srv.URL(), {{"skip-cert-verify", "true"}}, true);
  auto r = ask(c, Query("a.test", TypeA));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(lines.Containing("using HTTP/3 for this upstream: QUIC was faster"), 1);
  EXPECT_EQ(lines.Containing("probing TLS"), 0);
  (*tcp)->Close();
}

TEST(DoH3, ResetGoesEarlyAndARestartedServerRejectsItOnce) {
  if (!haveGtlsserver()) GTEST_SKIP() << "ngtcp2-server not installed";
  cannedDoH srv;
  logLines lines;
  auto c = clientFor("https", srv.URL(), {{"h3", "true"}, {"skip-cert-verify", "true"}});
  ASSERT_TRUE(ask(c, Query("a.test", TypeA)));
  // A new client resumes with the ticket of the first: the GET goes early, and is taken.
  c->ResetConnection();
  ASSERT_TRUE(ask(c, Query("b.test", TypeA)));
  // A restarted server has new ticket keys: the early GET is refused. On a client built for the query that is
  // not retried; the client is rebuilt with an empty token store and the next query answers.
  srv.srv->Restart();
  c->ResetConnection();
  auto r = ask(c, Query("c.test", TypeA));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(quic::Err0RTTRejected())) << r.error().Text();
  EXPECT_EQ(lines.Count([](const std::string& l) {
              // The log's redaction hides the URL.
              return l.starts_with("re-creating the http client due to requesting ") && l.ends_with("0-RTT rejected");
            }),
            1);
  auto again = ask(c, Query("d.test", TypeA));
  ASSERT_TRUE(again) << again.error().Text();
}

TEST(DoH3, AnAddressValidatingServerAnswersFirstAndLaterConnections) {
  if (!haveGtlsserver()) GTEST_SKIP() << "ngtcp2-server not installed";
  // -V: a connection without a token meets a Retry first; a later one may carry the first one's NEW_TOKEN.
  cannedDoH srv({"-V"});
  auto c = clientFor("https", srv.URL(), {{"h3", "true"}, {"skip-cert-verify", "true"}});
  ASSERT_TRUE(ask(c, Query("a.test", TypeA)));
  c->ResetConnection();
  auto r = ask(c, Query("b.test", TypeA));
  ASSERT_TRUE(r) << r.error().Text();
}

// ---- DNS over QUIC ----------------------------------------------------------------------------------------

// A DoQ server on our QUIC listener: each stream's query (length, message, FIN) is answered by the script.
struct doqServer {
  enum class Fault { None, Empty, CloseAfterAnswer, Hold };
  std::atomic<Fault> fault{Fault::None};
  std::shared_ptr<quic::Listener> l;
  std::mutex mu;
  std::vector<uint16_t> ids;  // the ids queries came with
  std::vector<bool> fins;     // whether each query's stream ended after it
  std::atomic<int> connections{0}, ended{0};
  std::vector<uint64_t> closeCodes;  // of connections the client closed

  // Its tasks share it, so that none writes to a server the test has already let go of.
  static std::shared_ptr<doqServer> Make(uint64_t maxStreams = 100) {
    auto s = std::make_shared<doqServer>();
    auto pc = net::ListenUDP(HostPort(*IP::Parse("127.0.0.1"), 0));
    tls::ServerOptions so;
    so.certificate = quic::testlink::PairOf(quic::testlink::cert());
    so.alpn = {"doq"};
    quic::Config cfg;
    cfg.maxIncomingStreams = maxStreams;
    s->l = *quic::Listener::Listen(*pc, so, cfg);
    runtime::Spawn(accept(s));
    return s;
  }
  void Stop() {
    l->Close();
    for (int i = 0; i < 400 && l->Live() > 0; ++i) std::this_thread::sleep_for(10ms);
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(l->Addr().Port()); }

  static Task<void> accept(std::shared_ptr<doqServer> s) {
    for (;;) {
      auto c = co_await s->l->Accept();
      if (!c) co_return;
      s->connections++;
      runtime::Spawn(conn(s, *c));
    }
  }
  static Task<void> conn(std::shared_ptr<doqServer> s, quic::QuicConnPtr c) {
    runtime::Spawn(watch(s, c));
    for (;;) {
      auto st = co_await c->AcceptStream();
      if (!st) co_return;
      runtime::Spawn(stream(s, c, *st));
    }
  }
  static Task<void> watch(std::shared_ptr<doqServer> s, quic::QuicConnPtr c) {
    co_await c->Done();
    s->ended++;
    auto info = c->Info();
    if (info.remote && info.kind == quic::CloseInfo::Kind::Application) {
      std::lock_guard lk(s->mu);
      s->closeCodes.push_back(info.code);
    }
  }
  static Task<void> stream(std::shared_ptr<doqServer> s, quic::QuicConnPtr c, quic::StreamPtr st) {
    std::string in;
    std::vector<std::byte> buf(4096);
    bool fin = false;
    for (;;) {
      auto n = co_await st->Read(buf);
      if (!n) {
        fin = n.error().Is(ErrEOF());
        break;
      }
      in.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    if (in.size() < 2) co_return;
    Msg q(in.begin() + 2, in.end());
    {
      std::lock_guard lk(s->mu);
      s->ids.push_back(MsgID(q));
      s->fins.push_back(fin);
    }
    auto f = s->fault.load();
    if (f == Fault::Hold) co_return;
    Msg a = Reply(q, {{TypeA, 60, A("198.51.100.1")}});
    std::string out;
    if (f == Fault::Empty) {
      out = std::string(2, '\0');
    } else {
      out = {char(a.size() >> 8), char(a.size())};
      out.append(a.begin(), a.end());
    }
    co_await st->Write(std::as_bytes(std::span(out.data(), out.size())));
    st->CloseWrite();
    if (f == Fault::CloseAfterAnswer) {
      // As a server closing an idle connection: DOQ_NO_ERROR, once the answer is out.
      co_await Sleep(50ms);
      c->CloseWithError(0, "");
    }
  }
};

// A test's server, stopped when the test ends.
struct doqHeld {
  std::shared_ptr<doqServer> p;
  explicit doqHeld(uint64_t maxStreams = 100) : p(doqServer::Make(maxStreams)) {}
  ~doqHeld() { p->Stop(); }
};

TEST(DoQ, KdigGetsItsAnswer) {
  // Bookworm's kdig (3.2) has no QUIC; a later one does.
  if (std::system("kdig -h 2>&1 | grep -q '+\\[no\\]quic'") != 0) GTEST_SKIP() << "kdig without +quic";
  doqHeld held;
  doqServer& srv = *held.p;
  std::string cmd = "kdig +quic +timeout=5 +retry=0 -p " +
                    std::to_string(srv.l->Addr().Port()) + " @127.0.0.1 kdig.test A 2>&1";
  std::string out;
  auto p = popen(cmd.c_str(), "r");
  ASSERT_TRUE(p);
  char b[512];
  while (fgets(b, sizeof b, p)) out += b;
  pclose(p);
  EXPECT_NE(out.find("198.51.100.1"), std::string::npos) << out;
}

TEST(DoQ, IdZeroAndFinPerStreamAndTheCallersIDRestored) {
  doqHeld held;
  doqServer& srv = *held.p;
  auto c = clientFor("quic", srv.Addr(), {{"skip-cert-verify", "true"}});
  EXPECT_EQ(c->Address(), srv.Addr());
  for (uint16_t id : {0x1111, 0x2222}) {
    auto q = Query("a.test", TypeA);
    SetMsgID(q, id);
    auto r = ask(c, q);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(MsgID(*r), id);
  }
  std::lock_guard lk(srv.mu);
  EXPECT_EQ(srv.ids, (std::vector<uint16_t>{0, 0}));
  EXPECT_EQ(srv.fins, (std::vector<bool>{true, true}));
  EXPECT_EQ(srv.connections.load(), 1) << "one shared connection";
}

TEST(DoQ, EmptyReplyFailsAndClosesWithCodeOne) {
  doqHeld held;
  doqServer& srv = *held.p;
  srv.fault = doqServer::Fault::Empty;
  auto c = clientFor("quic", srv.Addr(), {{"skip-cert-verify", "true"}});
  auto r = ask(c, Query("a.test", TypeA));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "received empty response from " + srv.Addr());
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lk(srv.mu);
    return srv.closeCodes == std::vector<uint64_t>{1};
  }));
}

TEST(DoQ, AServerClosedConnectionIsReplacedUnseenButAFirstFailureIsNotRetried) {
  doqHeld held;
  doqServer& srv = *held.p;
  srv.fault = doqServer::Fault::CloseAfterAnswer;
  auto c = clientFor("quic", srv.Addr(), {{"skip-cert-verify", "true"}});
  ASSERT_TRUE(ask(c, Query("a.test", TypeA)));
  // The server has closed the connection (code 0): whether the client has seen it yet or meets it on the next
  // query's stream, that query goes on a new connection without an error.
  ASSERT_TRUE(eventually([&] { return srv.ended.load() == 1; }));
  srv.fault = doqServer::Fault::None;
  auto r = ask(c, Query("b.test", TypeA));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(srv.connections.load(), 2);

  // A failure on a connection opened for the query is the caller's.
  doqHeld otherHeld;
  doqServer& other = *otherHeld.p;
  other.fault = doqServer::Fault::Empty;
  auto fresh = clientFor("quic", other.Addr(), {{"skip-cert-verify", "true"}});
  ASSERT_FALSE(ask(fresh, Query("c.test", TypeA)));
  EXPECT_EQ(other.connections.load(), 1);
}

TEST(DoQ, CancelledWaitEndsAtOnceWithCodeOne) {
  doqHeld held;
  doqServer& srv = *held.p;
  srv.fault = doqServer::Fault::Hold;
  auto c = clientFor("quic", srv.Addr(), {{"skip-cert-verify", "true"}});
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto pending = testsupport::start(c->ExchangeContext(ctx, Query("a.test", TypeA)));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(srv.mu);
    return srv.ids.size() == 1;
  }));
  auto t0 = std::chrono::steady_clock::now();
  cancel();
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_FALSE(pending.get());
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lk(srv.mu);
    return srv.closeCodes == std::vector<uint64_t>{1};
  }));
  std::lock_guard lk(srv.mu);
  EXPECT_EQ(srv.ids.size(), 1u) << "not retried";
}

TEST(DoQ, OversizedQuerySendsNothing) {
  doqHeld held;
  doqServer& srv = *held.p;
  auto c = clientFor("quic", srv.Addr(), {{"skip-cert-verify", "true"}});
  Msg big = Query("a.test", TypeA);
  big.resize(65536);
  auto r = ask(c, big);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "DNS message is too large: 65536 > 65535");
  EXPECT_EQ(srv.connections.load(), 0);
}

TEST(DoQ, FiveQueriesAtAStreamLimitOfOne) {
  doqHeld held(1);
  doqServer& srv = *held.p;
  auto c = clientFor("quic", srv.Addr(), {{"skip-cert-verify", "true"}});
  ASSERT_TRUE(ask(c, Query("warm.test", TypeA)));
  std::vector<std::future<Result<Msg>>> fs;
  for (int i = 0; i < 5; ++i) fs.push_back(testsupport::start(c->ExchangeContext(Context::Background(), Query("a.test", TypeA))));
  for (auto& f : fs) {
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    auto r = f.get();
    EXPECT_TRUE(r) << r.error().Text();
  }
}

TEST(DoQ, RetryErrors) {
  struct {
    Error e;
    bool retry;
  } cases[] = {
      {quic::Err0RTTRejected(), true},
      {quic::ErrIdleTimeout(), true},
      {quic::ErrStatelessReset(), true},
      {Error::Wrap("Application error 0x0 (remote)", {quic::ErrApplicationClose()}), true},
      {Error::Wrap("Application error 0x1 (remote)", {quic::ErrApplicationClose()}), false},
      {Error::Wrap("Application error 0x0a (remote)", {quic::ErrApplicationClose()}), false},
      {Error::Wrap("Transport error 0x0 (remote)", {quic::ErrTransportClose()}), true},
      {Error::Wrap("Transport error 0xa (remote)", {quic::ErrTransportClose()}), false},
      {Error::Wrap("reading: x", {Error::Wrap("Application error 0x0", {quic::ErrApplicationClose()})}), true},
      {ErrTimeout(), false},
  };
  for (auto& c : cases) EXPECT_EQ(isQUICRetryError(c.e), c.retry) << c.e.Text();
}

}  // namespace
}  // namespace korvel::dns
