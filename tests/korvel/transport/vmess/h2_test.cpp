// The HTTP/2 transport and the HTTP/1.1 disguise against the own server layer, and their first bytes on the
// wire against scripted peers.
#include "korvel/transport/vmess/h2.h"

#include <gtest/gtest.h>

#include <set>

#include "tests/korvel/transport/vmess/pool_shutdown.h"
#include "tests/korvel/transport/vmess/ws_support.h"

namespace korvel::vmess {
namespace {

using namespace transporttest;

// Checks the HTTP/2 client stream and the HTTP/1.1 disguise over loopback sockets. For HTTP/2, a
// server handler notes each request line, flushes the response head at once and then streams the
// body back, so a client can write and read at the same time. Handlers run as their own tasks,
// which is why the notes sit behind a mutex that the tests also take. The disguise tests send one
// real request, take over the connection on the server side and go on with raw bytes. Head
// building and head skipping are then checked without a socket.
struct H2Echo {
  std::mutex mu;
  std::vector<std::string> seen;  // method, host, path and Accept-Encoding of each request
  OwnServer srv{[this](http::ResponseWriter& w, http::ServerRequest& r) -> net::Task<void> {
    {
      std::lock_guard l(mu);
      seen.push_back(r.Method + " " + r.Host + " " + r.Target + " " + r.Headers.Get("Accept-Encoding") + " " + r.Proto);
    }
    w.WriteHeader(200);
    // The head goes out before any body byte arrives.
    if (co_await w.Flush()) co_return;
    // This path answers without reading the request body, so a client that has written nothing can
    // still get bytes.
    if (r.Path == "/hello") {
      co_await w.Write(bytesOf("hi"));
      co_return;
    }
    std::vector<std::byte> b(32768);
    for (;;) {
      auto n = co_await r.Body->Read(b);
      if (!n) break;
      if (!co_await w.Write(std::span(b).first(*n))) break;
    }
  }};
};

TEST(H2Transport, EchoOnEachOfThreeHostsThroughTheOwnServer) {
  H2Echo echo;
  H2Config cfg{{"a.test", "b.test", "c.test"}, "/tunnel"};
  auto data = randomBytes(1 << 20);
  // One dial covers one host, so 24 of them give all three room to turn up. If the pick is
  // uniform, some host is missed with a chance of about 3 * (2/3)^24, or 0.02 %.
  for (int i = 0; i < 24; ++i) {
    auto raw = dialTCP(echo.srv.Addr());
    auto c = await(StreamH2Conn(Context::Background(), raw, cfg));
    ASSERT_TRUE(c) << c.error().Text();
    auto got = echoThrough(*c, i == 0 ? data : data.substr(0, 1000));
    EXPECT_TRUE(got == (i == 0 ? data : data.substr(0, 1000)));
    (*c)->Close();
  }
  std::lock_guard l(echo.mu);
  ASSERT_EQ(echo.seen.size(), 24u);
  std::set<std::string> distinct(echo.seen.begin(), echo.seen.end());
  // Comparing sets ignores how often each host was used, but a single request with another method,
  // path or encoding adds a fourth entry and fails.
  EXPECT_EQ(distinct, (std::set<std::string>{"PUT a.test /tunnel identity HTTP/2.0", "PUT b.test /tunnel identity HTTP/2.0",
                                              "PUT c.test /tunnel identity HTTP/2.0"}));
}

TEST(H2Transport, AFirstReadSendsTheRequest) {
  H2Echo echo;
  auto raw = dialTCP(echo.srv.Addr());
  auto c = await(StreamH2Conn(Context::Background(), raw, H2Config{{"a.test"}, "/hello"}));
  ASSERT_TRUE(c);
  EXPECT_EQ(readN(*c, 2), "hi");
  (*c)->Close();
}

TEST(H2Transport, CloseBeforeAnyIoSendsNothing) {
  auto [client, peer] = loopPair();
  auto c = await(StreamH2Conn(Context::Background(), client, H2Config{{"a.test"}, "/"}));
  ASSERT_TRUE(c);
  (*c)->Close();
  // Without a deadline a connection that stays open would hang the test; with it, the check for
  // EOF below tells a close from a timeout.
  peer->SetReadDeadline(net::Clock::now() + std::chrono::seconds(5));
  std::byte b[64];
  auto r = await(peer->Read(b));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrEOF())) << r.error().Text();
}

TEST(HttpDisguise, FirstWriteIsARequestBodyLaterWritesGoRawAndTheReplyHeadIsSkipped) {
  std::promise<std::string> head;
  OwnServer srv{[&head](http::ResponseWriter& w, http::ServerRequest& r) -> net::Task<void> {
    std::string body(static_cast<size_t>(r.ContentLength), '\0');
    size_t got = 0;
    while (got < body.size()) {
      auto n = co_await r.Body->Read(std::as_writable_bytes(std::span(body.data() + got, body.size() - got)));
      if (!n) break;
      got += *n;
    }
    std::string h = r.Method + " " + r.Target + " " + r.Host + " " + std::to_string(r.ContentLength) + " " +
                    r.Headers.Get("X-Kind") + " " + body;
    head.set_value(h);
    auto hj = w.Hijack();
    if (!hj) co_return;
    // The server's reader may already hold bytes from behind the request body, so the connection
    // is wrapped to hand those out before it reads the socket again.
    auto c = net::WarpConnWithBioReader(hj->Conn, std::move(hj->Reader));
    std::string reply = "HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\nX-Long: " + std::string(5000, 'x') + "\r\n\r\n";
    co_await net::WriteFull(*c, bytesOf(reply));
    co_await echoLoop(c);
  }};
  HTTPConfig cfg;
  cfg.Host = "ignored.test";
  cfg.Path = {"/p1"};
  cfg.Headers = {{"Host", {"h1.test", "h2.test"}}, {"X-Kind", {"k"}}};
  auto c = StreamHTTPConn(dialTCP(srv.Addr()), cfg);
  ASSERT_TRUE(await(c->Write(bytesOf("0123456789"))));
  auto h = head.get_future().get();
  // The Host entry of the headers wins over cfg.Host, and either of its two values is fine. The 10
  // is the size of the first write, sent as Content-Length.
  EXPECT_TRUE(h == "GET /p1 h1.test 10 k 0123456789" || h == "GET /p1 h2.test 10 k 0123456789") << h;
  // Raw from here: the server echoes these bytes behind its reply head.
  auto data = randomBytes(100000);
  EXPECT_TRUE(echoThrough(c, data) == data);
  c->Close();
}

TEST(HttpDisguise, RequestHeadOnTheWire) {
  struct Case {
    HTTPConfig cfg;
    std::string start;
  };
  Case cases[] = {
      {HTTPConfig{"", "plain.test", {}, {}}, "GET / HTTP/1.1\r\nHost: plain.test\r\n"},
      {HTTPConfig{"POST", "plain.test", {"/only"}, {}}, "POST /only HTTP/1.1\r\nHost: plain.test\r\n"},
  };
  for (const auto& tc : cases) {
    auto head = buildDisguiseHead(tc.cfg, 10);
    EXPECT_TRUE(head.starts_with(tc.start)) << head;
    EXPECT_TRUE(head.ends_with("Content-Length: 10\r\n\r\n")) << head;
  }
}

TEST(HttpDisguise, HeadSkipperFindsTheBlankLineAcrossAnySplit) {
  std::string reply = "HTTP/1.1 404 Not Found\r\nA: b\r\n\r\npayload";
  for (size_t cut = 0; cut <= reply.size(); ++cut) {
    headSkipper s;
    size_t used = s.Feed(bytesOf(reply.substr(0, cut)));
    // Feed returns how many bytes belonged to the head. The second piece is fed only if the head
    // is still open; the head here is 32 bytes, so a cut at 35 is done after the first call with
    // used at 32.
    if (!s.Done()) used += s.Feed(bytesOf(reply.substr(cut)));
    ASSERT_TRUE(s.Done()) << cut;
    EXPECT_EQ(reply.substr(used), "payload") << cut;
  }
  headSkipper bare;
  // Bare line feeds end a head too: 15 characters and two newlines make 17, and the x is left
  // alone.
  EXPECT_EQ(bare.Feed(bytesOf("HTTP/1.1 200 OK\n\nx")), 17u);
}

}  // namespace
}  // namespace korvel::vmess
