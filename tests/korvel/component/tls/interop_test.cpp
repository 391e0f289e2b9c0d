// Every fingerprint through UConn over a real socket to `openssl s_server -www`: the page reports TLS 1.3 with
// the suite and group the server chose; a P-384-only server forces a retry.
#include <gtest/gtest.h>

#include <filesystem>

#include "korvel/common/net/socket.h"
#include "korvel/component/tls/uconn.h"
#include "openssl_peer.h"
#include "tests/korvel/common/net/sync.h"
#include "tests/support/peer_process.h"
#include "tests/support/test_certs.h"

namespace korvel::tls {
namespace {

class SServer {
 public:
  SServer(const testing::Cert& cert, std::vector<std::string> extra) {
    dir_ = std::filesystem::temp_directory_path() / ("tlsengine-" + std::to_string(getpid()) + "-" + std::to_string(++n_));
    std::filesystem::create_directories(dir_);
    testsupport::WriteFile(dir_ / "c.pem", cert.CertPEM());
    testsupport::WriteFile(dir_ / "k.pem", cert.KeyPEM());
    port_ = testsupport::FreePort();
    std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port_), "-cert",
                                     (dir_ / "c.pem").string(), "-key", (dir_ / "k.pem").string(), "-www", "-quiet"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    proc_.Start(argv);
    ready_ = testsupport::WaitListening("127.0.0.1", port_);
  }
  ~SServer() { std::filesystem::remove_all(dir_); }
  bool Ready() const { return ready_; }
  int Port() const { return port_; }

 private:
  static inline int n_ = 0;
  std::filesystem::path dir_;
  testsupport::PeerProcess proc_;
  int port_ = 0;
  bool ready_ = false;
};

struct Page {
  Error err;
  std::string body;
  Negotiated neg;
};

net::Task<Page> fetchTask(int port, const testing::Cert* trustp, std::string fp) {
    const testing::Cert& trust = *trustp;
    Page p;
    auto raw = co_await net::DialTCP(*HostPort::Parse("127.0.0.1:" + std::to_string(port)));
    if (!raw) {
      p.err = raw.error();
      co_return p;
    }
    (*raw)->SetDeadline(net::Clock::now() + std::chrono::seconds(10));
    auto cfg = std::make_shared<ca::TLSConfig>();
    cfg->RootCAs = std::make_shared<ca::CertPool>();
    (void)cfg->RootCAs->AddDER(trust.DER());
    auto u = UClient(*raw, cfg, GetFingerprint(fp).first, "localhost");
    if (!u) {
      p.err = u.error();
      co_return p;
    }
    if (auto e = co_await (*u)->Handshake()) {
      p.err = e;
      co_return p;
    }
    p.neg = (*u)->Negotiation();
    std::string req = "GET / HTTP/1.0\r\n\r\n";
    auto w = co_await (*u)->Write(std::as_bytes(std::span(req.data(), req.size())));
    if (!w) {
      p.err = w.error();
      co_return p;
    }
    std::vector<std::byte> buf(4096);
    for (;;) {
      auto r = co_await (*u)->Read(buf);
      if (!r) break;
      p.body.append(reinterpret_cast<const char*>(buf.data()), *r);
    }
    (*u)->Close();
    co_return p;
}

Page fetch(int port, const testing::Cert& trust, const std::string& fp) {
  return korvel::testing::Sync(fetchTask(port, &trust, fp));
}

TEST(Interop, EveryFingerprintToSServer) {
  auto cert = testing::SelfSigned("EC");
  SServer plain(*cert, {});
  SServer p384(*cert, {"-groups", "P-384"});
  ASSERT_TRUE(plain.Ready() && p384.Ready());
  for (const char* fp : {"chrome", "firefox", "safari", "ios", "android", "edge", "360", "qq", "chrome120",
                         "firefox120", "safari16", "chrome_psk", "chrome_psk_shuffle", "chrome_padding_psk_shuffle",
                         "chrome_pq", "chrome_pq_psk", "randomized", "random"}) {
    SCOPED_TRACE(fp);
    Page p = fetch(plain.Port(), *cert, fp);
    ASSERT_FALSE(p.err) << p.err.Text();
    EXPECT_NE(p.body.find("Protocol  : TLSv1.3"), std::string::npos) << p.body.substr(0, 400);
    const SuiteInfo* s = TLS13Suite(p.neg.suite);
    ASSERT_NE(s, nullptr);
    EXPECT_NE(p.body.find(std::string("Cipher    : ") + s->name), std::string::npos);
    EXPECT_FALSE(p.neg.helloRetry);
    EXPECT_EQ(p.neg.group, p.neg.group == kSecp256r1 ? kSecp256r1 : kX25519);

    Page r = fetch(p384.Port(), *cert, fp);
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_TRUE(r.neg.helloRetry);
    EXPECT_EQ(r.neg.group, kSecp384r1);
    EXPECT_NE(r.body.find("Protocol  : TLSv1.3"), std::string::npos);
  }
}

}  // namespace
}  // namespace korvel::tls
