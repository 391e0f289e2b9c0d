// Every fingerprint through UConn over a real socket to `openssl s_server -www` and `gnutls-serv --http`: the page
// reports the version (TLS 1.3, or TLS 1.2 where the server is held to it) with the suite and group the server
// chose; a P-384-only server forces a retry.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include "korvel/common/net/socket.h"
#include "korvel/component/tls/tls12.h"
#include "korvel/component/tls/uconn.h"
#include "openssl_peer.h"
#include "tests/korvel/common/net/sync.h"
#include "tests/support/peer_process.h"
#include "tests/support/test_certs.h"

namespace korvel::tls {
namespace {

enum class Peer { OpenSSL, GnuTLS };

// Runs one server child process for the life of the object. The constructor writes the certificate
// and key, picks a port, starts the program and waits for it to listen, so a test checks Ready()
// before it uses Port().
class SServer {
 public:
  SServer(const testing::Cert& cert, std::vector<std::string> extra, Peer peer = Peer::OpenSSL) {
    // The process id keeps test processes running at once apart, and the counter keeps apart the
    // servers that one test holds side by side.
    dir_ = std::filesystem::temp_directory_path() / ("tlsengine-" + std::to_string(getpid()) + "-" + std::to_string(++n_));
    std::filesystem::create_directories(dir_);
    testsupport::WriteFile(dir_ / "c.pem", cert.CertPEM());
    testsupport::WriteFile(dir_ / "k.pem", cert.KeyPEM());
    port_ = testsupport::lowFreePort();
    std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port_), "-cert",
                                     (dir_ / "c.pem").string(), "-key", (dir_ / "k.pem").string(), "-www", "-quiet"};
    if (peer == Peer::GnuTLS)
      argv = {"gnutls-serv", "--http", "-p", std::to_string(port_), "--x509certfile", (dir_ / "c.pem").string(),
              "--x509keyfile", (dir_ / "k.pem").string()};
    // The extra arguments follow whichever base command was chosen, so they must be written in
    // that program's own syntax.
    argv.insert(argv.end(), extra.begin(), extra.end());
    proc_.Start(argv);
    // The result is stored, not asserted, because gtest's ASSERT macros return from the enclosing
    // function and can't be used in a constructor.
    ready_ = testsupport::WaitListening("127.0.0.1", port_);
  }
  // This body runs before the members are destroyed, so the directory goes while proc_ still
  // exists.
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

// What one fetch learned. Fields are filled as the connection advances, so after a failed
// handshake offered and offeredEMS are set while neg, body and keyLog12 are still empty or
// default.
struct Page {
  Error err;
  std::string body;
  Negotiated neg;
  std::vector<uint16_t> offered;  // the hello's suites
  bool offeredEMS = false;
  std::string keyLog12;  // the key log line of a TLS 1.2 session
};

// The parameters are copied into the coroutine frame: fp by value stays valid across suspensions,
// while trustp copies just the pointer, so the caller must keep the certificate alive until the
// task ends.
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
    // The server's certificate is self-signed, so it serves as its own root and is the one added
    // to this pool.
    cfg->RootCAs = std::make_shared<ca::CertPool>();
    (void)cfg->RootCAs->AddDER(trust.DER());
    std::string master;
    // The callback writes to master in this frame. Secrets of TLS 1.3 suites are passed over, so
    // master stays empty for such a session, and that later decides whether a key log line is
    // built.
    auto u = UClient(*raw, cfg, GetFingerprint(fp).first, "localhost", [&master](const SecretEvent& e) {
      if (TLS12Suite(e.suite)) master = e.secret;
    });
    if (!u) {
      p.err = u.error();
      co_return p;
    }
    // Taken before the handshake so that a refused hello still reports what it offered.
    p.offered = (*u)->Hello().cipherSuites;
    p.offeredEMS = (*u)->Hello().Find(ext::kEMS) != nullptr;
    if (auto e = co_await (*u)->Handshake()) {
      p.err = e;
      co_return p;
    }
    p.neg = (*u)->Negotiation();
    if (!master.empty()) p.keyLog12 = KeyLogLine12((*u)->Hello().random, master);
    // An HTTP/1.0 request without keep-alive lets the server close after the page, which is what
    // ends the read loop below.
    std::string req = "GET / HTTP/1.0\r\n\r\n";
    auto w = co_await (*u)->Write(std::as_bytes(std::span(req.data(), req.size())));
    if (!w) {
      p.err = w.error();
      co_return p;
    }
    std::vector<std::byte> buf(4096);
    for (;;) {
      // End of stream and a read error both leave the loop without setting err; a page cut short
      // shows up as text the tests fail to find in body.
      auto r = co_await (*u)->Read(buf);
      if (!r) break;
      p.body.append(reinterpret_cast<const char*>(buf.data()), *r);
    }
    (*u)->Close();
    co_return p;
}

// Blocks until the task finishes, which keeps the referenced certificate valid for the whole
// coroutine.
Page fetch(int port, const testing::Cert& trust, const std::string& fp) {
  return korvel::testing::Sync(fetchTask(port, &trust, fp));
}

constexpr const char* kEveryFingerprint[] = {
    "chrome",     "firefox",  "safari",     "ios",        "android",           "edge",
    "360",        "qq",       "chrome120",  "firefox120", "safari16",          "chrome_psk",
    "chrome_psk_shuffle",     "chrome_padding_psk_shuffle", "chrome_pq",       "chrome_pq_psk",
    "randomized", "random"};

// Whether a TLS 1.2 session can be had. Only a "randomized" hello may put a shape-only suite first (the servers
// follow the client's order) or offer no completed suite for the server's kind of key; its session then ends
// with the named refusal or the server's.
bool completes12(const Page& p, const char* fp) {
  // Errors of the other fingerprints also return true, so that the caller's own check of p.err
  // reports them.
  if (std::string(fp) != "randomized" || !p.err) return true;
  std::string e = p.err.Text();
  // An unexpected error text is recorded as a failure here, and the caller still skips the rest of
  // that case.
  EXPECT_TRUE(e.find("a cipher suite this client offers only for its shape") != std::string::npos ||
              e == "tls: remote error: tls: handshake failure")
      << e;
  return false;
}

TEST(Interop, EveryFingerprintToSServer) {
  auto cert = testing::SelfSigned("EC");
  SServer plain(*cert, {});
  SServer p384(*cert, {"-groups", "P-384"});
  ASSERT_TRUE(plain.Ready() && p384.Ready());
  for (const char* fp : kEveryFingerprint) {
    SCOPED_TRACE(fp);
    Page p = fetch(plain.Port(), *cert, fp);
    ASSERT_FALSE(p.err) << p.err.Text();
    EXPECT_NE(p.body.find("Protocol  : TLSv1.3"), std::string::npos) << p.body.substr(0, 400);
    const SuiteInfo* s = TLS13Suite(p.neg.suite);
    ASSERT_NE(s, nullptr);
    EXPECT_NE(p.body.find(std::string("Cipher    : ") + s->name), std::string::npos);
    EXPECT_FALSE(p.neg.helloRetry);
    // Accepts P-256 or X25519: P-256 is compared with itself and passes, while any other group,
    // such as P-384, is compared with X25519 and fails.
    EXPECT_EQ(p.neg.group, p.neg.group == kSecp256r1 ? kSecp256r1 : kX25519);

    // The retry shows that the hello listed P-384 without sending a key share for it, so the
    // handshake takes a second hello.
    Page r = fetch(p384.Port(), *cert, fp);
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_TRUE(r.neg.helloRetry);
    EXPECT_EQ(r.neg.group, kSecp384r1);
    EXPECT_NE(r.body.find("Protocol  : TLSv1.3"), std::string::npos);
  }
}

TEST(Interop, EveryFingerprintToSServerTLS12) {
  auto ec = testing::SelfSigned("EC");
  auto rsa = testing::SelfSigned("RSA");
  auto keyLog = std::filesystem::temp_directory_path() / ("tlsengine-keylog-" + std::to_string(getpid()));
  SServer ecServer(*ec, {"-tls1_2", "-keylogfile", keyLog.string()}), rsaServer(*rsa, {"-tls1_2"}),
      p384(*ec, {"-tls1_2", "-groups", "P-384"});
  ASSERT_TRUE(ecServer.Ready() && rsaServer.Ready() && p384.Ready());
  // One server with what it should negotiate. The pointers borrow from the locals above, and cert
  // is also the root the client trusts.
  struct Target {
    const char* what;
    const SServer* server;
    const testing::Cert* cert;
    bool ecdsa;
    uint16_t group;
  };
  for (const char* fp : kEveryFingerprint) {
    for (const Target& t : {Target{"ECDSA", &ecServer, ec.get(), true, kX25519},
                            Target{"RSA", &rsaServer, rsa.get(), false, kX25519},
                            Target{"P-384", &p384, ec.get(), true, kSecp384r1}}) {
      SCOPED_TRACE(std::string(fp) + " " + t.what);
      Page p = fetch(t.server->Port(), *t.cert, fp);
      // Skips this target alone; the same fingerprint still runs against the remaining ones.
      if (!completes12(p, fp)) continue;
      ASSERT_FALSE(p.err) << p.err.Text();
      EXPECT_EQ(p.neg.version, 0x0303);
      EXPECT_EQ(p.neg.group, t.group);
      EXPECT_NE(p.body.find("Protocol  : TLSv1.2"), std::string::npos) << p.body.substr(0, 400);
      const Suite12* s = TLS12Suite(p.neg.suite);
      ASSERT_NE(s, nullptr);
      EXPECT_EQ(s->ecdsa, t.ecdsa);
      // s->name is the standard name and s_server prints OpenSSL's, so
      // TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256 is looked up as ECDHE-RSA-AES128-GCM-SHA256.
      EXPECT_NE(p.body.find(std::string("Cipher    : ") + OPENSSL_cipher_name(s->name)), std::string::npos);
      EXPECT_NE(p.body.find(std::string("Extended master secret: ") + (p.offeredEMS ? "yes" : "no")),
                std::string::npos);
      if (t.group == kSecp384r1) {
        // The newline right after the name proves that no second group was shared.
        EXPECT_NE(p.body.find("Shared groups: secp384r1\n"), std::string::npos);
      }
      if (t.server == &ecServer) {
        // s_server writes its line before the page goes out.
        ASSERT_FALSE(p.keyLog12.empty());
        // The file gathers the lines of every connection to this server, so the session's line is
        // searched for; it starts from the client random, which tells sessions apart.
        std::ifstream f(keyLog);
        std::string lines((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        EXPECT_NE(lines.find(p.keyLog12 + "\n"), std::string::npos) << p.keyLog12;
      }
    }
  }
  std::filesystem::remove(keyLog);
  // A server held to a CBC suite: the named refusal, over the socket.
  SServer cbc(*rsa, {"-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA"});
  ASSERT_TRUE(cbc.Ready());
  for (const char* fp : {"chrome", "firefox", "safari"}) {
    SCOPED_TRACE(fp);
    Page p = fetch(cbc.Port(), *rsa, fp);
    EXPECT_EQ(p.err.Text(),
              "tls: server chose TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA (0xc013), a cipher suite this client offers only "
              "for its shape");
  }
}

// gnutls-serv's page: the version, the group and AEAD in its description, and the TLS 1.2 suite by its name. It
// asks for a client certificate, which the client answers with none.
TEST(Interop, EveryFingerprintToGnuTLS) {
  auto ec = testing::SelfSigned("EC");
  SServer tls13(*ec, {}, Peer::GnuTLS);
  // The priority string removes all versions and adds back TLS 1.2 alone, leaving the other
  // defaults.
  SServer tls12(*ec, {"--priority", "NORMAL:-VERS-ALL:+VERS-TLS1.2"}, Peer::GnuTLS);
  ASSERT_TRUE(tls13.Ready() && tls12.Ready());
  const std::map<uint16_t, std::string> aeads = {
      {kAES128GCM, "AES-128-GCM"}, {kAES256GCM, "AES-256-GCM"}, {kChaCha20Poly1305, "CHACHA20-POLY1305"}};
  const std::map<uint16_t, std::string> groups = {{kX25519, "ECDHE-X25519"},
                                                  {kSecp256r1, "ECDHE-SECP256R1"},
                                                  {kSecp384r1, "ECDHE-SECP384R1"},
                                                  {kSecp521r1, "ECDHE-SECP521R1"}};
  // "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256" is "ECDHE_ECDSA_CHACHA20_POLY1305" there.
  auto gnutlsName = [](std::string n) {
    // Drops "TLS_", then "WITH_", then the 7 characters of "_SHA256" for ChaCha20 alone:
    // TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256 keeps its hash and gives ECDHE_RSA_AES_128_GCM_SHA256.
    // The name must contain "WITH_", as erase throws when find returns npos.
    n.erase(0, 4);
    n.erase(n.find("WITH_"), 5);
    if (n.ends_with("POLY1305_SHA256")) n.resize(n.size() - 7);
    return n;
  };
  for (const char* fp : kEveryFingerprint) {
    for (bool v12 : {false, true}) {
      SCOPED_TRACE(std::string(fp) + (v12 ? " TLS 1.2" : " TLS 1.3"));
      Page p = fetch((v12 ? tls12 : tls13).Port(), *ec, fp);
      if (v12 && !completes12(p, fp)) continue;
      ASSERT_FALSE(p.err) << p.err.Text();
      EXPECT_NE(p.body.find(std::string("Protocol version:</TD><TD>") + (v12 ? "TLS1.2" : "TLS1.3")),
                std::string::npos)
          << p.body;
      // Checked first because at() below throws on a group missing from the map.
      ASSERT_TRUE(groups.count(p.neg.group)) << p.neg.group;
      EXPECT_NE(p.body.find("(" + groups.at(p.neg.group) + ")"), std::string::npos) << p.body;
      const Suite12* s12 = TLS12Suite(p.neg.suite);
      ASSERT_TRUE(v12 ? s12 != nullptr : TLS13Suite(p.neg.suite) != nullptr);
      // A TLS 1.2 suite names its AEAD by the same ids the TLS 1.3 suites use, so one map serves
      // both versions.
      uint16_t aead = v12 ? s12->aead : p.neg.suite;
      EXPECT_NE(p.body.find("(" + aeads.at(aead) + ")"), std::string::npos) << p.body;
      if (v12) {
        EXPECT_NE(p.body.find("<TD>Ciphersuite</TD><TD>" + gnutlsName(s12->name) + "</TD>"), std::string::npos);
      }
    }
  }
}

}  // namespace
}  // namespace korvel::tls
