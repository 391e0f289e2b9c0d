// Against ngtcp2's example peers (Debian's ngtcp2-client and ngtcp2-server): our client GETs a file from
// gtlsserver and gtlsclient GETs one from our server, over HTTP/3 through the nghttp3 glue; the peer's stream
// limit and a datagram to a peer without the extension.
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

}  // namespace
}  // namespace korvel::quic
