// The edges against ngtcp2's example peers: key updates both ways, clients that move (a new address with its own
// connection ID, and a NAT rebinding), Retry on our server, and the NEW_TOKEN of gtlsserver -V that spares the
// next connection its Retry.
#include "tests/korvel/transport/quic/interop.h"
#include "tests/korvel/transport/vmess/pool_shutdown.h"

namespace korvel::quic {
namespace {

using namespace interop;

TEST(QuicInteropEdges, GtlsclientFromOwnServer) {
  if (!havePeers()) GTEST_SKIP() << "ngtcp2-client / ngtcp2-server not installed";
  Config retry;
  retry.requireAddressValidation = true;
  struct Case {
    const char* name;
    size_t size;
    std::vector<std::string> extra;
    Config server;
    std::function<void(const Connection::Stats&)> check;
  } cases[] = {
      {"16 MiB, the client updating keys every millisecond", 16 << 20, {"--key-update=1ms"}, {},
       [](const Connection::Stats& s) {
         EXPECT_GE(s.keyUpdates, 1u);
         EXPECT_EQ(s.keyUpdatesStarted, 0u);
       }},
      {"64 MiB, the client moving to a new address every 5 ms", 64 << 20, {"--change-local-addr=5ms"}, {},
       [](const Connection::Stats& s) { EXPECT_GE(s.pathsValidated, 1u); }},
      {"64 MiB, the client's NAT rebinding every 5 ms", 64 << 20, {"--change-local-addr=5ms", "--nat-rebinding"}, {},
       [](const Connection::Stats& s) { EXPECT_GE(s.pathsValidated, 1u); }},
      {"1 MiB through our Retry", 1 << 20, {}, retry, nullptr},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto stats = gtlsclientFromOwn(k.size, k.extra, k.server);
    if (k.check) k.check(stats);
  }
}

TEST(QuicInteropEdges, OwnClientUpdatesKeysTowardsGtlsserver) {
  if (!havePeers()) GTEST_SKIP() << "ngtcp2-client / ngtcp2-server not installed";
  std::string blob = randomBody(16 << 20);
  NgServer srv(blob);
  Config cfg;
  cfg.keyUpdateInterval = 1000;
  auto c = srv.Dial(cfg);
  ASSERT_TRUE(c) << c.error().Text();
  auto h = http3::Client::New(*c);
  ASSERT_TRUE(h) << h.error().Text();
  auto body = get(**h, "/blob");
  ASSERT_TRUE(body) << body.error().Text();
  EXPECT_TRUE(sha(*body) == sha(blob));
  EXPECT_GE((*c)->Stats().keyUpdatesStarted, 1u);
  EXPECT_EQ((*c)->Stats().openFailures, 0u);
  (*c)->CloseWithError(0x100, "");
  await((*c)->Done());
}

TEST(QuicInteropEdges, NewTokenOfGtlsserverSparesTheNextRetry) {
  if (!havePeers()) GTEST_SKIP() << "ngtcp2-client / ngtcp2-server not installed";
  NgServer srv(randomBody(5000), {"-V"});
  Config cfg;
  cfg.tokenStore = std::make_shared<TokenStore>(1, 10);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first: Retry" : "second: with the NEW_TOKEN token");
    auto c = srv.Dial(cfg);
    ASSERT_TRUE(c) << c.error().Text();
    EXPECT_EQ((*c)->Stats().retried, round == 0);
    EXPECT_EQ((*c)->Stats().usedToken, round == 1);
    auto h = http3::Client::New(*c);
    ASSERT_TRUE(h);
    auto body = get(**h, "/blob");
    ASSERT_TRUE(body) << body.error().Text();
    EXPECT_EQ(body->size(), 5000u);
    for (int i = 0; i < 200 && cfg.tokenStore->Size() == 0; ++i) std::this_thread::sleep_for(10ms);
    (*c)->CloseWithError(0x100, "");
    await((*c)->Done());
  }
}

}  // namespace
}  // namespace korvel::quic
