// The Hysteria2 listener and outbound in a running kernel: a "hysteria2" `listeners` entry that sends its
// streams DIRECT and a "hysteria2" proxy towards it; curl through the mixed port fetches 10 MiB from loopback
// nginx and dig through a udp tunnel asks loopback dnsmasq, over each layer and rate setting. A wrong password
// fails and sees the file masquerade, which serves only what lies below its root. Downloads go on while the
// client's NAT rebinds, ours and gtlsclient's. Then what construction refuses.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "korvel/adapter/outbound/hysteria2.h"
#include "korvel/common/base/first_of.h"
#include "korvel/common/net/socket.h"
#include "korvel/constant/path/path.h"
#include "korvel/listener/entries/hysteria2.h"
#include "korvel/listener/hysteria2/hysteria2.h"
#include "korvel/listener/hysteria2/masquerade.h"
#include "korvel/transport/http3/http3.h"
#include "korvel/tunnel/statistic/manager.h"
#include "korvel/tunnel/tunnel.h"
#include "tests/korvel/transport/vmess/pool_shutdown.h"
#include "tests/support/await.h"
#include "tests/support/kernel_fixture.h"
#include "tests/support/nginx.h"
#include "tests/support/peer_process.h"
#include "tests/support/ports.h"
#include "tests/support/relay.h"
#include "tests/support/shell.h"

namespace korvel::listener::hysteria2 {
namespace {

using testsupport::lowFreePort;
using testsupport::sh;
using namespace std::chrono_literals;

// The users the inbound reported for its connections.
struct hy2Users {
  // Guards seen: the hook runs wherever the kernel admits a connection, while the test's own
  // thread reads the list through get().
  std::mutex mu;
  std::vector<std::string> seen;
  // The hook holds a bare this, so the object must stay at its address while the hook is set, and
  // the destructor has to clear it. Connections that joined before construction are not recorded,
  // so a test builds this after apply() and before its first transfer.
  hy2Users() {
    statistic::SetConnectionJoinHook([this](const statistic::TrackerPtr& t) {
      auto m = t->Info()->Metadata;
      // A fetch also shows up as a connection of the mixed port. Only those that came in through
      // the hysteria2 listener carry the user it authenticated, so the others are dropped before
      // the lock is taken.
      if (m->Type != constant::Type::HYSTERIA2) return;
      std::lock_guard lk(mu);
      seen.push_back(m->InUser);
    });
  }
  ~hy2Users() { statistic::SetConnectionJoinHook(nullptr); }
  std::vector<std::string> get() {
    std::lock_guard lk(mu);
    return seen;
  }
};

// A STUN responder on loopback: every Binding request gets a success response with the sender's address as
// XOR-MAPPED-ADDRESS (IPv4).
class stunResponder {
 public:
  // The thread starts last, once the socket is bound and port_ is known, so loop() finds fd_ ready
  // and a caller can put port() into a configuration at once.
  stunResponder() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // sin_port was left 0, so the system chose the port at bind; getsockname reads it back into
    // the same structure.
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    th_ = std::thread([this] { loop(); });
  }
  // The order matters: the flag lets loop() end within one poll timeout, join waits for that, and
  // only then is the descriptor closed, so the thread never polls a closed or reused one.
  ~stunResponder() {
    stop_ = true;
    th_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  int answered() const { return answered_.load(); }

 private:
  void loop() {
    uint8_t b[1500];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 100 ms timeout is what makes the loop look at stop_ again when nothing arrives.
      // Timeouts and poll errors both go round again.
      if (::poll(&p, 1, 100) <= 0) continue;
      sockaddr_in from{};
      socklen_t n = sizeof from;
      auto got = ::recvfrom(fd_, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &n);
      // Accepts only a bare 20-byte STUN header of type 0x0001, a Binding request. One that
      // carries attributes is longer and gets no answer.
      if (got != 20 || b[0] != 0x00 || b[1] != 0x01) continue;
      uint8_t r[32];
      // Copying the request's header keeps the magic cookie and the transaction ID, by which the
      // asker matches the answer to its request. Only the type (0x0101, success) and the length
      // are overwritten; the length of 12 counts what follows the header.
      std::memcpy(r, b, 20);
      r[0] = 0x01, r[1] = 0x01, r[2] = 0, r[3] = 12;
      const uint16_t xport = ntohs(from.sin_port) ^ 0x2112;
      const uint32_t xaddr = ntohl(from.sin_addr.s_addr) ^ 0x2112A442u;
      // Attribute type 0x0020 and value length 8, then a zero byte, family 1 for IPv4, the port
      // and the address. The shifts write the values out big-endian whatever the host's byte order
      // is.
      const uint8_t attr[12] = {0x00, 0x20, 0x00, 0x08, 0x00, 0x01, uint8_t(xport >> 8), uint8_t(xport),
                                uint8_t(xaddr >> 24), uint8_t(xaddr >> 16), uint8_t(xaddr >> 8), uint8_t(xaddr)};
      std::memcpy(r + 20, attr, 12);
      ::sendto(fd_, r, sizeof r, 0, reinterpret_cast<sockaddr*>(&from), n);
      // Atomic because the test reads the count while this thread is still answering.
      answered_.fetch_add(1);
    }
  }
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0};
  std::thread th_;
};

// The files, certificates, nginx and dnsmasq are made once for the suite and live in static
// members, since gtest builds a new fixture object for each test. What differs per test is the
// kernel configuration, which apply() puts in place of the one before.
class Hysteria2Kernel : public ::testing::Test {
 protected:
  // The sizes serve twice: to write the file under www and to check the byte count curl reports,
  // so the two cannot drift apart.
  static constexpr size_t kBig = 10u << 20;
  static constexpr size_t kMid = 3u << 20;

  static void SetUpTestSuite() {
    // The process id in the name keeps two test processes running at the same time out of each
    // other's files.
    dir_ = std::filesystem::temp_directory_path() / ("hy2-" + std::to_string(::getpid()));
    const std::string d = dir_.string();
    std::filesystem::create_directories(d + "/www");
    std::filesystem::create_directories(d + "/site/sub");
    constant::SetHomeDir(d);
    testsupport::WriteRandomFile(d + "/www/big.bin", kBig, 87);
    std::ofstream(d + "/site/index.html") << "<p>just a site</p>";
    std::ofstream(d + "/site/sub/a.txt") << "below";
    std::ofstream(d + "/secret.txt") << "outside the root";
    std::ofstream(d + "/www/small.txt") << "from nginx";
    // A link inside the masquerade's root that points at a file outside it: the path itself looks
    // harmless, so a check of the text alone would let it through.
    std::filesystem::create_symlink(d + "/secret.txt", d + "/site/link.txt");
    // This one certificate plays several parts: the listener's and nginx's server certificate, the
    // kernel's trust anchor, and both the client certificate and the CA in the client-auth row.
    // Hence CA:TRUE, and hence both names: the proxies ask for hy2.test, the https masquerade for
    // 127.0.0.1. Without a passphrase on the key the servers can load it unattended.
    sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=hy2.test "
       "-addext subjectAltName=DNS:hy2.test,IP:127.0.0.1 -addext basicConstraints=critical,CA:TRUE -keyout " +
       d + "/key.pem -out " + d + "/cert.pem 2>&1");
    // One the kernel does not trust, for an upstream that must be refused.
    sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=other "
       "-addext subjectAltName=IP:127.0.0.1 -keyout " +
       d + "/other-key.pem -out " + d + "/other-cert.pem 2>&1");
    std::ifstream in(d + "/cert.pem");
    std::string pem((std::istreambuf_iterator<char>(in)), {});
    // The exit code of openssl is not looked at. If it failed, the file is missing or empty, pem
    // holds no certificate, and SetUp() reports it through ready_.
    certOk_ = pem.find("BEGIN CERTIFICATE") != std::string::npos;
    trust_ = "tls:\n  custom-certifactes:\n    - |\n";
    // Re-indents the PEM text by six spaces a line so that it stays inside the YAML block begun by
    // "- |". A last line without a newline takes nl = pem.size(), which sets at to size + 1 and
    // ends the loop.
    for (size_t at = 0; at < pem.size();) {
      size_t nl = pem.find('\n', at);
      if (nl == std::string::npos) nl = pem.size();
      trust_ += "      " + pem.substr(at, nl - at) + "\n";
      at = nl + 1;
    }
    testsupport::WriteRandomFile(d + "/www/mid.bin", kMid, 88);
    web_ = lowFreePort();
    webTLS_ = lowFreePort();
    webUntrusted_ = lowFreePort();
    // The same files over TLS, for the https masquerade (the certificate names 127.0.0.1 and the kernel trusts it).
    nginx_ = testsupport::StartNginx(
        d, testsupport::NginxFileServer(web_, d + "/www") + "  server {\n    listen 127.0.0.1:" +
               std::to_string(webTLS_) + " ssl;\n    ssl_certificate " + d + "/cert.pem;\n    ssl_certificate_key " + d +
               "/key.pem;\n    root " + d + "/www;\n  }\n  server {\n    listen 127.0.0.1:" +
               std::to_string(webUntrusted_) + " ssl;\n    ssl_certificate " + d +
               "/other-cert.pem;\n    ssl_certificate_key " + d + "/other-key.pem;\n    root " + d + "/www;\n  }\n");
    dns_ = lowFreePort();
    dnsmasq_ = testsupport::StartDnsmasq(dns_, "h.test,10.1.2.7");
    // The checks stop at the first that fails, so a missing certificate costs no waiting for
    // servers that could not have started with it.
    ready_ = certOk_ && testsupport::WaitListening("127.0.0.1", web_) &&
             testsupport::WaitListening("127.0.0.1", webTLS_) &&
             testsupport::WaitListening("127.0.0.1", webUntrusted_) && testsupport::WaitListening("127.0.0.1", dns_);
  }
  // The kernel goes first, while the servers it may still be talking to and the files its listener
  // may still be serving exist; the directory goes last.
  static void TearDownTestSuite() {
    testsupport::StopKernel();
    delete nginx_;
    delete dnsmasq_;
    std::filesystem::remove_all(dir_);
  }
  // The check sits here and not in SetUpTestSuite so that it fails each test by name: after a
  // fatal failure in SetUp gtest does not run the test body.
  void SetUp() override { ASSERT_TRUE(ready_) << "openssl, nginx or dnsmasq did not start"; }

  static std::string cert() { return dir_.string() + "/cert.pem"; }
  static std::string key() { return dir_.string() + "/key.pem"; }

  // Builds the whole configuration around one listener and one proxy, which must be named "a": the
  // MATCH rule sends the mixed port's traffic to it and the udp tunnel names it directly. Both
  // arguments are pasted in behind "  - ", so a caller can pass several list entries by joining
  // them with a newline and another "  - ".
  static bool apply(uint16_t mixed, uint16_t udpTunnel, const std::string& listener, const std::string& proxy) {
    std::string doc = "mixed-port: " + std::to_string(mixed) +
                      "\nbind-address: 127.0.0.1\nallow-lan: false\nmode: rule\nlog-level: silent\n" + trust_ +
                      "listeners:\n  - " + listener + "\nproxies:\n  - " + proxy + "\ntunnels:\n  - udp,127.0.0.1:" +
                      std::to_string(udpTunnel) + ",127.0.0.1:" + std::to_string(dns_) + ",a\nrules:\n  - MATCH,a\n";
    return testsupport::ApplyKernel(doc, mixed) != nullptr;
  }

  static std::string curlBig(uint16_t mixed) { return fetch(mixed, "big.bin", kBig, 90); }

  // curl through the mixed port fetches www/name from nginx: "same\n" when all size bytes came and match.
  static std::string fetch(uint16_t mixed, const std::string& name, size_t size, int maxSeconds) {
    const std::string out = dir_.string() + "/got.bin";
    // Removes the result of the fetch before, so that a transfer that wrote nothing cannot be
    // compared with old bytes and pass.
    std::filesystem::remove(out);
    auto r = sh("curl -sS --max-time " + std::to_string(maxSeconds) + " -o " + out +
                " -w '%{http_code} %{size_download}' --socks5 127.0.0.1:" + std::to_string(mixed) +
                " http://127.0.0.1:" + std::to_string(web_) + "/" + name + " 2>/dev/null");
    // On a failure curl's own words come back, so the failed expectation prints the status and the
    // size that did arrive. For big.bin the text wanted is "200 10485760"; anything else is
    // returned as it is and can never equal "same\n".
    if (r.out != "200 " + std::to_string(size)) return r.out;
    return sh("cmp " + out + " " + dir_.string() + "/www/" + name + " && echo same").out;
  }

  // A GET of path from the listener as any HTTP/3 client would send it (the path as it is, not cleaned).
  static std::pair<int, std::string> webGet(uint16_t port, const std::string& path, const std::string& obfsPw = "") {
    auto raw = *net::ListenUDP(HostPort(IP::V4(127, 0, 0, 1), 0));
    net::PacketConnPtr pc = raw;
    if (!obfsPw.empty()) pc = korvel::hysteria2::WrapObfs(pc, {"salamander", obfsPw});
    auto tlsCfg = std::make_shared<ca::TLSConfig>();
    // The certificate is not verified here, so trust plays no part in what a caller gets back; the
    // checks of trust concern the masquerade's upstream.
    tlsCfg->InsecureSkipVerify = true;
    quic::ClientTLS t;
    t.config = tlsCfg;
    t.serverName = "hy2.test";
    t.alpn = {"h3"};
    quic::Config q;
    q.enableDatagrams = true;
    auto conn = testsupport::await(quic::QuicConn::Dial(pc, HostPort(IP::V4(127, 0, 0, 1), port), t, q));
    // Negative statuses cannot be mistaken for HTTP ones: -1 means no QUIC connection came about,
    // -2 that there was one but no response within 20 seconds. The second value then carries the
    // error text instead of a body.
    if (!conn) return {-1, conn.error().Text()};
    auto h3 = *http3::Client::New(*conn);
    ::korvel::http::Request req;
    req.Url = *::korvel::http::URL::Parse("https://hy2.test/");
    // The target is set after parsing, past any cleaning the parser might do, so "/../secret.txt"
    // and "/%2e%2e/secret.txt" reach the listener letter for letter.
    req.Url.Target = path;
    auto r = testsupport::await(WithTimeout(h3->RoundTrip(Context::Background(), std::move(req)), 20s));
    if (!r) return {-2, r.error().Text()};
    // The body must be read before the client is closed below, since it still arrives over that
    // connection. If reading fails the caller gets the real status with an empty body.
    auto body = testsupport::await(r->Body->ReadAll(1 << 20));
    h3->Close();
    return {r->StatusCode, body ? *body : ""};
  }

  static inline std::filesystem::path dir_;
  static inline testsupport::PeerProcess* nginx_ = nullptr;
  static inline testsupport::PeerProcess* dnsmasq_ = nullptr;
  static inline uint16_t web_ = 0, webTLS_ = 0, webUntrusted_ = 0, dns_ = 0;
  static inline bool ready_ = false, certOk_ = false;
  static inline std::string trust_;
};

TEST_F(Hysteria2Kernel, EveryLayerCarriesTCPAndUDP) {
  struct row {
    const char* name;
    std::string proxy;     // added to the proxy entry
    std::string listener;  // added to the listener entry
    // False marks rows where nothing may get through: neither the file nor the DNS answer, and no
    // user may be reported.
    bool works = true;
  };
  const row rows[] = {
      {"plain", "", ""},
      {"salamander", ", obfs: salamander, obfs-password: 'o pw'", ", obfs: salamander, obfs-password: 'o pw'"},
      {"gecko", ", obfs: gecko, obfs-password: 'o pw', obfs-min-packet-size: 600, obfs-max-packet-size: 1100",
       ", obfs: gecko, obfs-password: 'o pw'"},
      {"brutal both ways", ", up: '200 Mbps', down: '200 Mbps'", ", up: '300 Mbps', down: '300 Mbps'"},
      {"bbr with cwnd and profile", ", cwnd: 16, bbr-profile: aggressive", ", cwnd: 16, bbr-profile: conservative"},
      // A CA list alone requires and verifies a client certificate.
      {"client certificate verified", ", certificate: '" + cert() + "', private-key: '" + key() + "'",
       ", client-auth-cert: '" + cert() + "'"},
      {"client certificate required, none sent", "", ", client-auth-cert: '" + cert() + "'", false},
      {"wrong password", ", password: nope", "", false},
      {"salamander on one side only", ", obfs: salamander, obfs-password: 'o pw'", "", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // New ports for each row, so that traffic meant for this row's listener cannot reach one left
    // from the row before.
    const uint16_t mixed = lowFreePort(), udpTunnel = lowFreePort(), port = lowFreePort();
    // Two users with different passwords, while the proxy below sends only a password and no name.
    // The listener has to find "alice" from 'pass word' itself, which the check at the end of the
    // loop relies on.
    const std::string listener = "{name: in, type: hysteria2, listen: 127.0.0.1, port: " + std::to_string(port) +
                                 ", proxy: DIRECT, users: {alice: 'pass word', bob: other}, certificate: '" + cert() +
                                 "', private-key: '" + key() + "', masquerade: 'file://" + dir_.string() + "/site'" +
                                 r.listener + "}";
    std::string proxy = "{name: a, type: hysteria2, server: 127.0.0.1, port: " + std::to_string(port) +
                        ", sni: hy2.test, password: 'pass word'" + r.proxy + "}";
    ASSERT_TRUE(apply(mixed, udpTunnel, listener, proxy));
    hy2Users users;
    auto got = curlBig(mixed);
    auto dig = sh("dig +short +time=3 +tries=2 @127.0.0.1 -p " + std::to_string(udpTunnel) + " h.test A");
    if (!r.works) {
      EXPECT_NE(got, "same\n");
      // Searches instead of comparing, because dig prints its timeout messages to standard output
      // too.
      EXPECT_EQ(dig.out.find("10.1.2.7"), std::string::npos);
      EXPECT_TRUE(users.get().empty());
      continue;
    }
    EXPECT_EQ(got, "same\n");
    EXPECT_EQ(dig.out, "10.1.2.7\n");
    auto seen = users.get();
    // Without this an empty list would pass the loop below without one comparison.
    ASSERT_FALSE(seen.empty());
    for (const auto& u : seen) EXPECT_EQ(u, "alice");
  }
}

TEST_F(Hysteria2Kernel, TheFileMasqueradeServesOnlyBelowItsRoot) {
  const uint16_t mixed = lowFreePort(), udpTunnel = lowFreePort(), port = lowFreePort();
  const std::string listener = "{name: in, type: hysteria2, listen: 127.0.0.1, port: " + std::to_string(port) +
                               ", users: {alice: pw}, obfs: salamander, obfs-password: m, certificate: '" + cert() +
                               "', private-key: '" + key() + "', masquerade: 'file://" + dir_.string() + "/site'}";
  ASSERT_TRUE(apply(mixed, udpTunnel, listener,
                    "{name: a, type: hysteria2, server: 127.0.0.1, port: " + std::to_string(port) + ", password: pw}"));
  struct row {
    std::string path;
    int status;
    std::string body;
  };
  // The climbing paths name a file that does exist, one level above the root:
  // "/sub/../../secret.txt" goes down one and up two and so lands on it. A 404 there means refused
  // and not merely absent. "/sub/../index.html" also holds a "..", but ends inside the root and
  // must be served.
  const row rows[] = {
      {"/", 200, "<p>just a site</p>"},
      {"/sub/a.txt", 200, "below"},
      {"/sub/../index.html", 200, "<p>just a site</p>"},
      {"/../secret.txt", 404, ""},
      {"/sub/../../secret.txt", 404, ""},
      {"/%2e%2e/secret.txt", 404, ""},
      {"/link.txt", 404, ""},  // a link out of the root
      {"/missing", 404, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    auto [status, body] = webGet(port, r.path, "m");
    EXPECT_EQ(status, r.status) << body;
    // The refusal's own body is left open; it must only not contain the text of secret.txt.
    if (r.status == 200) EXPECT_EQ(body, r.body);
    else EXPECT_EQ(body.find("outside"), std::string::npos);
  }
  // Without the obfuscation nothing answers at all.
  auto [status, body] = webGet(port, "/");
  // Either failure of webGet counts, no connection or no response.
  EXPECT_LT(status, 0);

  // A site behind the reverse proxy, reached through the tunnel (here by the rules through "a" back to the
  // listener, which sends it DIRECT), over plain HTTP and over TLS verified against the kernel's trust; an
  // upstream whose certificate the kernel does not trust, or that is gone, gives 502.
  const uint16_t port2 = lowFreePort(), dead = lowFreePort();
  for (auto [target, path, want, wantBody] :
       {std::tuple{"http://127.0.0.1:" + std::to_string(web_), std::string("/small.txt?x=1"), 200, std::string("from nginx")},
        std::tuple{"https://127.0.0.1:" + std::to_string(webTLS_), std::string("/small.txt"), 200, std::string("from nginx")},
        std::tuple{"https://127.0.0.1:" + std::to_string(webUntrusted_), std::string("/small.txt"), 502, std::string()},
        std::tuple{"http://127.0.0.1:" + std::to_string(dead), std::string("/small.txt"), 502, std::string()}}) {
    SCOPED_TRACE(target);
    const std::string proxied = "{name: in, type: hysteria2, listen: 127.0.0.1, port: " + std::to_string(port2) +
                                ", proxy: DIRECT, users: {alice: pw}, certificate: '" + cert() + "', private-key: '" +
                                key() + "', masquerade: '" + target + "'}";
    // The ports of the mixed inbound and the udp tunnel are thrown away: this loop talks to the
    // listener directly through webGet. The proxy still has to work, because the masquerade's own
    // requests go out through it.
    ASSERT_TRUE(apply(lowFreePort(), lowFreePort(), proxied,
                      "{name: a, type: hysteria2, server: 127.0.0.1, port: " + std::to_string(port2) +
                          ", sni: hy2.test, password: pw}"));
    auto [st, got] = webGet(port2, path);
    EXPECT_EQ(st, want) << got;
    if (want == 200) EXPECT_EQ(got, wantBody);
  }
}

TEST_F(Hysteria2Kernel, PeersMeetThroughARealmAndFetch) {
  // One kernel runs the realm server, the server peer (a listener with realm-opts) and the client peer (a proxy
  // whose own port is dead, so only the realm's addresses can reach the server). Both learn their addresses
  // from the test's STUN responder.
  stunResponder stun;
  const uint16_t mixed = lowFreePort(), udpTunnel = lowFreePort(), realmPort = lowFreePort(), port = lowFreePort(),
                 dead = lowFreePort();
  // Left without its closing brace on purpose of sharing: the listener adds its own "proxy:
  // DIRECT" before closing the map, the client peer closes it at once. The "}}" in both strings
  // ends this map and then the entry around it.
  const std::string realm = "{enable: true, server-url: 'http://127.0.0.1:" + std::to_string(realmPort) +
                            "', token: rt, realm-id: home, stun-servers: ['127.0.0.1:" + std::to_string(stun.port()) +
                            "']";
  // Two list entries in one string, the realm server and the server peer, joined the way apply()
  // pastes them in.
  const std::string listeners =
      "{name: realm, type: hysteria2-realm, listen: 127.0.0.1, port: " + std::to_string(realmPort) +
      ", token: rt}\n  - {name: in, type: hysteria2, listen: 127.0.0.1, port: " + std::to_string(port) +
      ", proxy: DIRECT, users: {alice: pw}, obfs: salamander, obfs-password: ob, certificate: '" + cert() +
      "', private-key: '" + key() + "', realm-opts: " + realm + ", proxy: DIRECT}}";
  const std::string proxy = "{name: a, type: hysteria2, server: 127.0.0.1, port: " + std::to_string(dead) +
                            ", sni: hy2.test, password: pw, obfs: salamander, obfs-password: ob, realm-opts: " + realm +
                            "}}";
  ASSERT_TRUE(apply(mixed, udpTunnel, listeners, proxy));
  hy2Users users;
  // The server peer registers in the background: wait until a small fetch gets through.
  std::string small;
  // Up to 40 tries of at most 10 seconds each, with half a second between them; the first success
  // ends the loop. The assertion after it tells a late registration from none.
  for (int i = 0; i < 40 && small != "from nginx"; ++i) {
    small = sh("curl -sS --max-time 10 --socks5 127.0.0.1:" + std::to_string(mixed) + " http://127.0.0.1:" +
               std::to_string(web_) + "/small.txt 2>/dev/null")
                .out;
    if (small != "from nginx") std::this_thread::sleep_for(500ms);
  }
  ASSERT_EQ(small, "from nginx");
  EXPECT_EQ(curlBig(mixed), "same\n");
  // A lower bound, since a peer may ask more than once.
  EXPECT_GE(stun.answered(), 2);  // the server peer and the client peer
  auto seen = users.get();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), "alice");
}

TEST_F(Hysteria2Kernel, PortHoppingKeepsARateLimitedDownloadWhole) {
  // Eleven free ports in a row, 20000-20010 when they are free.
  auto freeRun = [](uint16_t first) {
    // The sockets are held together until the run is decided, so the eleven ports are free at the
    // same moment. The first that cannot be bound ends the loop and leaves fewer than eleven. All
    // are closed again before returning, or the listener could not bind them.
    std::vector<net::PacketConnPtr> held;
    for (uint16_t p = first; p < first + 11; ++p) {
      auto s = net::ListenUDP(HostPort(IP::V4(127, 0, 0, 1), p));
      if (!s) break;
      held.push_back(*s);
    }
    const bool ok = held.size() == 11;
    for (auto& s : held) s->Close();
    return ok;
  };
  uint16_t first = 20000;
  while (first < 60000 && !freeRun(first)) first += 100;
  // The search goes up in steps of 100 and gives up at 60000, so the last run tried starts at
  // 59900.
  ASSERT_LT(first, 60000);
  const std::string ports = std::to_string(first) + "-" + std::to_string(first + 10);

  // Shared with the hop task, which outlives this test until the next configuration replaces the proxy.
  auto hops = std::make_shared<std::atomic<int>>(0);
  // Replaces the wait between hops: the interval handed in is ignored and a hop comes every 200
  // ms, where the configured 5 seconds would outlast the download.
  outbound::SetHysteria2HopTicker([hops](std::chrono::nanoseconds) -> net::Task<bool> {
    co_await Sleep(200ms);
    hops->fetch_add(1);
    co_return true;
  });
  const uint16_t mixed = lowFreePort(), udpTunnel = lowFreePort();
  const std::string listener = "{name: in, type: hysteria2, listen: 127.0.0.1, port: '" + ports +
                               "', proxy: DIRECT, users: {alice: pw}, certificate: '" + cert() + "', private-key: '" +
                               key() + "'}";
  const std::string proxy = "{name: a, type: hysteria2, server: 127.0.0.1, ports: '" + ports +
                            "', hop-interval: 5, sni: hy2.test, password: pw}";
  const bool applied = apply(mixed, udpTunnel, listener, proxy);
  // Cleared before the result is asserted, so a failed apply does not leave the ticker to proxies
  // of later tests. The proxy just built goes on with the one it got, as the hops counted below
  // show.
  outbound::SetHysteria2HopTicker(nullptr);
  ASSERT_TRUE(applied);
  // 3 MiB at 1 MiB/s: about three seconds, some fifteen hops.
  const std::string out = dir_.string() + "/got-mid.bin";
  // Hops made before the download starts are subtracted, so only those that fell into it count.
  const int before = hops->load();
  auto r = sh("curl -sS --max-time 90 --limit-rate 1M -o " + out + " -w '%{http_code} %{size_download}' --socks5 127.0.0.1:" +
              std::to_string(mixed) + " http://127.0.0.1:" + std::to_string(web_) + "/mid.bin 2>/dev/null");
  const int during = hops->load() - before;
  ASSERT_EQ(r.out, "200 " + std::to_string(kMid));
  EXPECT_EQ(sh("cmp " + out + " " + dir_.string() + "/www/mid.bin && echo same").out, "same\n");
  // Far below the fifteen or so expected, which leaves room for a slow machine and still proves
  // that the port changed in mid-stream.
  EXPECT_GE(during, 3);
}

TEST_F(Hysteria2Kernel, DownloadsGoOnAcrossTheClientsNATRebinding) {
  // The client's NAT gives it a new port 5 MiB into each 64 MiB download: the listener checks the new address and
  // follows it on the connection it had.
  constexpr size_t kHuge = 64u << 20;
  testsupport::WriteRandomFile(dir_.string() + "/www/huge.bin", kHuge, 89);
  const uint16_t mixed = lowFreePort(), udpTunnel = lowFreePort(), port = lowFreePort();
  // The relay stands between proxy and listener and plays the NAT. It exists before the
  // configuration because the proxy is pointed at its port, not at the listener's.
  testsupport::UDPRelay nat([port] { return testsupport::LoopbackUDPTo(port); });
  nat.StopLogging();
  const std::string listener = "{name: in, type: hysteria2, listen: 127.0.0.1, port: " + std::to_string(port) +
                               ", proxy: DIRECT, users: {alice: pw}, certificate: '" + cert() + "', private-key: '" +
                               key() + "'}";
  const std::string proxy = "{name: a, type: hysteria2, server: 127.0.0.1, port: " + std::to_string(nat.Port()) +
                            ", sni: hy2.test, password: pw}";
  ASSERT_TRUE(apply(mixed, udpTunnel, listener, proxy));
  // The second download runs on a connection that has moved once already.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // Armed anew for each round, while Rebinds() keeps counting: exactly 1 after the first
    // download and 2 after the second. A download that finished without a move would therefore
    // fail here too.
    nat.RebindAfter(5u << 20);
    EXPECT_EQ(fetch(mixed, "huge.bin", kHuge, 240), "same\n");
    EXPECT_EQ(nat.Rebinds(), round + 1);
  }
  std::filesystem::remove(dir_.string() + "/www/huge.bin");
}

TEST_F(Hysteria2Kernel, GtlsclientBehindARebindingNATFinishesAsOftenAsFromGtlsserver) {
  if (sh("command -v gtlsclient && command -v gtlsserver").code != 0) GTEST_SKIP() << "ngtcp2's peers not installed";
  // ngtcp2's client moves to a new port 5 ms after its handshake without telling (--nat-rebinding) and then drops
  // whatever still comes to the old one: a run finishes only when it speaks again from the new port, which it
  // does while data is arriving. A mode its own server does not always survive either: GETs of the listener's
  // file masquerade and the same from gtlsserver, in turn.
  constexpr size_t kBlob = 16u << 20;
  constexpr int kRuns = 5;
  const std::string root = dir_.string() + "/rebind";
  std::filesystem::create_directories(root);
  testsupport::WriteRandomFile(root + "/blob.bin", kBlob, 90);
  const uint16_t port = lowFreePort(), ngPort = lowFreePort();
  ASSERT_TRUE(apply(lowFreePort(), lowFreePort(),
                    "{name: in, type: hysteria2, listen: 127.0.0.1, port: " + std::to_string(port) +
                        ", users: {alice: pw}, certificate: '" + cert() + "', private-key: '" + key() +
                        "', masquerade: 'file://" + root + "'}",
                    "{name: a, type: hysteria2, server: 127.0.0.1, port: " + std::to_string(port) + ", password: pw}"));
  testsupport::PeerProcess ng({"gtlsserver", "-q", "-d", root, "127.0.0.1", std::to_string(ngPort), key(), cert()});
  // A fixed pause for gtlsserver to open its port: it speaks only QUIC over UDP, so there is no
  // TCP connect to wait for.
  std::this_thread::sleep_for(300ms);
  // A run counts only if the client exits with 0 and the file is whole. The directory is emptied
  // first, or the blob of an earlier run could stand in for one that never came.
  auto finishes = [&](uint16_t to) {
    const std::string got = dir_.string() + "/rebind-got";
    std::filesystem::remove_all(got);
    std::filesystem::create_directories(got);
    // The outer timeout of 60 seconds ends a client that hangs altogether; its own --timeout ends
    // one whose connection has gone silent.
    auto r =
        sh("timeout 60 gtlsclient -q --exit-on-all-streams-close --timeout=5s --change-local-addr=5ms "
           "--nat-rebinding --download=" +
           got + " 127.0.0.1 " + std::to_string(to) + " https://127.0.0.1:" + std::to_string(to) +
           "/blob.bin >/dev/null 2>&1");
    return r.code == 0 && sh("cmp " + got + "/blob.bin " + root + "/blob.bin && echo same").out == "same\n";
  };
  int ours = 0, theirs = 0;
  // The two servers take turns within a round, so a busy spell of the machine falls on both. Each
  // bool adds 0 or 1.
  for (int i = 0; i < kRuns; ++i) {
    ours += finishes(port);
    theirs += finishes(ngPort);
  }
  // Goes into gtest's report, so the two counts can be read even when the test passes.
  RecordProperty("listener", ours);
  RecordProperty("gtlsserver", theirs);
  // The bar is what gtlsserver reached under the same conditions and no fixed number: if it
  // finishes 3 of 5, the listener needs at least 3.
  EXPECT_GE(ours, theirs) << ours << " of " << kRuns << " from the listener, " << theirs << " from gtlsserver";
}

TEST_F(Hysteria2Kernel, ConstructionRefusalsAndDefaults) {
  // The outbound.
  struct orow {
    std::string obfs, obfsPw, ports;
    int64_t port;
    std::string error;
  };
  // The obfs type is matched with its case, so "Salamander" is unknown even with a password. Port
  // 0 is invalid on its own but allowed when ports gives one: "443" becomes a list with a single
  // port. An empty error marks the row that must succeed.
  const orow orows[] = {
      {"salamander", "", "", 443, "missing obfs password"},
      {"Salamander", "x", "", 443, "unknown obfs type: Salamander"},
      {"", "", "", 0, "invalid port"},
      {"", "", "443", 0, ""},
  };
  for (const auto& r : orows) {
    outbound::Hysteria2Option o;
    o.Name = "h";
    o.Server = "127.0.0.1";
    o.Port = r.port;
    o.Ports = r.ports;
    o.Obfs = r.obfs;
    o.ObfsPassword = r.obfsPw;
    auto h = outbound::NewHysteria2(o);
    if (r.error.empty()) {
      ASSERT_TRUE(h) << h.error().Text();
      // What the client gets when nothing is set: without an "up" rate SendBPS is 0.
      EXPECT_EQ((*h)->Client()->Config().UdpMTU, 1197u);
      EXPECT_EQ((*h)->Client()->Config().SendBPS, 0u);
      EXPECT_EQ((*h)->Client()->Config().ServerPorts, std::vector<uint16_t>{443});
    } else {
      ASSERT_FALSE(h);
      EXPECT_EQ(h.error().Text(), r.error);
    }
  }
  struct hrow {
    const char* text;
    int lo, hi;
  };
  // A single number stands for both ends, and empty text means 30 seconds. No end goes below 5:
  // "3" gives 5 to 5. Reversed bounds are put in order, so "10-2" becomes 5 to 10.
  for (const auto& r : {hrow{"", 30, 30}, hrow{"3", 5, 5}, hrow{"10-60", 10, 60}, hrow{"10-2", 5, 10}}) {
    SCOPED_TRACE(r.text);
    auto h = outbound::hysteria2HopInterval(r.text);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->first.count(), r.lo);
    EXPECT_EQ(h->second.count(), r.hi);
  }
  outbound::Hysteria2Option hop;
  hop.Name = "h";
  hop.Server = "127.0.0.1";
  hop.Ports = "20000-20010";
  auto hopping = outbound::NewHysteria2(hop);
  ASSERT_TRUE(hopping);
  // The range includes both ends, 20000 to 20010, hence eleven.
  EXPECT_EQ((*hopping)->Client()->Config().ServerPorts.size(), 11u);
  EXPECT_EQ((*hopping)->Client()->Config().MinHopInterval, 30s);
  EXPECT_FALSE((*hopping)->Close());
  // After Close the client must refuse to dial and not open a new connection.
  auto closed = testsupport::await((*hopping)->Client()->DialTCP(Context::Background(), "a:1"));
  ASSERT_FALSE(closed);

  // The server.
  config::Hysteria2Server s;
  s.Listen = "127.0.0.1:0,127.0.0.1:0";
  s.Certificate = cert();
  s.PrivateKey = key();
  // A client identifies itself by its password alone, so two users with the same one could not be
  // told apart. The error names both.
  s.Users = {{"alice", "same"}, {"bob", "same"}};
  auto l = Listener::New(s, ::korvel::tunnel::Tunnel(), {});
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Text(), "hysteria2: users \"alice\" and \"bob\" share a password");
  s.Users = {{"alice", "a"}};
  for (auto [obfs, pw, want] : {std::tuple{"salamander", "", "missing obfs password"},
                                std::tuple{"Salamander", "x", "unknown obfs type: Salamander"}}) {
    s.Obfs = obfs;
    s.ObfsPassword = pw;
    l = Listener::New(s, ::korvel::tunnel::Tunnel(), {});
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().Text(), want);
  }
  s.Obfs = s.ObfsPassword = "";
  s.Masquerade = "ftp://example.com/";
  l = Listener::New(s, ::korvel::tunnel::Tunnel(), {});
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Text(), "unknown masquerade URL scheme: ftp");
  // With the last bad setting gone the same configuration must now open, which shows that the
  // refusals before came from the settings tried and from nothing else in it.
  s.Masquerade = "";
  l = Listener::New(s, ::korvel::tunnel::Tunnel(), {});
  ASSERT_TRUE(l) << l.error().Text();
  EXPECT_EQ((*l)->Options().TLS.alpn, std::vector<std::string>{"h3"});
  EXPECT_EQ((*l)->Options().UdpMTU, 1197u);
  ASSERT_EQ((*l)->AddrList().size(), 2u);
  // Both items asked for port 0, so different ports prove that each opened a socket of its own.
  EXPECT_NE((*l)->AddrList()[0].Port(), (*l)->AddrList()[1].Port());
  EXPECT_FALSE((*l)->Close());

  // A later listen item that cannot open closes what the earlier ones had opened.
  auto taken = *net::ListenUDP(HostPort(IP::V4(127, 0, 0, 1), 0));
  const uint16_t free1 = lowFreePort();
  s.Listen = "127.0.0.1:" + std::to_string(free1) + ",127.0.0.1:" + std::to_string(taken->LocalAddr().Port());
  l = Listener::New(s, ::korvel::tunnel::Tunnel(), {});
  ASSERT_FALSE(l);
  // Binding the first item's port again works only if the failed construction gave it back.
  auto again = net::ListenUDP(HostPort(IP::V4(127, 0, 0, 1), free1));
  EXPECT_TRUE(again) << "the first item's socket stayed open";
  taken->Close();

  // Options of entries: the same text is equal, other users are not.
  entries::Hysteria2Option a, b;
  a.Users = {{"u", "p"}};
  b.Users = {{"u", "p"}};
  EXPECT_TRUE(a.Equal(b));
  b.Users = {{"u", "q"}};
  EXPECT_FALSE(a.Equal(b));
}

}  // namespace
}  // namespace korvel::listener::hysteria2
