// DNS over TLS and HTTPS against a real unbound and a scripted HTTP/1.1 server.
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <algorithm>
#include <future>
#include <mutex>

#include "korvel/common/base/base64.h"
#include "korvel/component/ca/ca.h"
#include "korvel/dns/dialer.h"
#include "korvel/dns/encrypted.h"
#include "tests/korvel/component/http/test_server.h"
#include "tests/korvel/dns/testutil.h"
#include "tests/korvel/dns/unbound.h"

namespace korvel::dns {
namespace {

using namespace test;
using namespace std::chrono_literals;
namespace ht = korvel::http::testing;

// Every connection the DNS dialer opened, in dial order, and the order in which they were closed. Reads on
// connection i wait i * step first, so that exchanges started together finish in dial order.
struct dialLog {
  std::mutex mu;
  int dials = 0;
  std::vector<int> closed;
  std::chrono::milliseconds step{0};

  int Dials() {
    std::lock_guard lk(mu);
    return dials;
  }
  std::vector<int> Closed() {
    std::lock_guard lk(mu);
    return closed;
  }
};

class recordedConn final : public net::Conn {
 public:
  recordedConn(net::ConnPtr c, int index, std::chrono::milliseconds delay, std::shared_ptr<dialLog> log)
      : c_(std::move(c)), index_(index), delay_(delay), log_(std::move(log)) {}
  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    if (delay_.count() > 0) co_await Sleep(delay_);
    co_return co_await c_->Read(b);
  }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override { return c_->Write(b); }
  Error Close() override {
    if (!closed_.exchange(true)) {
      std::lock_guard lk(log_->mu);
      log_->closed.push_back(index_);
    }
    return c_->Close();
  }
  HostPort LocalAddr() const override { return c_->LocalAddr(); }
  HostPort RemoteAddr() const override { return c_->RemoteAddr(); }
  Error SetReadDeadline(net::Deadline t) override { return c_->SetReadDeadline(t); }
  Error SetWriteDeadline(net::Deadline t) override { return c_->SetWriteDeadline(t); }

 private:
  net::ConnPtr c_;
  int index_;
  std::chrono::milliseconds delay_;
  std::shared_ptr<dialLog> log_;
  std::atomic<bool> closed_{false};
};

class recordingDialer final : public DNSDialer {
 public:
  recordingDialer(DNSDialerPtr inner, std::shared_ptr<dialLog> log) : inner_(std::move(inner)), log_(std::move(log)) {}
  Task<Result<net::ConnPtr>> DialContext(ContextPtr ctx, std::string network, std::string address) override {
    auto c = co_await inner_->DialContext(std::move(ctx), std::move(network), std::move(address));
    if (!c) co_return c;
    int index;
    std::chrono::milliseconds delay;
    {
      std::lock_guard lk(log_->mu);
      index = log_->dials++;
      delay = log_->step * index;
    }
    co_return net::ConnPtr(std::make_shared<recordedConn>(*c, index, delay, log_));
  }
  Task<Result<net::PacketConnPtr>> ListenPacket(ContextPtr ctx, std::string network, std::string address) override {
    return inner_->ListenPacket(std::move(ctx), std::move(network), std::move(address));
  }

 private:
  DNSDialerPtr inner_;
  std::shared_ptr<dialLog> log_;
};

// Installs the recording dialer for the clients built while it lives.
struct recordDials {
  recordDials() {
    SetNewDNSDialer([l = log](ResolverPtr r, ProxyAdapterPtr a, std::string n) -> DNSDialerPtr {
      return std::make_shared<recordingDialer>(NewDirectDNSDialer(std::move(r), std::move(a), std::move(n)), l);
    });
  }
  ~recordDials() { SetNewDNSDialer(nullptr); }
  std::shared_ptr<dialLog> log = std::make_shared<dialLog>();
};

// Asks the same question n times at once.
std::vector<Result<Msg>> askConcurrently(const dnsClientPtr& c, int n, std::vector<Msg>* queries = nullptr) {
  std::vector<std::future<Result<Msg>>> fs;
  for (int i = 0; i < n; ++i) {
    auto q = Query("a.test", TypeA);
    if (queries) queries->push_back(q);
    fs.push_back(boost::asio::co_spawn(boost::asio::make_strand(runtime::Executor()),
                                       c->ExchangeContext(Context::Background(), q), boost::asio::use_future));
  }
  std::vector<Result<Msg>> out;
  for (auto& f : fs) out.push_back(f.get());
  return out;
}

const std::vector<IP> kAnswer{*IP::Parse("10.1.2.3")};

// OpenSSL keeps per-thread state (its random generators) under thread-specific keys. Made first, at start-up,
// the keys get numbers that glibc stores inside the thread itself, where the leak checker looks; made late,
// after other tests used up the low numbers, the state looks leaked when the process ends.
const bool opensslEarly = [] {
  OPENSSL_init_ssl(0, nullptr);
  return RAND_status() == 1;
}();

class Unbound : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!unboundPeer::Installed()) return;
    peer = new unboundPeer();
    ca::AddCertificate(peer->RootPEM());
  }
  static void TearDownTestSuite() {
    delete peer;
    peer = nullptr;
    ca::ResetCertificate();
  }
  void SetUp() override {
    if (!peer) GTEST_SKIP() << "unbound is not installed";
    ASSERT_TRUE(peer->Started());
  }
  static unboundPeer* peer;
};
unboundPeer* Unbound::peer = nullptr;

TEST(DoT, Address) {
  EXPECT_EQ(clientFor("tls", "[2001:db8::1]:853")->Address(), "tls://[2001:db8::1]:853");
  EXPECT_EQ(clientFor("tls", "127.0.0.1:853")->Address(), "tls://127.0.0.1:853");
}

TEST_F(Unbound, DoTPoolKeepsEightNewestFirstAndWalksADeadPool) {
  recordDials rec;
  rec.log->step = 30ms;
  auto c = clientFor("tls", peer->TLSAddr());
  for (auto& r : askConcurrently(c, 9)) {
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(msgToIP(*r), kAnswer);
  }
  EXPECT_EQ(rec.log->Dials(), 9);
  // The ninth connection to come back pushes out the one that came back first (which one that is depends on
  // scheduling): exactly one is closed, eight stay pooled.
  ASSERT_TRUE(eventually([&] { return !rec.log->Closed().empty(); }));
  const auto pushedOut = rec.log->Closed();
  ASSERT_EQ(pushedOut.size(), 1u);

  // The server restarts: every pooled connection is dead. One query tries them newest first, then a new one.
  peer->Stop();
  ASSERT_TRUE(peer->Start());
  auto r = ask(c, Query("a.test", TypeA));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(msgToIP(*r), kAnswer);
  EXPECT_EQ(rec.log->Dials(), 10);
  // Which of the concurrent queries came back last depends on scheduling, so only the walk's extent is fixed:
  // the pushed-out connection, then every pooled one closed before the new dial.
  auto closed = rec.log->Closed();
  ASSERT_EQ(closed.size(), 9u);
  EXPECT_EQ(closed.front(), pushedOut.front());
  std::sort(closed.begin(), closed.end());
  EXPECT_EQ(closed, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST_F(Unbound, DoTWithoutReuseClosesEachConnection) {
  recordDials rec;
  auto c = clientFor("tls", peer->TLSAddr(), {{"disable-reuse", "true"}});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ask(c, Query("a.test", TypeA)));
  EXPECT_EQ(rec.log->Dials(), 3);
  EXPECT_EQ(rec.log->Closed(), (std::vector<int>{0, 1, 2}));

  // "True" is not "true": reuse stays on.
  recordDials rec2;
  auto reusing = clientFor("tls", peer->TLSAddr(), {{"disable-reuse", "True"}});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ask(reusing, Query("a.test", TypeA)));
  EXPECT_EQ(rec2.log->Dials(), 1);
}

TEST_F(Unbound, DoTVerifiesAgainstTheKernelPool) {
  ca::ResetCertificate();  // the test root is no longer trusted
  struct {
    std::map<std::string, std::string> params;
    bool ok;
  } cases[] = {{{}, false}, {{{"skip-cert-verify", "true"}}, true}, {{{"skip-cert-verify", "True"}}, false},
               {{{"skip-cert-verify", "1"}}, false}};
  for (auto& k : cases) {
    auto r = ask(clientFor("tls", peer->TLSAddr(), k.params), Query("a.test", TypeA));
    EXPECT_EQ(r.has_value(), k.ok) << (k.params.empty() ? "" : k.params.begin()->second);
  }
  ca::AddCertificate(peer->RootPEM());
  EXPECT_TRUE(ask(clientFor("tls", peer->TLSAddr()), Query("a.test", TypeA)));
}

TEST_F(Unbound, DoHOverHTTP2SharesOneConnection) {
  recordDials rec;
  auto c = clientFor("https", peer->HTTPSURL());
  EXPECT_EQ(c->Address(), peer->HTTPSURL());
  std::vector<Msg> queries;
  auto rs = askConcurrently(c, 16, &queries);
  for (size_t i = 0; i < rs.size(); ++i) {
    ASSERT_TRUE(rs[i]) << rs[i].error().Text();
    EXPECT_EQ(msgToIP(*rs[i]), kAnswer);
    EXPECT_EQ(MsgID(*rs[i]), MsgID(queries[i])) << "the caller's id comes back";
  }
  EXPECT_EQ(rec.log->Dials(), 1) << "one multiplexed connection, within the 2 per host";
}

TEST_F(Unbound, DoHH3Rules) {
  recordDials rec;
  logLines lines;
  // prefer-h3 with nothing on QUIC: the race goes to TLS (or QUIC fails first), HTTP/2 is used, saying why.
  auto preferring = clientFor("https", peer->HTTPSURL(), {}, true);
  auto r = ask(preferring, Query("a.test", TypeA));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(lines.Containing("using HTTP/2 for this upstream: TLS was faster than QUIC, prefer it") +
                lines.Containing("using HTTP/2 for this upstream: opening QUIC connection to "),
            1);
  EXPECT_EQ(lines.Containing("using HTTP/3"), 0);

  // "h3" alone: no race, and HTTP/3 it is, failing here.
  auto only = clientFor("https", peer->HTTPSURL(), {{"h3", "true"}});
  auto e = ask(only, Query("a.test", TypeA));
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().Text().starts_with("requesting " + peer->HTTPSURL())) << e.error().Text();
  EXPECT_EQ(lines.Containing("elapsed on establishing a TLS connection"), 1) << "only the first client raced";
}

std::string fromBase64URL(std::string_view s) {
  auto d = DecodeBase64(s, Base64::RawURL);
  return d.ok ? d.bytes : "<bad>";
}

// The DNS query of a DoH GET, or none.
std::optional<Msg> queryOf(const ht::ServerRequest& req) {
  std::string target(req.target());
  auto p = target.find("?dns=");
  if (p == std::string::npos) return std::nullopt;
  std::string raw = fromBase64URL(target.substr(p + 5));
  return Msg(raw.begin(), raw.end());
}

// A DoH server over plain HTTP/1.1 whose answers the test sets per request.
class scriptedDoH {
 public:
  using Fn = std::function<ht::ServerResponse(const Msg& q)>;
  explicit scriptedDoH(Fn fn)
      : fn_(std::move(fn)), srv_("127.0.0.1", [this](const ht::ServerRequest& req) {
          auto q = queryOf(req);
          if (!q) return ht::Reply(ht::bhttp::status::bad_request);
          std::lock_guard lk(mu_);
          return fn_(*q);
        }) {}
  void Set(Fn fn) {
    std::lock_guard lk(mu_);
    fn_ = std::move(fn);
  }
  std::string URL() const { return srv_.URL("/dns-query"); }
  ht::TestServer& Server() { return srv_; }

 private:
  std::mutex mu_;
  Fn fn_;
  ht::TestServer srv_;
};

ht::ServerResponse answer(const Msg& q) {
  auto m = Reply(q, {{TypeA, 60, A("10.9.9.9")}});
  auto r = ht::Reply(ht::bhttp::status::ok, std::string(m.begin(), m.end()));
  r.set(ht::bhttp::field::content_type, "application/dns-message");
  return r;
}

TEST(DoHPlain, RequestFormAndIds) {
  scriptedDoH srv(answer);
  auto c = clientFor("https", srv.URL());
  auto q = Query("x.test", TypeA);
  SetMsgID(q, 0x1234);
  auto r = ask(c, q);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(MsgID(*r), 0x1234);
  EXPECT_EQ(msgToIP(*r), std::vector<IP>{*IP::Parse("10.9.9.9")});
  auto reqs = srv.Server().Requests();
  ASSERT_EQ(reqs.size(), 1u);
  auto& req = reqs[0];
  EXPECT_EQ(req.method(), ht::bhttp::verb::get);
  std::string target(req.target());
  EXPECT_TRUE(target.starts_with("/dns-query?dns=")) << target;
  EXPECT_EQ(target.find('='), target.rfind('=')) << "no padding: " << target;
  auto sent = queryOf(req);
  EXPECT_EQ(MsgID(*sent), 0);
  SetMsgID(*sent, 0x1234);
  EXPECT_EQ(*sent, q);
  EXPECT_EQ(req[ht::bhttp::field::accept], "application/dns-message");
  EXPECT_EQ(req.count(ht::bhttp::field::user_agent), 0u);
  EXPECT_EQ(srv.Server().Connections(), 1) << "plain HTTP, never TLS";
}

TEST(DoHPlain, FailedAnswersRebuildTheClient) {
  scriptedDoH srv([](const Msg&) { return ht::Reply(ht::bhttp::status::not_found, "no"); });
  auto c = clientFor("https", srv.URL());
  auto e = ask(c, Query("x.test", TypeA));
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().Text().starts_with("expected status 200, got 404 from " + srv.URL() + "?dns="))
      << e.error().Text();
  EXPECT_TRUE(e.error().Text().ends_with(" (resErr:<nil>)")) << e.error().Text();
  srv.Set(answer);
  ASSERT_TRUE(ask(c, Query("x.test", TypeA)));
  EXPECT_EQ(srv.Server().Connections(), 2) << "the rebuilt client dials anew";

  // A body that is no DNS message is quoted, escaped and cut to 64 bytes.
  srv.Set([](const Msg&) { return ht::Reply(ht::bhttp::status::ok, "\x01" + std::string(100, 'z')); });
  e = ask(c, Query("x.test", TypeA));
  ASSERT_FALSE(e);
  auto quoted = "body is \"\\x01" + std::string(63, 'z') + "\"...: ";
  EXPECT_NE(e.error().Text().find(quoted), std::string::npos) << e.error().Text();

  // More than 65535 bytes is refused.
  srv.Set([](const Msg&) { return ht::Reply(ht::bhttp::status::ok, std::string(65536, 'x')); });
  e = ask(c, Query("x.test", TypeA));
  ASSERT_FALSE(e);
  EXPECT_NE(e.error().Text().find("http: body larger than 65535 bytes"), std::string::npos) << e.error().Text();
}

TEST(DoHPlain, ATimeOutOnAnExistingClientIsResentAtMostTwice) {
  scriptedDoH srv(answer);
  auto c = clientFor("https", srv.URL());
  ASSERT_TRUE(ask(c, Query("x.test", TypeA)));
  srv.Set([](const Msg& q) {
    std::this_thread::sleep_for(5500ms);
    return answer(q);
  });
  auto e = ask(c, Query("x.test", TypeA));
  ASSERT_FALSE(e);
  EXPECT_NE(e.error().Text().find("i/o timeout"), std::string::npos) << e.error().Text();
  EXPECT_EQ(srv.Server().Requests().size(), 4u) << "the first query, then one send and two resends";
}

TEST(DoHPlain, AReplyToAnotherQuestionIsRefused) {
  struct row {
    const char* what;
    std::string name;
    uint16_t type, cls;
    bool accepted;
  };
  const row rows[] = {
      {"the same question", "x.test", TypeA, ClassINET, true},
      {"the name in other letter case", "X.tEST", TypeA, ClassINET, true},
      {"another name", "y.test", TypeA, ClassINET, false},
      {"a longer name", "x.test.evil", TypeA, ClassINET, false},
      {"another type", "x.test", TypeAAAA, ClassINET, false},
      {"another class", "x.test", TypeA, 3, false},
      {"no question", "", TypeA, ClassINET, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    scriptedDoH srv([&](const Msg& q) {
      Msg asked = q;
      if (!r.name.empty()) {
        asked = Query(r.name.c_str(), r.type);
        asked[asked.size() - 2] = uint8_t(r.cls >> 8), asked[asked.size() - 1] = uint8_t(r.cls);
      } else {
        asked.resize(12);
        asked[4] = asked[5] = 0;
      }
      SetMsgID(asked, MsgID(q));
      // Without a question there is no name for the record to point at.
      auto m = r.name.empty() ? Reply(asked, {}) : Reply(asked, {{TypeA, 60, A("10.9.9.9")}});
      auto resp = ht::Reply(ht::bhttp::status::ok, std::string(m.begin(), m.end()));
      resp.set(ht::bhttp::field::content_type, "application/dns-message");
      return resp;
    });
    auto c = clientFor("https", srv.URL());
    auto got = ask(c, Query("x.test", TypeA));
    if (r.accepted) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(msgToIP(*got), std::vector<IP>{*IP::Parse("10.9.9.9")});
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Text().starts_with("reply answers another question: ")) << got.error().Text();
      EXPECT_TRUE(got.error().Text().ends_with(", asked x.test. IN A")) << got.error().Text();
    }
  }
}

}  // namespace
}  // namespace korvel::dns
