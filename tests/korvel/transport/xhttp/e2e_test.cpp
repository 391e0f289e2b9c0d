// The own client against the own server handler, each mode over HTTP/1.1, cleartext HTTP/2 and HTTP/3.
#include <gtest/gtest.h>

#include "korvel/transport/http3/http3.h"
#include "korvel/transport/quic/quic.h"
#include "tests/korvel/transport/quic/link.h"
#include "tests/korvel/transport/xhttp/support.h"

namespace korvel::xhttp {
namespace {

// Each pairing gets its own server and client, so the connection count starts at zero. The server
// sets no Mode, which means that one configuration has to accept all three. The paths are spelled
// "/abc" and "abc" to check that both sides normalize them to the same base.
TEST(XhttpEndToEnd, EachModeOverEachHTTPVersionEchoesExactly) {
  for (std::string mode : {"stream-one", "stream-up", "packet-up"}) {
    for (std::string alpn : {"http/1.1", "h2"}) {
      SCOPED_TRACE(mode + " " + alpn);
      Config sc;
      sc.Path = "/abc";
      EchoServer echo(sc);
      auto cc = std::make_shared<Config>();
      cc->Path = "abc";
      cc->Mode = mode;
      cc->Host = echo.srv.Addr();
      auto client = clientTo(cc, echo.srv.Addr(), alpn);
      auto c = await(client->Dial(Context::Background()));
      ASSERT_TRUE(c) << c.error().Text();
      // 3 MiB is 3145728 bytes, and a post may hold 1000000 at most by default, so packet-up needs
      // at least four posts and their order matters.
      auto data = randomBytes(3 << 20);
      // The comparison sits inside EXPECT_TRUE so that a mismatch does not print megabytes of
      // random data.
      EXPECT_TRUE(echoThrough(*c, data) == data);
      (*c)->Close();
      client->Close();
      // However many requests a mode uses, the server must join them into one connection.
      EXPECT_EQ(echo.conns(), 1);
    }
  }
}

// The XHTTP handler on our HTTP/3 server; each transport's QUIC dials are counted.
struct H3EchoServer {
  // Held by shared pointer because the handler keeps its own reference, which stays valid whatever
  // happens to this struct.
  std::shared_ptr<std::atomic<int>> count = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<quic::Listener> l;
  int conns() const { return count->load(); }
  explicit H3EchoServer(Config cfg) {
    auto h = NewServerHandler(
        cfg,
        [n = count](net::ConnPtr c) -> net::Task<void> {
          ++*n;
          co_await echoLoop(c);
        },
        nullptr, {});
    // Port 0 lets the system choose a free one; maker later learns it from the listener.
    auto pc = net::ListenUDP(HostPort(*IP::Parse("127.0.0.1"), 0));
    tls::ServerOptions so;
    so.certificate = quic::testlink::PairOf(quic::testlink::cert());
    so.alpn = {"h3"};
    l = *quic::Listener::Listen(*pc, so, {});
    // Serving runs in the background. The listener is already bound when the constructor returns,
    // so a client may dial at once.
    runtime::Spawn(http3::ServeListener(l, *h));
  }
  ~H3EchoServer() { l->Close(); }
  TransportMaker maker(std::shared_ptr<std::atomic<int>> dials) {
    HostPort to = l->Addr();
    DialQUICFunc d = [to, dials](ContextPtr, QUICSettings) -> net::Task<Result<quic::QuicConnPtr>> {
      // Counted before the attempt, so a dial that fails shows up too.
      ++*dials;
      auto pc = net::ListenUDP(HostPort(*IP::Parse("127.0.0.1"), 0));
      if (!pc) co_return Fail(pc.error());
      quic::ClientTLS t;
      t.config = quic::testlink::Trusting(quic::testlink::cert());
      t.serverName = "localhost";
      t.alpn = {"h3"};
      auto op = quic::QuicConn::Dial(*pc, to, std::move(t), quic::Config{});
      co_return co_await std::move(op);
    };
    // Each call makes a new transport, but all of them share the dial function and so the same
    // counter.
    return [d] { return NewTransport(nullptr, nullptr, d, {"h3"}, std::chrono::seconds(0)); };
  }
};

TEST(XhttpEndToEnd, EachModeOverHTTP3EchoesExactlyOnOneQUICConnection) {
  for (std::string mode : {"stream-one", "stream-up", "packet-up"}) {
    SCOPED_TRACE(mode);
    Config sc;
    sc.Path = "/abc";
    H3EchoServer srv(sc);
    auto cc = std::make_shared<Config>();
    cc->Path = "abc";
    cc->Mode = mode;
    cc->Host = "localhost";
    auto dials = std::make_shared<std::atomic<int>>(0);
    ClientOptions o;
    o.Cfg = cc;
    // Only the upload maker is set, so the download has to go through it as well, which the dial
    // count below relies on.
    o.Upload = srv.maker(dials);
    auto client = Client::New(std::move(o));
    ASSERT_TRUE(client) << client.error().Text();
    auto c = await((*client)->Dial(Context::Background()));
    ASSERT_TRUE(c) << c.error().Text();
    auto data = randomBytes(10 << 20);
    // 10 MiB each way under the sanitizers can take tens of seconds on a loaded machine.
    EXPECT_TRUE(echoThrough(*c, data, 32768, std::chrono::seconds(120)) == data);
    (*c)->Close();
    (*client)->Close();
    EXPECT_EQ(srv.conns(), 1);
    // The download and every upload share the transport's one QUIC connection.
    EXPECT_EQ(dials->load(), 1);
  }
}

}  // namespace
}  // namespace korvel::xhttp
