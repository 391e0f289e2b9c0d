// The mixed port end to end: curl as an HTTP, SOCKS4 and SOCKS5 client of one port in front of a loopback nginx,
// raw clients for the HTTP proxy rules curl does not show, users on the default store and a WebSocket upgrade.
#include "korvel/listener/mixed/mixed.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "korvel/common/base/base64.h"
#include "korvel/common/base/first_of.h"
#include "korvel/common/base/runtime.h"
#include "korvel/common/net/socket.h"
#include "korvel/listener/config/accept.h"
#include "korvel/listener/http/http.h"
#include "korvel/listener/inner/inner.h"
#include "korvel/component/ech/hpke/hpke.h"
#include "korvel/component/tls/reality.h"
#include "tests/korvel/listener/mixed/port_fixture.h"

namespace korvel::listener::mixed {
namespace {

// OpenSSL's state is made on the main thread: made first on an io thread it would show as a leak.
[[maybe_unused]] const bool kOpenSSL = (OPENSSL_init_ssl(0, nullptr), RAND_status(), true);

using namespace porttest;
using socktest::bytes;
using socktest::readAll;
using socktest::send;

class MixedPort : public PortTest {
 protected:
  std::shared_ptr<Listener> listen(AuthServer cfg = {}, inbound::Additions adds = {}) {
    if (cfg.Listen.empty()) cfg.Listen = "127.0.0.1:" + std::to_string(lowFreePort());
    auto l = NewWithConfig(cfg, ::korvel::tunnel::Tunnel(), std::move(adds));
    EXPECT_TRUE(l) << (l ? "" : l.error().Text());
    return l ? *l : nullptr;
  }
  static std::string curl(const std::string& how, const std::shared_ptr<Listener>& l, const std::string& target,
                          const std::string& extra = "") {
    return "curl -s --max-time 10 " + extra + " " + how + l->Address() + " " + target;
  }
};

TEST_F(MixedPort, CurlFetchesAsEveryClientKind) {
  auto l = listen();
  ASSERT_TRUE(l);
  std::string tlsURL = "https://web.test:" + std::to_string(tls_) + "/file.txt";
  struct c {
    std::string how, target, extra;
    constant::Type type;
  };
  for (const auto& t : std::vector<c>{
           {"-x http://", url(), "", constant::Type::HTTP},
           {"-x http://", url("/file.txt", "web.test"), "--proxytunnel", constant::Type::HTTPS},
           {"-x http://", tlsURL, "-k", constant::Type::HTTPS},
           {"--socks4 ", url(), "", constant::Type::SOCKS4},
           {"--socks5-hostname ", url("/file.txt", "web.test"), "", constant::Type::SOCKS5},
           {"--socks5-hostname ", tlsURL, "-k", constant::Type::SOCKS5},
       }) {
    SCOPED_TRACE(t.how + " " + t.target + " " + t.extra);
    joins j;
    auto r = sh(curl(t.how, l, t.target, t.extra));
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, kBody);
    auto m = j.last();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Type, t.type);
    EXPECT_EQ(m->InName, "DEFAULT-MIXED");
  }
}

TEST_F(MixedPort, FirstByteChoosesTheProtocol) {
  auto l = listen();
  ASSERT_TRUE(l);
  // SOCKS5 greeting: no-auth chosen.
  auto s5 = dial(l->Address());
  send(s5, bytes({5, 1, 0}));
  EXPECT_EQ(socktest::readN(s5, 2), bytes({5, 0}));
  // SOCKS4 CONNECT to nginx: granted (90).
  auto s4 = dial(l->Address());
  send(s4, bytes({4, 1, web_ >> 8, web_ & 0xff, 127, 0, 0, 1, 0}));
  EXPECT_EQ(socktest::readN(s4, 2), bytes({0, 90}));
  // Anything else is HTTP: a request line of another method still gets an HTTP answer.
  auto h = dial(l->Address());
  send(h, "OPTIONS /x HTTP/1.1\r\nHost: \r\n\r\n");
  EXPECT_TRUE(readReply(h).starts_with("HTTP/1.1 400 Bad Request\r\n"));
  // A client that leaves before its first byte is simply closed.
  dial(l->Address())->Close();
}

TEST_F(MixedPort, HttpProxyRules) {
  auto l = listen();
  ASSERT_TRUE(l);
  // CONNECT over HTTP/1.0: the status line follows the request's version; bytes sent behind the head arrive.
  {
    auto c = dial(l->Address());
    send(c, "CONNECT " + web() + " HTTP/1.0\r\n\r\nGET /file.txt HTTP/1.0\r\n\r\n");
    auto r = readAll(c);
    EXPECT_TRUE(r.starts_with("HTTP/1.0 200 Connection established\r\n\r\nHTTP/1.1 200 OK\r\n")) << r;
    EXPECT_TRUE(r.ends_with(kBody));
  }
  // A path alone names no host to go to.
  {
    auto c = dial(l->Address());
    send(c, "GET /file.txt HTTP/1.1\r\nHost: " + web() + "\r\n\r\n");
    auto r = readReply(c);
    EXPECT_TRUE(r.starts_with("HTTP/1.1 400 Bad Request\r\n")) << r;
    EXPECT_NE(r.find("Connection: close\r\n"), std::string::npos);
    EXPECT_NE(r.find("Content-Length: 0\r\n"), std::string::npos);
  }
  // The Host header decides the target over the URL's host (other.test has no server).
  {
    auto c = dial(l->Address());
    send(c, "GET " + url("/host", "other.test") + " HTTP/1.1\r\nHost: " + web() + "\r\n\r\n");
    auto r = readReply(c);
    EXPECT_TRUE(r.starts_with("HTTP/1.1 200 OK\r\n")) << r;
    EXPECT_TRUE(r.ends_with("host=127.0.0.1")) << r;
  }
  // Without a Host header the URL's host is used; one with no server is a 502.
  {
    auto c = dial(l->Address());
    send(c, "GET " + url("/host", "other.test") + " HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(readReply(c).starts_with("HTTP/1.1 502 Bad Gateway\r\n"));
  }
  // A redirect reaches the client as it came.
  {
    auto r = sh(curl("-x http://", l, url("/moved"), "-D - -o /dev/null"));
    EXPECT_TRUE(r.out.starts_with("HTTP/1.1 302 Moved Temporarily\r\n")) << r.out;
    EXPECT_NE(r.out.find("Location: http://127.0.0.1:" + std::to_string(web_) + "/file.txt\r\n"), std::string::npos)
        << r.out;
  }
  // An unreadable request ends the connection without an answer.
  {
    auto c = dial(l->Address());
    send(c, "GET http://a b c\r\n\x01\r\n\r\n");
    EXPECT_EQ(readAll(c), "");
  }
}

// A scripted upstream: answers every connection with one fixed reply, then closes.
struct scriptedUpstream {
  net::ListenerPtr l = *net::ListenTCP(*HostPort::Parse("127.0.0.1:0"));
  explicit scriptedUpstream(std::string reply) {
    runtime::Spawn(loop(l, std::move(reply)));
  }
  ~scriptedUpstream() { l->Close(); }
  static net::Task<void> serve(net::ConnPtr c, std::string reply) {
    std::string got;
    std::vector<std::byte> b(4096);
    while (got.find("\r\n\r\n") == std::string::npos) {
      auto n = co_await c->Read(b);
      if (!n) break;
      got.append(reinterpret_cast<const char*>(b.data()), *n);
    }
    co_await c->Write(std::as_bytes(std::span(reply.data(), reply.size())));
    c->Close();
  }
  static net::Task<void> loop(net::ListenerPtr l, std::string reply) {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c) co_return;
      runtime::Spawn(serve(*c, reply));
    }
  }
  std::string addr() const { return l->Addr().String(); }
};

TEST_F(MixedPort, KeepAlive) {
  auto l = listen();
  ASSERT_TRUE(l);
  std::string get = "GET " + url() + " HTTP/1.1\r\nHost: " + web() + "\r\n";
  // A keep-alive client gets a reply with a length marked to stay open, and the next request on the same
  // connection is served.
  {
    auto c = dial(l->Address());
    for (int i = 0; i < 2; ++i) {
      send(c, get + "Proxy-Connection: Keep-Alive \r\n\r\n");
      auto r = readReply(c);
      EXPECT_TRUE(r.starts_with("HTTP/1.1 200 OK\r\n")) << r;
      EXPECT_NE(r.find("Keep-Alive: timeout=4\r\n"), std::string::npos) << r;
      EXPECT_NE(r.find("Connection: keep-alive\r\n"), std::string::npos) << r;
      EXPECT_NE(r.find("Proxy-Connection: keep-alive\r\n"), std::string::npos) << r;
      EXPECT_TRUE(r.ends_with(kBody));
    }
  }
  // Without "Proxy-Connection: keep-alive" the reply is marked to close and the connection ends after it.
  {
    auto c = dial(l->Address());
    send(c, get + "Connection: keep-alive\r\n\r\n");
    auto r = readAll(c);
    EXPECT_TRUE(r.starts_with("HTTP/1.1 200 OK\r\n")) << r;
    EXPECT_NE(r.find("Connection: close\r\n"), std::string::npos) << r;
    EXPECT_EQ(r.find("Keep-Alive"), std::string::npos) << r;
    EXPECT_TRUE(r.ends_with(kBody));
  }
  // An upstream reply that asked to close and has no length stays marked, to a keep-alive client too: its body
  // ends with the connection.
  {
    scriptedUpstream up("HTTP/1.1 200 OK\r\nConnection: close\r\nX-Up: 1\r\n\r\nbody until the end");
    auto c = dial(l->Address());
    send(c, "GET http://" + up.addr() + "/ HTTP/1.1\r\nProxy-Connection: keep-alive\r\n\r\n");
    auto r = readAll(c);
    EXPECT_TRUE(r.starts_with("HTTP/1.1 200 OK\r\n")) << r;
    EXPECT_NE(r.find("Connection: close\r\n"), std::string::npos) << r;
    EXPECT_NE(r.find("X-Up: 1\r\n"), std::string::npos) << r;
    EXPECT_EQ(r.find("Keep-Alive"), std::string::npos) << r;
    EXPECT_TRUE(r.ends_with("\r\n\r\nbody until the end")) << r;
  }
  // A chunked reply goes on chunked to an HTTP/1.1 client, whose connection stays; an HTTP/1.0 client gets the
  // body up to the end of the connection instead.
  {
    scriptedUpstream up("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
    auto c = dial(l->Address());
    send(c, "GET http://" + up.addr() + "/ HTTP/1.1\r\nProxy-Connection: keep-alive\r\n\r\n");
    auto r = readReply(c);
    EXPECT_NE(r.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << r;
    EXPECT_NE(r.find("Keep-Alive: timeout=4\r\n"), std::string::npos) << r;
    EXPECT_EQ(socktest::readN(c, 15), "5\r\nhello\r\n0\r\n\r\n");
    auto old = dial(l->Address());
    send(old, "GET http://" + up.addr() + "/ HTTP/1.0\r\nProxy-Connection: keep-alive\r\n\r\n");
    r = readAll(old);
    EXPECT_EQ(r.find("chunked"), std::string::npos) << r;
    EXPECT_NE(r.find("Connection: close\r\n"), std::string::npos) << r;
    EXPECT_TRUE(r.ends_with("\r\n\r\nhello")) << r;
  }
  // One that asked to close but carries a length stays open for a keep-alive client.
  {
    scriptedUpstream up("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok");
    auto c = dial(l->Address());
    std::string req = "GET http://" + up.addr() + "/ HTTP/1.1\r\nProxy-Connection: keep-alive\r\n\r\n";
    send(c, req);
    auto r = readReply(c);
    EXPECT_NE(r.find("Keep-Alive: timeout=4\r\n"), std::string::npos) << r;
    EXPECT_TRUE(r.ends_with("\r\n\r\nok")) << r;
    send(c, req);
    EXPECT_TRUE(readReply(c).ends_with("\r\n\r\nok"));
  }
}

int trackedConnections() {
  int n = 0;
  statistic::DefaultManager().Range([&](const statistic::TrackerPtr&) {
    ++n;
    return true;
  });
  return n;
}

// Waits, with a generous bound, until the statistics list no connection.
bool noneTracked(std::chrono::milliseconds bound = 5000ms) {
  for (auto until = std::chrono::steady_clock::now() + bound; std::chrono::steady_clock::now() < until;) {
    if (trackedConnections() == 0) return true;
    std::this_thread::sleep_for(10ms);
  }
  return trackedConnections() == 0;
}

// A client that leaves a kept-alive connection takes its upstream connection along, though the upstream (nginx,
// keepalive_timeout 30) would keep that one open.
TEST_F(MixedPort, AKeptAliveRequestsConnectionLeavesWithItsClient) {
  auto l = listen();
  ASSERT_TRUE(l);
  auto c = dial(l->Address());
  send(c, "GET " + url() + " HTTP/1.1\r\nHost: " + web() + "\r\nProxy-Connection: keep-alive\r\n\r\n");
  EXPECT_TRUE(readReply(c).ends_with(kBody));
  EXPECT_EQ(trackedConnections(), 1);
  c->Close();
  EXPECT_TRUE(noneTracked()) << trackedConnections() << " still listed after the client left";
}

// A SOCKS5 CONNECT to host:port; the client's connection once the port has answered.
net::ConnPtr socks5Connect(const std::string& port, const std::string& host, uint16_t to) {
  auto c = dial(port);
  send(c, bytes({5, 1, 0}));
  EXPECT_EQ(socktest::readN(c, 2), bytes({5, 0}));
  std::string req = bytes({5, 1, 0, 3, static_cast<int>(host.size())}) + host;
  req += bytes({to >> 8, to & 0xff});
  send(c, req);
  auto head = socktest::readN(c, 4);
  EXPECT_EQ(head.substr(0, 2), bytes({5, 0}));
  socktest::readN(c, head.size() == 4 && head[3] == 4 ? 18 : 6);  // bound address and port
  return c;
}

// One read bounded by a deadline: "eof", "timeout" or "data".
std::string readOutcome(const net::ConnPtr& c, std::chrono::milliseconds bound) {
  c->SetReadDeadline(net::Clock::now() + bound);
  std::vector<std::byte> b(16);
  auto r = socktest::await(c->Read(b));
  c->SetReadDeadline({});
  if (r) return "data";
  if (r.error().Is(ErrEOF())) return "eof";
  return r.error().Timeout() ? "timeout" : r.error().Text();
}

// Through the port and the tunnel: REJECT ends the client's connection at once, REJECT-DROP holds it until the
// tunnel closes it.
TEST_F(MixedPort, RejectEndsAndRejectDropHolds) {
  ::korvel::tunnel::UpdateProxies({{"DIRECT", adapter::NewProxy(outbound::NewDirect())},
                         {"REJECT", adapter::NewProxy(outbound::NewReject())},
                         {"REJECT-DROP", adapter::NewProxy(outbound::NewRejectDrop())}},
                        {});
  auto l = listen();
  ASSERT_TRUE(l);

  ::korvel::tunnel::UpdateRules({std::make_shared<testing::fixedRule>(constant::RuleType::MATCH, "", "REJECT")}, {}, {});
  auto rejected = socks5Connect(l->Address(), "web.test", web_);
  EXPECT_EQ(readOutcome(rejected, 5000ms), "eof");
  rejected->Close();
  ASSERT_TRUE(noneTracked());

  ::korvel::tunnel::UpdateRules({std::make_shared<testing::fixedRule>(constant::RuleType::MATCH, "", "REJECT-DROP")}, {}, {});
  auto dropped = socks5Connect(l->Address(), "web.test", web_);
  EXPECT_EQ(readOutcome(dropped, 1000ms), "timeout") << "held open";
  send(dropped, "GET / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(readOutcome(dropped, 500ms), "timeout") << "what the client sends is swallowed";
  ASSERT_EQ(trackedConnections(), 1);
  statistic::DefaultManager().Range([](const statistic::TrackerPtr& t) {
    t->Close();
    return true;
  });
  EXPECT_EQ(readOutcome(dropped, 5000ms), "eof") << "closed by the tunnel";
}

std::string basic(const std::string& userpass) { return korvel::EncodeBase64(userpass, korvel::Base64::Std); }

// An upstream whose reply body trickles in: one byte per step.
struct pacedUpstream {
  net::ListenerPtr l = *net::ListenTCP(*HostPort::Parse("127.0.0.1:0"));
  pacedUpstream(int bytes, std::chrono::milliseconds step) { runtime::Spawn(loop(l, bytes, step)); }
  ~pacedUpstream() { l->Close(); }
  static net::Task<void> serve(net::ConnPtr c, int bytes, std::chrono::milliseconds step) {
    std::string got;
    std::vector<std::byte> b(4096);
    while (got.find("\r\n\r\n") == std::string::npos) {
      auto n = co_await c->Read(b);
      if (!n) co_return;
      got.append(reinterpret_cast<const char*>(b.data()), *n);
    }
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bytes) + "\r\n\r\n";
    if (!co_await c->Write(std::as_bytes(std::span(head.data(), head.size())))) co_return;
    for (int i = 0; i < bytes; ++i) {
      co_await Sleep(step);
      char x = 'a';
      if (!co_await c->Write(std::as_bytes(std::span(&x, 1)))) co_return;
    }
    c->Close();
  }
  static net::Task<void> loop(net::ListenerPtr l, int bytes, std::chrono::milliseconds step) {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c) co_return;
      runtime::Spawn(serve(*c, bytes, step));
    }
  }
  std::string addr() const { return l->Addr().String(); }
};

TEST_F(MixedPort, HandshakeDeadlineClosesSilentAndHalfSentClientsButNotSlowDownloads) {
  listener::SetHandshakeTimeout(400ms);
  struct restore {
    ~restore() { listener::SetHandshakeTimeout(listener::kHandshakeTimeout); }
  } r;
  auto mixedPort = listen();
  AuthServer hcfg;
  hcfg.Listen = "127.0.0.1:" + std::to_string(lowFreePort());
  auto httpPort = http::NewWithConfig(hcfg, ::korvel::tunnel::Tunnel());
  ASSERT_TRUE(mixedPort && httpPort);
  struct client {
    std::string port, name, sends;
  };
  std::vector<client> cases = {
      {mixedPort->Address(), "silent on the mixed port", ""},
      {mixedPort->Address(), "half a SOCKS5 greeting on the mixed port", bytes({5, 2, 0})},
      {mixedPort->Address(), "half an HTTP head on the mixed port", "GET http://x.test/ HTTP/1.1\r\nHost: x"},
      {(*httpPort)->Address(), "silent on the HTTP port", ""},
      {(*httpPort)->Address(), "half an HTTP head on the HTTP port", "GET http://x.test/ HTTP/1.1\r\n"},
  };
  for (auto& c : cases) {
    auto conn = dial(c.port);
    auto start = std::chrono::steady_clock::now();
    if (!c.sends.empty()) send(conn, c.sends);
    EXPECT_EQ(readAll(conn), "") << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s) << c.name << " was not closed";
  }

  // A reply that takes five times the limit, and a keep-alive request after it, on both ports.
  pacedUpstream up(10, 200ms);
  for (auto& port : {mixedPort->Address(), (*httpPort)->Address()}) {
    auto conn = dial(port);
    std::string get = "GET http://" + up.addr() + "/ HTTP/1.1\r\nProxy-Connection: keep-alive\r\n\r\n";
    send(conn, get);
    conn->SetReadDeadline(net::Clock::now() + 20s);
    std::string got;
    std::vector<std::byte> b(4096);
    while (!got.ends_with("\r\n\r\naaaaaaaaaa")) {
      auto n = socktest::await(conn->Read(b));
      if (!n) break;
      got.append(reinterpret_cast<const char*>(b.data()), *n);
    }
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
    EXPECT_TRUE(got.ends_with("aaaaaaaaaa")) << port << ": the download was cut: " << got;
  }
}

TEST_F(MixedPort, UsersOnTheDefaultStore) {
  DefaultAuthStore()->SetAuthenticator(auth::NewAuthenticator({{"alice", "pw"}, {"bob", "pw2"}}));
  auto l = listen();
  ASSERT_TRUE(l);
  std::string get = "GET " + url() + " HTTP/1.1\r\nHost: " + web() + "\r\nProxy-Connection: keep-alive\r\n";
  {
    joins j;
    auto c = dial(l->Address());
    send(c, get + "\r\n");
    auto r = readReply(c);
    EXPECT_TRUE(r.starts_with("HTTP/1.1 407 Proxy Authentication Required\r\n")) << r;
    EXPECT_NE(r.find("Proxy-Authenticate: Basic\r\n"), std::string::npos) << r;
    // The connection stays for the retry, which passes.
    send(c, get + "Proxy-Authorization: Basic " + basic("alice:pw") + "\r\n\r\n");
    r = readReply(c);
    EXPECT_TRUE(r.ends_with(kBody)) << r;
    ASSERT_TRUE(j.last());
    EXPECT_EQ(j.last()->InUser, "alice");
    // Later requests without credentials keep the user that passed.
    send(c, "GET " + url("/echo") + " HTTP/1.1\r\nProxy-Connection: keep-alive\r\n\r\n");
    r = readReply(c);
    EXPECT_TRUE(r.starts_with("HTTP/1.1 200 OK\r\n")) << r;
    EXPECT_EQ(j.last()->InUser, "alice") << "a new upstream connection for the same user is not needed";
    // A later wrong credential on that connection is refused, not served as alice.
    send(c, get + "Proxy-Authorization: Basic " + basic("alice:wrong") + "\r\n\r\n");
    r = readReply(c);
    EXPECT_TRUE(r.starts_with("HTTP/1.1 403 Forbidden\r\n")) << r;
    // Another user's credential on the same connection is served as that user.
    send(c, get + "Proxy-Authorization: basic " + basic("bob:pw2") + "\r\n\r\n");
    r = readReply(c);
    EXPECT_TRUE(r.ends_with(kBody)) << r;
    EXPECT_EQ(j.last()->InUser, "bob") << "the idle upstream connection of alice is not reused for bob";
  }
  {
    korvel::testing::logLines logs;
    auto c = dial(l->Address());
    send(c, get + "Proxy-Authorization: Basic " + basic("alice:nope") + "\r\n\r\n");
    EXPECT_TRUE(readReply(c).starts_with("HTTP/1.1 403 Forbidden\r\n"));
    EXPECT_EQ(logs.Starting("Auth failed from ").size(), 1u);
    // Neither decoding junk nor a credential without ":" passes, nor another scheme.
    for (std::string bad : {std::string("Basic !!!!"), "Basic " + basic("alice"), "Bearer " + basic("alice:pw")}) {
      auto d = dial(l->Address());
      send(d, get + "Proxy-Authorization: " + bad + "\r\n\r\n");
      EXPECT_FALSE(readReply(d).ends_with(kBody)) << bad;
    }
  }
  // A lower-case scheme passes; curl's own credentials pass.
  {
    auto c = dial(l->Address());
    send(c, get + "Proxy-Authorization: basic " + basic("alice:pw") + "\r\n\r\n");
    EXPECT_TRUE(readReply(c).ends_with(kBody));
    EXPECT_EQ(sh(curl("-x http://alice:pw@", l, url())).out, kBody);
    EXPECT_NE(sh(curl("-x http://", l, url())).out, kBody);
  }
  // SOCKS5 clients of the same port are asked for user and password by the same store.
  {
    auto c = dial(l->Address());
    send(c, bytes({5, 1, 2}));
    EXPECT_EQ(socktest::readN(c, 2), bytes({5, 2}));
    EXPECT_EQ(sh(curl("--socks5 ", l, url(), "--proxy-user alice:pw")).out, kBody);
    EXPECT_NE(sh(curl("--socks5 ", l, url(), "--proxy-user alice:nope")).out, kBody);
  }
}

TEST_F(MixedPort, LanPolicyAndSkipAuth) {
  DefaultAuthStore()->SetAuthenticator(auth::NewAuthenticator({{"alice", "pw"}}));
  inbound::SetDisAllowedIPs({*Prefix::Parse("127.0.0.2/32")});
  inbound::SetSkipAuthPrefixes({*Prefix::Parse("127.0.0.3/32")});
  auto l = listen();
  ASSERT_TRUE(l);
  EXPECT_NE(sh(curl("-x http://alice:pw@", l, url(), "--interface 127.0.0.2")).out, kBody);
  EXPECT_EQ(sh(curl("-x http://", l, url(), "--interface 127.0.0.3")).out, kBody) << "skips authentication";
  EXPECT_NE(sh(curl("-x http://", l, url(), "--interface 127.0.0.4")).out, kBody);
  // An entry with its own store and additions applies neither list.
  AuthServer own;
  own.AuthStore = NilAuthStore();
  auto entry = listen(own, {inbound::WithInName("entry")});
  ASSERT_TRUE(entry);
  joins j;
  EXPECT_EQ(sh(curl("-x http://", entry, url(), "--interface 127.0.0.2")).out, kBody);
  ASSERT_TRUE(j.last());
  EXPECT_EQ(j.last()->InName, "entry");
}

// A WebSocket echo server (Beast) for one client, on a thread of its own.
struct wsEcho {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acc{io, {boost::asio::ip::make_address("127.0.0.1"), 0}};
  std::thread t;
  wsEcho() {
    t = std::thread([this] {
      try {
        auto sock = acc.accept();
        boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws(std::move(sock));
        ws.accept();
        for (;;) {
          boost::beast::flat_buffer b;
          ws.read(b);
          ws.text(ws.got_text());
          ws.write(b.data());
        }
      } catch (...) {
      }
    });
  }
  ~wsEcho() {
    boost::system::error_code ec;
    acc.close(ec);
    t.join();
  }
  uint16_t port() const { return acc.local_endpoint().port(); }
};

TEST_F(MixedPort, WebSocketUpgradeRelaysFrames) {
  auto l = listen();
  ASSERT_TRUE(l);
  wsEcho server;
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket sock(io);
  auto proxy = *HostPort::Parse(l->Address());
  sock.connect({boost::asio::ip::make_address("127.0.0.1"), proxy.Port()});
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws(std::move(sock));
  boost::beast::websocket::response_type res;
  ws.handshake(res, "127.0.0.1:" + std::to_string(server.port()), "/");
  EXPECT_EQ(res.result_int(), 101);
  EXPECT_EQ(res.count(boost::beast::http::field::proxy_connection), 0u);
  for (std::string msg : {std::string("first frame"), std::string(70000, 'w')}) {
    ws.write(boost::asio::buffer(msg));
    boost::beast::flat_buffer b;
    ws.read(b);
    EXPECT_EQ(boost::beast::buffers_to_string(b.data()), msg);
  }
  ws.close(boost::beast::websocket::close_code::normal);
}


// The port behind REALITY, its Dest a loopback `openssl s_server -www`: the own REALITY client runs SOCKS5 inside
// the session and fetches from nginx; a plain TLS client is forwarded to the Dest and sees its certificate and
// page.
TEST_F(MixedPort, BehindReality) {
  auto key = hpke::GenerateX25519();
  std::string dir = std::filesystem::temp_directory_path() / ("mixed-reality-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=dest.example -keyout " +
     dir + "/k.pem -out " + dir + "/c.pem");
  uint16_t destPort = lowFreePort();
  testsupport::PeerProcess dest({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(destPort), "-cert",
                                 dir + "/c.pem", "-key", dir + "/k.pem", "-www", "-quiet"});
  ASSERT_TRUE(testsupport::WaitListening("127.0.0.1", destPort));
  inner::New(::korvel::tunnel::Tunnel());
  AuthServer cfg;
  cfg.RealityConfig.Dest = "127.0.0.1:" + std::to_string(destPort);
  cfg.RealityConfig.PrivateKey = EncodeBase64(key.privateKey, Base64::RawURL);
  cfg.RealityConfig.ShortID = {"a1b2"};
  cfg.RealityConfig.ServerNames = {"reality.test"};
  cfg.RealityConfig.MaxTimeDifference = "60000000";
  auto l = listen(cfg);
  ASSERT_TRUE(l);

  tls::RealityConfig rc;
  std::copy(key.publicKey.begin(), key.publicKey.end(), rc.PublicKey.begin());
  rc.ShortID = {0xa1, 0xb2, 0, 0, 0, 0, 0, 0};
  auto raw = dial(l->Address());
  raw->SetDeadline(net::Clock::now() + 20s);
  auto u = socktest::await(tls::GetRealityConn(Context::Background(), raw, tls::GetFingerprint("chrome").first,
                                               "reality.test", rc));
  ASSERT_TRUE(u) << u.error().Text();
  net::ConnPtr c = *u;
  send(c, std::string("\x05\x01\x00", 3));
  EXPECT_EQ(socktest::readN(c, 2), std::string("\x05\x00", 2));
  std::string connect("\x05\x01\x00\x01\x7f\x00\x00\x01", 8);
  connect.push_back(static_cast<char>(web_ >> 8));
  connect.push_back(static_cast<char>(web_ & 0xff));
  send(c, connect);
  EXPECT_EQ(socktest::readN(c, 2), std::string("\x05\x00", 2));
  socktest::readN(c, 8);
  send(c, "GET /file.txt HTTP/1.0\r\nHost: web.test\r\n\r\n");
  std::string reply = readAll(c);
  EXPECT_NE(reply.find(kBody), std::string::npos) << reply;
  c->Close();

  auto out = sh("printf 'GET / HTTP/1.0\\r\\n\\r\\n' | timeout 20 openssl s_client -connect " + l->Address() +
                " -servername reality.test -ign_eof 2>&1").out;
  EXPECT_NE(out.find("CN = dest.example"), std::string::npos) << out.substr(0, 800);
  EXPECT_NE(out.find("HTTP/1.0 200 ok"), std::string::npos);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace korvel::listener::mixed
