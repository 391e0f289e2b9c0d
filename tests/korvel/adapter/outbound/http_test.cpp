// The "http" node against tinyproxy and against a scripted proxy that answers canned heads: fetches, the
// answers that refuse, the request head it sends, TLS to the proxy and a destination that speaks first.
#include "korvel/adapter/outbound/http.h"
#include "korvel/adapter/outbound/http_reply.h"

#include <gmock/gmock.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "korvel/common/base/runtime.h"
#include "korvel/common/net/socket.h"
#include "korvel/component/ca/ca.h"
#include "korvel/listener/config/tls_server.h"
#include "tests/korvel/adapter/outbound/openssl_init.h"
#include "tests/korvel/adapter/outbound/peers.h"
#include "tests/support/test_certs.h"

namespace korvel::outboundtest {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kHttpBody = "through the http node\n";

// A proxy that reads one request head per connection and answers it with a canned reply; after a 200 it
// echoes what it receives. The heads it read are kept.
class scriptedProxy {
 public:
  // Without a listener it opens one on a free loopback port; a TLS listener can be passed in to be
  // served the same way. The coroutine receives copies of the listener, the reply and the store
  // pointer, and not this object, so it may outlive the proxy.
  explicit scriptedProxy(std::string reply, net::ListenerPtr l = nullptr) : reply_(std::move(reply)) {
    if (!l) l = *net::ListenTCP(HostPort(IP::V4(127, 0, 0, 1), 0));
    l_ = std::move(l);
    runtime::Spawn(serve(l_, reply_, heads_));
  }
  // Makes the pending Accept fail, which ends the serving loop. Connections already taken run on
  // until their client leaves.
  ~scriptedProxy() { l_->Close(); }
  uint16_t port() const { return l_->Addr().Port(); }
  // The head is recorded by a coroutine, so this waits for it, at most 500 * 10ms = 5 seconds, and
  // gives an empty string if none came. With several connections it is the first recorded head
  // that is returned.
  std::string head() {
    for (int i = 0; i < 500 && heads_->empty(); ++i) std::this_thread::sleep_for(10ms);
    std::lock_guard lk(heads_->mu);
    return heads_->list.empty() ? "" : heads_->list.front();
  }

 private:
  // Shared by the test thread and the connection coroutines, so the list is touched only under the
  // mutex.
  struct store {
    std::mutex mu;
    std::vector<std::string> list;
    // Takes the lock itself, so it must not be called with the mutex already held.
    bool empty() {
      std::lock_guard lk(mu);
      return list.empty();
    }
  };
  static net::Task<void> serve(net::ListenerPtr l, std::string reply, std::shared_ptr<store> heads) {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c) co_return;
      // Each connection gets its own coroutine, so one that stays open does not hold up the next
      // accept.
      runtime::Spawn(one(*c, reply, heads));
    }
  }
  static net::Task<void> one(net::ConnPtr c, std::string reply, std::shared_ptr<store> heads) {
    std::string in;
    std::vector<std::byte> b(4096);
    // A head may arrive in pieces, so reads are joined until the blank line shows up. A client
    // that leaves earlier has nothing recorded.
    while (in.find("\r\n\r\n") == std::string::npos) {
      auto n = co_await c->Read(b);
      if (!n) co_return;
      in.append(reinterpret_cast<const char*>(b.data()), *n);
    }
    {
      std::lock_guard lk(heads->mu);
      // Keeps the head including its blank line, hence the 4. Bytes that came in after it are
      // neither recorded nor echoed.
      heads->list.push_back(in.substr(0, in.find("\r\n\r\n") + 4));
    }
    if (reply.empty()) {
      // Never answers: waits for the client to go.
      while (co_await c->Read(b)) {
      }
      co_return;
    }
    // The reply goes out in one write, so whatever follows its blank line can reach the client in
    // the same read as the head.
    if (!co_await c->Write(std::as_bytes(std::span(reply)))) co_return;
    for (;;) {
      auto n = co_await c->Read(b);
      if (!n || !co_await c->Write(std::span(b).first(*n))) break;
    }
    c->Close();
  }

  std::string reply_;
  net::ListenerPtr l_;
  std::shared_ptr<store> heads_ = std::make_shared<store>();
};

// The extra text is spliced in after the port, so it has to begin with a comma.
std::string httpNode(uint16_t port, const std::string& extra = "") {
  return "{name: up, type: http, server: 127.0.0.1, port: " + std::to_string(port) + extra + "}";
}

// The deadline is set once and covers the whole call, not each read. On an error or timeout the
// bytes so far are returned, so a failed comparison shows what did arrive.
std::string readN(const net::ConnPtr& c, size_t n) {
  c->SetReadDeadline(net::Clock::now() + 10s);
  std::string out;
  std::vector<std::byte> b(n);
  while (out.size() < n) {
    // Asks only for what is still missing, so bytes beyond n stay in the connection for the next
    // call: with 1000 of 3000 read, it asks for 2000.
    auto r = await(c->Read(std::span(b).first(n - out.size())));
    if (!r) break;
    out.append(reinterpret_cast<const char*>(b.data()), *r);
  }
  return out;
}

TEST(HttpOutbound, FetchesAndRefusalsThroughTinyproxy) {
  nginx web("file.txt", kHttpBody);
  // Limits CONNECT to the web server's port, which is what makes the proxy refuse the other port
  // below.
  tinyproxy tp("ConnectPort " + std::to_string(web.port) + "\n");
  ASSERT_TRUE(web.ready && tp.ready);
  auto p = parse(httpNode(tp.port));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Type(), constant::AdapterType::Http);
  EXPECT_FALSE(p->SupportUDP());
  EXPECT_EQ(fetch(p, tcpTo("127.0.0.1", web.port), "/file.txt"), kHttpBody);

  auto c = await(p->DialContext(Context::Background(), tcpTo("127.0.0.1", web.port)));
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->Chains(), constant::Chain{"up"});
  (*c)->Close();

  // A port tinyproxy does not CONNECT to.
  auto refused = fetch(p, tcpTo("127.0.0.1", lowFreePort()), "/");
  // The prefix names the proxy that was dialled, not the destination that was asked for.
  EXPECT_THAT(refused, StartsWith("dial: 127.0.0.1:" + std::to_string(tp.port) + " connect error: "));
  EXPECT_THAT(refused, EndsWith("can not connect remote err code: 403"));
  // A destination it cannot reach: its 5xx status line is the error.
  tinyproxy open;
  ASSERT_TRUE(open.ready);
  // This proxy has no port limit, so it tries a port where nothing listens and fails itself.
  EXPECT_THAT(fetch(parse(httpNode(open.port)), tcpTo("127.0.0.1", lowFreePort()), "/"),
              EndsWith(": 500 Unable to connect"));

  auto udp = await(p->ListenPacketContext(Context::Background(), tcpTo("127.0.0.1", 53)));
  ASSERT_FALSE(udp);
  EXPECT_EQ(udp.error().Text(), "no support");
}

TEST(HttpOutbound, TinyproxyUsers) {
  nginx web("file.txt", kHttpBody);
  tinyproxy tp("BasicAuth alice s3cret\n");
  ASSERT_TRUE(web.ready && tp.ready);
  auto m = tcpTo("127.0.0.1", web.port);
  EXPECT_EQ(fetch(parse(httpNode(tp.port, ", username: alice, password: s3cret")), m, "/file.txt"), kHttpBody);
  // No credentials (a user alone sends none) get 407; tinyproxy answers wrong ones with 401.
  for (const char* extra : {"", ", username: alice"}) {
    SCOPED_TRACE(extra);
    EXPECT_THAT(fetch(parse(httpNode(tp.port, extra)), m, "/file.txt"), EndsWith("connect error: HTTP need auth"));
  }
  EXPECT_THAT(fetch(parse(httpNode(tp.port, ", username: alice, password: wrong")), m, "/file.txt"),
              EndsWith("connect error: can not connect remote err code: 401"));
}

// Writes its greeting as soon as a client connects, then echoes.
struct talker {
  net::ListenerPtr l = *net::ListenTCP(HostPort(IP::V4(127, 0, 0, 1), lowFreePort()));
  std::string greeting;
  // The coroutine works on its own copies of the listener and the greeting, so it does not depend
  // on this object staying alive.
  explicit talker(std::string g) : greeting(std::move(g)) { runtime::Spawn(serve(l, greeting)); }
  ~talker() { l->Close(); }
  // Handles one client at a time: the next is accepted only after the current one has gone.
  static net::Task<void> serve(net::ListenerPtr l, std::string g) {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c) co_return;
      (void)co_await (*c)->Write(std::as_bytes(std::span(g)));
      std::vector<std::byte> b(4096);
      for (;;) {
        auto n = co_await (*c)->Read(b);
        if (!n || !co_await (*c)->Write(std::span(b).first(*n))) break;
      }
    }
  }
};

TEST(HttpOutbound, DestinationThatSpeaksFirstArrivesIntact) {
  std::string greeting(3000, 'g');
  // Every 97th byte becomes a letter that varies with its position, A at 0, T at 97, M at 194, so
  // lost, repeated or shifted bytes break the comparison where a uniform run might hide them.
  for (size_t i = 0; i < greeting.size(); i += 97) greeting[i] = char('A' + i % 26);
  talker t(greeting);
  tinyproxy tp;
  ASSERT_TRUE(tp.ready);
  auto c = await(parse(httpNode(tp.port))->DialContext(Context::Background(), tcpTo("127.0.0.1", t.l->Addr().Port())));
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(readN(*c, greeting.size()), greeting);
  send(*c, "ping");
  EXPECT_EQ(readN(*c, 4), "ping");
  (*c)->Close();

  // The same bytes in the very read that carries the answer.
  scriptedProxy sp("HTTP/1.1 200 Connection established\r\n\r\nearly bytes");
  // Port 9 is never contacted, since the scripted proxy answers 200 by itself.
  auto e = await(parse(httpNode(sp.port()))->DialContext(Context::Background(), tcpTo("127.0.0.1", 9)));
  ASSERT_TRUE(e) << e.error().Text();
  // The 11 bytes were read along with the answer, so the node must keep them and hand them over
  // first. If it dropped them, this read would wait for its deadline.
  EXPECT_EQ(readN(*e, 11), "early bytes");
  send(*e, "echo");
  EXPECT_EQ(readN(*e, 4), "echo");
  (*e)->Close();
}

TEST(HttpOutbound, AnswersThatRefuse) {
  struct Case {
    const char* reply;
    const char* error;
  } cases[] = {
      {"HTTP/1.1 407 Whatever\r\nProxy-Authenticate: Basic\r\n\r\n", "HTTP need auth"},
      {"HTTP/1.1 405 Method Not Allowed\r\n\r\n", "CONNECT method not allowed by proxy"},
      {"HTTP/1.0 403 Forbidden\r\nContent-Length: 5\r\n\r\nnope!", "can not connect remote err code: 403"},
      {"HTTP/1.1 302 Found\r\nLocation: /x\r\n\r\n", "can not connect remote err code: 302"},
      {"HTTP/1.1 503 Service Unavailable\r\n\r\n", "503 Service Unavailable"},
      {"HTTP/1.1 502 Bad Gateway\r\nServer: x\r\n\r\n", "502 Bad Gateway"},
  };
  // The status code picks the message, not the phrase beside it, as the 407 case shows. 405 and
  // 407 have texts of their own, the 302 and 403 give the bare code, and the 5xx answers pass on
  // their status line.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    scriptedProxy sp(c.reply);
    auto r = await(parse(httpNode(sp.port()))->DialContext(Context::Background(), tcpTo("127.0.0.1", 80)));
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Text(), EndsWith(std::string("connect error: ") + c.error));
  }
  // It ends in a blank line so that the head is complete; without one the node would go on waiting
  // for more.
  scriptedProxy garbage("SSH-2.0-OpenSSH\r\n\r\n");
  auto g = await(parse(httpNode(garbage.port()))->DialContext(Context::Background(), tcpTo("127.0.0.1", 80)));
  ASSERT_FALSE(g);
  EXPECT_THAT(g.error().Text(), HasSubstr("malformed HTTP response"));
}

// The parser has three outcomes: an error, an empty value that asks for more bytes, and a parsed
// head. A caller can therefore retry with a longer buffer until it gets one of the other two.
TEST(HttpConnectReply, HeadAndWhatFollows) {
  struct Case {
    std::string in;
    int status;  // 0: more bytes needed, -1: an error
    // Counts up to and including the blank line. In the first case that is 35 + 4 = 39, so the
    // server's bytes begin at offset 39. A Content-Length does not add to it.
    size_t headLen;
    std::string text;
  } cases[] = {
      {"HTTP/1.1 200 Connection established\r\n\r\nserver bytes", 200, 39, "200 Connection established"},
      {"HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\n", 200, 39, "200 OK"},
      {"HTTP/1.1 502 \r\n\r\n", 502, 17, "502 "},
      {"HTTP/1.1 503 Overloaded, try later\r\n\r\n", 503, 38, "503 Overloaded, try later"},
      {"HTTP/1.1 200 Connection established\r\nProxy-agent: x\r\n", 0, 0, ""},
      {"HTTP/1.1 20", 0, 0, ""},
      {"", 0, 0, ""},
      {"SSH-2.0-OpenSSH\r\n\r\n", -1, 0, ""},
      {"HTTP/1.1 200 OK\r\nX-Long: " + std::string(9000, 'a'), -1, 0, ""},
  };
  for (const auto& c : cases) {
    // Cut to 60 characters because one case is over 9000 bytes long. That one has no blank line
    // and is an error, so an unfinished head cannot grow without limit.
    SCOPED_TRACE(c.in.substr(0, 60));
    auto r = outbound::parseConnectReply(std::as_bytes(std::span(c.in)));
    if (c.status < 0) {
      EXPECT_FALSE(r);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    if (c.status == 0) {
      EXPECT_FALSE(*r);
      continue;
    }
    ASSERT_TRUE(*r);
    EXPECT_EQ((*r)->status, unsigned(c.status));
    EXPECT_EQ((*r)->headLen, c.headLen);
    EXPECT_EQ((*r)->statusText, c.text);
  }
}

TEST(HttpOutbound, RequestHead) {
  scriptedProxy sp("HTTP/1.1 200 OK\r\n\r\n");
  auto p = parse(httpNode(sp.port(), ", username: u, password: p, headers: {host: extra.test, X-Token: t1}"));
  auto c = await(p->DialContext(Context::Background(), tcpTo("2001:db8::7", 443)));
  ASSERT_TRUE(c) << c.error().Text();
  (*c)->Close();
  auto head = sp.head();
  // An IPv6 destination is put in brackets, which keeps its colons apart from the one before the
  // port.
  EXPECT_THAT(head, StartsWith("CONNECT [2001:db8::7]:443 HTTP/1.1\r\n"));
  // Header names are compared by exact spelling, so a lower-case host is sent beside the generated
  // Host and does not replace it. The credentials are the Base64 form of user, colon and password:
  // u:p gives dTpw.
  for (const char* line : {"\r\nHost: [2001:db8::7]:443\r\n", "\r\nhost: extra.test\r\n", "\r\nX-Token: t1\r\n",
                           "\r\nProxy-Connection: Keep-Alive\r\n", "\r\nUser-Agent: korvel-http-client/1.1\r\n",
                           "\r\nProxy-Authorization: Basic dTpw\r\n"})
    EXPECT_THAT(head, HasSubstr(line));

  // "Host" spelt the same replaces the target; a user without a password sends no credentials.
  outbound::HttpOption o;
  o.Name = "h";
  o.Server = "2001:db8::1";
  o.Port = 8080;
  o.UserName = "u";
  o.Headers = {{"Host", "front.test"}};
  auto h = outbound::NewHttp(o);
  ASSERT_TRUE(h);
  EXPECT_EQ((*h)->Addr(), "[2001:db8::1]:8080");
  // Builds the head without any connection, so the remaining checks need no proxy.
  auto named = (*h)->connectRequest(*tcpTo("dest.test", 80));
  ASSERT_TRUE(named);
  EXPECT_THAT(*named, StartsWith("CONNECT dest.test:80 HTTP/1.1\r\n"));
  EXPECT_THAT(*named, HasSubstr("\r\nHost: front.test\r\n"));
  // The request line does contain the target, but followed by a space, so this matches only a Host
  // line that was not replaced.
  EXPECT_THAT(*named, Not(HasSubstr("dest.test:80\r\n")));
  EXPECT_THAT(*named, Not(HasSubstr("Proxy-Authorization")));
  EXPECT_EQ(*named, std::string(*named).substr(0, named->find("\r\n\r\n") + 4)) << "one head, nothing after";

  // A destination or header that would end a line early is refused, not sent.
  auto injected = (*h)->connectRequest(*tcpTo("a.test:1 HTTP/1.1\r\nX-Evil: 1\r\n\r\nGET / HTTP/1.1", 80));
  ASSERT_FALSE(injected);
  o.Headers = {{"X-A", "v\r\nX-Evil: 1"}};
  // The node can still be made with such a header; it is building the request that fails.
  ASSERT_FALSE((*outbound::NewHttp(o))->connectRequest(*tcpTo("dest.test", 80)));
}

TEST(HttpOutbound, HandshakeEndsWithItsContext) {
  scriptedProxy silent("");
  // The proxy accepts and reads but stays silent, so only this 300ms limit can end the handshake.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 300ms);
  auto started = std::chrono::steady_clock::now();
  auto r = await(parse(httpNode(silent.port()))->DialContext(ctx, tcpTo("127.0.0.1", 80)));
  cancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded())) << r.error().Text();
  // Far above the 300ms limit, to allow for a slow machine while still catching a dial that
  // ignores its context.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(HttpOutbound, TlsToTheProxy) {
  auto cert = testsupport::MakeCert("proxy.test", nullptr, false, -1, 30, "DNS:proxy.test");
  auto pair = ca::X509KeyPair(cert.CertPEM(), cert.KeyPEM());
  ASSERT_TRUE(pair);
  listener::TLSServerConfig cfg;
  cfg.Certificate = [k = *pair]() -> Result<ca::KeyPairPtr> { return k; };
  auto tls = listener::NewTLSListener(*net::ListenTCP(HostPort(IP::V4(127, 0, 0, 1), 0)), cfg);
  ASSERT_TRUE(tls);
  // The listener takes off the TLS layer, so the scripted proxy reads and records plain text.
  scriptedProxy sp("HTTP/1.1 200 OK\r\n\r\n", *tls);
  auto dial = [&](const std::string& extra) {
    return await(parse(httpNode(sp.port(), ", tls: true, sni: proxy.test" + extra))
                     ->DialContext(Context::Background(), tcpTo("dest.test", 80)));
  };
  // The certificate is signed by no trusted root, so with default options the dial must fail on
  // verification, before a tunnel exists.
  auto untrusted = dial("");
  ASSERT_FALSE(untrusted);
  EXPECT_THAT(untrusted.error().Text(), StartsWith("127.0.0.1:" + std::to_string(sp.port()) + " connect error: "));
  EXPECT_THAT(untrusted.error().Text(), HasSubstr("x509"));

  // The fingerprint is computed from the certificate's DER bytes. Pinning it accepts this
  // certificate without a trusted root, just as skipping verification does.
  std::string pin = ca::CalculateFingerprint(cert.DER());
  for (const std::string& extra : {std::string(", skip-cert-verify: true"), ", fingerprint: " + pin}) {
    SCOPED_TRACE(extra);
    auto c = dial(extra);
    ASSERT_TRUE(c) << c.error().Text();
    send(*c, "over tls");
    EXPECT_EQ(readN(*c, 8), "over tls");
    (*c)->Close();
  }
  // The CONNECT head travelled inside the TLS session, as it was read behind the TLS listener.
  EXPECT_THAT(sp.head(), StartsWith("CONNECT dest.test:80 HTTP/1.1\r\n"));
}

}  // namespace
}  // namespace korvel::outboundtest
