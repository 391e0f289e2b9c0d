// restls: the record codec and script grammar against the fact sheet, then "ss" with plugin restls through the
// Python restls server, which relays the handshake to a loopback `openssl s_server` and forwards to the kernel's
// own `shadowsocks` listener: curl fetches through the mixed port; a wrong password fails the dial; without a
// client fingerprint the hello is Chrome 106's.
#include <gtest/gtest.h>

#include <fstream>

#include "korvel/component/ca/ca.h"
#include "korvel/component/tls/fingerprint.h"
#include "korvel/component/tls/hello.h"
#include "korvel/transport/restls/restls.h"
#include "tests/korvel/transport/shadowsocks/ss_kernel.h"
#include "tests/support/script_node.h"

namespace korvel::restls {
namespace {

using namespace shadowsocks::sstest_kernel;

std::string hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

TEST(RestlsRecords, SecretRecordsAndScript) {
  EXPECT_EQ(hex(SecretOf("password")), "f976ea15a17ab8d9d0bedc43b98b1ef3e9ebcf73c1015480d415998cdf2fbe7b");
  std::string random(32, '\0');
  for (int i = 0; i < 32; ++i) random[i] = static_cast<char>(i);
  RecordKeys up{SecretOf("password"), random, true}, down{SecretOf("password"), random, false};
  auto r = SealRecord(up, 7, "inner bytes", 20, 0x0102, "finished");
  EXPECT_EQ(r.size(), 5u + 12 + 11 + 20);
  auto o = OpenRecord(up, 7, r, "finished");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->Data, "inner bytes");
  EXPECT_EQ(o->Command, 0x0102);
  // Each input of the MAC matters: counter, direction, the remembered Finished, every byte.
  EXPECT_FALSE(OpenRecord(up, 8, r, "finished"));
  EXPECT_FALSE(OpenRecord(down, 7, r, "finished"));
  EXPECT_FALSE(OpenRecord(up, 7, r, ""));
  for (size_t i : {size_t(3), size_t(6), size_t(14), r.size() - 1}) {
    auto bad = r;
    bad[i] ^= 1;
    EXPECT_FALSE(OpenRecord(up, 7, bad, "finished")) << i;
  }

  auto s = ParseScript(" 250?100<1, 350~100<1,,600 ,0<2");
  ASSERT_TRUE(s) << s.error().Text();
  ASSERT_EQ(s->size(), 4u);
  EXPECT_GE((*s)[0].Len, 250);
  EXPECT_LT((*s)[0].Len, 350);
  EXPECT_FALSE((*s)[0].Redraw);
  EXPECT_EQ((*s)[0].Response, 1);
  EXPECT_TRUE((*s)[1].Redraw);
  EXPECT_EQ((*s)[1].Span, 100);
  EXPECT_EQ((*s)[2].Len, 600);
  EXPECT_EQ((*s)[3].Response, 2);
  for (const char* bad : {"a", "100~", "100<", "100x", "100~20~3", "32000~1000", "1<256"})
    EXPECT_FALSE(ParseScript(bad)) << bad;
  EXPECT_FALSE(NewRestlsConfig("h", "p", "tls14", "", ""));
  EXPECT_TRUE(NewRestlsConfig("h", "p", "TLS13", "", ""));
  auto none = NewRestlsConfig("h", "p", "tls13", "", "");
  EXPECT_FALSE((*none)->Identity) << "Chrome 106 stands in at the handshake";
}

class RestlsKernel : public SSServer {
 protected:
  static void SetUpTestSuite() {
    SSServer::SetUpTestSuite();
    const auto d = dir_ / "restls";
    std::filesystem::create_directories(d);
    root_ = new testsupport::TestCert(testsupport::MakeCert("restls test root", nullptr, true, -1, 30));
    auto leaf = testsupport::MakeCert("restls.test", root_, false, -1, 30, "DNS:restls.test");
    testsupport::WriteFile((d / "c.pem").string(), leaf.CertPEM());
    testsupport::WriteFile((d / "k.pem").string(), leaf.KeyPEM());
    real_ = lowFreePort();
    sserver_ = new testsupport::PeerProcess({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(real_),
                                             "-cert", (d / "c.pem").string(), "-key", (d / "k.pem").string(), "-www",
                                             "-quiet", "-tls1_3"});
    ready13_ = testsupport::WaitListening("127.0.0.1", real_);
  }
  static void TearDownTestSuite() {
    delete sserver_;
    delete root_;
    ca::ResetCertificate();
    SSServer::TearDownTestSuite();
  }
  void SetUp() override {
    SSServer::SetUp();
    ASSERT_TRUE(ready13_) << "s_server did not start";
    trustRoot();
  }
  // The kernel's pool is rebuilt when a configuration is applied: the test root goes in again afterwards.
  static void trustRoot() { ASSERT_FALSE(ca::AddCertificate(root_->CertPEM())); }

  static std::string proxy(uint16_t port, const std::string& password, const std::string& more = "") {
    return "{name: s, type: ss, server: 127.0.0.1, port: " + std::to_string(port) +
           ", cipher: aes-128-gcm, password: 'ss pass', plugin: restls, plugin-opts: {host: restls.test, password: '" +
           password + "', version-hint: tls13" + more + "}}";
  }
  static std::string listener(uint16_t port) {
    return "{name: ssin, type: shadowsocks, listen: 127.0.0.1, port: " + std::to_string(port) +
           ", cipher: aes-128-gcm, password: 'ss pass', udp: false}";
  }

  static inline testsupport::TestCert* root_ = nullptr;
  static inline testsupport::PeerProcess* sserver_ = nullptr;
  static inline uint16_t real_ = 0;
  static inline bool ready13_ = false;
};

std::string lastHello(const std::string& log) {
  std::ifstream in(log);
  std::string line, hello;
  while (std::getline(in, line))
    if (line.starts_with("hello ")) hello = line.substr(6);
  std::string out;
  for (size_t i = 0; i + 1 < hello.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hello.substr(i, 2), nullptr, 16)));
  return out;
}

TEST_F(RestlsKernel, FetchesThroughTheTestServer) {
  const uint16_t mixed = lowFreePort(), udpTunnel = lowFreePort(), tcpTunnel = lowFreePort(), ss = lowFreePort();
  const std::string log = dir_.string() + "/restls.log";
  for (const std::string script : {"", "300~200<2,10,0<1,2000"}) {
    SCOPED_TRACE("script " + script);
    std::filesystem::remove(log);
    testsupport::ScriptNode server(std::string(TARVOLEN_SOURCE_DIR) + "/tests/support/restls_server.py",
                                   {"--real", std::to_string(real_), "--forward", "127.0.0.1:" + std::to_string(ss),
                                    "--password", "restls pass"},
                                   log);
    ASSERT_NE(server.Port, 0);
    apply(proxy(server.Port, "restls pass", script.empty() ? "" : ", restls-script: '" + script + "'"), mixed,
          udpTunnel, tcpTunnel, listener(ss));
    trustRoot();
    {
      auto p = adapter::ParseProxy(entry(proxy(server.Port, "restls pass")));
      ASSERT_TRUE(p) << p.error().Text();
      auto c = await((*p)->DialContext(Context::Background(), testsupport::LoopbackMetadata(constant::NetWork::TCP, web_)));
      ASSERT_TRUE(c) << c.error().Text() << "\n" << testsupport::readFile(log);
      (*c)->Close();
    }
    auto curl = sh("curl -sS --max-time 30 --socks5 127.0.0.1:" + std::to_string(mixed) + " http://127.0.0.1:" +
                   std::to_string(web_) + "/small.txt");
    EXPECT_EQ(curl.out, kSmall) << testsupport::readFile(log);
    // A quarter MiB of the big file, byte for byte (the test server's hashing is plain Python).
    const std::string d = dir_.string();
    auto part = sh("curl -sS --max-time 120 -r 0-262143 --socks5 127.0.0.1:" + std::to_string(mixed) +
                   " http://127.0.0.1:" + std::to_string(web_) + "/big.bin | sha256sum");
    EXPECT_EQ(part.out, sh("head -c 262144 " + d + "/www/big.bin | sha256sum").out) << testsupport::readFile(log);
    const auto text = testsupport::readFile(log);
    EXPECT_NE(text.find("auth ok"), std::string::npos) << text;
    EXPECT_EQ(text.find("bad record"), std::string::npos) << text;
    EXPECT_EQ(text.find("error"), std::string::npos) << text;
  }
}

TEST_F(RestlsKernel, WrongPasswordFailsAndTheHelloIsChrome106) {
  const uint16_t ss = lowFreePort();
  const std::string log = dir_.string() + "/restls-wrong.log";
  testsupport::ScriptNode server(std::string(TARVOLEN_SOURCE_DIR) + "/tests/support/restls_server.py",
                                 {"--real", std::to_string(real_), "--forward", "127.0.0.1:" + std::to_string(ss),
                                  "--password", "restls pass", "--log-hello"},
                                 log);
  ASSERT_NE(server.Port, 0);
  auto p = adapter::ParseProxy(entry(proxy(server.Port, "not the password")));
  ASSERT_TRUE(p) << p.error().Text();
  auto c = await((*p)->DialContext(Context::Background(), testsupport::LoopbackMetadata(constant::NetWork::TCP, web_)));
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().Text().find("127.0.0.1:" + std::to_string(server.Port) +
                                  " (restls) connect error: restls: the server could not be authenticated"),
            std::string::npos)
      << c.error().Text();
  EXPECT_NE(testsupport::readFile(log).find("auth failed"), std::string::npos);

  // The hello it sent has Chrome 106's suites, extensions and key shares (GREASE aside).
  auto sent = tls::ParseClientHello(lastHello(log));
  ASSERT_TRUE(sent) << sent.error().Text();
  auto ref = tls::BuildHello({"Chrome", "106", {}, {}}, {"restls.test", {}, {}});
  ASSERT_TRUE(ref);
  auto plain = [](std::vector<uint16_t> v) {
    std::erase_if(v, [](uint16_t x) { return tls::IsGREASE(x); });
    return v;
  };
  auto types = [&](const tls::ClientHello& h) {
    std::vector<uint16_t> t;
    for (const auto& e : h.extensions) t.push_back(e.type);
    t = plain(t);
    std::sort(t.begin(), t.end());
    return t;
  };
  EXPECT_EQ(plain(sent->cipherSuites), plain(ref->cipherSuites));
  EXPECT_EQ(types(*sent), types(*ref));
  EXPECT_EQ(plain(sent->KeyShareGroups()), plain(ref->KeyShareGroups()));
  auto latest = tls::BuildHello(tls::GetFingerprint("chrome").first, {"restls.test", {}, {}});
  ASSERT_TRUE(latest);
  EXPECT_NE(plain(latest->KeyShareGroups()), plain(sent->KeyShareGroups())) << "not the newest Chrome";
  (*p)->Close();
}

}  // namespace
}  // namespace korvel::restls
