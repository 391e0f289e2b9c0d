// DNS over HTTP/3 against gtlsserver serving a canned reply, and DNS over QUIC against a scripted server on our
// QUIC listener (checked first with kdig +quic).
#include <array>
#include <atomic>
#include <mutex>

#include "korvel/common/net/socket.h"
#include "korvel/dns/dialer.h"
#include "korvel/dns/encrypted.h"
#include "korvel/transport/quic/quic.h"
#include "korvel/transport/quic/wire.h"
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

// What one QUIC socket of the DNS dialer carried, read from the long headers of its datagrams.
struct wireSeen {
  int retries = 0;             // Retry packets received
  int zeroRTT = 0;             // 0-RTT packets sent
  std::optional<bool> firstToken;  // whether the first Initial sent carried a token
};

class tappedSocket final : public net::PacketConn {
 public:
  tappedSocket(net::PacketConnPtr pc, std::shared_ptr<std::mutex> mu, std::shared_ptr<wireSeen> seen)
      : pc_(std::move(pc)), mu_(std::move(mu)), seen_(std::move(seen)) {}
  net::Task<Result<std::pair<size_t, HostPort>>> ReadFrom(std::span<std::byte> buf) override {
    auto r = co_await pc_->ReadFrom(buf);
    if (r) look(buf.first(r->first), false);
    co_return r;
  }
  net::Task<Result<size_t>> WriteTo(std::span<const std::byte> buf, const HostPort& to) override {
    look(buf, true);
    return pc_->WriteTo(buf, to);
  }
  Error Close() override { return pc_->Close(); }
  HostPort LocalAddr() const override { return pc_->LocalAddr(); }
  Error SetReadDeadline(net::Deadline t) override { return pc_->SetReadDeadline(t); }
  Error SetWriteDeadline(net::Deadline t) override { return pc_->SetWriteDeadline(t); }

 private:
  // Walks the coalesced long-header packets of one datagram.
  void look(std::span<const std::byte> d, bool sent) {
    quic::View v(reinterpret_cast<const uint8_t*>(d.data()), d.size());
    std::lock_guard lk(*mu_);
    while (!v.empty()) {
      auto h = quic::ParseHeader(v, 0);
      if (!h || h->type == quic::PacketType::OneRTT || h->type == quic::PacketType::VersionNegotiation) return;
      if (!sent && h->type == quic::PacketType::Retry) ++seen_->retries;
      if (sent && h->type == quic::PacketType::ZeroRTT) ++seen_->zeroRTT;
      if (sent && h->type == quic::PacketType::Initial && !seen_->firstToken) seen_->firstToken = !h->token.empty();
      if (h->type == quic::PacketType::Retry || h->end == 0 || h->end > v.size()) return;
      v = v.subspan(h->end);
    }
  }
  net::PacketConnPtr pc_;
  std::shared_ptr<std::mutex> mu_;
  std::shared_ptr<wireSeen> seen_;
};

// Puts a tap on every packet socket the DNS dialer opens (one per QUIC dial) while it lives.
class wireTap {
 public:
  wireTap() : orig_(NewDNSDialer()) {
    auto mu = mu_;
    auto socks = socks_;
    auto orig = orig_;
    SetNewDNSDialer([mu, socks, orig](ResolverPtr r, ProxyAdapterPtr a, std::string name) -> DNSDialerPtr {
      return std::make_shared<tapped>(orig(std::move(r), std::move(a), std::move(name)), mu, socks);
    });
  }
  ~wireTap() { SetNewDNSDialer(orig_); }
  // Each socket's record so far, in the order they were opened.
  std::vector<wireSeen> Sockets() {
    std::lock_guard lk(*mu_);
    std::vector<wireSeen> out;
    for (auto& s : *socks_) out.push_back(*s);
    return out;
  }

 private:
  using list = std::vector<std::shared_ptr<wireSeen>>;
  struct tapped final : DNSDialer {
    tapped(DNSDialerPtr d, std::shared_ptr<std::mutex> mu, std::shared_ptr<list> socks)
        : d(std::move(d)), mu(std::move(mu)), socks(std::move(socks)) {}
    Task<Result<net::ConnPtr>> DialContext(ContextPtr ctx, std::string network, std::string address) override {
      return d->DialContext(std::move(ctx), std::move(network), std::move(address));
    }
    Task<Result<net::PacketConnPtr>> ListenPacket(ContextPtr ctx, std::string network, std::string address) override {
      auto pc = co_await d->ListenPacket(std::move(ctx), std::move(network), std::move(address));
      if (!pc) co_return pc;
      auto seen = std::make_shared<wireSeen>();
      {
        std::lock_guard lk(*mu);
        socks->push_back(seen);
      }
      // The server's first flight comes 50 ms late, as over a real path: what the client sends right after an
      // early dial goes before the handshake completes.
      co_return net::PacketConnPtr(std::make_shared<quic::SlowSocket>(std::make_shared<tappedSocket>(*pc, mu, seen)));
    }
    DNSDialerPtr d;
    std::shared_ptr<std::mutex> mu;
    std::shared_ptr<list> socks;
  };
  std::shared_ptr<std::mutex> mu_ = std::make_shared<std::mutex>();
  std::shared_ptr<list> socks_ = std::make_shared<list>();
  NewDNSDialerFunc orig_;
};

TEST(DoH3, H3AloneGetsTheCannedAnswerWithTheCallersID) {
  if (!haveGtlsserver()) GTEST_SKIP() << "ngtcp2-server not installed";
  cannedDoH srv;
  logLines lines;
  auto c = clientFor("https", srv.URL(), {{"h3", "true"}, {"skip-cert-verify", "true"}});
  auto q = Query("canned.test", TypeA);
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
  auto r = ask(c, Query("canned.test", TypeA));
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
  auto r = ask(c, Query("canned.test", TypeA));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(lines.Containing("using HTTP/3 for this upstream: QUIC was faster"), 1);
  EXPECT_EQ(lines.Containing("probing TLS"), 0);
  (*tcp)->Close();
}

TEST(DoH3, ResetGoesEarlyAndARestartedServerRejectsItOnce) {
  if (!haveGtlsserver()) GTEST_SKIP() << "ngtcp2-server not installed";
  cannedDoH srv;
  logLines lines;
  wireTap tap;
  auto c = clientFor("https", srv.URL(), {{"h3", "true"}, {"skip-cert-verify", "true"}});
  ASSERT_TRUE(ask(c, Query("canned.test", TypeA)));
  // A new client resumes with the ticket of the first: the GET goes early, and is taken.
  c->ResetConnection();
  ASSERT_TRUE(ask(c, Query("canned.test", TypeA)));
  // An early answer can come before the handshake ends; one more round trip brings the new ticket as well.
  ASSERT_TRUE(ask(c, Query("canned.test", TypeA)));
  {
    auto socks = tap.Sockets();
    ASSERT_EQ(socks.size(), 2u);
    EXPECT_EQ(socks[0].zeroRTT, 0);
    EXPECT_GT(socks[1].zeroRTT, 0) << "the GET after the reset went in 0-RTT";
  }
  // Two tokens beside any NEW_TOKEN one of the second connection: the refused dial takes only one of them
  // (gtlsserver without -V passes over tokens it cannot read).
  auto store = DoHTokenStore(c);
  ASSERT_TRUE(store);
  for (uint8_t t : {1, 2}) store->Put("127.0.0.1", quic::Bytes(24, t));
  ASSERT_GE(store->Size(), 2u);
  // A restarted server has new ticket keys: the early GET is refused. On a client built for the query that is
  // not retried; the client is rebuilt with an empty token store and the next query answers.
  srv.srv->Restart();
  c->ResetConnection();
  auto r = ask(c, Query("canned.test", TypeA));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(quic::Err0RTTRejected())) << r.error().Text();
  auto emptied = DoHTokenStore(c);
  ASSERT_TRUE(emptied);
  EXPECT_EQ(emptied->Size(), 0u) << "the refusal empties the store";
  EXPECT_GE(store->Size(), 1u) << "the tokens left behind stay in the store given up";
  EXPECT_EQ(lines.Count([](const std::string& l) {
              // The log's redaction hides the URL.
              return l.starts_with("re-creating the http client due to requesting ") && l.ends_with("0-RTT rejected");
            }),
            1);
  auto again = ask(c, Query("canned.test", TypeA));
  ASSERT_TRUE(again) << again.error().Text();
  auto socks = tap.Sockets();
  ASSERT_EQ(socks.size(), 4u);
  EXPECT_GT(socks[2].zeroRTT, 0) << "the refused dial went early";
  EXPECT_EQ(socks[3].zeroRTT, 0) << "no ticket survives the refusal";
}

// A query under the caller's own limit, as the resolver asks (its 5 s races the client's own 5 s).
Result<Msg> askWithin(const dnsClientPtr& c, Msg q, std::chrono::milliseconds limit) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), limit);
  auto r = await(c->ExchangeContext(ctx, std::move(q)));
  cancel();
  return r;
}

TEST(DoH3, AfterTheServerRestartsTheQueryThatTimedOutLeavesTheNextOneANewConnection) {
  if (!haveGtlsserver()) GTEST_SKIP() << "ngtcp2-server not installed";
  cannedDoH srv;
  auto c = clientFor("https", srv.URL(), {{"h3", "true"}, {"skip-cert-verify", "true"}});
  ASSERT_TRUE(ask(c, Query("canned.test", TypeA)));
  // A new process: its stateless resets carry tokens the client cannot match, so the old connection only
  // stops hearing back. The caller gives up first.
  srv.srv->Restart();
  auto first = askWithin(c, Query("canned.test", TypeA), 3s);
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().Is(ErrDeadlineExceeded())) << first.error().Text();
  // Within less than the client's own 5 s: only a new connection answers in time (its early GET may be refused
  // once by the new process, and sent again).
  auto second = askWithin(c, Query("canned.test", TypeA), 4s);
  ASSERT_TRUE(second) << second.error().Text();
}

TEST(DoH3, AnAddressValidatingServerAnswersFirstAndLaterConnections) {
  if (!haveGtlsserver()) GTEST_SKIP() << "ngtcp2-server not installed";
  // -V: a connection without a token meets a Retry first; each later one carries its predecessor's NEW_TOKEN and
  // meets none.
  cannedDoH srv({"-V"});
  wireTap tap;
  auto c = clientFor("https", srv.URL(), {{"h3", "true"}, {"skip-cert-verify", "true"}});
  ASSERT_TRUE(ask(c, Query("canned.test", TypeA)));
  for (int round = 0; round < 2; ++round) {
    c->ResetConnection();
    // Two queries on each connection: an early answer can come before the handshake ends, the second's comes
    // after the server's NEW_TOKEN.
    for (int i = 0; i < 2; ++i) {
      auto r = ask(c, Query("canned.test", TypeA));
      ASSERT_TRUE(r) << r.error().Text();
    }
  }
  auto socks = tap.Sockets();
  ASSERT_EQ(socks.size(), 3u);
  EXPECT_EQ(socks[0].firstToken, false);
  // Each datagram of the first flight (a large hello takes two) draws one; the client takes the first.
  EXPECT_GE(socks[0].retries, 1);
  for (size_t i = 1; i < socks.size(); ++i) {
    EXPECT_EQ(socks[i].firstToken, true) << i << ": the previous connection's NEW_TOKEN";
    EXPECT_EQ(socks[i].retries, 0) << i;
  }
}

TEST(DoH3, TheCannedAnswerToAnotherNameIsRefused) {
  if (!haveGtlsserver()) GTEST_SKIP() << "ngtcp2-server not installed";
  cannedDoH srv;
  auto c = clientFor("https", srv.URL(), {{"h3", "true"}, {"skip-cert-verify", "true"}});
  auto r = ask(c, Query("a.test", TypeA));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "reply answers another question: canned.test. IN A, asked a.test. IN A");
  EXPECT_TRUE(ask(c, Query("canned.test", TypeA))) << "the connection stays usable";
}

// ---- DNS over QUIC ----------------------------------------------------------------------------------------

// A DoQ server on our QUIC listener: each stream's query (length, message, FIN) is answered by the script.
struct doqServer : std::enable_shared_from_this<doqServer> {
  enum class Fault { None, Empty, CloseAfterAnswer, Hold, OtherName };
  std::atomic<Fault> fault{Fault::None};
  std::shared_ptr<quic::Listener> l;
  std::mutex mu;
  std::vector<uint16_t> ids;  // the ids queries came with
  std::vector<bool> fins;     // whether each query's stream ended after it
  std::atomic<int> connections{0}, ended{0};
  std::vector<uint64_t> closeCodes;  // of connections the client closed

  // A socket whose writes can be silenced: a server that dies without a word.
  class muteSocket final : public net::PacketConn {
   public:
    explicit muteSocket(net::PacketConnPtr pc) : pc_(std::move(pc)) {}
    net::Task<Result<std::pair<size_t, HostPort>>> ReadFrom(std::span<std::byte> buf) override {
      return pc_->ReadFrom(buf);
    }
    net::Task<Result<size_t>> WriteTo(std::span<const std::byte> buf, const HostPort& to) override {
      if (muted_) co_return buf.size();
      co_return co_await pc_->WriteTo(buf, to);
    }
    Error Close() override { return pc_->Close(); }
    HostPort LocalAddr() const override { return pc_->LocalAddr(); }
    Error SetReadDeadline(net::Deadline t) override { return pc_->SetReadDeadline(t); }
    Error SetWriteDeadline(net::Deadline t) override { return pc_->SetWriteDeadline(t); }
    void Mute() { muted_ = true; }

   private:
    net::PacketConnPtr pc_;
    std::atomic<bool> muted_{false};
  };
  std::shared_ptr<muteSocket> sock;
  quic::Config cfg;

  // Its tasks share it, so that none writes to a server the test has already let go of.
  static std::shared_ptr<doqServer> Make(uint64_t maxStreams = 100) {
    auto s = std::make_shared<doqServer>();
    s->cfg.maxIncomingStreams = maxStreams;
    // Kept across a restart: the new process's stateless resets match the old one's tokens.
    s->cfg.endpointKey = "doq test server";
    s->listen(HostPort(*IP::Parse("127.0.0.1"), 0));
    return s;
  }
  void listen(HostPort at) {
    Result<net::EnhancePacketConnPtr> pc = Fail("not bound");
    // The port of a socket just closed may take a moment to be free again.
    for (int i = 0; i < 100 && !pc; ++i, std::this_thread::sleep_for(10ms)) pc = net::ListenUDP(at);
    ASSERT_TRUE(pc) << pc.error().Text();
    tls::ServerOptions so;
    so.certificate = quic::testlink::PairOf(quic::testlink::cert());
    so.alpn = {"doq"};
    sock = std::make_shared<muteSocket>(*pc);
    l = *quic::Listener::Listen(sock, so, cfg);
    runtime::Spawn(accept(shared_from_this(), l));
  }
  // The server dies silently (its connections' closes never leave) and a new one takes its port; with newKey its
  // stateless resets no longer match what the old one handed out.
  void Restart(bool newKey = false) {
    HostPort at = l->Addr();
    sock->Mute();
    Stop();
    if (newKey) cfg.endpointKey.clear();
    listen(at);
  }
  void Stop() {
    l->Close();
    for (int i = 0; i < 400 && l->Live() > 0; ++i) std::this_thread::sleep_for(10ms);
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(l->Addr().Port()); }

  static Task<void> accept(std::shared_ptr<doqServer> s, std::shared_ptr<quic::Listener> l) {
    for (;;) {
      auto c = co_await l->Accept();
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
    if (f == Fault::OtherName) {
      Msg other = Query("other.test", TypeA);
      SetMsgID(other, MsgID(q));
      a = Reply(other, {{TypeA, 60, A("198.51.100.1")}});
    }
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

TEST(DoQ, AReplyToAnotherNameIsRefused) {
  doqHeld held;
  doqServer& srv = *held.p;
  srv.fault = doqServer::Fault::OtherName;
  auto c = clientFor("quic", srv.Addr(), {{"skip-cert-verify", "true"}});
  auto r = ask(c, Query("a.test", TypeA));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "reply answers another question: other.test. IN A, asked a.test. IN A");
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

TEST(DoQ, AClosedOrResetConnectionIsReplacedUnseenButAFirstFailureIsNotRetried) {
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

  // A stateless reset from a restarted server: the next query goes on a new connection, unseen.
  srv.fault = doqServer::Fault::None;
  srv.Restart();
  auto afterReset = ask(c, Query("r.test", TypeA));
  ASSERT_TRUE(afterReset) << afterReset.error().Text();
  EXPECT_EQ(srv.connections.load(), 3);

  // A failure on a connection opened for the query is the caller's.
  doqHeld otherHeld;
  doqServer& other = *otherHeld.p;
  other.fault = doqServer::Fault::Empty;
  auto fresh = clientFor("quic", other.Addr(), {{"skip-cert-verify", "true"}});
  ASSERT_FALSE(ask(fresh, Query("c.test", TypeA)));
  EXPECT_EQ(other.connections.load(), 1);
}

TEST(DoQ, AfterARestartWithNewKeysTheQueryThatTimedOutLeavesTheNextOneANewConnection) {
  doqHeld held;
  doqServer& srv = *held.p;
  auto c = clientFor("quic", srv.Addr(), {{"skip-cert-verify", "true"}});
  ASSERT_TRUE(ask(c, Query("a.test", TypeA)));
  srv.Restart(true);
  ASSERT_FALSE(askWithin(c, Query("b.test", TypeA), 3s));
  auto second = askWithin(c, Query("c.test", TypeA), 4s);
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(srv.connections.load(), 2);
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
