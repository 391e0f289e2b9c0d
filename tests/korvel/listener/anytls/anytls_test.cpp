// The AnyTLS listener and outbound in a running kernel: a certificate made by `openssl req`, an "anytls"
// `listeners` entry that sends its streams DIRECT, and an "anytls" proxy towards it; curl and dig through the
// kernel's mixed port and a udp tunnel reach loopback nginx and dnsmasq. Then the server's refusals, its plain-TCP
// mode, its socket handling and its client-certificate demand.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "korvel/adapter/inbound/inbound.h"
#include "korvel/adapter/outbound/anytls.h"
#include "korvel/constant/path/path.h"
#include "korvel/hub/executor/executor.h"
#include "korvel/listener/anytls/anytls.h"
#include "korvel/listener/entries/anytls.h"
#include "korvel/listener/legacy/legacy.h"
#include "korvel/listener/patch/patch.h"
#include "korvel/transport/anytls/client.h"
#include "korvel/transport/anytls/session/frame.h"
#include "korvel/tunnel/tunnel.h"
// The kernel's threads are joined before exit, so their TLS state is freed while OpenSSL still runs.
#include "tests/korvel/transport/vmess/pool_shutdown.h"
#include "tests/support/await.h"
#include "tests/support/kernel_fixture.h"
#include "tests/support/nginx.h"
#include "tests/support/peer_process.h"
#include "tests/support/ports.h"
#include "tests/support/shell.h"
#include "tests/support/test_certs.h"

namespace korvel::listener::anytls {
namespace {

using namespace std::chrono_literals;
using testsupport::await;
using testsupport::lowFreePort;
using testsupport::sh;
namespace at = ::korvel::anytls;

// Returns the digest as raw bytes rather than hex. The length is passed to the string constructor,
// so zero bytes inside the digest are kept.
std::string digestOf(const std::string& password) {
  auto d = at::PasswordSha256(password);
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

// A blocking loopback TCP client with a receive time-out.
class RawClient {
 public:
  // The constructor cannot report a failed connect through ASSERT, so it stores the result in ok_.
  // Tests check ok() before they send.
  explicit RawClient(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    // Ten seconds bounds a read from a server that stays silent. Read then returns what it has, so
    // an empty result alone does not tell a closed connection from a quiet one.
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawClient() { ::close(fd_); }
  bool ok() const { return ok_; }
  // MSG_NOSIGNAL matters when the server has already dropped the connection: a plain send could
  // raise SIGPIPE and kill the whole test process. The send result is not looked at, since the
  // tests judge by what comes back.
  void Send(const std::string& b) { ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL); }
  // Closes the sending half alone: the server sees the end of the stream, while this side can
  // still read an answer.
  void CloseWrite() { ::shutdown(fd_, SHUT_WR); }
  // Reads until n bytes, the end or the time-out.
  std::string Read(size_t n) {
    std::string out;
    char buf[4096];
    // Each recv is capped at what is still missing, so the result never exceeds n and later bytes
    // stay in the socket.
    while (out.size() < n) {
      ssize_t r = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      // Zero is the peer's orderly end, a negative value a reset or the time-out. In either case
      // the bytes gathered so far are returned.
      if (r <= 0) break;
      out.append(buf, static_cast<size_t>(r));
    }
    return out;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// Builds one session frame: room for the header is reserved first, putHeader fills it in place,
// and the payload follows. The length field takes 16 bits, so a payload must stay below 65536
// bytes.
std::string frame(uint8_t cmd, uint32_t id, const std::string& payload = {}) {
  std::string f(at::session::HeaderSize, '\0');
  at::session::putHeader(reinterpret_cast<std::byte*>(f.data()), cmd, id, static_cast<uint16_t>(payload.size()));
  return f + payload;
}

// Lays out the client's first packet: 32 digest bytes, the padding length as two bytes with the
// high one first, then that many zero bytes. Padding 30 gives 32 + 2 + 30 = 64 bytes; padding
// 16351 is written as 63, 223 and gives 16385 bytes, one more than 16 KiB.
std::string authPacket(const std::string& password, uint16_t padding) {
  return digestOf(password) + std::string{char(padding >> 8), char(padding & 0xff)} + std::string(padding, '\0');
}

class AnyTLSKernel : public ::testing::Test {
 protected:
  static constexpr size_t kBig = 10u << 20;

  // Runs once for the suite and makes no assertion itself. The outcome is kept in ready_, which
  // SetUp asserts before each test.
  static void SetUpTestSuite() {
    // The process id keeps test processes running at the same time out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() / ("anytls-" + std::to_string(::getpid()));
    const std::string d = dir_.string();
    std::filesystem::create_directories(d + "/www");
    // Certificate paths must lie under the kernel's home.
    constant::SetHomeDir(d);
    testsupport::WriteRandomFile(d + "/www/big.bin", kBig, 11);
    // The certificate is self-signed, so clients here have to skip verification. The command's
    // result is not inspected; the existence of cert.pem, checked below, tells whether it worked.
    auto req = sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "
                  "/CN=anytls.test -addext subjectAltName=DNS:anytls.test,IP:127.0.0.1 -keyout " +
                  d + "/key.pem -out " + d + "/cert.pem 2>&1");
    web_ = lowFreePort();
    nginx_ = testsupport::StartNginx(d, testsupport::NginxFileServer(web_, d + "/www"));
    dns_ = lowFreePort();
    // This fixed answer for h.test is what the dig check compares against.
    dnsmasq_ = testsupport::StartDnsmasq(dns_, "h.test,10.1.2.5");
    ready_ = std::filesystem::exists(d + "/cert.pem") && testsupport::WaitListening("127.0.0.1", web_) &&
             testsupport::WaitListening("127.0.0.1", dns_);
  }
  static void TearDownTestSuite() {
    // The kernel stops first, so it is no longer using the servers or the certificate files when
    // those are removed.
    testsupport::StopKernel();
    delete nginx_;
    delete dnsmasq_;
    std::filesystem::remove_all(dir_);
  }
  // A fatal failure in SetUp makes GoogleTest skip the test body, so a missing tool shows up as
  // this message and not as a string of unrelated failures.
  void SetUp() override { ASSERT_TRUE(ready_) << "openssl, nginx or dnsmasq did not start"; }

  static std::string cert() { return dir_.string() + "/cert.pem"; }
  static std::string key() { return dir_.string() + "/key.pem"; }

  // Applies a configuration with the mixed port, the given listener and proxy lines, and a udp tunnel through
  // proxy "a"; the listeners are patched as the core does.
  static void apply(uint16_t mixed, uint16_t udpTunnel, const std::string& listener, const std::string& proxy) {
    // The single rule sends the mixed port's traffic to proxy "a", and the tunnel names "a"
    // itself. A listener that is to carry streams therefore needs "proxy: DIRECT" in its entry;
    // otherwise the rule would hand its streams back to "a" and so to the listener again.
    std::string doc = "mixed-port: " + std::to_string(mixed) +
                      "\nbind-address: 127.0.0.1\nallow-lan: false\nmode: rule\nlog-level: silent\nlisteners:\n  - " +
                      listener + "\nproxies:\n  - " + proxy + "\ntunnels:\n  - udp,127.0.0.1:" +
                      std::to_string(udpTunnel) + ",127.0.0.1:" + std::to_string(dns_) + ",a\nrules:\n  - MATCH,a\n";
    auto cfg = testsupport::ApplyKernel(doc, mixed);
    // A fatal assertion in a helper returns from the helper alone, and the calling test goes on
    // with its next statement.
    ASSERT_TRUE(cfg);
    listeners_ = cfg->Listeners;
  }

  static outbound::AnyTLSOption option(uint16_t port, const std::string& password) {
    outbound::AnyTLSOption o;
    o.Name = "c";
    o.Server = "127.0.0.1";
    o.Port = port;
    o.Password = password;
    // The test certificate has no issuer that the client knows.
    o.SkipCertVerify = true;
    return o;
  }

  // "GET /big.bin" through the outbound; whether an answer came.
  static bool fetch(outbound::AnyTLS& out) {
    auto m = std::make_shared<constant::Metadata>();
    m->NetWork = constant::NetWork::TCP;
    m->DstIP = IP::V4(127, 0, 0, 1);
    m->DstPort = web_;
    // A successful dial does not yet prove that the server accepted the client. In TLS 1.3, for
    // example, the client can finish its handshake before the server refuses its certificate, so
    // the verdict waits for bytes from the web server.
    auto c = await(out.DialContext(Context::Background(), m));
    if (!c) return false;
    const std::string req = "GET /big.bin HTTP/1.0\r\n\r\n";
    auto w = await((*c)->Write(std::as_bytes(std::span(req.data(), req.size()))));
    (*c)->SetReadDeadline(net::Clock::now() + 10s);
    // Sixteen bytes are enough to show an answer; the rest of the file is dropped with the
    // connection.
    std::vector<std::byte> buf(16);
    auto r = await((*c)->Read(buf));
    (*c)->Close();
    return w && r && *r > 0;
  }

  // The fixture's state is static because GoogleTest makes a new fixture object for each test,
  // while the directory, the servers and the ports serve the whole suite.
  static inline std::filesystem::path dir_;
  static inline testsupport::PeerProcess* nginx_ = nullptr;
  static inline testsupport::PeerProcess* dnsmasq_ = nullptr;
  static inline uint16_t web_ = 0, dns_ = 0;
  static inline bool ready_ = false;
  static inline InboundListenerMap listeners_;
};

TEST_F(AnyTLSKernel, CarriesTCPAndUDPThroughTheListener) {
  const uint16_t mixed = lowFreePort(), udpTunnel = lowFreePort(), p1 = lowFreePort(), p2 = lowFreePort();
  // The listener gets two ports in one entry and the proxy dials the second, so the transfer also
  // proves that the later port of the list is served.
  apply(mixed, udpTunnel,
        "{name: in, type: anytls, listen: 127.0.0.1, port: '" + std::to_string(p1) + "," + std::to_string(p2) +
            "', proxy: DIRECT, users: {u: 'secret pass'}, certificate: '" + cert() + "', private-key: '" + key() +
            "'}",
        "{name: a, type: anytls, server: 127.0.0.1, port: " + std::to_string(p2) +
            ", password: 'secret pass', sni: anytls.test, skip-cert-verify: true, udp: true}");
  ASSERT_TRUE(listeners_.contains("in"));
  EXPECT_EQ(listeners_["in"]->Address(), "127.0.0.1:" + std::to_string(p1) + ",127.0.0.1:" + std::to_string(p2));

  const std::string d = dir_.string(), out = d + "/got.bin";
  // The curl error message is appended without a separator. It is empty on success, which leaves
  // "200 10485760"; on failure the mismatch shows the reason.
  auto curl = sh("curl -sS -o " + out + " -w '%{http_code} %{size_download}%{errormsg}' --socks5 127.0.0.1:" +
                 std::to_string(mixed) + " http://127.0.0.1:" + std::to_string(web_) + "/big.bin");
  EXPECT_EQ(curl.out, "200 " + std::to_string(kBig));
  // The size alone would not reveal altered or reordered bytes. cmp prints nothing for equal
  // files, so "same" comes from the echo that runs on success.
  EXPECT_EQ(sh("cmp " + out + " " + d + "/www/big.bin && echo same").out, "same\n");
  std::filesystem::remove(out);

  // The query enters the kernel's udp tunnel, crosses proxy "a" and the listener, and leaves
  // DIRECT to dnsmasq. This covers UDP carried inside the AnyTLS session.
  auto dig = sh("dig +short +time=3 +tries=2 @127.0.0.1 -p " + std::to_string(udpTunnel) + " h.test A");
  EXPECT_EQ(dig.out, "10.1.2.5\n");
}

TEST_F(AnyTLSKernel, WrongPasswordGetsNoByte) {
  const uint16_t mixed = lowFreePort(), udpTunnel = lowFreePort(), p = lowFreePort();
  // This listener needs no "proxy" entry, because the client below sends authentication and
  // settings but opens no stream.
  apply(mixed, udpTunnel,
        "{name: in, type: anytls, listen: 127.0.0.1, port: " + std::to_string(p) +
            ", users: {u: right}, certificate: '" + cert() + "', private-key: '" + key() + "'}",
        "{name: a, type: anytls, server: 127.0.0.1, port: " + std::to_string(p) + ", password: right}");
  const std::string d = dir_.string();
  // The right password with settings gets the scheme and the server's settings; a wrong one gets nothing.
  for (const auto& [password, answered] : {std::pair{std::string("right"), true}, std::pair{std::string("wrong"), false}}) {
    SCOPED_TRACE(password);
    testsupport::writeFile(d + "/req.bin", authPacket(password, 5) + frame(at::session::ClientSettings, 0, "v=2"));
    // The sleep holds standard input open long enough for an answer. With -quiet the session
    // details are left out, so wc counts what the server sent; -quiet also makes s_client ignore
    // the end of its input, which -no_ign_eof undoes so that it exits.
    auto r = sh("timeout 10 sh -c '(cat " + d + "/req.bin; sleep 1) | openssl s_client -connect 127.0.0.1:" +
                std::to_string(p) + " -quiet -no_ign_eof 2>/dev/null' | wc -c");
    EXPECT_EQ(std::stoi(r.out) > 0, answered) << r.out;
  }
}

TEST_F(AnyTLSKernel, ListenerSchemeReachesTheNextDial) {
  const uint16_t mixed = lowFreePort(), udpTunnel = lowFreePort(), p = lowFreePort();
  apply(mixed, udpTunnel,
        "{name: in, type: anytls, listen: 127.0.0.1, port: " + std::to_string(p) +
            ", proxy: DIRECT, users: {u: pw}, padding-scheme: \"stop=2\\n0=777-777\\n1=300-300\", certificate: '" +
            cert() + "', private-key: '" + key() + "'}",
        "{name: a, type: anytls, server: 127.0.0.1, port: " + std::to_string(p) + ", password: pw, skip-cert-verify: true}");
  // A separate outbound is made here instead of using the kernel's proxy "a", so that the test can
  // look at its padding holder.
  auto out = outbound::NewAnyTLS(option(p, "pw"));
  ASSERT_TRUE(out);
  auto holder = (*out)->Client()->Padding();
  // Establishes the starting point: before the first dial the outbound uses the built-in scheme,
  // so the change seen later must have come from the server.
  EXPECT_EQ(holder->Load()->Md5(), at::padding::DefaultPaddingFactory()->Md5());
  EXPECT_TRUE(fetch(**out));
  // The factory is loaded again because the holder's content is replaced when the server's scheme
  // arrives.
  auto f = holder->Load();
  EXPECT_EQ(f->RawScheme(), "stop=2\n0=777-777\n1=300-300");
  std::array<uint8_t, 32> digest{};
  EXPECT_EQ(at::AuthPacket(digest, *f).size(), 34u + 777u);  // what the next dial sends
}

// A listener made directly, serving plain TCP.
ListenerPtr insecure(uint16_t port, std::string scheme = {}) {
  config::AnyTLSServer cfg;
  cfg.Enable = true;
  cfg.Listen = "127.0.0.1:" + std::to_string(port);
  cfg.Users = {{"u", "pw"}};
  cfg.AllowInsecure = true;
  cfg.PaddingScheme = std::move(scheme);
  auto l = Listener::New(cfg, ::korvel::tunnel::Tunnel(), {});
  EXPECT_TRUE(l) << l.error().Text();
  // Failure is reported above and yields null, so callers have to assert the pointer before using
  // it.
  return l ? *l : nullptr;
}

TEST_F(AnyTLSKernel, PlainTCPAuthenticationPacket) {
  const uint16_t port = lowFreePort();
  auto l = insecure(port);
  ASSERT_TRUE(l);
  // The client names the checksum of the scheme the server already uses. The server then has no
  // scheme to send and answers with its settings frame alone, which allows an exact comparison.
  const std::string settings = frame(at::session::ClientSettings, 0, "v=2\npadding-md5=" +
                                                                        at::padding::DefaultPaddingFactory()->Md5());
  const std::string serverSettings = frame(at::session::ServerSettings, 0, "v=2");
  // An empty want means that the server must not send a single byte.
  struct Case {
    const char* what;
    std::vector<std::string> pieces;  // sent one by one, a pause between
    std::string want;
  } cases[] = {
      {"whole", {authPacket("pw", 30) + settings}, serverSettings},
      {"split in the digest and the padding", {authPacket("pw", 30).substr(0, 20), authPacket("pw", 30).substr(20, 10),
                                               authPacket("pw", 30).substr(30) + settings}, serverSettings},
      {"wrong password", {authPacket("nope", 30) + settings}, ""},
      {"padding past the buffer", {authPacket("pw", 16351) + settings}, ""},
      {"short and closed", {authPacket("pw", 30).substr(0, 33)}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawClient rc(port);
    ASSERT_TRUE(rc.ok());
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      // The pause lets each piece go out by itself, so the server has to assemble the packet from
      // several reads. In the split case the first two pieces carry 20 and 10 bytes, still short
      // of the 32-byte digest.
      if (i) std::this_thread::sleep_for(50ms);
      rc.Send(c.pieces[i]);
    }
    // Applies to the 33-byte case, one byte short of digest and length field. Ending the stream
    // tells the server that nothing more follows, so it need not wait for its own deadline.
    if (c.pieces.back().size() < 34) rc.CloseWrite();
    // For an expected silence one byte is still requested: Read(0) would return at once and the
    // check would pass whatever the server did.
    EXPECT_EQ(rc.Read(c.want.empty() ? 1 : c.want.size()), c.want);
  }
  l->Close();
}

TEST_F(AnyTLSKernel, NewRefusals) {
  const std::string d = dir_.string();
  const uint16_t free1 = lowFreePort();
  // A second address that is taken fails New and frees the first.
  int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so the system picks a free one at bind; getsockname below reads back
  // which one it was.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&a), &len);
  const uint16_t busy = ntohs(a.sin_port);

  const std::string one = "127.0.0.1:" + std::to_string(free1);
  // Each case changes a configuration that holds just Enable and the free address. An empty want
  // accepts whatever error text comes, as for the taken port.
  struct Case {
    const char* what;
    std::function<void(config::AnyTLSServer&)> set;
    std::string want;
  } cases[] = {
      {"no certificate", [](auto&) {}, "disallow using AnyTLS without certificates/allow-insecure config"},
      {"taken second address",
       [&](auto& c) {
         c.Listen = one + ",127.0.0.1:" + std::to_string(busy);
         c.AllowInsecure = true;
       },
       ""},
      {"scheme without stop",
       [](auto& c) {
         c.AllowInsecure = true;
         c.PaddingScheme = "0=1-2";
       },
       "incorrect padding scheme format"},
      {"scheme too long for a frame",
       [](auto& c) {
         c.AllowInsecure = true;
         // Besides being long, the scheme does have a stop line, which sets it apart from the case
         // above. Its 70000 digits exceed the 65535 bytes that a frame's 16-bit length can
         // express.
         c.PaddingScheme = "stop=1\n9=" + std::string(70000, '1');
       },
       "incorrect padding scheme format"},
      {"ech key",
       [](auto& c) {
         c.Certificate = cert();
         c.PrivateKey = key();
         c.EchKey = "x";
       },
       "parse ECH keys failed, maybe format error:invalid ECH keys pem, or path error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    config::AnyTLSServer cfg;
    cfg.Enable = true;
    cfg.Listen = one;
    c.set(cfg);
    auto l = Listener::New(cfg, ::korvel::tunnel::Tunnel(), {});
    ASSERT_FALSE(l);
    if (!c.want.empty()) {
      // The ECH key's text goes on with the path it tried.
      if (c.want.ends_with(": ")) EXPECT_TRUE(l.error().Text().starts_with(c.want)) << l.error().Text();
      else EXPECT_EQ(l.error().Text(), c.want);
    }
    // Every case lists free1, so each refusal, including one that comes after the first address
    // was bound, must leave that port free for the next case.
    EXPECT_TRUE(testsupport::bindsNow(SOCK_STREAM, free1));  // nothing left open
  }
  ::close(taken);
}

TEST_F(AnyTLSKernel, ClientAuthCertAloneDemandsAClientCertificate) {
  // The authority is its own issuer and signs the client's certificate. The listener is given the
  // authority's certificate alone, with no separate setting that asks for client authentication.
  auto ca = testsupport::MakeCert("anytls test ca", nullptr, true, -1, 2);
  auto leaf = testsupport::MakeCert("client", &ca, false, -1, 2);
  const std::string d = dir_.string();
  testsupport::writeFile(d + "/ca.pem", ca.CertPEM());
  testsupport::writeFile(d + "/client.pem", leaf.CertPEM());
  testsupport::writeFile(d + "/client.key", leaf.KeyPEM());
  const uint16_t port = lowFreePort();
  config::AnyTLSServer cfg;
  cfg.Enable = true;
  cfg.Listen = "127.0.0.1:" + std::to_string(port);
  cfg.Users = {{"u", "pw"}};
  cfg.Certificate = cert();
  cfg.PrivateKey = key();
  cfg.ClientAuthCert = d + "/ca.pem";
  auto l = Listener::New(cfg, ::korvel::tunnel::Tunnel(), {});
  ASSERT_TRUE(l) << l.error().Text();
  // Both runs use the same listener and password, so the client certificate is the one thing that
  // can explain the different outcome.
  for (bool withCert : {false, true}) {
    SCOPED_TRACE(withCert);
    auto o = option(port, "pw");
    if (withCert) {
      o.Certificate = d + "/client.pem";
      o.PrivateKey = d + "/client.key";
    }
    auto out = outbound::NewAnyTLS(o);
    ASSERT_TRUE(out);
    // Without a certificate the server ends the handshake, so the stream gets no answer.
    EXPECT_EQ(fetch(**out), withCert);
    (*out)->Close();
  }
  (*l)->Close();
}

TEST_F(AnyTLSKernel, ClientStoppingShortIsDropped) {
  // One deadline covers the TLS handshake and the whole authentication packet.
  struct Case {
    // The first client connects and never starts its handshake. The second sends 40 of its 64
    // bytes: digest and length are complete, but just 6 of the 30 padding bytes arrive.
    const char* what;
    bool tls;
    std::string sent;
  } cases[] = {
      {"TLS, no handshake", true, ""},
      {"plain, the packet cut in its padding", false, authPacket("pw", 30).substr(0, 40)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const uint16_t port = lowFreePort();
    config::AnyTLSServer cfg;
    cfg.Enable = true;
    cfg.Listen = "127.0.0.1:" + std::to_string(port);
    cfg.Users = {{"u", "pw"}};
    if (c.tls) {
      cfg.Certificate = cert();
      cfg.PrivateKey = key();
    } else {
      cfg.AllowInsecure = true;
    }
    auto l = Listener::New(cfg, ::korvel::tunnel::Tunnel(), {});
    ASSERT_TRUE(l) << l.error().Text();
    (*l)->SetAuthTimeout(300ms);
    RawClient rc(port);
    ASSERT_TRUE(rc.ok());
    if (!c.sent.empty()) rc.Send(c.sent);
    // An empty read results from a drop as well as from the client's time-out, so the elapsed time
    // has to separate them: 300 milliseconds on the server against 10 seconds here, with 5 seconds
    // as a generous line between.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(rc.Read(1), "");
    // Dropped by the server, not ended by the client's own 10-second read time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    (*l)->Close();
  }
}

// A plain TEST is enough, since nothing here needs the suite's web server, name server or kernel
// configuration. The listener is there so that the TCP connect succeeds and the failure can come
// from the TLS settings.
TEST(AnyTLSOutbound, TLSSettingsThatFailTheDial) {
  const uint16_t port = lowFreePort();
  auto l = insecure(port);
  ASSERT_TRUE(l);
  struct Case {
    const char* what;
    std::function<void(outbound::AnyTLSOption&)> set;
    std::string want;
  } cases[] = {
      // The list reaches the own engine, which finds nothing it can encrypt to in it.
      {"ech", [](auto& o) { o.ECHOpts.Enable = true, o.ECHOpts.Config = "AAEC"; }, "tls: malformed ECHConfig"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    outbound::AnyTLSOption o;
    o.Name = "c";
    o.Server = "127.0.0.1";
    o.Port = port;
    o.Password = "pw";
    c.set(o);
    // Construction accepts the setting; the error appears when the outbound dials.
    auto out = outbound::NewAnyTLS(o);
    ASSERT_TRUE(out);
    auto m = std::make_shared<constant::Metadata>();
    m->NetWork = constant::NetWork::TCP;
    m->DstIP = IP::V4(127, 0, 0, 1);
    // The target is never contacted, because the dial fails before a stream is opened.
    m->DstPort = 9;
    auto conn = await((*out)->DialContext(Context::Background(), m));
    ASSERT_FALSE(conn);
    // The text is searched for and not compared whole, so context added around the TLS error does
    // not matter.
    EXPECT_NE(conn.error().Text().find(c.want), std::string::npos) << conn.error().Text();
    (*out)->Close();
  }
  l->Close();
}

}  // namespace
}  // namespace korvel::listener::anytls
