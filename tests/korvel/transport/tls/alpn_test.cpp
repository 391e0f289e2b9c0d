// TLS on a dialled stream against openssl s_server: the ALPN list as offered and the protocol agreed, the pin
// in place of the chain, and a handshake cut short by its context.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "korvel/common/base/runtime.h"
#include "korvel/common/net/socket.h"
#include "korvel/component/ca/ca.h"
#include "korvel/transport/tls/tls.h"
#include "tests/support/await.h"
#include "tests/support/peer_process.h"
#include "tests/support/ports.h"
#include "tests/support/test_certs.h"

namespace korvel::tls {
namespace {

using testsupport::await;
using namespace std::chrono_literals;

// Stops the shared runtime once, after the last test has finished, so no test may count on it
// being down.
class PoolShutdown : public ::testing::Environment {
 public:
  void TearDown() override { runtime::Shutdown(); }
};
// Registered while globals are initialised, because the environment must be known before the tests
// run. GoogleTest owns and deletes the object.
[[maybe_unused]] const auto* const kPoolShutdown = ::testing::AddGlobalTestEnvironment(new PoolShutdown);

// Each test gets its own certificate, port and server process. The server's log file is how the
// tests see what the client really sent.
class SServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running at the same time out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() / ("tls-alpn-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    leaf_ = testsupport::MakeCert("localhost", nullptr, false, -1, 30, "DNS:localhost");
    testsupport::WriteFile(file("c.pem"), leaf_.CertPEM());
    testsupport::WriteFile(file("k.pem"), leaf_.KeyPEM());
    port_ = testsupport::lowFreePort();
    // Line-buffered, so that the lines about each handshake are in the file while the server runs.
    ASSERT_TRUE(server_.Start({"sh", "-c",
                               "exec stdbuf -oL openssl s_server -www -accept 127.0.0.1:" + std::to_string(port_) +
                                   " -cert " + file("c.pem") + " -key " + file("k.pem") +
                                   " -alpn h2,http/1.1 > " + file("out.txt") + " 2>&1"}));
    // Starting the process does not mean it accepts yet; dialling before it listens would be
    // refused.
    ASSERT_TRUE(testsupport::WaitListening("127.0.0.1", port_));
  }
  void TearDown() override {
    // The server goes first because it writes its log into the directory removed next. The exec in
    // the start command replaces the shell, so the process stopped here is the server itself.
    server_.Stop();
    std::filesystem::remove_all(dir_);
  }
  std::string file(const std::string& n) const { return (dir_ / n).string(); }
  net::ConnPtr dial() { return *await(net::DialTCP(HostPort(IP::V4(127, 0, 0, 1), static_cast<uint16_t>(port_)))); }
  // The last list of protocols a client advertised, as the server logged it.
  std::string advertised() {
    // The log line can arrive after the client's handshake returns, so the file is read again up
    // to 100 times, 20 ms apart, about two seconds in all.
    for (int i = 0; i < 100; ++i) {
      std::ifstream in(file("out.txt"));
      std::string line, last;
      while (std::getline(in, line)) {
        // The prefix is 41 characters long, so what remains is only the list. Later matches
        // overwrite earlier ones, leaving the newest.
        if (line.starts_with("ALPN protocols advertised by the client: ")) last = line.substr(41);
      }
      // A list equal to the previous one counts as stale, so two handshakes in a row must offer
      // different lists; a repeat would run out the loop and return an empty string.
      if (!last.empty() && last != seen_) return seen_ = last;
      std::this_thread::sleep_for(20ms);
    }
    return {};
  }

  std::filesystem::path dir_;
  testsupport::TestCert leaf_;
  int port_ = 0;
  testsupport::PeerProcess server_;
  // Starts empty, so the first list logged counts as new.
  std::string seen_;
};

TEST_F(SServer, AlpnListArrivesInOrderAndTheAgreedProtocolIsReported) {
  struct Case {
    const char* fingerprint;
    std::vector<std::string> offered;
    std::string logged, agreed;
  };
  // The server lists h2 before http/1.1 and its order decides: the first case agrees on h2
  // although the client puts http/1.1 ahead of it. Neighbouring cases offer different lists, as
  // advertised() needs.
  for (const Case& c : {Case{"", {"x-first", "http/1.1", "h2"}, "x-first, http/1.1, h2", "h2"},
                        Case{"", {"http/1.1"}, "http/1.1", "http/1.1"},
                        Case{"chrome", {"h2"}, "h2", "h2"},
                        Case{"firefox", {"x-first", "http/1.1"}, "x-first, http/1.1", "http/1.1"}}) {
    SCOPED_TRACE(c.fingerprint + std::string(" ") + c.logged);
    TLSConfig cfg;
    cfg.Host = "localhost";
    // Pinning the server's own certificate lets the handshake pass without a trusted root.
    cfg.FingerPrint = ca::CalculateFingerprint(leaf_.DER());
    cfg.ClientFingerprint = c.fingerprint;
    cfg.NextProtos = c.offered;
    auto r = await(StreamTLSConn(Context::Background(), dial(), cfg));
    ASSERT_TRUE(r) << r.error().Text();
    auto st = GetTLSConnectionState((*r).get());
    ASSERT_TRUE(st);
    EXPECT_EQ(st->NegotiatedProtocol, c.agreed);
    EXPECT_EQ(advertised(), c.logged);
    (*r)->Close();
  }
}

TEST_F(SServer, APinPassesWithoutAChainAndAWrongOneFails) {
  // Same name and settings as the server's certificate, so the fingerprint is what tells them
  // apart.
  auto other = testsupport::MakeCert("localhost", nullptr, false, -1, 30, "DNS:localhost");
  // Both the default client and the one with a named client fingerprint must apply the pin alike.
  for (const char* fp : {"", "chrome"}) {
    SCOPED_TRACE(fp);
    TLSConfig cfg;
    cfg.Host = "localhost";
    cfg.ClientFingerprint = fp;
    cfg.FingerPrint = ca::CalculateFingerprint(leaf_.DER());
    auto ok = await(StreamTLSConn(Context::Background(), dial(), cfg));
    ASSERT_TRUE(ok) << ok.error().Text();
    (*ok)->Close();
    cfg.FingerPrint = ca::CalculateFingerprint(other.DER());
    // Kept in a variable because a failed handshake returns no connection to close; the caller
    // closes the stream itself.
    auto c = dial();
    auto bad = await(StreamTLSConn(Context::Background(), c, cfg));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Text(), "certificate fingerprints do not match");
    c->Close();
    // No pin and a root nobody trusts: the chain check fails.
    cfg.FingerPrint.clear();
    auto c2 = dial();
    EXPECT_FALSE(await(StreamTLSConn(Context::Background(), c2, cfg)));
    c2->Close();
  }
}

TEST(StreamTLSContext, AHandshakeEndedByItsContextLeavesTheStreamOpen) {
  for (const char* fp : {"", "chrome"}) {
    SCOPED_TRACE(fp);
    // The peer never answers.
    auto [a, b] = *await(net::LoopbackPair());
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    TLSConfig cfg;
    cfg.Host = "localhost";
    cfg.ClientFingerprint = fp;
    // Runs beside the test, which has to read from the peer and cancel while the handshake is
    // still waiting.
    auto f = testsupport::start(StreamTLSConn(ctx, a, cfg));
    std::vector<std::byte> hello(5);
    // Five bytes are a TLS record header. Having them proves the hello was sent, so the cancel
    // hits a handshake in progress and not one yet to start.
    ASSERT_TRUE(await(b->Read(hello)));
    cancel();
    auto r = f.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrCanceled())) << r.error().Text();
    // Still the caller's, and still open both ways.
    ASSERT_TRUE(await(a->Write(std::as_bytes(std::span("x", 1)))));
    ASSERT_TRUE(await(b->Write(std::as_bytes(std::span("y", 1)))));
    // Bounds the read, so a stream that no longer delivers fails the test after five seconds
    // instead of hanging it.
    a->SetReadDeadline(net::Clock::now() + 5s);
    std::vector<std::byte> one(1);
    // The hello's rest may still be queued at b; a's own read sees b's byte.
    auto got = await(a->Read(one));
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(static_cast<char>(one[0]), 'y');
    a->Close();
    b->Close();
  }
}

}  // namespace
}  // namespace korvel::tls
