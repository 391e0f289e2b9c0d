// The HTTP port: its own listener, plain forwarding of bodies and "https" URLs, and the header rules of
// forwarding on their own.
#include "korvel/listener/http/http.h"

#include <fstream>
#include <sstream>

#include "korvel/component/ca/ca.h"
#include "korvel/listener/http/request.h"
#include "tests/korvel/listener/mixed/port_fixture.h"
#include "tests/support/continue_upstream.h"

namespace korvel::listener::http {
namespace {

// OpenSSL's state is made on the main thread: made first on an io thread it would show as a leak.
[[maybe_unused]] const bool kOpenSSL = (OPENSSL_init_ssl(0, nullptr), RAND_status(), true);

using namespace porttest;
using socktest::send;

class HttpPort : public PortTest {
 protected:
  std::shared_ptr<Listener> listen(AuthServer cfg = {}, inbound::Additions adds = {}) {
    if (cfg.Listen.empty()) cfg.Listen = "127.0.0.1:" + std::to_string(lowFreePort());
    auto l = NewWithConfig(cfg, ::korvel::tunnel::Tunnel(), std::move(adds));
    EXPECT_TRUE(l) << (l ? "" : l.error().Text());
    return l ? *l : nullptr;
  }
};

TEST_F(HttpPort, DefaultListenerForwardsRequestsWithBodies) {
  auto l = listen();
  ASSERT_TRUE(l);
  joins j;
  // Two POSTs on one kept-alive connection: each body is read to its end before the next request.
  auto r = sh("curl -s --max-time 10 -x http://" + l->Address() + " -d 'a=1&b=2' -A probe " + url("/echo") + " " +
              url("/echo"));
  EXPECT_EQ(r.out, "POST /echo ua=probePOST /echo ua=probe");
  ASSERT_TRUE(j.last());
  EXPECT_EQ(j.last()->InName, "DEFAULT-HTTP");
  EXPECT_EQ(j.last()->Type, constant::Type::HTTP);
  {
    std::lock_guard lk(j.mu);
    EXPECT_EQ(j.seen.size(), 1u) << "the second request reuses the idle upstream connection";
  }
  // A body sent in chunks is forwarded too.
  r = sh("curl -s --max-time 10 -x http://" + l->Address() + " -H 'Transfer-Encoding: chunked' -d 'x=1' " +
         url("/echo"));
  EXPECT_TRUE(r.out.starts_with("POST /echo")) << r.out;

  AuthServer named;
  named.Listen = "proxy.test:8080";
  auto bad = NewWithConfig(named, ::korvel::tunnel::Tunnel());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "invalid network address: proxy.test:8080");
}

// curl says "Expect: 100-continue" and would wait 30 s for the port's own "100 Continue": the port sends it when
// the upstream side reads the body, which waits for the origin's interim reply, or 1 s without one.
TEST_F(HttpPort, BodyThatExpectsContinueWaitsForTheOrigin) {
  testsupport::ContinueUpstream origin(TARVOLEN_SOURCE_DIR);
  ASSERT_TRUE(origin.ready);
  auto l = listen();
  ASSERT_TRUE(l);
  for (std::string path : {"/silent", "/continue"}) {
    SCOPED_TRACE(path);
    auto r = sh("curl -s --max-time 20 --expect100-timeout 30 -H 'Expect: 100-continue' -x http://" +
                l->Address() + " --data-binary 'the body' " + origin.URL(path));
    auto seen = testsupport::ContinueSeen::Parse(r.out);
    EXPECT_EQ(seen.expect, "100-continue") << r.out;
    EXPECT_EQ(seen.body, "the body");
    EXPECT_FALSE(seen.early) << r.out;
    if (path == "/silent") {
      EXPECT_GE(seen.waited, 0.9) << "the body went on after the wait";
    } else {
      EXPECT_LT(seen.waited, 0.9) << "the body went on at the origin's 100";
    }
  }
}

TEST_F(HttpPort, HttpsUrlIsFetchedOverTlsThroughTheTunnel) {
  auto l = listen();
  ASSERT_TRUE(l);
  auto c = dial(l->Address());
  std::string get = "GET https://web.test:" + std::to_string(tls_) + "/file.txt HTTP/1.1\r\nProxy-Connection: keep-alive\r\n\r\n";
  send(c, get);
  EXPECT_TRUE(readReply(c).starts_with("HTTP/1.1 502 Bad Gateway\r\n")) << "nginx's certificate is not trusted yet";
  std::ifstream f(*dir_ + "/cert.pem");
  std::stringstream pem;
  pem << f.rdbuf();
  ASSERT_FALSE(ca::AddCertificate(pem.str()));
  auto d = dial(l->Address());
  send(d, get);
  auto r = readReply(d);
  ca::ResetCertificate();
  EXPECT_TRUE(r.starts_with("HTTP/1.1 200 OK\r\n")) << r;
  EXPECT_TRUE(r.ends_with(kBody));
}

TEST_F(HttpPort, IdleKeepAliveClientIsClosedButABusyOneIsNot) {
  constexpr auto kIdle = 1500ms;
  SetKeepAliveIdle(kIdle);
  struct restore {
    ~restore() { SetKeepAliveIdle(kKeepAliveIdle); }
  } r;
  auto l = listen();
  ASSERT_TRUE(l);
  const std::string get = "GET " + url() + " HTTP/1.1\r\nProxy-Connection: keep-alive\r\n\r\n";
  using clock = std::chrono::steady_clock;

  // Requests 300 ms apart for twice the limit: the limit counts from the last request, not from the first.
  auto busy = dial(l->Address());
  const auto start = clock::now();
  auto lastSent = start;
  for (int served = 0; clock::now() - start < 2 * kIdle; ++served) {
    lastSent = clock::now();
    send(busy, get);
    auto rep = readReply(busy);
    ASSERT_TRUE(rep.ends_with(kBody)) << "request " << served << " after " << (clock::now() - start) / 1ms
                                      << " ms: " << rep;
    std::this_thread::sleep_for(300ms);
  }

  // How long after `from` the port closes a client that sends nothing more; more bytes count as a failure. The
  // limit starts after the reply is written, so after the request was sent.
  auto closedAfter = [](const net::ConnPtr& c, clock::time_point from) {
    c->SetReadDeadline(net::Clock::now() + 20s);
    std::vector<std::byte> b(64);
    EXPECT_FALSE(socktest::await(c->Read(b))) << "the port sent more bytes";
    return clock::now() - from;
  };

  // The busy client, idle now, is closed once the limit has passed, not before.
  auto waited = closedAfter(busy, lastSent);
  EXPECT_GE(waited, kIdle) << "closed before the limit";
  EXPECT_LT(waited, 15s) << "not closed by the limit";

  // So is a client idle since its only reply.
  auto idle = dial(l->Address());
  const auto sent = clock::now();
  send(idle, get);
  ASSERT_TRUE(readReply(idle).ends_with(kBody));
  waited = closedAfter(idle, sent);
  EXPECT_GE(waited, kIdle) << "closed before the limit";
  EXPECT_LT(waited, 15s) << "not closed by the limit";
}

// An origin that answers "/chunked" with chunks of several sizes, "/last" with a short body after which it closes
// the connection without saying so, "/stall" with half of a body after which it waits for the connection's end,
// and anything else with a long Content-Length body, keeping its connections alive otherwise; it counts the bytes
// it received and sent, which the trackers must match.
struct countingOrigin {
  static constexpr size_t kBig = (4 << 20) + 12345;
  static constexpr size_t kChunks[] = {1, 70000, 16384, 3, 100000};
  static constexpr size_t kHalf = 100000;
  static std::string pattern(size_t n, size_t from = 0) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(((from + i) * 2654435761u) >> 13);
    return s;
  }
  static std::string chunkedContent() {
    size_t n = 0;
    for (size_t k : kChunks) n += k;
    return pattern(n);
  }
  struct counts {
    std::atomic<int64_t> received{0}, sent{0};
  };

  net::ListenerPtr l = *net::ListenTCP(*HostPort::Parse("127.0.0.1:0"));
  std::shared_ptr<counts> n = std::make_shared<counts>();
  countingOrigin() { runtime::Spawn(acceptLoop(l, n)); }
  ~countingOrigin() { l->Close(); }
  std::string url(const std::string& path) const { return "http://" + l->Addr().String() + path; }

  static std::string replyTo(const std::string& head) {
    if (head.find(" /last ") != std::string::npos) return "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    if (head.find(" /stall ") != std::string::npos)
      return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(2 * kHalf) + "\r\n\r\n" + pattern(kHalf);
    if (head.find(" /chunked ") == std::string::npos)
      return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBig) + "\r\n\r\n" + pattern(kBig);
    std::string r = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    size_t off = 0;
    for (size_t k : kChunks) {
      char size[20];
      std::snprintf(size, sizeof size, "%zx\r\n", k);
      r += size + pattern(k, off) + "\r\n";
      off += k;
    }
    return r + "0\r\n\r\n";
  }
  static net::Task<void> serve(net::ConnPtr c, std::shared_ptr<counts> n) {
    std::string in;
    std::vector<std::byte> b(65536);
    for (;;) {
      size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        auto r = co_await c->Read(b);
        if (!r) {
          c->Close();
          co_return;
        }
        n->received += static_cast<int64_t>(*r);
        in.append(reinterpret_cast<const char*>(b.data()), *r);
      }
      const bool last = in.find(" /last ") < end, stall = in.find(" /stall ") < end;
      std::string reply = replyTo(in.substr(0, end + 4));
      in.erase(0, end + 4);
      // Counted first: the client may have it all before the write returns.
      n->sent += static_cast<int64_t>(reply.size());
      auto bytes = std::as_bytes(std::span(reply));
      auto w = co_await c->Write(bytes);
      if (stall) {
        while (co_await c->Read(b)) {
        }
      }
      if (!w || last || stall) {
        c->Close();
        co_return;
      }
    }
  }
  static net::Task<void> acceptLoop(net::ListenerPtr l, std::shared_ptr<counts> n) {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c) co_return;
      runtime::Spawn(serve(*c, n));
    }
  }
};

// A chunked body as the client reads it: the decoded bytes, or "" when the framing is wrong.
std::string readChunked(const net::ConnPtr& c) {
  auto line = [&] {
    std::string s;
    while (!s.ends_with("\r\n")) {
      auto b = socktest::readN(c, 1);
      if (b.empty()) return std::string();
      s += b;
    }
    return s.substr(0, s.size() - 2);
  };
  std::string out;
  for (;;) {
    auto size = line();
    if (size.empty()) return "";
    size_t n = std::stoul(size, nullptr, 16);
    if (n == 0) return line().empty() ? out : "";
    auto data = socktest::readN(c, n + 2);
    if (data.size() != n + 2 || !data.ends_with("\r\n")) return "";
    out += data.substr(0, n);
  }
}

// Replies of either framing arrive whole and in order, one after the other on a kept-alive connection; an
// HTTP/1.0 client gets a chunked reply up to the connection's end. Part of a body that has arrived reaches the
// client while the rest is awaited, and a client that leaves then takes the upstream connection along. An
// upstream connection that the origin closes leaves the tunnel although its client stays. The trackers count
// exactly what the origin received and sent.
TEST_F(HttpPort, RepliesArriveWholeOnAKeptAliveConnectionWithExactCounts) {
  countingOrigin origin;
  std::mutex mu;
  std::vector<statistic::TrackerPtr> joined;
  statistic::SetConnectionJoinHook([&](const statistic::TrackerPtr& t) {
    std::lock_guard lk(mu);
    joined.push_back(t);
  });
  struct unhook {
    ~unhook() { statistic::SetConnectionJoinHook(nullptr); }
  } restore;
  auto l = listen();
  ASSERT_TRUE(l);
  const std::string big = countingOrigin::pattern(countingOrigin::kBig);
  auto get = [](const std::string& u, const char* version) {
    return "GET " + u + " HTTP/" + version + "\r\nProxy-Connection: keep-alive\r\n\r\n";
  };

  auto c = dial(l->Address());
  for (std::string path : {"/big", "/chunked", "/big", "/last"}) {
    SCOPED_TRACE(path);
    send(c, get(origin.url(path), "1.1"));
    auto r = readReply(c);
    auto headEnd = r.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos) << r;
    auto head = r.substr(0, headEnd + 4);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
    EXPECT_NE(head.find("Connection: keep-alive\r\n"), std::string::npos) << head;
    if (path == "/chunked") {
      EXPECT_NE(head.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << head;
      EXPECT_TRUE(readChunked(c) == countingOrigin::chunkedContent());
    } else {
      EXPECT_TRUE(r.substr(headEnd + 4) == (path == "/last" ? "ok" : big)) << "body of " << r.size() - head.size();
    }
  }

  auto old = dial(l->Address());
  send(old, get(origin.url("/chunked"), "1.0"));
  auto r = socktest::readAll(old);
  auto headEnd = r.find("\r\n\r\n");
  ASSERT_NE(headEnd, std::string::npos) << r;
  EXPECT_EQ(r.substr(0, headEnd).find("Transfer-Encoding"), std::string::npos) << r.substr(0, headEnd);
  EXPECT_TRUE(r.substr(headEnd + 4) == countingOrigin::chunkedContent()) << "body of " << r.size() - headEnd - 4;

  old->Close();

  auto stalled = dial(l->Address());
  send(stalled, get(origin.url("/stall"), "1.1"));
  std::string head;
  while (!head.ends_with("\r\n\r\n")) {
    auto b = socktest::readN(stalled, 1);
    ASSERT_EQ(b.size(), 1u) << head;
    head += b;
  }
  EXPECT_TRUE(socktest::readN(stalled, countingOrigin::kHalf) == countingOrigin::pattern(countingOrigin::kHalf))
      << "the half that arrived was held back";
  stalled->Close();

  // Each client connection had one upstream connection, which the origin or the client's leaving ended; then
  // the counts are final.
  auto openTrackers = [] {
    size_t n = 0;
    statistic::DefaultManager().Range([&](const statistic::TrackerPtr&) {
      ++n;
      return true;
    });
    return n;
  };
  for (auto until = std::chrono::steady_clock::now() + 20s; openTrackers() > 0;) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "upstream connections left open";
    std::this_thread::sleep_for(20ms);
  }
  std::lock_guard lk(mu);
  ASSERT_EQ(joined.size(), 3u);
  int64_t up = 0, down = 0;
  for (const auto& t : joined) {
    auto j = t->Info()->MarshalJSON();
    up += j.at("upload").as_int64();
    down += j.at("download").as_int64();
  }
  EXPECT_EQ(up, origin.n->received.load());
  EXPECT_EQ(down, origin.n->sent.load());
  c->Close();
}

TEST(HttpHeaders, HostNormalisation) {
  struct c {
    std::string host, urlHost, urlPort, wantHost, wantURLHost, wantPort;
  };
  for (const auto& t : std::vector<c>{
           {"example.test:80", "", "", "example.test", "example.test", ""},
           {"example.test:8080", "", "", "example.test:8080", "example.test", "8080"},
           {"[::1]:80", "", "", "[::1]", "::1", ""},
           {"[::1]:443", "", "", "[::1]:443", "::1", "443"},
           {"", "url.test", "80", "url.test", "url.test", ""},
           {"plain.test", "url.test", "81", "plain.test", "plain.test", ""},
       }) {
    SCOPED_TRACE(t.host + " / " + t.urlHost);
    request r;
    r.Host = t.host;
    r.Url.Host = t.urlHost;
    r.Url.Port = t.urlPort;
    removeExtraHTTPHostPort(r);
    EXPECT_EQ(r.Host, t.wantHost);
    EXPECT_EQ(r.Url.Host, t.wantURLHost);
    EXPECT_EQ(r.Url.Port, t.wantPort);
  }
}

TEST(HttpHeaders, HopByHopAndUpgrade) {
  korvel::http::Header h;
  h.Add("Connection", "keep-alive, X-Secret ,X-Other");
  h.Add("Connection", "X-Second-Value");
  for (const char* n : {"X-Secret", "X-Other", "X-Second-Value", "Proxy-Authorization", "Te", "Trailers", "Upgrade",
                        "Transfer-Encoding", "Proxy-Connection", "Proxy-Authenticate", "Accept"})
    h.Add(n, "v");
  removeHopByHopHeaders(h);
  std::vector<std::string> left;
  for (const auto& [name, _] : h.All()) left.push_back(name);
  // Only the first "Connection" value names headers to drop.
  EXPECT_EQ(left, (std::vector<std::string>{"Accept", "X-Second-Value"}));

  struct u {
    std::vector<std::string> connection;
    bool upgrade;
  };
  for (const auto& t : std::vector<u>{{{"Upgrade"}, true},
                                      {{"keep-alive,  upgrade "}, true},
                                      {{"close", "UPGRADE"}, true},
                                      {{"Upgrade-Insecure"}, false},
                                      {{}, false}}) {
    korvel::http::Header c;
    for (const auto& v : t.connection) c.Add("Connection", v);
    EXPECT_EQ(isUpgrade(c), t.upgrade) << (t.connection.empty() ? "" : t.connection[0]);
  }
}

TEST(HttpHeaders, Authentication) {
  auto a = auth::NewAuthenticator({{"alice", "p:w"}});
  struct c {
    std::string value;  // "Proxy-Authorization"; "-" for none
    bool withUsers;
    int status;
    std::string user;
  };
  for (const auto& t : std::vector<c>{
           {"-", true, 407, ""},
           {"Basic YWxpY2U6cDp3", true, 0, "alice"},  // alice:p:w, split at the first ":"
           {"bAsIc YWxpY2U6cDp3", true, 0, "alice"},
           {"Basic ", true, 407, ""},                  // six characters: no credential
           {"Digest YWxpY2U6cDp3", true, 407, ""},
           {"Basic YWxpY2U6cA==", true, 403, ""},      // alice:p
           {"Basic YWxpY2U=", true, 403, ""},          // no ":"
           {"Basic YWxpY2U6cDp3=", true, 403, ""},     // not base64
           {"-", false, 0, ""},
           {"Basic Ym9iOng=", false, 0, "bob"},        // no users: the credential's name
           {"Basic ***", false, 0, ""},
       }) {
    SCOPED_TRACE(t.value);
    korvel::http::Header h;
    if (t.value != "-") h.Set("Proxy-Authorization", t.value);
    auto r = authenticate(h, t.withUsers ? a.get() : nullptr, "127.0.0.1:5000");
    EXPECT_EQ(r.status, t.status);
    EXPECT_EQ(r.user, t.user);
  }
}

TEST(HttpHeaders, RequestHeadReading) {
  auto feed = [](std::string_view bytes) {
    auto p = newRequestParser();
    auto s = feedHead(*p, bytes);
    return std::make_pair(std::move(p), s);
  };
  {
    auto [p, s] = feed("GET http://a.test:81/x?y HTTP/1.0\r\nHost: b.test\r\nX: 1\r\n\r\nrest");
    ASSERT_FALSE(s.err);
    ASSERT_TRUE(s.done);
    EXPECT_EQ(s.consumed, 57u) << "bytes behind the head stay unread";
    auto r = fromParser(*p);
    EXPECT_EQ(r.Method, "GET");
    EXPECT_EQ(r.Major * 10 + r.Minor, 10u);
    EXPECT_EQ(r.Host, "a.test:81") << "an absolute URL's host wins over the header when reading";
    EXPECT_EQ(r.Url.Target, "/x?y");
    EXPECT_FALSE(r.Headers.Has("Host"));
    EXPECT_FALSE(r.HasBody);
  }
  {
    auto [p, s] = feed("CONNECT [::1]:443 HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(s.done);
    EXPECT_EQ(fromParser(*p).Host, "[::1]:443");
  }
  {
    auto [p, s] = feed("POST http://a.test/ HTTP/1.1\r\nContent-Length: 3\r\n\r\n");
    ASSERT_TRUE(s.done);
    EXPECT_TRUE(fromParser(*p).HasBody);
  }
  EXPECT_FALSE(feed("GET http://a.test/ HTTP/1.1\r\nX: 1\r\n").second.done) << "an unfinished head wants more";
  EXPECT_TRUE(feed("GET / HTTP/1.1\r\nBad Header\r\n\r\n").second.err);
  EXPECT_TRUE(feed("GET / HTTP/1.1\r\nX: " + std::string(9000, 'a') + "\r\n\r\n").second.err) << "over Beast's limit";
}

}  // namespace
}  // namespace korvel::listener::http
