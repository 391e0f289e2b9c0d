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
    auto l = NewWithConfig(cfg, tunnel::Tunnel(), std::move(adds));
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
  auto bad = NewWithConfig(named, tunnel::Tunnel());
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
