// A TrustTunnel service on loopback TLS (and QUIC) with an echoing handler, reached by our client and pool and
// by an HTTP/2 client apart from ours (Python's h2): what each request form is answered, what reaches the
// handler, how the pool spreads tunnels over connections, the health requests, the answer time-out and the
// graceful close.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <filesystem>
#include <fstream>

#include "korvel/adapter/inbound/listen.h"
#include "korvel/adapter/outbound/base.h"
#include "korvel/common/net/wrappers.h"
#include "korvel/component/http/server.h"
#include "korvel/common/base/runtime.h"
#include "korvel/component/ca/ca.h"
#include "korvel/constant/path/path.h"
#include "korvel/listener/config/engine_tls.h"
#include "korvel/listener/config/tls_server.h"
#include "korvel/transport/quic/quic.h"
#include "korvel/transport/trusttunnel/client.h"
#include "korvel/transport/trusttunnel/service.h"
#include "tests/korvel/transport/vmess/pool_shutdown.h"
#include "tests/support/await.h"
#include "tests/support/shell.h"

namespace korvel::trusttunnel {
namespace {

using testsupport::await;
using testsupport::sh;

// The span only points at the text of s, so that text must stay alive until the write that takes
// the span has finished; the callers wait for each write before their string goes.
std::span<const std::byte> serviceBytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

// Counts the connections the server closes.
class closeNoting final : public net::ForwardConn {
 public:
  closeNoting(net::ConnPtr c, std::shared_ptr<std::atomic<int>> closes)
      : ForwardConn(std::move(c)), closes_(std::move(closes)) {}
  Error Close() override {
    // The exchange lets only the first Close count, so closing one connection twice still adds
    // one. Every call is passed on to the inner connection, and its error is returned.
    if (!closed_.exchange(true)) ++*closes_;
    return inner_->Close();
  }

 private:
  std::shared_ptr<std::atomic<int>> closes_;
  std::atomic<bool> closed_{false};
};

// Counts what the listener accepts (one per HTTP connection) and what of it the server closed.
class countingListener final : public net::Listener {
 public:
  explicit countingListener(net::ListenerPtr l) : l_(std::move(l)) {}
  Task<Result<net::ConnPtr>> Accept() override {
    // The local copy keeps the inner listener alive while the coroutine is suspended. A failed
    // accept returns without touching a member or the counter; after a successful one this object
    // must still exist, as both counters are read from it.
    auto l = l_;
    auto c = co_await l->Accept();
    if (!c) co_return c;
    ++accepts;
    co_return net::ConnPtr(std::make_shared<closeNoting>(*c, closes));
  }
  Error Close() override { return l_->Close(); }
  HostPort Addr() const override { return l_->Addr(); }
  std::atomic<int> accepts{0};
  // Shared with each closeNoting, because an accepted connection may be closed after the listener
  // itself is gone.
  std::shared_ptr<std::atomic<int>> closes = std::make_shared<std::atomic<int>>(0);

 private:
  net::ListenerPtr l_;
};

// Never fires by itself: the test takes the stored callback from the log and calls it, so no test
// has to sit through a real quiet time. The log is shared because the client owns the timer while
// the test reads what it did.
class fakeTimer final : public healthTimer {
 public:
  struct log {
    std::mutex mu;
    std::vector<std::chrono::steady_clock::duration> resets;
    std::vector<std::function<void()>> fires;
  };
  fakeTimer(std::shared_ptr<log> l, std::function<void()> fn) : l_(std::move(l)) {
    std::lock_guard lk(l_->mu);
    // One entry is added per constructed timer, so the size of fires also tells how many timers
    // the client asked for.
    l_->fires.push_back(std::move(fn));
  }
  void Reset(std::chrono::steady_clock::duration d) override {
    std::lock_guard lk(l_->mu);
    l_->resets.push_back(d);
  }
  void Stop() override {}

 private:
  std::shared_ptr<log> l_;
};

// Polls f about every 20 ms on the test's thread, so f must take whatever locks its data needs.
// The extra call after the deadline catches a condition that became true during the last sleep,
// and gives a limit of zero one check.
template <class F>
bool waitFor(F f, std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return f();
}

class TrustTunnelService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test processes that run at the same time from writing to, or removing,
    // each other's key and certificate.
    dir_ = std::filesystem::temp_directory_path() / ("tt-service-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    constant::SetHomeDir(dir_.string());
    sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=tt.test "
       "-addext subjectAltName=DNS:tt.test -keyout " + dir_.string() + "/key.pem -out " + dir_.string() +
       "/cert.pem 2>&1");
    // The command's result is not looked at; the presence of the certificate file decides. SetUp
    // asserts this flag, so a machine without a working openssl fails each test there and not
    // later in a handshake.
    certOk_ = std::filesystem::exists(dir_ / "cert.pem");
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }

  // Builds the layers from the socket up: a loopback listener on a free port, the counting
  // listener, TLS, then HTTP serving. Counting sits below TLS, so accepts and closes are those of
  // the TCP connections and not of tunnels or requests.
  void SetUp() override {
    ASSERT_TRUE(certOk_);
    listener::TLSServerConfig tc;
    auto loader = ca::NewTLSKeyPairLoader((dir_ / "cert.pem").string(), (dir_ / "key.pem").string());
    ASSERT_TRUE(loader);
    tc.Certificate = *loader;
    // Kept so that tests which run a server of their own can present the same certificate.
    tcpTLS_ = tc;
    auto raw = inbound::Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(raw);
    counted_ = std::make_shared<countingListener>(*raw);
    auto tl = listener::NewTLSListener(counted_, tc);
    ASSERT_TRUE(tl);
    ServiceOptions so;
    so.Users = {{"alice", "s3cret"}, {"bob", "other"}};
    so.Handler.NewConnection = [this](ContextPtr, net::ConnPtr c, TunnelMetadata m) -> Task<Error> {
      // Recorded before the first byte is echoed, so a test that has got its echo back can read
      // seen() at once, with no waiting.
      record(m);
      // Echo until the client's half ends.
      std::vector<std::byte> b(16384);
      for (;;) {
        // The buffer is reused, so each piece has to be written before the next read. A text
        // longer than 16384 bytes goes back in several pieces, which is why the client's side
        // collects in a loop.
        auto r = co_await c->Read(b);
        if (!r) break;
        if (!co_await c->Write(std::span(b.data(), *r))) break;
      }
      c->Close();
      co_return Error();
    };
    so.Handler.NewPacketConnection = [this](ContextPtr, net::PacketConnPtr pc, TunnelMetadata m) -> Task<Error> {
      record(m);
      std::vector<std::byte> b(16384);
      for (;;) {
        auto r = co_await pc->ReadFrom(b);
        if (!r) break;
        // The datagram goes back to the address it was sent to, so the client sees its own
        // destination as the source of the answer.
        if (!co_await pc->WriteTo(std::span(b.data(), r->first), r->second)) break;
      }
      pc->Close();
      co_return Error();
    };
    service_ = Service::New(std::move(so));
    // The service's own handler behind one that notes each request's authority.
    tls_ = *tl;
    // This service is never started: only its handler is borrowed, and the loop below does the
    // accepting. That leaves room to note requests which the service answers itself and which
    // never reach the tunnel handlers.
    auto h = service_->HTTPHandler();
    http::Handler noting = [this, h](http::ResponseWriter& w, http::ServerRequest& r) -> Task<void> {
      {
        // The lock must end before the co_await. The tunnel handlers take the same mutex in
        // record(), so holding it while h runs would block them, and a coroutine may resume on a
        // thread that does not own the mutex.
        std::lock_guard lk(mu_);
        requests_.push_back(r.Host);
      }
      co_await h(w, r);
    };
    // Listener and handler are passed as parameters because these are copied into the coroutine's
    // frame, while captures would die with the temporary lambda. The loop ends when Accept fails,
    // which happens once TearDown closes the TLS listener.
    runtime::Spawn([](net::ListenerPtr l, http::Handler h) -> Task<void> {
      for (;;) {
        auto c = co_await l->Accept();
        if (!c) co_return;
        runtime::Spawn(http::ServeConn(*c, h));
      }
    }(tls_, noting));
    port_ = counted_->Addr().Port();
  }
  // Both pointers are tested because an assertion in SetUp may have returned before they were set;
  // TearDown still runs then.
  void TearDown() override {
    if (tls_) tls_->Close();
    if (service_) service_->Close();
  }

  size_t requests(std::string_view host) {
    std::lock_guard lk(mu_);
    return size_t(std::count(requests_.begin(), requests_.end(), host));
  }

  void record(const TunnelMetadata& m) {
    std::lock_guard lk(mu_);
    seen_.push_back(m);
  }
  // Returns a copy made under the lock, so a test can go through it while handlers go on
  // recording.
  std::vector<TunnelMetadata> seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }

  // Needs port_, so it can be called only once SetUp is through. The certificate is self-signed,
  // hence the skipped verification; the default user and password are a pair the service knows.
  ClientOptions options(std::string user = "alice", std::string password = "s3cret") {
    ClientOptions o;
    o.Dialer = outbound::BasicOption{}.NewDialer({}, {});
    o.Server = "127.0.0.1:" + std::to_string(port_);
    o.Username = user;
    o.Password = password;
    o.TLSConfig.Host = "tt.test";
    o.TLSConfig.SkipCertVerify = true;
    return o;
  }

  // Writes text and reads as much back.
  static std::string echo(net::Conn& c, const std::string& text) {
    // Errors are returned as text and not asserted, so the caller's comparison fails and prints
    // the reason. Nothing is read before the whole text has been written.
    if (!await(c.Write(serviceBytes(text)))) return "write failed";
    std::string got;
    std::vector<std::byte> b(65536);
    // Loops because one read may bring only part of the text. Bytes beyond it are kept as well, so
    // an echo that is too long fails the comparison; an empty text returns without reading.
    while (got.size() < text.size()) {
      auto r = await(c.Read(b));
      if (!r) return "read: " + r.error().Text();
      got.append(reinterpret_cast<const char*>(b.data()), *r);
    }
    return got;
  }

  // The Python client's answer: status and body.
  struct pyAnswer {
    int status = 0;
    std::string body;
  };
  pyAnswer py(const std::string& method, const std::string& authority, const std::string& auth,
              const std::string& bodyHex = "") {
    // A missing credential is passed as "-" to keep the argument's place. Error output is joined
    // to the answer, so a Python traceback fails to parse as JSON and ends up, with the exit code,
    // in the body that the test prints.
    auto r = sh("(timeout 60 /usr/bin/python3 " + std::string(TARVOLEN_SOURCE_DIR) + "/tests/support/trusttunnel_h2.py 127.0.0.1 " +
                std::to_string(port_) + " " + method + " '" + authority + "' '" + (auth.empty() ? "-" : auth) + "' " +
                bodyHex + " 2>&1)");
    pyAnswer a;
    try {
      auto v = boost::json::parse(r.out);
      // A status that is not a whole number leaves 0, which no row expects.
      if (v.at("status").is_int64()) a.status = int(v.at("status").as_int64());
      a.body = std::string(v.at("body").as_string());
    } catch (...) {
      a.body = "unreadable (" + std::to_string(r.code) + "): " + r.out;
    }
    return a;
  }

  static inline std::filesystem::path dir_;
  static inline bool certOk_ = false;
  listener::TLSServerConfig tcpTLS_;
  std::shared_ptr<countingListener> counted_;
  ServicePtr service_;
  net::ListenerPtr tls_;
  std::vector<std::string> requests_;
  uint16_t port_ = 0;
  // Guards requests_ and seen_, which the server's coroutines fill while the test's thread reads
  // them.
  std::mutex mu_;
  std::vector<TunnelMetadata> seen_;
};

TEST_F(TrustTunnelService, OurClientCarriesStreamsAndDatagrams) {
  auto c = Client::NewClient(Context::Background(), options());
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ((*c)->NextProtos(), std::vector<std::string>{"h2"});
  // Dial returns before the server has answered, so a successful result says nothing yet about
  // acceptance; a refusal shows at the first read.
  auto t = (*c)->Dial(Context::Background(), "[2001:db8::7]:443");
  ASSERT_TRUE(t);
  // Written before the answer: it travels once the request goes out.
  const std::string big(300000, 'z');
  EXPECT_EQ(echo(**t, "hello"), "hello");
  EXPECT_TRUE(echo(**t, big) == big);
  // The remote address is that of the server the client connected to, not the tunnel's
  // destination, whose port is 443.
  EXPECT_EQ((*t)->RemoteAddr().Port(), port_);
  // Counts the open tunnels of this client: 1 while the stream is open and 0 straight after its
  // Close, with no wait in between.
  EXPECT_EQ((*c)->Count(), 1);
  (*t)->Close();
  EXPECT_EQ((*c)->Count(), 0);

  auto pc = (*c)->ListenPacket(Context::Background());
  ASSERT_TRUE(pc);
  const HostPort dns(IP::V4(10, 0, 0, 1), 53);
  for (int i = 0; i < 3; ++i) {
    const std::string q = "query " + std::to_string(i);
    ASSERT_TRUE(await((*pc)->WriteTo(serviceBytes(q), dns)));
    std::vector<std::byte> b(2048);
    auto r = await((*pc)->ReadFrom(b));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data()), r->first), q);
    EXPECT_EQ(r->second, dns);
  }
  // A burst queues in the request body, many frames to one read of the server; each comes back whole, in order.
  for (int i = 0; i < 64; ++i) {
    // Each datagram has its own length, so a slip in the framing cannot go unseen: number 0 has 7
    // bytes, number 63 has 8 + 63 * 37 = 2339. The largest still fits the 4096-byte buffer below.
    const std::string q = "burst " + std::to_string(i) + std::string(size_t(i) * 37, 'b');
    ASSERT_TRUE(await((*pc)->WriteTo(serviceBytes(q), dns)));
  }
  for (int i = 0; i < 64; ++i) {
    std::vector<std::byte> b(4096);
    auto r = await((*pc)->ReadFrom(b));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data()), r->first),
              "burst " + std::to_string(i) + std::string(size_t(i) * 37, 'b'));
  }
  (*pc)->Close();
  EXPECT_FALSE(await((*pc)->WriteTo(serviceBytes("late"), dns)));

  auto s = seen();
  // Two entries, one for the stream and one for the packet tunnel: the 67 datagrams share a single
  // call of the packet handler.
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].Destination.String(), "[2001:db8::7]:443");
  EXPECT_EQ(s[0].Protocol, "trusttunnel");
  EXPECT_EQ(s[0].User, "alice");
  EXPECT_TRUE(s[0].Source.Addr().IsLoopback());
  EXPECT_EQ(s[1].Destination, dns);
  // The stream and the packet tunnel shared one connection, since the client opened no second one.
  EXPECT_EQ(counted_->accepts.load(), 1);
  (*c)->Close();
}

TEST_F(TrustTunnelService, RefusalsReachOurClient) {
  struct row {
    const char* name;
    std::string user, password, kind;
    std::string want;
  };
  // A password counts only for its own user: "s3cret" is right for alice but not for bob. An
  // unknown user gets the same 407 as a wrong password. The ICMP row logs in correctly, so its 501
  // comes from the handler the fixture does not set.
  const row rows[] = {
      {"wrong password", "alice", "nope", "tcp", "unexpected status code: 407"},
      {"unknown user", "carol", "s3cret", "udp", "unexpected status code: 407"},
      {"another user's password", "bob", "s3cret", "tcp", "unexpected status code: 407"},
      {"no ICMP handler", "alice", "s3cret", "icmp", "unexpected status code: 501"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto c = Client::NewClient(Context::Background(), options(r.user, r.password));
    ASSERT_TRUE(c);
    Error got;
    if (r.kind == "tcp") {
      auto t = (*c)->Dial(Context::Background(), "127.0.0.1:9");
      std::vector<std::byte> b(8);
      // The read waits for the server's answer, so the status is known by the time of the write
      // below, which therefore has to fail with the same text.
      auto rd = await((*t)->Read(b));
      ASSERT_FALSE(rd);
      got = rd.error();
      // Writes fail the same way once the answer is in.
      auto w = await((*t)->Write(serviceBytes("x")));
      ASSERT_FALSE(w);
      EXPECT_EQ(w.error().Text(), r.want);
    } else if (r.kind == "udp") {
      auto pc = (*c)->ListenPacket(Context::Background());
      std::vector<std::byte> b(64);
      auto rd = await((*pc)->ReadFrom(b));
      ASSERT_FALSE(rd);
      got = rd.error();
    } else {
      auto ic = (*c)->ListenICMP(Context::Background());
      auto rd = await((*ic)->ReadPing());
      ASSERT_FALSE(rd);
      got = rd.error();
    }
    EXPECT_EQ(got.Text(), r.want);
    (*c)->Close();
  }
  auto ok = Client::NewClient(Context::Background(), options());
  // HealthCheck gives an Error that is true when set, so EXPECT_FALSE is the successful case here.
  EXPECT_FALSE(await((*ok)->HealthCheck(Context::Background())));
  auto bad = Client::NewClient(Context::Background(), options("alice", "x"));
  EXPECT_EQ(await((*bad)->HealthCheck(Context::Background())).Text(), "unexpected status code: 407");
  // Neither the refused tunnels nor the health checks may have called a tunnel handler.
  EXPECT_TRUE(seen().empty());
}

TEST_F(TrustTunnelService, AnotherHTTP2ClientGetsTheStatuses) {
  const std::string good = BasicAuthValue("alice", "s3cret");
  // Dropping the six characters of "Basic " keeps the encoded part as it is, so this value differs
  // from the good one in the case of the scheme word only.
  const std::string lower = "basic " + good.substr(6);
  const std::string wrong = BasicAuthValue("alice", "s3creT");
  struct row {
    const char* name;
    std::string method, authority, auth, bodyHex;
    int status;
    std::string body;
  };
  // The GET row carries good credentials, so its 405 can only be about the method. The health
  // check is answered by the service itself, yet still needs the right password.
  const row rows[] = {
      {"no credentials", "CONNECT", "127.0.0.1:9", "", "", 407, ""},
      {"wrong password", "CONNECT", "127.0.0.1:9", wrong, "", 407, ""},
      {"no colon", "CONNECT", "127.0.0.1:9", "Basic YWxpY2VzM2NyZXQ=", "", 407, ""},
      {"GET", "GET", "127.0.0.1:9", good, "", 405, ""},
      {"health check", "CONNECT", "_check", good, "", 200, ""},
      {"health check, wrong password", "CONNECT", "_check", wrong, "", 407, ""},
      {"icmp", "CONNECT", "_icmp", good, "", 501, ""},
      {"a stream, lower-case scheme word", "CONNECT", "127.0.0.1:9", lower, "70696e67", 200, "ping"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto a = py(r.method, r.authority, r.auth, r.bodyHex);
    EXPECT_EQ(a.status, r.status);
    EXPECT_EQ(a.body, r.body);
  }
  auto s = seen();
  // Of the eight rows only the last opens a tunnel that a handler sees.
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].User, "alice");
  EXPECT_EQ(s[0].Destination.String(), "127.0.0.1:9");
}

TEST_F(TrustTunnelService, PoolSpreadsTunnels) {
  struct row {
    const char* name;
    int maxConnections, minStreams, maxStreams;
    int tunnels;
    std::vector<int64_t> perClient;
  };
  // The last column lists the tunnels per client, oldest client first. With three streams each,
  // seven tunnels fill two clients and put one on a third: 3, 3, 1. Its length is also the number
  // of connections the server must have accepted.
  const row rows[] = {
      {"defaults: five, then a new client", 0, 0, 0, 6, {5, 1}},
      {"one connection takes all", 1, 0, 0, 8, {8}},
      {"three streams each, no limit on clients", 0, 0, 3, 7, {3, 3, 1}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The counter runs on through all rows, so each row compares against its own starting value.
    const int before = counted_->accepts.load();
    auto o = options();
    o.MaxConnections = r.maxConnections;
    o.MinStreams = r.minStreams;
    o.MaxStreams = r.maxStreams;
    auto pool = PoolClient::NewPoolClient(Context::Background(), o);
    ASSERT_TRUE(pool);
    std::vector<net::ConnPtr> open;
    for (int i = 0; i < r.tunnels; ++i) {
      auto t = (*pool)->Dial(Context::Background(), "127.0.0.1:9");
      ASSERT_TRUE(t);
      // The echo proves that the tunnel's connection is up before the next Dial, so the accept
      // count is settled when it is compared. The tunnels are kept open in the vector, because a
      // closed one would no longer count for its client.
      EXPECT_EQ(echo(**t, "x"), "x");
      open.push_back(*t);
    }
    std::vector<int64_t> counts;
    for (auto& c : (*pool)->Clients()) counts.push_back(c->Count());
    EXPECT_EQ(counts, r.perClient);
    EXPECT_EQ(counted_->accepts.load() - before, int(r.perClient.size()));
    for (auto& t : open) t->Close();
    EXPECT_FALSE((*pool)->Close());
    EXPECT_TRUE((*pool)->Clients().empty());
  }

  auto o = options();
  // The protocol list is checked when the client is made, before anything is dialled. The same
  // list fails for both transports, each naming the protocol it needs; further down, a list
  // holding h3 beside h2 is enough for QUIC.
  o.TLSConfig.NextProtos = {"http/1.1"};
  auto refused = Client::NewClient(Context::Background(), o);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "require alpn h2");
  o.QUIC = true;
  refused = Client::NewClient(Context::Background(), o);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "require alpn h3");
  o.TLSConfig.NextProtos = {"h2", "h3"};
  EXPECT_TRUE(Client::NewClient(Context::Background(), o));
}

TEST_F(TrustTunnelService, HealthRequestsOnlyAfterQuietTime) {
  auto log = std::make_shared<fakeTimer::log>();
  HealthTimerFactory timers = [log](std::function<void()> fn) -> std::unique_ptr<healthTimer> {
    return std::make_unique<fakeTimer>(log, std::move(fn));
  };
  auto o = options();
  o.HealthCheck = true;
  auto c = Client::NewClient(Context::Background(), o, timers);
  ASSERT_TRUE(c);
  {
    std::lock_guard lk(log->mu);
    EXPECT_TRUE(log->resets.empty());  // nothing until the first tunnel
  }
  auto t = (*c)->Dial(Context::Background(), "127.0.0.1:9");
  EXPECT_EQ(echo(**t, "x"), "x");
  // Armed on the first round trip and again when the tunnel was answered.
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard lk(log->mu);
    return log->resets.size() >= 2;
  }));
  std::function<void()> fire;
  {
    std::lock_guard lk(log->mu);
    for (auto d : log->resets) EXPECT_EQ(d, std::chrono::seconds(7));
    // One timer serves the client and is armed again and again, not made anew for each tunnel.
    ASSERT_EQ(log->fires.size(), 1u);
    // Copied out so that it can be called without the lock: the callback leads to another Reset,
    // which takes the same mutex.
    fire = log->fires[0];
  }
  EXPECT_EQ(requests("_check"), 0u);
  const int connections = counted_->accepts.load();
  size_t resetsBefore;
  {
    std::lock_guard lk(log->mu);
    // Read before firing, so that a further reset can only stem from the health request and marks
    // the point where its effects may be checked.
    resetsBefore = log->resets.size();
  }
  // The quiet time passes: one "_check" on the same connection, and the timer is armed again after it.
  fire();
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard lk(log->mu);
    return log->resets.size() > resetsBefore;
  }));
  EXPECT_EQ(counted_->accepts.load(), connections);
  EXPECT_EQ(requests("_check"), 1u);
  // Still only the tunnel from the start: the health request did not reach a handler.
  EXPECT_EQ(seen().size(), 1u);
  (*t)->Close();
  (*c)->Close();
}

TEST_F(TrustTunnelService, ASilentServerCancelsTheRequest) {
  // A TLS server that takes the request and never answers.
  auto raw = inbound::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(raw);
  auto tl = listener::NewTLSListener(*raw, tcpTLS_);
  ASSERT_TRUE(tl);
  runtime::Spawn([](net::ListenerPtr l) -> Task<void> {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c) co_return;
      // Reading and dropping the bytes lets the TLS handshake and the client's request go through,
      // so the client is left waiting for an answer and does not fail earlier on.
      runtime::Spawn([](net::ConnPtr c) -> Task<void> {
        std::vector<std::byte> b(4096);
        while (co_await c->Read(b)) {
        }
      }(*c));
    }
  }(*tl));
  auto o = options();
  o.Server = "127.0.0.1:" + std::to_string((*tl)->Addr().Port());
  auto c = Client::NewClient(Context::Background(), o);
  ASSERT_TRUE(c);
  auto t = (*c)->Dial(Context::Background(), "127.0.0.1:9");
  // Taken after Dial returned, so time already spent there is missing from the measure. The lower
  // bound shows that the client really waited; the upper one is wide to allow for a slow machine.
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::byte> b(8);
  auto r = await((*t)->Read(b));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "context canceled");
  EXPECT_GE(took, std::chrono::milliseconds(4500));
  EXPECT_LT(took, std::chrono::seconds(30));
  (*c)->Close();
  (*tl)->Close();
}

TEST_F(TrustTunnelService, HTTP3CarriesStreamsAndDatagrams) {
  auto udp = inbound::ListenPacket("udp", "127.0.0.1:0");
  ASSERT_TRUE(udp);
  auto engine = listener::EngineServerOptions(tcpTLS_, "");
  ASSERT_TRUE(engine);
  ServiceOptions so;
  so.Users = {{"alice", "s3cret"}};
  so.Handler.NewConnection = [this](ContextPtr, net::ConnPtr c, TunnelMetadata m) -> Task<Error> {
    record(m);
    std::vector<std::byte> b(16384);
    for (;;) {
      auto r = co_await c->Read(b);
      if (!r) break;
      if (!co_await c->Write(std::span(b.data(), *r))) break;
    }
    c->Close();
    co_return Error();
  };
  auto s = Service::New(std::move(so));
  // A null first argument starts the service without a TCP listener, on the UDP socket alone. The
  // fixture's own service keeps running beside it and is not used here.
  ASSERT_FALSE(s->Start(nullptr, *udp, *engine));
  auto o = options();
  o.QUIC = true;
  o.Server = "127.0.0.1:" + std::to_string(s->QUICAddr().Port());
  o.QUICCongestionControl = "bbr";
  auto c = Client::NewClient(Context::Background(), o);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ((*c)->NextProtos(), std::vector<std::string>{"h3"});
  for (int i = 0; i < 3; ++i) {
    auto t = (*c)->Dial(Context::Background(), "10.0.0.9:80");
    // Length and letter differ per round: 100000 times a, 100001 times b, 100002 times c. Bytes
    // left over from an earlier stream would therefore show in the comparison.
    const std::string text(100000 + i, char('a' + i));
    auto got = echo(**t, text);
    EXPECT_TRUE(got == text) << got.substr(0, 200);
    (*t)->Close();
  }
  EXPECT_EQ(seen().size(), 3u);
  // A copy of the options with only the password changed, so the 407 cannot have another cause.
  auto bad = Client::NewClient(Context::Background(), [&] {
    auto b = o;
    b.Password = "x";
    return b;
  }());
  EXPECT_EQ(await((*bad)->HealthCheck(Context::Background())).Text(), "unexpected status code: 407");
  EXPECT_FALSE(await((*c)->HealthCheck(Context::Background())));
  (*c)->Close();
  (*bad)->Close();
  s->Close();
}

TEST_F(TrustTunnelService, CloseGivesOpenTunnelsTheGraceTime) {
  // A service of its own, serving its TLS listener as the kernel's listener has it do.
  auto raw = inbound::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(raw);
  auto counted = std::make_shared<countingListener>(*raw);
  auto tl = listener::NewTLSListener(counted, tcpTLS_);
  ASSERT_TRUE(tl);
  ServiceOptions so;
  so.Users = {{"alice", "s3cret"}};
  so.Handler.NewConnection = [](ContextPtr, net::ConnPtr c, TunnelMetadata) -> Task<Error> {
    std::vector<std::byte> b(16384);
    for (;;) {
      auto r = co_await c->Read(b);
      if (!r) break;
      if (!co_await c->Write(std::span(b.data(), *r))) break;
    }
    c->Close();
    co_return Error();
  };
  auto s = Service::New(std::move(so));
  // Here the service accepts by itself, with no packet socket and no QUIC options, so its Close
  // governs the listener and the connections alike.
  ASSERT_FALSE(s->Start(*tl, nullptr, std::nullopt));
  auto o = options();
  o.Server = "127.0.0.1:" + std::to_string(counted->Addr().Port());
  // Three connections: one idle after a health request, one whose tunnel ends within the grace, one whose
  // tunnel outlasts it.
  auto idle = Client::NewClient(Context::Background(), o);
  auto early = Client::NewClient(Context::Background(), o);
  auto late = Client::NewClient(Context::Background(), o);
  ASSERT_TRUE(idle && early && late);
  // Waiting for the answer makes sure that this connection exists and has no request left open
  // when the service closes.
  ASSERT_FALSE(await((*idle)->HealthCheck(Context::Background())));
  auto e = (*early)->Dial(Context::Background(), "127.0.0.1:9");
  auto l = (*late)->Dial(Context::Background(), "127.0.0.1:9");
  ASSERT_EQ(echo(**e, "one"), "one");
  ASSERT_EQ(echo(**l, "one"), "one");
  ASSERT_EQ(counted->accepts.load(), 3);

  const auto closedAt = std::chrono::steady_clock::now();
  // Close returns without waiting for the open tunnels; the draining goes on behind it, which is
  // why the echoes below still work.
  EXPECT_FALSE(s->Close());
  // The idle connection goes at once; the open tunnels go on.
  EXPECT_TRUE(waitFor([&] { return counted->closes->load() >= 1; }, std::chrono::seconds(3)));
  EXPECT_EQ(echo(**e, "two"), "two");
  EXPECT_EQ(echo(**l, "two"), "two");
  // No new request on a connection that said GOAWAY, and no new connection.
  auto refused = (*late)->Dial(Context::Background(), "127.0.0.1:9");
  std::vector<std::byte> b(8);
  // The refusal shows at the read, as Dial itself does not wait for the server. The unchanged
  // accept count shows that the client did not turn to a new connection either.
  EXPECT_FALSE(await((*refused)->Read(b)));
  EXPECT_EQ(counted->accepts.load(), 3);
  // A tunnel that ends lets its connection close before the grace is up.
  (*e)->Close();
  EXPECT_TRUE(waitFor([&] { return counted->closes->load() >= 2; }, std::chrono::seconds(3)));
  // Without this bound the second close might be the cut at the end of the grace, and the wait
  // above would prove nothing about a tunnel that ended early.
  EXPECT_LT(std::chrono::steady_clock::now() - closedAt, ShutdownGrace - std::chrono::milliseconds(500));
  EXPECT_EQ(counted->closes->load(), 2);
  // The one left is cut when the grace ends.
  auto r = await((*l)->Read(b));
  const auto took = std::chrono::steady_clock::now() - closedAt;
  EXPECT_FALSE(r);
  EXPECT_GE(took, ShutdownGrace - std::chrono::milliseconds(300));
  EXPECT_LT(took, std::chrono::seconds(30));
  EXPECT_TRUE(waitFor([&] { return counted->closes->load() == 3; }));
  for (auto* c : {&idle, &early, &late}) (**c)->Close();
}

}  // namespace
}  // namespace korvel::trusttunnel
