/*
 * Tests HttpRequest and the Transport beneath it against small servers on loopback addresses. Most
 * tests call get(), which runs one request to its end and hands back the response with its body
 * already read; they then look at what the server recorded. The TransportTest cases mostly call
 * RoundTrip directly, keeping one transport across calls so that the server's connection count
 * shows reuse, limits and replacement. The user agent set by SetUA holds for the whole process, so
 * a test that changes it must put it back.
 */
#include "korvel/component/http/http.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "korvel/common/net/socket.h"
#include "korvel/component/http/client.h"
#include "tests/korvel/common/net/sync.h"
#include "tests/korvel/component/http/test_server.h"
#include "tests/support/continue_upstream.h"
#include "tests/support/test_certs.h"

namespace korvel::http {
namespace {

using korvel::testing::Sync;
using testing::Redirect;
using testing::Reply;
using testing::ServerRequest;
using testing::TestServer;
using boost::beast::http::status;
using namespace std::chrono_literals;

// Here resp is either an error or a response whose body has been read and closed. A failure while
// reading shows up in the text of body, behind "read error: ".
struct fetched {
  Result<Response> resp;
  std::string body;
};

// Blocks until the request is over, at most 10 s by its context. The lambda may therefore capture
// everything by reference, and h need only live as long as the call. The body is read before
// cancel(), while the context is still live.
fetched get(std::string url, const Header* h = nullptr, std::vector<Option> opts = {}, std::string method = "GET",
            ReaderPtr body = nullptr) {
  return Sync([&]() -> Task<fetched> {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10s);
    // Not inside a braced initialiser: g++ 12 destroys such a co_await result twice.
    auto r = co_await HttpRequest(ctx, url, method, h, body, opts);
    fetched f{std::move(r), {}};
    if (f.resp) {
      auto b = co_await f.resp->Body->ReadAll();
      f.body = b ? *b : "read error: " + b.error().Text();
      f.resp->Body->Close();
    }
    cancel();
    co_return f;
  }());
}

std::string field(const ServerRequest& r, std::string_view name) {
  auto it = r.find(name);
  return it == r.end() ? std::string("<none>") : std::string(it->value());
}

TEST(HttpRequestTest, DirectRequestWithTheKernelUserAgent) {
  TestServer srv("127.0.0.1", [](const ServerRequest& r) { return Reply(status::ok, "hello " + std::string(r.target())); });
  Header h;
  h.Add("x-custom", "one");
  h.Add("X-CUSTOM", "two");
  auto f = get(srv.URL("/path?q=1"), &h, {}, "get");
  ASSERT_TRUE(f.resp.has_value()) << f.resp.error().Text();
  EXPECT_EQ(f.resp->StatusCode, 200);
  EXPECT_EQ(f.resp->Status, "200 OK");
  EXPECT_EQ(f.body, "hello /path?q=1");
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method_string(), "GET");
  EXPECT_EQ(field(reqs[0], "User-Agent"), "vexlo.kalvo/1.10.0");
  EXPECT_EQ(field(reqs[0], "Authorization"), "<none>");
  std::vector<std::string> custom;
  // Beast keeps fields of the same name side by side, so walking on from the first one finds them
  // all. The name comparison is exact: both "x-custom" and "X-CUSTOM" must have been sent as
  // "X-Custom", or the list comes out short.
  for (auto it = reqs[0].find("X-Custom"); it != reqs[0].end() && it->name_string() == "X-Custom"; ++it)
    custom.emplace_back(it->value());
  EXPECT_EQ(custom, (std::vector<std::string>{"one", "two"}));

  Header mine;
  mine.Set("user-agent", "mine/1");
  ASSERT_TRUE(get(srv.URL("/"), &mine).resp.has_value());
  EXPECT_EQ(field(srv.Requests().back(), "User-Agent"), "mine/1");

  SetUA("other/2");
  ASSERT_TRUE(get(srv.URL("/")).resp.has_value());
  EXPECT_EQ(field(srv.Requests().back(), "User-Agent"), "other/2");
  // Restores the default for the tests that follow in this process.
  SetUA("vexlo.kalvo/1.10.0");

  // An error status is an answer.
  TestServer missing("127.0.0.1", [](const ServerRequest&) { return Reply(status::not_found, "no"); });
  auto nf = get(missing.URL("/"));
  ASSERT_TRUE(nf.resp.has_value());
  EXPECT_EQ(nf.resp->StatusCode, 404);
  EXPECT_EQ(nf.body, "no");
}

// The body of a request that expects 100-continue waits for the origin's "100 Continue", or 1 s without one.
TEST(HttpRequestTest, BodyWaitsForTheInterimReply) {
  testsupport::ContinueUpstream origin(TARVOLEN_SOURCE_DIR);
  ASSERT_TRUE(origin.ready);
  Header h;
  h.Set("Expect", "100-continue");
  auto silent = get(origin.URL("/silent"), &h, {}, "POST", StringReader("the body"));
  ASSERT_TRUE(silent.resp) << silent.resp.error().Text();
  auto seen = testsupport::ContinueSeen::Parse(silent.body);
  EXPECT_EQ(seen.expect, "100-continue");
  EXPECT_EQ(seen.body, "the body");
  EXPECT_FALSE(seen.early) << silent.body;
  // The wait is 1 s; the 0.9 leaves room for timer and measuring error. The same bound from the
  // other side shows below that an interim reply cut the wait short.
  EXPECT_GE(seen.waited, 0.9) << "without an interim reply the body follows after the wait";

  auto asked = get(origin.URL("/continue"), &h, {}, "POST", StringReader("the body"));
  ASSERT_TRUE(asked.resp) << asked.resp.error().Text();
  seen = testsupport::ContinueSeen::Parse(asked.body);
  EXPECT_EQ(asked.resp->StatusCode, 200) << "the interim reply is not the answer";
  EXPECT_EQ(seen.body, "the body");
  EXPECT_FALSE(seen.early) << "nothing before the origin asks: " << asked.body;
  EXPECT_LT(seen.waited, 0.9) << "the 100 lets the body go before the wait ends";

  // Without the header the body goes with the head.
  auto plain = get(origin.URL("/silent"), nullptr, {}, "POST", StringReader("the body"));
  ASSERT_TRUE(plain.resp);
  seen = testsupport::ContinueSeen::Parse(plain.body);
  EXPECT_EQ(seen.expect, "");
  EXPECT_EQ(seen.body, "the body");
}

TEST(HttpRequestTest, RequestErrors) {
  EXPECT_FALSE(get("::not a url").resp.has_value());
  EXPECT_EQ(get("ftp://127.0.0.1/").resp.error().Text(), "unsupported protocol scheme \"ftp\"");
  // Nothing listens there.
  int port = [] {
    // The server is destroyed when the lambda returns, which leaves a port that was free a moment
    // ago.
    TestServer s("127.0.0.1", [](const ServerRequest&) { return Reply(status::ok); });
    return s.Port();
  }();
  auto f = get("http://127.0.0.1:" + std::to_string(port) + "/");
  ASSERT_FALSE(f.resp.has_value());
  // rfind with position 0 is a test for a prefix. What follows the prefix is the system's error
  // text and may differ.
  EXPECT_EQ(f.resp.error().Text().rfind("Get \"http://127.0.0.1:" + std::to_string(port) + "/\": ", 0), 0u)
      << f.resp.error().Text();
  Header bad;
  // Written out as it is, this value would end its line and add a second header, "Evil: yes". The
  // request has to be refused.
  bad.Set("X-Injected", "a\r\nEvil: yes");
  TestServer srv("127.0.0.1", [](const ServerRequest&) { return Reply(status::ok); });
  EXPECT_FALSE(get(srv.URL("/"), &bad).resp.has_value());
  // A TLS option that does not complete is reported before anything is sent.
  ca::Option browser;
  browser.Fingerprint = "chrome";
  auto pin = get(srv.URL("/"), nullptr, {WithCAOption(browser)});
  ASSERT_FALSE(pin.resp.has_value());
  EXPECT_EQ(pin.resp.error().Text().rfind("`fingerprint` is used for TLS certificate pinning.", 0), 0u);
  // This server was also the target of the request with the bad header, so the two checks show
  // that neither request got as far as connecting.
  EXPECT_TRUE(srv.Requests().empty());
  EXPECT_EQ(srv.Connections(), 0);
}

// A server that answers every connection with `reply` as it stands, for heads Beast's server would not write.
struct RawServer {
  // Port 0 lets the system choose, and getsockname reads the choice back. Listening begins before
  // the thread starts, so a client may connect as soon as the constructor returns. Connections are
  // served one after another.
  explicit RawServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (int c; (c = ::accept(fd_, nullptr, nullptr)) >= 0;) {
        std::string head;
        char b[1024];
        // Reads up to the blank line before answering. Closing a socket with unread data can reset
        // the connection and cost the client the reply. The whole head is searched each time, so
        // an end split over two reads is still found.
        for (ssize_t n; head.find("\r\n\r\n") == std::string::npos && (n = ::read(c, b, sizeof b)) > 0;)
          head.append(b, static_cast<size_t>(n));
        (void)!::write(c, reply_.data(), reply_.size());
        ::close(c);
      }
    });
  }
  ~RawServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // On Linux the shutdown is what wakes a blocked accept; it then fails, the loop ends and the
    // join can return.
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  std::string reply_;
  int fd_ = -1, port_ = 0;
  std::thread thread_;
};

// "032" has three digits, so a check of the length alone would let it through as 32. The message
// must quote it as received. The second server sends a proper head the same way, which shows that
// the refusal is due to the status.
TEST(HttpRequestTest, AStatusBelow100IsMalformed) {
  RawServer low("HTTP/1.1 032 Fo\r\nContent-Length: 0\r\n\r\n");
  auto f = get(low.URL());
  ASSERT_FALSE(f.resp.has_value());
  EXPECT_NE(f.resp.error().Text().find("malformed HTTP status code \"032\""), std::string::npos)
      << f.resp.error().Text();
  RawServer ok("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi");
  auto g = get(ok.URL());
  ASSERT_TRUE(g.resp.has_value()) << g.resp.error().Text();
  EXPECT_EQ(g.body, "hi");
}

// The servers differ from the redirecting one in a single respect each: target_ in the port,
// other_ in the address, plain_ in lacking TLS. One certificate covers both addresses, so a single
// pin holds on both sides of a redirect.
class CredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    leaf_ = testsupport::MakeCert("localhost", nullptr, false, -1, 10, "IP:127.0.0.1,IP:127.0.0.2");
    target_ = std::make_unique<TestServer>("127.0.0.1", [](const ServerRequest&) { return Reply(status::ok, "end"); },
                                           leaf_.CertPEM(), leaf_.KeyPEM());
    other_ = std::make_unique<TestServer>("127.0.0.2", [](const ServerRequest&) { return Reply(status::ok, "end"); },
                                          leaf_.CertPEM(), leaf_.KeyPEM());
    plain_ = std::make_unique<TestServer>("127.0.0.1", [](const ServerRequest&) { return Reply(status::ok, "end"); });
  }

  Option pin() {
    ca::Option o;
    o.Fingerprint = ca::CalculateFingerprint(leaf_.DER());
    return WithCAOption(o);
  }

  // Redirects once to `to` and tells what arrived there.
  std::string authAfterRedirect(const std::string& to, TestServer& at, const Header* h, bool viaURL) {
    TestServer start("127.0.0.1", [to](const ServerRequest&) { return Redirect(status::found, to); },
                     leaf_.CertPEM(), leaf_.KeyPEM());
    std::string url = start.URL("/");
    // Puts the credentials right after the scheme. The password is percent-decoded before use, so
    // the header carries the Base64 form of "user:pa ss".
    if (viaURL) url.insert(std::string("https://").size(), "user:pa%20ss@");
    auto f = get(url, h, {pin()});
    EXPECT_TRUE(f.resp.has_value()) << (f.resp ? "" : f.resp.error().Text());
    EXPECT_EQ(f.body, "end");
    EXPECT_EQ(field(start.Requests().at(0), "Authorization"),
              viaURL ? "Basic dXNlcjpwYSBzcw==" : h ? h->Get("Authorization") : "<none>");
    return field(at.Requests().back(), "Authorization");
  }

  testsupport::TestCert leaf_;
  std::unique_ptr<TestServer> target_, other_, plain_;
};

TEST_F(CredentialsTest, KeptOnTheSameHostDroppedElsewhereAndOnPlainHttp) {
  Header h;
  h.Set("Authorization", "Bearer secret");
  for (bool viaURL : {true, false}) {
    SCOPED_TRACE(viaURL ? "URL credentials" : "caller's header");
    const Header* hp = viaURL ? nullptr : &h;
    EXPECT_EQ(authAfterRedirect(target_->URL("/next"), *target_, hp, viaURL), "<none>");  // another port
    EXPECT_EQ(authAfterRedirect(other_->URL("/next"), *other_, hp, viaURL), "<none>");
    EXPECT_EQ(authAfterRedirect(plain_->URL("/next"), *plain_, hp, viaURL), "<none>");
  }
}

TEST_F(CredentialsTest, SameOriginRedirectKeepsThem) {
  std::atomic<int> hits{0};
  TestServer srv(
      "127.0.0.1",
      [&](const ServerRequest& r) {
        ++hits;
        return r.target() == "/" ? Redirect(status::moved_permanently, "/next") : Reply(status::ok, "end");
      },
      leaf_.CertPEM(), leaf_.KeyPEM());
  // Scheme, address and port stay the same across this redirect, so the credentials must reach the
  // second request too.
  std::string url = srv.URL("/");
  url.insert(std::string("https://").size(), "user:pw@");
  auto f = get(url, nullptr, {pin()});
  ASSERT_TRUE(f.resp.has_value()) << f.resp.error().Text();
  EXPECT_EQ(f.body, "end");
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(field(reqs[1], "Authorization"), "Basic dXNlcjpwdw==");
  // An unpinned, untrusted server fails the handshake.
  EXPECT_FALSE(get(url).resp.has_value());
}

// The number in the path is how many redirects are still to come. From "/10" ten of them lead to
// "/0", which answers. From "/11" the tenth leads to "/1", whose redirect to "/0" is one too many;
// the error names "/0", the address that was not fetched.
TEST(RedirectTest, TenAreFollowedTheEleventhIsAnError) {
  TestServer srv("127.0.0.1", [](const ServerRequest& r) {
    int n = std::stoi(std::string(r.target()).substr(1));
    if (n == 0) return Reply(status::ok, "done");
    return Redirect(status::found, "/" + std::to_string(n - 1));
  });
  auto ten = get(srv.URL("/10"));
  ASSERT_TRUE(ten.resp.has_value()) << ten.resp.error().Text();
  EXPECT_EQ(ten.body, "done");
  EXPECT_EQ(ten.resp->Url.Target, "/0");
  auto eleven = get(srv.URL("/11"));
  ASSERT_FALSE(eleven.resp.has_value());
  EXPECT_EQ(eleven.resp.error().Text(), "Get \"" + srv.URL("/0") + "\": stopped after 10 redirects");
}

// After a 303 the request goes on as a GET without a body. After a 307 method and body stay, so
// the payload already sent to the first address has to be sent again in full.
TEST(RedirectTest, MethodAndBodyByStatus) {
  TestServer srv("127.0.0.1", [](const ServerRequest& r) {
    if (r.target() == "/303") return Redirect(status::see_other, "/end");
    if (r.target() == "/307") return Redirect(status::temporary_redirect, "/end");
    return Reply(status::ok, std::string(r.method_string()) + ":" + r.body());
  });
  auto see = get(srv.URL("/303"), nullptr, {}, "POST", StringReader("payload"));
  ASSERT_TRUE(see.resp.has_value());
  EXPECT_EQ(see.body, "GET:");
  auto temp = get(srv.URL("/307"), nullptr, {}, "POST", StringReader("payload"));
  ASSERT_TRUE(temp.resp.has_value());
  EXPECT_EQ(temp.body, "POST:payload");
}

TEST(TransportTest, PoolsConnectionsAndStreamsBodies) {
  std::string big(3 << 20, 'x');
  // Marks every 4096th byte with a changing letter, so blocks lost or out of order do not compare
  // equal.
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + i / 4096 % 26);
  TestServer srv("127.0.0.1", [&](const ServerRequest& r) {
    if (r.target() == "/chunked") {
      testing::ServerResponse res{status::ok, 11};
      res.body() = big;
      res.chunked(true);
      return res;
    }
    return Reply(status::ok, r.target() == "/big" ? big : "small");
  });
  auto t = std::make_shared<Transport>(TransportOptions{});
  // With readAll false the body is closed untouched, which is the case of a caller who gives up
  // early.
  auto roundTrip = [&](const std::string& path, bool readAll) {
    return Sync([&]() -> Task<std::string> {
      Request req;
      req.Url = *URL::Parse(srv.URL(path));
      auto r = co_await t->RoundTrip(Context::Background(), req);
      if (!r) co_return "error: " + r.error().Text();
      std::string out;
      if (readAll) {
        // Small reads see the body arrive in pieces.
        std::byte b[1000];
        for (;;) {
          auto n = co_await r->Body->Read(b);
          if (!n) {
            if (!n.error().Is(ErrEOF())) out = "error: " + n.error().Text();
            break;
          }
          out.append(reinterpret_cast<char*>(b), *n);
        }
      }
      r->Body->Close();
      co_return out;
    }());
  };
  EXPECT_EQ(roundTrip("/big", true), big);
  EXPECT_EQ(roundTrip("/chunked", true), big);
  EXPECT_EQ(roundTrip("/small", true), "small");
  // Connections() counts all that were ever opened. One after three exchanges means each body,
  // with a length or in chunks, was read exactly to its end and its connection used again.
  EXPECT_EQ(srv.Connections(), 1);
  // A body closed before its end takes its connection with it.
  roundTrip("/big", false);
  EXPECT_EQ(roundTrip("/small", true), "small");
  EXPECT_EQ(srv.Connections(), 2);
  t->CloseIdleConnections();
  EXPECT_EQ(roundTrip("/small", true), "small");
  EXPECT_EQ(srv.Connections(), 3);
}

// Over the host's limit a request waits for a connection to come back, then uses it: six at once share two.
TEST(TransportTest, ConnectionsPerHostAreLimited) {
  std::atomic<int> busy{0}, most{0};
  TestServer srv("127.0.0.1", [&](const ServerRequest&) {
    int now = ++busy;
    // Raises the maximum without a lock. A failed exchange loads the current value into m, and the
    // loop ends once that is no smaller or the swap succeeds.
    for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
    }
    // Holds each request long enough for others to overlap with it, or the maximum might stay at 1
    // without any limit.
    std::this_thread::sleep_for(100ms);
    --busy;
    return Reply(status::ok, "ok");
  });
  TransportOptions o;
  o.MaxConnsPerHost = 2;
  auto t = std::make_shared<Transport>(o);
  auto bodies = Sync([&]() -> Task<std::vector<std::string>> {
    std::vector<std::string> out(6);
    auto one = [&](size_t i) -> Task<void> {
      Request req;
      req.Url = *URL::Parse(srv.URL("/"));
      auto r = co_await t->RoundTrip(Context::Background(), req);
      if (!r) {
        out[i] = r.error().Text();
        co_return;
      }
      // Reading to the end is what gives the connection back, so that a waiting request can go on.
      auto b = co_await r->Body->ReadAll();
      out[i] = b ? *b : b.error().Text();
    };
    using boost::asio::experimental::awaitable_operators::operator&&;
    co_await (one(0) && one(1) && one(2) && one(3) && one(4) && one(5));
    co_return out;
  }());
  for (auto& b : bodies) EXPECT_EQ(b, "ok");
  EXPECT_EQ(srv.Connections(), 2);
  EXPECT_EQ(most.load(), 2);
}

// The pool hands out a connection that the server has closed since the last answer. The transport
// must open a new one and not pass the failure on, so three requests succeed over three
// connections.
TEST(TransportTest, APooledConnectionTheServerDroppedIsReplaced) {
  TestServer srv("127.0.0.1", [](const ServerRequest&) { return Reply(status::ok, "small"); });
  srv.DropAfterEachAnswer();
  auto t = std::make_shared<Transport>(TransportOptions{});
  for (int i = 0; i < 3; ++i) {
    auto body = Sync([&]() -> Task<std::string> {
      Request req;
      req.Url = *URL::Parse(srv.URL("/"));
      auto r = co_await t->RoundTrip(Context::Background(), req);
      if (!r) co_return "error: " + r.error().Text();
      auto b = co_await r->Body->ReadAll();
      co_return b ? *b : "error: " + b.error().Text();
    }());
    EXPECT_EQ(body, "small");
    // Lets the server's close arrive before the connection is taken from the pool again.
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(srv.Connections(), 3);
}

TEST(TransportTest, TLSHandshakeTimeout) {
  // Accepts and stays silent.
  auto ln = net::ListenTCP(*HostPort::Parse("127.0.0.1:0"));
  ASSERT_TRUE(ln.has_value());
  std::vector<net::ConnPtr> held;
  // The lambda captures nothing and takes parameters, because they are copied into the coroutine's
  // frame. Captures would live in the temporary closure, which is gone before the spawned task
  // ends. The accepted connection is stored in held to keep it open, so that the client meets
  // silence and not a close.
  runtime::Spawn([](net::ListenerPtr l, std::vector<net::ConnPtr>* held) -> Task<void> {
    auto c = co_await l->Accept();
    if (c) held->push_back(*c);
  }(*ln, &held));
  TransportOptions to;
  to.TLSHandshakeTimeout = 200ms;
  auto t = std::make_shared<Transport>(std::move(to));
  auto r = Sync([&]() -> Task<Result<Response>> {
    Request req;
    req.Url = *URL::Parse("https://" + (*ln)->Addr().String() + "/");
    // The background context has no deadline, so only the handshake timeout can end this call.
    co_return co_await t->RoundTrip(Context::Background(), req);
  }());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "net/http: TLS handshake timeout");
  (*ln)->Close();
  for (auto& c : held) c->Close();
}

// The handler waits until release is set, so no answer can come before the 200 ms deadline. The
// mutex, condition variable and flag are declared before the server and so outlive its handler.
TEST(TransportTest, ContextBoundsTheExchange) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  TestServer srv("127.0.0.1", [&](const ServerRequest&) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return release; });
    return Reply(status::ok);
  });
  auto r = Sync([&]() -> Task<Result<Response>> {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 200ms);
    auto r = co_await HttpRequest(ctx, srv.URL("/"), "GET", nullptr, nullptr);
    cancel();
    co_return r;
  }());
  {
    std::lock_guard lk(mu);
    // Done before the assertions: a failed ASSERT leaves the test at once, and the handler would
    // still be waiting while the server is destroyed.
    release = true;
  }
  cv.notify_all();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded())) << r.error().Text();
}

}  // namespace
}  // namespace korvel::http
