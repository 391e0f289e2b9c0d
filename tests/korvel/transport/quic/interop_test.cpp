// Against ngtcp2's example peers (Debian's ngtcp2-client and ngtcp2-server): our client GETs a file from
// gtlsserver and gtlsclient GETs one from our server, over HTTP/3 through the nghttp3 glue; the peer's stream
// limit, a datagram to a peer without the extension, and controller swaps in the middle of a download.
#include <future>

#include "korvel/transport/tuic/common/quic.h"
#include "tests/korvel/transport/quic/interop.h"
#include "tests/korvel/transport/vmess/pool_shutdown.h"

namespace korvel::quic {
namespace {

using namespace interop;

TEST(QuicInterop, OwnClientGetsFromGtlsserver) {
  if (!havePeers()) GTEST_SKIP() << "ngtcp2-client / ngtcp2-server not installed";
  std::string blob = randomBody(16 * 1024 * 1024);
  NgServer srv(blob);
  Config dg;
  dg.enableDatagrams = true;
  auto c = srv.Dial(dg);
  ASSERT_TRUE(c) << c.error().Text();
  auto h = http3::Client::New(*c);
  ASSERT_TRUE(h) << h.error().Text();
  auto body = get(**h, "/blob");
  ASSERT_TRUE(body) << body.error().Text();
  EXPECT_EQ(body->size(), blob.size());
  EXPECT_TRUE(sha(*body) == sha(blob));
  // gtlsserver takes no datagrams: the send fails and says why.
  Error e = (*c)->SendDatagram(Bytes{1, 2, 3});
  EXPECT_TRUE(e.Is(ErrDatagramsDisabled())) << e.Text();
  EXPECT_NE(e.Text().find("by the peer"), std::string::npos);
  (*c)->CloseWithError(0x100, "");  // H3_NO_ERROR
  await((*c)->Done());
}

TEST(QuicInterop, RetryFromGtlsserverIsFollowed) {
  if (!havePeers()) GTEST_SKIP() << "ngtcp2-client / ngtcp2-server not installed";
  // -V: the server validates the address with a Retry first; the client checks its tag and the
  // retry_source_connection_id the server then sends.
  NgServer srv(randomBody(5000), {"-V"});
  auto c = srv.Dial();
  ASSERT_TRUE(c) << c.error().Text();
  auto h = http3::Client::New(*c);
  ASSERT_TRUE(h) << h.error().Text();
  auto body = get(**h, "/blob");
  ASSERT_TRUE(body) << body.error().Text();
  EXPECT_EQ(body->size(), 5000u);
  (*c)->CloseWithError(0x100, "");
  await((*c)->Done());
}

TEST(QuicInterop, PeerStreamLimitFailsOpenAndWaitingOpenGoesOn) {
  if (!havePeers()) GTEST_SKIP() << "ngtcp2-client / ngtcp2-server not installed";
  NgServer srv(randomBody(1000), {"--max-streams-bidi=2"});
  auto c = srv.Dial();
  ASSERT_TRUE(c) << c.error().Text();
  auto h = http3::Client::New(*c);
  ASSERT_TRUE(h) << h.error().Text();
  auto a = (*c)->OpenStream();
  auto b = (*c)->OpenStream();
  ASSERT_TRUE(a && b);
  auto third = (*c)->OpenStream();
  ASSERT_FALSE(third);
  EXPECT_TRUE(third.error().Is(ErrStreamLimit()));
  auto waiting = testsupport::start((*c)->OpenStreamSync());
  EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
  // Ending a stream both ways (the peer answers STOP_SENDING with its reset) gives the credit back.
  auto drop = [](StreamPtr& s) {
    s->CancelWrite(0x10c);  // H3_REQUEST_CANCELLED
    s->CancelRead(0x10c);
    s->Close();
    s.reset();
  };
  drop(*a);
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  auto opened = waiting.get();
  ASSERT_TRUE(opened) << opened.error().Text();
  drop(*b);
  drop(*opened);
  // The connection is intact: a GET through the glue gets its stream once credit is back.
  auto body = get(**h, "/blob");
  ASSERT_TRUE(body) << body.error().Text();
  EXPECT_EQ(body->size(), 1000u);
  (*c)->CloseWithError(0x100, "");
  await((*c)->Done());
}

TEST(QuicInterop, GtlsclientGetsFromOwnServer) {
  if (!havePeers()) GTEST_SKIP() << "ngtcp2-client / ngtcp2-server not installed";
  struct Case {
    const char* name;
    size_t size;
    std::vector<std::string> extra;
  } cases[] = {
      {"16 MiB", 16 * 1024 * 1024, {}},
      {"4 MiB under 10% loss both ways", 4 * 1024 * 1024, {"-t", "0.1", "-r", "0.1"}},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    gtlsclientFromOwn(k.size, k.extra);
  }
}

// Swaps the connection's controller through the kernel's names every 20 ms until done is ready; the swaps made.
template <class F>
int swapUntil(const QuicConnPtr& c, F& done) {
  const char* names[] = {"bbr", "bbr_kalvo_v1", "cubic", "new_reno", "bbr_kalvo_v2"};
  int n = 0;
  while (done.wait_for(20ms) != std::future_status::ready) {
    tuic::common::SetCongestionController(c, names[n % 5], 0, n % 2 ? "conservative" : "");
    ++n;
  }
  return n;
}

TEST(QuicInterop, ControllerSwapsMidDownloadKeepTheBodyIntact) {
  if (!havePeers()) GTEST_SKIP() << "ngtcp2-client / ngtcp2-server not installed";
  std::string blob = randomBody(8 * 1024 * 1024);
  {
    SCOPED_TRACE("own client from gtlsserver");
    NgServer srv(blob);
    auto c = srv.Dial();
    ASSERT_TRUE(c) << c.error().Text();
    auto h = http3::Client::New(*c);
    ASSERT_TRUE(h) << h.error().Text();
    auto body = std::async(std::launch::async, [&] { return get(**h, "/blob"); });
    int swaps = swapUntil(*c, body);
    auto got = body.get();
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_GE(swaps, 2);
    EXPECT_TRUE(sha(*got) == sha(blob));
    (*c)->CloseWithError(0x100, "");
    await((*c)->Done());
  }
  {
    SCOPED_TRACE("gtlsclient from own server, the sender swapping");
    auto pc = net::ListenUDP(HostPort(*IP::Parse("127.0.0.1"), 0));
    ASSERT_TRUE(pc);
    tls::ServerOptions so;
    so.certificate = testlink::PairOf(testlink::cert());
    so.alpn = {"h3"};
    auto l = Listener::Listen(*pc, so, {});
    ASSERT_TRUE(l);
    auto accepted = testsupport::start((*l)->Accept());
    TempDir dir;
    int port = (*l)->Addr().Port();
    testsupport::PeerProcess client({"gtlsclient", "-q", "--exit-on-all-streams-close", "--handshake-timeout=120s",
                                     "--download=" + dir.path,
                                     "127.0.0.1", std::to_string(port),
                                     "https://127.0.0.1:" + std::to_string(port) + "/blob"});
    ASSERT_EQ(accepted.wait_for(120s), std::future_status::ready);
    auto conn = accepted.get();
    ASSERT_TRUE(conn) << conn.error().Text();
    auto shared = std::make_shared<const std::string>(blob);
    runtime::Spawn(http3::Serve(*conn, [shared](const http3::Request&) {
      http3::Reply r;
      r.body = http3::Body::Of(shared);
      return r;
    }));
    auto exited = std::async(std::launch::async, [&] { return waitExit(client.Pid(), std::chrono::seconds(240)); });
    int swaps = swapUntil(*conn, exited);
    EXPECT_EQ(exited.get(), 0);
    EXPECT_GE(swaps, 2);
    std::string got = testsupport::readFile(dir.path + "/blob");
    EXPECT_EQ(got.size(), blob.size());
    EXPECT_TRUE(got == blob);
    (*l)->Close();
    for (int i = 0; i < 400 && (*l)->Live() > 0; ++i) std::this_thread::sleep_for(10ms);
  }
}

}  // namespace
}  // namespace korvel::quic
