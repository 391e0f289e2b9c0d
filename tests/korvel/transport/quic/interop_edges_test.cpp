// The edges against ngtcp2's example peers: key updates both ways, clients that move (a new address with its own
// connection ID, and a NAT rebinding), Retry on our server, and the NEW_TOKEN of gtlsserver -V that spares the
// next connection its Retry.
#include "tests/korvel/transport/quic/interop.h"
#include "tests/korvel/transport/vmess/pool_shutdown.h"

namespace korvel::quic {
namespace {

using namespace interop;

// Runs our QUIC client and server against gtlsserver and gtlsclient as separate processes, and
// skips when either program is absent. As client, we dial, GET the blob over HTTP/3, close and
// wait for the connection to finish; as server, we compare the file gtlsclient saved. An intact
// body does not show which path the connection took, so statistics are checked for key updates,
// validated paths, Retry, tokens and 0-RTT. The token and resumption tests depend on order: an
// earlier connection leaves the state that a later one uses.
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
         // The client drives the updates here: the server follows at least one and, with its
         // default configuration, starts none itself.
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
    // The Retry case has no check of its own; it relies on the exit status, size and digest
    // compared in gtlsclientFromOwn.
    if (k.check) k.check(stats);
  }
}

TEST(QuicInteropEdges, OwnClientUpdatesKeysTowardsGtlsserver) {
  if (!havePeers()) GTEST_SKIP() << "ngtcp2-client / ngtcp2-server not installed";
  // Our client sends acknowledgements alone, one per batch of arrivals: enough to pass 1000 of them.
  std::string blob = randomBody(64 << 20);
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
  // Packets sealed before and after each key change must all open, so a key switched too early or
  // too late would show here.
  EXPECT_EQ((*c)->Stats().openFailures, 0u);
  (*c)->CloseWithError(0x100, "");
  await((*c)->Done());
}

TEST(QuicInteropEdges, NewTokenOfGtlsserverSparesTheNextRetry) {
  if (!havePeers()) GTEST_SKIP() << "ngtcp2-client / ngtcp2-server not installed";
  NgServer srv(randomBody(5000), {"-V"});
  Config cfg;
  cfg.tokenStore = std::make_shared<TokenStore>(1, 10);
  // Dial takes the configuration by value, but the copies share one token store through its
  // pointer, so round 1 can use what round 0 received.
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
    // The token comes in a frame of its own, perhaps after the body. Closing at once could lose
    // it, so this waits up to 200 × 10 ms = 2 s.
    for (int i = 0; i < 200 && cfg.tokenStore->Size() == 0; ++i) std::this_thread::sleep_for(10ms);
    (*c)->CloseWithError(0x100, "");
    await((*c)->Done());
  }
}

TEST(QuicInteropEdges, OwnClientResumesToGtlsserverInZeroRTT) {
  if (!havePeers()) GTEST_SKIP() << "ngtcp2-client / ngtcp2-server not installed";
  std::string blob = randomBody(20000);
  NgServer srv(blob);
  Config cfg;
  cfg.sessions = std::make_shared<SessionStore>();
  // One whole connection: early picks DialEarly over a SlowSocket, while inZeroRTT only adds the
  // statistics checks. The two are separate because an early dial need not end in accepted early
  // data.
  auto getOnce = [&](bool early, bool inZeroRTT) -> Result<std::string> {
    auto c = srv.Dial(cfg, early);
    if (!c) return Fail(c.error());
    auto h = http3::Client::New(*c);
    if (!h) return Fail(h.error());
    auto body = get(**h, "/blob");
    // The checks run only after a successful GET, so the call that expects a rejection can pass
    // inZeroRTT as true and still return its error.
    if (body && inZeroRTT) {
      auto st = (*c)->Stats();
      EXPECT_TRUE(st.resumed);
      EXPECT_TRUE(st.earlyAccepted);
      EXPECT_GT(st.zeroRTTSent, 0u) << "the GET went out in 0-RTT";
    }
    // Gives the server's ticket up to 2 s to arrive before the close. A failed GET skips the wait,
    // since its error is the result wanted.
    for (int i = 0; i < 200 && body && cfg.sessions->Size() == 0; ++i) std::this_thread::sleep_for(10ms);
    (*c)->CloseWithError(0x100, "");
    await((*c)->Done());
    return body;
  };
  // Nothing is stored yet, so this is an ordinary dial whose purpose is to fill the session store.
  auto first = getOnce(false, false);
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_EQ(cfg.sessions->Size(), 1u) << "gtlsserver's ticket is kept";
  auto resumed = getOnce(true, true);
  ASSERT_TRUE(resumed) << resumed.error().Text();
  EXPECT_TRUE(*resumed == blob);
  // A restarted gtlsserver cannot open the ticket: the early GET fails as such, the next dial goes through.
  ASSERT_EQ(cfg.sessions->Size(), 1u);
  srv.Restart();
  auto refused = getOnce(true, true);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(Err0RTTRejected())) << refused.error().Text();
  // Only the body counts here: after the refusal the dial may fall back to a full handshake, so no
  // 0-RTT statistics are asked for.
  auto next = getOnce(true, false);
  ASSERT_TRUE(next) << next.error().Text();
  EXPECT_TRUE(*next == blob);
}

TEST(QuicInteropEdges, GtlsclientResumesToOurEarlyListenerInZeroRTT) {
  if (!havePeers()) GTEST_SKIP() << "ngtcp2-client / ngtcp2-server not installed";
  std::string blob = randomBody(30000);
  auto pc = net::ListenUDP(HostPort(*IP::Parse("127.0.0.1"), 0));
  ASSERT_TRUE(pc);
  tls::ServerOptions so;
  so.certificate = testlink::PairOf(testlink::cert());
  so.alpn = {"h3"};
  Config sc;
  sc.acceptEarly = true;
  // The first flight reaches us late, so that gtlsclient's request is sent before our answer can complete
  // the handshake.
  auto slow = std::make_shared<SlowSocket>(*pc);
  auto l = Listener::Listen(slow, so, sc);
  ASSERT_TRUE(l);
  TempDir dir;
  int port = (*l)->Addr().Port();
  auto shared = std::make_shared<const std::string>(blob);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first: full handshake" : "second: 0-RTT");
    slow->DelayNext(3);
    auto accepted = testsupport::start((*l)->Accept());
    // A folder for each round keeps the first download from passing for the second. The session
    // and transport parameter files stay in the parent folder, where round 1 finds what round 0
    // saved.
    std::string out = dir.path + "/out" + std::to_string(round);
    mkdir(out.c_str(), 0755);
    testsupport::PeerProcess client({"gtlsclient", "-q", "--exit-on-all-streams-close", "--download=" + out,
                                     "--session-file=" + dir.path + "/session", "--tp-file=" + dir.path + "/tp",
                                     "127.0.0.1", std::to_string(port),
                                     "https://127.0.0.1:" + std::to_string(port) + "/blob"});
    // The limit turns a client that never connects into a test failure instead of a hang in get().
    ASSERT_EQ(accepted.wait_for(30s), std::future_status::ready);
    auto conn = accepted.get();
    ASSERT_TRUE(conn) << conn.error().Text();
    // The handler holds its own reference to the body, as the spawned task may run on after this
    // round's locals are gone.
    runtime::Spawn(http3::Serve(*conn, [shared](const http3::Request&) {
      http3::Reply r;
      r.body = http3::Body::Of(shared);
      return r;
    }));
    // The saved file is read only after the client has exited, when it is complete. waitExit gives
    // -1 for death by a signal and -2 when the time runs out.
    EXPECT_EQ(waitExit(client.Pid(), 60s), 0);
    std::string got = testsupport::readFile(out + "/blob");
    EXPECT_TRUE(got == blob) << got.size();
    auto st = (*conn)->Stats();
    EXPECT_EQ(st.resumed, round == 1);
    EXPECT_EQ(st.earlyAccepted, round == 1);
    // The comparison works both ways: round 0 must have received no 0-RTT packets, and round 1 at
    // least one.
    EXPECT_EQ(st.zeroRTTReceived > 0, round == 1) << "the second GET came in 0-RTT; failed to open: " << st.openFailures;
  }
  (*l)->Close();
  // Closing does not end the connections at once, so this allows them up to 400 × 10 ms = 4 s to
  // go.
  for (int i = 0; i < 400 && (*l)->Live() > 0; ++i) std::this_thread::sleep_for(10ms);
}

}  // namespace
}  // namespace korvel::quic
