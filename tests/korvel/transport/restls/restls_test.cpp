// restls: the record codec and script grammar against the protocol's text, then "ss" with plugin restls through the
// Python restls server, which relays the handshake to a loopback `openssl s_server` (TLS 1.3 or 1.2) or
// `gnutls-serv` (TLS 1.2 numbering its AES-GCM nonces from 0) and forwards to the kernel's own `shadowsocks`
// listener: curl fetches through the mixed port; the Shadowsocks request waits for the first data; a server that
// cannot be authenticated is spoken to as plain TLS, and fails the dial; without a client fingerprint the hello is
// Chrome 106's.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "korvel/component/ca/ca.h"
#include "korvel/component/tls/fingerprint.h"
#include "korvel/component/tls/hello.h"
#include "korvel/transport/restls/restls.h"
#include "tests/korvel/transport/shadowsocks/ss_kernel.h"
#include "tests/support/script_node.h"
#include "korvel/common/net/socket.h"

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

  // TLS 1.2 AES-GCM: the explicit nonce is the counter + 1, and part of the MAC.
  RecordKeys gcm{SecretOf("password"), random, true, true};
  auto g = SealRecord(gcm, 4, "gcm", 0, 0, {});
  ASSERT_EQ(g.size(), 5u + 8 + 12 + 3);
  EXPECT_EQ(g.substr(5, 8), std::string("\0\0\0\0\0\0\0\x05", 8));
  ASSERT_TRUE(OpenRecord(gcm, 4, g, {}));
  EXPECT_EQ(OpenRecord(gcm, 4, g, {})->Data, "gcm");
  EXPECT_FALSE(OpenRecord(up, 4, g, {})) << "no nonce expected";
  EXPECT_FALSE(OpenRecord(gcm, 5, g, {}));
  auto renumbered = g;
  renumbered[12] = 6;
  EXPECT_FALSE(OpenRecord(gcm, 4, renumbered, {}));
  EXPECT_FALSE(OpenRecord(gcm, 5, renumbered, {})) << "the nonce is under the MAC";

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
    // TLS 1.2: OpenSSL with AES-GCM (random explicit nonces) over P-256 and with ChaCha20-Poly1305 (none) over
    // P-384, GnuTLS with AES-GCM nonces that count from 0 (asking for no client certificate: the key exchange
    // must be the client's first message after its hello).
    const std::vector<std::vector<std::string>> twelve = {
        {"openssl", "s_server", "-cert", (d / "c.pem").string(), "-key", (d / "k.pem").string(), "-www", "-quiet",
         "-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-GCM-SHA256", "-groups", "P-256"},
        {"openssl", "s_server", "-cert", (d / "c.pem").string(), "-key", (d / "k.pem").string(), "-www", "-quiet",
         "-tls1_2", "-cipher", "ECDHE-ECDSA-CHACHA20-POLY1305", "-groups", "P-384"},
        {"gnutls-serv", "--http", "--disable-client-cert", "--x509certfile", (d / "c.pem").string(), "--x509keyfile",
         (d / "k.pem").string(), "--priority", "NORMAL:-VERS-TLS1.3"}};
    for (size_t i = 0; i < twelve.size(); ++i) {
      auto argv = twelve[i];
      real12_[i] = lowFreePort();
      if (argv[0] == "openssl") argv.insert(argv.begin() + 2, {"-accept", "127.0.0.1:" + std::to_string(real12_[i])});
      else argv.insert(argv.begin() + 2, {"-p", std::to_string(real12_[i])});
      servers12_[i] = new testsupport::PeerProcess(argv);
      ready12_ = ready12_ && testsupport::WaitListening("127.0.0.1", real12_[i]);
    }
  }
  static void TearDownTestSuite() {
    for (auto* p : servers12_) delete p;
    delete sserver_;
    delete root_;
    ca::ResetCertificate();
    SSServer::TearDownTestSuite();
  }
  void SetUp() override {
    SSServer::SetUp();
    ASSERT_TRUE(ready13_ && ready12_) << "s_server or gnutls-serv did not start";
    trustRoot();
  }
  // The kernel's pool is rebuilt when a configuration is applied: the test root goes in again afterwards.
  static void trustRoot() { ASSERT_FALSE(ca::AddCertificate(root_->CertPEM())); }

  static std::string proxy(uint16_t port, const std::string& password, const std::string& more = "",
                           const std::string& hint = "tls13") {
    return "{name: s, type: ss, server: 127.0.0.1, port: " + std::to_string(port) +
           ", cipher: aes-128-gcm, password: 'ss pass', plugin: restls, plugin-opts: {host: restls.test, password: '" +
           password + "', version-hint: " + hint + more + "}}";
  }
  static testsupport::ScriptNode* node(uint16_t real, uint16_t forward, const std::string& log,
                                       std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"--real", std::to_string(real), "--forward",
                                     "127.0.0.1:" + std::to_string(forward), "--password", "restls pass"};
    args.insert(args.end(), more.begin(), more.end());
    return new testsupport::ScriptNode(std::string(TARVOLEN_SOURCE_DIR) + "/tests/support/restls_server.py", args, log);
  }
  // The small page and a quarter MiB of the big file, byte for byte, through the mixed port (the test server's
  // hashing is plain Python); the test server saw no bad record and no error.
  static void fetch(uint16_t mixed, const std::string& log) {
    auto curl = sh("curl -sS --max-time 30 --socks5 127.0.0.1:" + std::to_string(mixed) + " http://127.0.0.1:" +
                   std::to_string(web_) + "/small.txt");
    EXPECT_EQ(curl.out, kSmall) << testsupport::readFile(log);
    const std::string d = dir_.string();
    auto part = sh("curl -sS --max-time 120 -r 0-262143 --socks5 127.0.0.1:" + std::to_string(mixed) +
                   " http://127.0.0.1:" + std::to_string(web_) + "/big.bin | sha256sum");
    EXPECT_EQ(part.out, sh("head -c 262144 " + d + "/www/big.bin | sha256sum").out) << testsupport::readFile(log);
    const auto text = testsupport::readFile(log);
    EXPECT_NE(text.find("auth ok"), std::string::npos) << text;
    EXPECT_EQ(text.find("bad record"), std::string::npos) << text;
    EXPECT_EQ(text.find("error"), std::string::npos) << text;
  }
  static std::string listener(uint16_t port) {
    return "{name: ssin, type: shadowsocks, listen: 127.0.0.1, port: " + std::to_string(port) +
           ", cipher: aes-128-gcm, password: 'ss pass', udp: false}";
  }

  static inline testsupport::TestCert* root_ = nullptr;
  static inline testsupport::PeerProcess* sserver_ = nullptr;
  static inline uint16_t real_ = 0;
  static inline bool ready13_ = false;
  static inline std::array<testsupport::PeerProcess*, 3> servers12_{};
  static inline std::array<uint16_t, 3> real12_{};
  static inline bool ready12_ = true;
};

// Waits until the log has the text.
bool waitLog(const std::string& log, const std::string& text) {
  for (int i = 0; i < 200; ++i) {
    if (testsupport::readFile(log).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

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
  std::string logs;
  // The default scripts; a client script of its own; both sides asking for replies all the time, the test server
  // holding back until the client sent every reply it owes, which the client does even while it waits for one of
  // its own.
  const std::vector<std::pair<std::string, std::vector<std::string>>> scripts = {
      {"", {}},
      {"300~200<2,10,0<1,2000", {}},
      {"100<1,100<1,100<1,100<1,100<1,100<1", {"--script", "100<2,100<2,100<2,100<2,100<2", "--await-replies"}}};
  for (const auto& [script, serverArgs] : scripts) {
    SCOPED_TRACE("script " + script + " / " + (serverArgs.empty() ? "" : serverArgs[1]));
    std::filesystem::remove(log);
    std::unique_ptr<testsupport::ScriptNode> server(node(real_, ss, log, serverArgs));
    ASSERT_NE(server->Port, 0);
    apply(proxy(server->Port, "restls pass", script.empty() ? "" : ", restls-script: '" + script + "'"), mixed,
          udpTunnel, tcpTunnel, listener(ss));
    trustRoot();
    {
      // The Shadowsocks request waits for the first data: a connection closed unused sends no restls record.
      auto p = adapter::ParseProxy(entry(proxy(server->Port, "restls pass")));
      ASSERT_TRUE(p) << p.error().Text();
      auto c = await((*p)->DialContext(Context::Background(), testsupport::LoopbackMetadata(constant::NetWork::TCP, web_)));
      ASSERT_TRUE(c) << c.error().Text() << "\n" << testsupport::readFile(log);
      (*c)->Close();
      EXPECT_TRUE(waitLog(log, "closed")) << testsupport::readFile(log);
      EXPECT_EQ(testsupport::readFile(log).find("record 0"), std::string::npos) << testsupport::readFile(log);
    }
    fetch(mixed, log);
    logs += testsupport::readFile(log);
  }
  // The test server's replies to the client's Response commands carry the forward data that waits then.
  const std::string& text = logs;
  std::regex reply("data (\\d+) pad \\d+ cmd [0-9a-f]+ reply queued (\\d+)");
  int withData = 0;
  for (std::sregex_iterator it(text.begin(), text.end(), reply), end; it != end; ++it) {
    if (std::stoul((*it)[2]) == 0) continue;
    ++withData;
    EXPECT_GT(std::stoul((*it)[1]), 0u) << it->str();
  }
  EXPECT_GT(withData, 0) << text;
}

// TLS 1.2 behind the node: the client commits to a key per curve in the session id and uses the one of the curve
// the real server picked; the node masks the real server's Finished; records carry explicit nonces under AES-GCM,
// the node's own as well when the real server's count from 0 (GnuTLS); later connections resume by ticket.
TEST_F(RestlsKernel, FetchesOverTLS12) {
  const uint16_t mixed = lowFreePort(), udpTunnel = lowFreePort(), tcpTunnel = lowFreePort(), ss = lowFreePort();
  const std::string log = dir_.string() + "/restls12.log";
  const char* expect[] = {"suite c02b curve 23 parrot 0", "suite cca9 curve 24 parrot 0", "parrot 1"};
  for (size_t i = 0; i < real12_.size(); ++i) {
    SCOPED_TRACE(expect[i]);
    std::filesystem::remove(log);
    std::unique_ptr<testsupport::ScriptNode> server(node(real12_[i], ss, log));
    ASSERT_NE(server->Port, 0);
    apply(proxy(server->Port, "restls pass", "", "TLS12"), mixed, udpTunnel, tcpTunnel, listener(ss));
    trustRoot();
    fetch(mixed, log);
    EXPECT_NE(testsupport::readFile(log).find(expect[i]), std::string::npos) << testsupport::readFile(log);
    // The first connection's ticket resumes the next: the session id commits to it, and the client's Finished,
    // which comes last then, goes into the first record's MAC.
    EXPECT_NE(testsupport::readFile(log).find("auth ok resumed"), std::string::npos) << testsupport::readFile(log);
  }
}

// Where the node does not prove itself (a wrong password, or a version hint that does not describe the real
// server), the handshake completes with the real server and the connection is plain TLS to it: its page comes
// back. The outbound fails such a dial.
TEST_F(RestlsKernel, UnauthenticatedServerIsPlainTLS) {
  const uint16_t ss = lowFreePort();
  const std::string log = dir_.string() + "/restls-plain.log";
  // page: what the real server's page shows; again: what it shows to a second connection of the same
  // configuration (s_server says "Reused" when the first one's TLS 1.2 ticket resumed it), none for no second.
  struct Case {
    uint16_t real;
    const char* password;
    const char* hint;
    const char* page;
    const char* again;
  };
  const Case cases[] = {{real_, "not the password", "tls13", "Cipher is", nullptr},
                        {real12_[0], "not the password", "tls12", "Cipher is", "Reused, TLSv1.2"},
                        {real12_[2], "not the password", "tls12", "GnuTLS", nullptr},
                        {real_, "restls pass", "tls12", "Cipher is", nullptr},
                        {real12_[0], "restls pass", "tls13", "Cipher is", nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.password) + " " + c.hint + " " + std::to_string(c.real));
    std::filesystem::remove(log);
    std::unique_ptr<testsupport::ScriptNode> server(node(c.real, ss, log));
    ASSERT_NE(server->Port, 0);
    auto cfg = NewRestlsConfig("restls.test", c.password, c.hint, "", "");
    ASSERT_TRUE(cfg) << cfg.error().Text();
    for (const char* want : {c.page, c.again}) {
      if (!want) continue;
      auto page = await([](uint16_t port, ConfigPtr cfg, std::string page) -> net::Task<Result<std::string>> {
        auto raw = co_await net::DialTCP(HostPort("127.0.0.1", port));
        if (!raw) co_return Fail(raw.error());
        (*raw)->SetDeadline(net::Clock::now() + std::chrono::seconds(30));
        auto r = co_await Handshake(Context::Background(), *raw, cfg);
        if (!r) co_return Fail(r.error());
        if ((*r)->Authenticated()) co_return Fail(Error("authenticated"));
        const std::string get = "GET / HTTP/1.0\r\n\r\n";
        const auto bytes = std::as_bytes(std::span(get));
        auto w = co_await (*r)->Write(bytes);
        if (!w) co_return Fail(w.error());
        std::string got;
        std::vector<std::byte> buf(16384);
        while (got.find(page) == std::string::npos) {
          auto n = co_await (*r)->Read(buf);
          if (!n) break;
          got.append(reinterpret_cast<const char*>(buf.data()), *n);
        }
        (*r)->Close();
        co_return got;
      }(server->Port, *cfg, want));
      ASSERT_TRUE(page) << page.error().Text() << "\n" << testsupport::readFile(log);
      EXPECT_NE(page->find(want), std::string::npos) << *page;
    }
    EXPECT_NE(testsupport::readFile(log).find("auth failed"), std::string::npos) << testsupport::readFile(log);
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
