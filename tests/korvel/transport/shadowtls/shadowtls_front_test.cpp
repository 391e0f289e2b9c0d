// "ss" with plugin shadow-tls through the kernel's own `shadowsocks` listener behind its shadow-tls front, each
// version, the handshake servers a loopback `openssl s_server -www` (TLS 1.2 only for version 1) and a TLS nginx
// picked by name: 10 MiB through the mixed port, and what `openssl s_client` sees of the front. The handshake
// servers are dialed through the tunnel with DIRECT as their special proxy (else the rules send them back to "s").
#include <gtest/gtest.h>

#include "korvel/adapter/inbound/listen.h"
#include "korvel/component/tls/hello.h"
#include "tests/korvel/transport/shadowsocks/ss_kernel.h"

namespace korvel::shadowsocks {
namespace {

using namespace sstest_kernel;

// Adds three TLS handshake servers to the web and DNS servers of SSServer. In these tests one
// kernel plays both ends: curl enters the mixed port, proxy "s" wraps the stream and dials the
// front on loopback, the front passes it to listener "ssin", and the IN-NAME rule sends it out
// directly to the web server. Without that rule the stream would match "s" again and loop.
class SSShadowTLS : public SSServer {
 protected:
  // Hides the base's static function of the same name, so it has to call it, and first: the base
  // sets dir_, from which tlsDir_ is built.
  static void SetUpTestSuite() {
    SSServer::SetUpTestSuite();
    tlsDir_ = dir_ / "tls";
    std::filesystem::create_directories(tlsDir_);
    // One certificate serves all three servers, so it names both localhost and nginx.test, the two
    // server names the tests ask for.
    auto c = testsupport::MakeCert("localhost", nullptr, false, -1, 30, "DNS:localhost,DNS:nginx.test");
    cert_ = (tlsDir_ / "c.pem").string();
    key_ = (tlsDir_ / "k.pem").string();
    testsupport::WriteFile(cert_, c.CertPEM());
    testsupport::WriteFile(key_, c.KeyPEM());
    s13_ = lowFreePort();
    s12_ = lowFreePort();
    named_ = lowFreePort();
    server13_ = new testsupport::PeerProcess({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(s13_),
                                              "-cert", cert_, "-key", key_, "-www", "-quiet"});
    // Limited to TLS 1.2: the handshake server for version 1, and the one a strict version 3 front
    // has to turn down.
    server12_ = new testsupport::PeerProcess({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(s12_),
                                              "-cert", cert_, "-key", key_, "-www", "-quiet", "-tls1_2"});
    // The fixed body shows a probe that the front chose this server by name and not its default
    // one.
    nginxTLS_ = testsupport::StartNginx(
        (tlsDir_).string(), "server { listen 127.0.0.1:" + std::to_string(named_) + " ssl; ssl_protocols TLSv1.3; ssl_certificate " + cert_ +
                                "; ssl_certificate_key " + key_ + "; location / { return 200 'picked by name\\n'; } }");
    // Stored and not asserted here; SetUp turns a false value into a failure of the test about to
    // run.
    tlsReady_ = testsupport::WaitListening("127.0.0.1", s13_) && testsupport::WaitListening("127.0.0.1", s12_) &&
                testsupport::WaitListening("127.0.0.1", named_);
  }
  // The TLS servers go before the base's teardown, which removes dir_ and with it their
  // certificate and key. Deleting a pointer that is still null does nothing.
  static void TearDownTestSuite() {
    delete server13_;
    delete server12_;
    delete nginxTLS_;
    SSServer::TearDownTestSuite();
  }
  // A fatal failure in the base leaves only the base's SetUp, so the check below still runs;
  // either failure keeps the test body from running.
  void SetUp() override {
    SSServer::SetUp();
    ASSERT_TRUE(tlsReady_) << "s_server or the TLS nginx did not start";
  }

  // The front knows two passwords, "front" as the main one and "user pass" for user u1; 'secret
  // pass' belongs to the Shadowsocks layer inside. The text in more lands within the shadow-tls
  // map, so it has to start with a comma, as in ", strict-mode: true".
  static std::string listener(uint16_t port, int version, uint16_t dest, const std::string& more = "") {
    return "{name: ssin, type: shadowsocks, listen: 127.0.0.1, port: " + std::to_string(port) +
           ", cipher: aes-128-gcm, password: 'secret pass', udp: false, shadow-tls: {enable: true, version: " +
           std::to_string(version) + ", password: front, users: [{name: u1, password: 'user pass'}], " +
           "handshake: {dest: '127.0.0.1:" + std::to_string(dest) + "', proxy: DIRECT}, handshake-for-server-name: " +
           "{nginx.test: {dest: '127.0.0.1:" + std::to_string(named_) + "', proxy: DIRECT}}" + more + "}}";
  }
  // Here password is the one for shadow-tls, while the Shadowsocks password is fixed to match
  // listener(). Unlike there, more is added after plugin-opts has closed, so it sets keys of the
  // proxy itself, such as ", client-fingerprint: chrome".
  static std::string proxy(uint16_t port, int version, const std::string& host, const std::string& password,
                           const std::string& more = "") {
    return "{name: s, type: ss, server: 127.0.0.1, port: " + std::to_string(port) +
           ", cipher: aes-128-gcm, password: 'secret pass', plugin: shadow-tls, plugin-opts: {host: " + host +
           ", password: '" + password + "', version: " + std::to_string(version) + ", skip-cert-verify: true}" +
           more + "}";
  }
  // What a TLS client without the password gets from the front for the name.
  static std::string probe(uint16_t port, const std::string& name) {
    // With -ign_eof the client keeps reading after printf has ended its input, so the reply is not
    // cut off; timeout bounds a front that never closes. Diagnostics are dropped, which leaves
    // just what the server sent.
    return sh("printf 'GET / HTTP/1.0\\r\\n\\r\\n' | timeout 20 openssl s_client -quiet -ign_eof -connect 127.0.0.1:" +
              std::to_string(port) + " -servername " + name + " 2>/dev/null")
        .out;
  }

  static inline std::filesystem::path tlsDir_;
  static inline std::string cert_, key_;
  static inline uint16_t s13_ = 0, s12_ = 0, named_ = 0;
  static inline testsupport::PeerProcess *server13_ = nullptr, *server12_ = nullptr, *nginxTLS_ = nullptr;
  static inline bool tlsReady_ = false;
};

TEST_F(SSShadowTLS, EachVersionCarriesTheFileAndShowsProbersTheRealSite) {
  for (int version : {1, 2, 3}) {
    SCOPED_TRACE(version);
    const uint16_t mixed = lowFreePort(), udpTunnel = lowFreePort(), tcpTunnel = lowFreePort();
    const uint16_t port = lowFreePort();
    // A fatal assertion inside apply only returns from apply, so the test goes on to the wait
    // below, which stops it if the front's port is not open. Version 1 gets the TLS 1.2 server,
    // the others the unrestricted one.
    apply(proxy(port, version, "localhost", "user pass", ", client-fingerprint: chrome"), mixed, udpTunnel,
          tcpTunnel, listener(port, version, version == 1 ? s12_ : s13_));
    ASSERT_TRUE(testsupport::WaitListening("127.0.0.1", port));
    download(mixed);
    // Version 1 authenticates nobody: a prober too is switched to the data server after the handshake.
    EXPECT_EQ(probe(port, "localhost").find("s_server") != std::string::npos, version != 1);
    // The map picks nginx by name; version 1 ignores it.
    auto named = probe(port, "nginx.test");
    // Comparing two booleans checks both directions at once: versions 2 and 3 must show the nginx
    // text, version 1 must not.
    EXPECT_EQ(named.find("picked by name") != std::string::npos, version != 1) << named.substr(0, 200);
  }
}

// Version 3 accepts the main password as well as a user's. The host nginx.test is in the front's
// map and leads to the nginx that speaks only TLS 1.3; localhost is not, so it falls back to the
// default server s13_.
TEST_F(SSShadowTLS, HandshakeByNameAndTheMainPassword) {
  struct Case {
    std::string host, password, more;
  } cases[] = {{"nginx.test", "front", ""}, {"nginx.test", "user pass", ", client-fingerprint: chrome"},
               {"localhost", "front", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " " + c.password + c.more);
    const uint16_t mixed = lowFreePort(), udpTunnel = lowFreePort(), tcpTunnel = lowFreePort();
    const uint16_t port = lowFreePort();
    apply(proxy(port, 3, c.host, c.password, c.more), mixed, udpTunnel, tcpTunnel, listener(port, 3, s13_));
    ASSERT_TRUE(testsupport::WaitListening("127.0.0.1", port));
    download(mixed);
  }
}

// The first two rows use a password that is neither the main one nor u1's. The third has the right
// password and fails on the TLS version alone; strict-mode is set on the listener, not on the
// proxy.
TEST_F(SSShadowTLS, WrongPasswordAndStrictModeCarryNothing) {
  struct Case {
    const char* name;
    int version;
    std::string password;
    uint16_t dest;
    std::string more;
  } cases[] = {{"v3 wrong password", 3, "wrong", s13_, ""},
               {"v2 wrong password", 2, "wrong", s13_, ""},
               {"v3 strict over TLS 1.2", 3, "user pass", s12_, ", strict-mode: true"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint16_t mixed = lowFreePort(), udpTunnel = lowFreePort(), tcpTunnel = lowFreePort();
    const uint16_t port = lowFreePort();
    apply(proxy(port, c.version, "localhost", c.password), mixed, udpTunnel, tcpTunnel,
          listener(port, c.version, c.dest, c.more));
    // Makes sure the front is up, so that a failed request below is not just a port nobody listens
    // on.
    ASSERT_TRUE(testsupport::WaitListening("127.0.0.1", port));
    // curl prints 000 when no HTTP reply came, and the time limit ends a connection that merely
    // hangs.
    auto curl = sh("curl -s --max-time 15 -o /dev/null -w '%{http_code}' --socks5 127.0.0.1:" +
                   std::to_string(mixed) + " http://127.0.0.1:" + std::to_string(web_) + "/small.txt");
    EXPECT_NE(curl.out, "200");
  }
}

}  // namespace
}  // namespace korvel::shadowsocks

namespace korvel::shadowsocks {
namespace {

// The ClientHello an "ss" proxy with plugin shadow-tls sends first, read by a listener standing in for the node.
Result<tls::ClientHello> capturedHello(const std::string& pluginOpts, const std::string& more) {
  // Port 0 lets the system pick a free port, which is then read back into the proxy's
  // configuration.
  auto l = inbound::Listen("tcp", "127.0.0.1:0");
  if (!l) return Fail(l.error());
  auto p = adapter::ParseProxy(sstest_kernel::entry(
      "{name: s, type: ss, server: 127.0.0.1, port: " + std::to_string((*l)->Addr().Port()) +
      ", cipher: aes-128-gcm, password: pw, plugin: shadow-tls, plugin-opts: {host: example.test, password: x, " +
      pluginOpts + "}" + more + "}"));
  if (!p) return Fail(p.error());
  // Accept and dial run side by side because the listener never answers the hello: waiting for the
  // dial before reading would block on a handshake that cannot finish.
  auto accepted = socktest::start((*l)->Accept());
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::TCP;
  m->Host = "example.test";
  m->DstPort = 80;
  auto dial = socktest::start((*p)->DialContext(Context::Background(), m));
  auto peer = accepted.get();
  if (!peer) return Fail(peer.error());
  (*peer)->SetReadDeadline(net::Clock::now() + std::chrono::seconds(10));
  // A TLS record starts with five bytes: type, two of version and two of length. Only the first
  // record is read, so the whole hello has to fit in it.
  std::string rec(5, '\0');
  Error e = socktest::await(net::ReadFull(**peer, std::as_writable_bytes(std::span(rec.data(), 5))));
  if (!e) {
    // The length is big-endian: bytes 0x02 0x00 give 2 << 8 | 0 = 512. The casts keep bytes from
    // 0x80 up from turning negative where char is signed.
    size_t n = (static_cast<uint8_t>(rec[3]) << 8) | static_cast<uint8_t>(rec[4]);
    rec.resize(5 + n);
    e = socktest::await(net::ReadFull(**peer, std::as_writable_bytes(std::span(rec.data() + 5, n))));
  }
  // Closed before the dial is awaited: its recovery dials again.
  (*l)->Close();
  (*peer)->Close();
  (void)dial.get();
  // The read error is reported only now, so that a failed read also closes the sockets and waits
  // for the dial.
  if (e) return Fail(e);
  return tls::ParseClientHello(std::string_view(rec).substr(5));
}

bool has(const std::vector<uint16_t>& v, uint16_t x) { return std::find(v.begin(), v.end(), x) != v.end(); }

// GREASE values are reserved numbers that Chrome mixes into its lists, so finding one among the
// cipher suites marks a browser-shaped hello.
bool greased(const tls::ClientHello& h) {
  return std::any_of(h.cipherSuites.begin(), h.cipherSuites.end(), tls::IsGREASE);
}

TEST(SSShadowTLSHello, WhatEachVersionOffers) {
  constexpr uint16_t kMLKEM = 4588;
  // opts goes into plugin-opts and more onto the proxy; the rest is what the hello must show. The
  // version 1 row expects no GREASE and no TLS 1.3 although it asks for the chrome fingerprint,
  // and of the chrome rows only those of version 3 expect the kMLKEM group.
  struct Case {
    const char* name;
    std::string opts, more;
    std::vector<std::string> alpn;
    bool browser, mlkem, tls13;
  } cases[] = {
      {"v2 chrome, no alpn", "version: 2", ", client-fingerprint: chrome", {"h2", "http/1.1"}, true, false, true},
      {"v3 chrome, no alpn", "version: 3", ", client-fingerprint: chrome", {"h2", "http/1.1"}, true, true, true},
      {"v3 chrome, http/1.1 alone", "version: 3, alpn: [http/1.1]", ", client-fingerprint: chrome", {"http/1.1"},
       true, true, true},
      {"v1 chrome", "version: 1", ", client-fingerprint: chrome", {"h2", "http/1.1"}, false, false, false},
      {"v3 without fingerprint", "version: 3", "", {"h2", "http/1.1"}, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = capturedHello(c.opts, c.more);
    ASSERT_TRUE(h) << h.error().Text();
    // The vectors are compared in order, so the preference among the protocols counts too.
    EXPECT_EQ(h->ALPN(), c.alpn);
    EXPECT_EQ(greased(*h), c.browser);
    // A group can be listed as supported without a key share being sent for it, hence the two
    // separate checks.
    EXPECT_EQ(has(h->SupportedGroups(), kMLKEM), c.mlkem);
    EXPECT_EQ(has(h->KeyShareGroups(), kMLKEM), c.mlkem);
    // 0x0304 is TLS 1.3 in the supported_versions extension.
    EXPECT_EQ(has(h->SupportedVersions(), 0x0304), c.tls13);
    EXPECT_EQ(h->ServerName(), "example.test");
    // Checked for version 1 as well; 32 bytes is the longest session id TLS permits.
    EXPECT_EQ(h->sessionId.size(), 32u);
  }
}

}  // namespace
}  // namespace korvel::shadowsocks
