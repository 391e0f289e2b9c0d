// A client that sends its request, half-closes and then reads, through the mixed port and one node of each
// outbound kind: the answer arrives, the origin's close reaches the client, and nothing of the connection is
// left behind (no CLOSE-WAIT on the mixed port, no tracked connection).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "korvel/constant/path/path.h"
#include "korvel/tunnel/statistic/manager.h"
#include "tests/korvel/transport/masque/double.h"
#include "tests/support/hysteria_node.h"
#include "tests/support/kernel_fixture.h"
#include "tests/support/log_lines.h"
#include "tests/support/nginx.h"
#include "tests/support/peer_process.h"
#include "tests/support/openvpn_env.h"
#include "tests/support/ports.h"
#include "tests/support/relay.h"
#include "tests/support/shell.h"
#include "tests/support/test_certs.h"
#include "tests/support/wireguard_env.h"

// Named: the tunnel's test files share one unit in grouped builds.
namespace halfclose {
namespace {

using namespace std::chrono_literals;
using testsupport::lowFreePort;

constexpr const char* kBody = "the whole answer\n";
constexpr const char* kUUID = "b831381d-6324-4d53-ad4f-8cda48b30811";

// SOCKS5 CONNECT to ip:target (IPv4) through the port; the socket, or -1.
int socksConnect(uint16_t port, const std::string& ip, uint16_t target) {
  in_addr to{};
  if (::inet_pton(AF_INET, ip.c_str(), &to) != 1) return -1;
  const auto* t = reinterpret_cast<const unsigned char*>(&to.s_addr);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const unsigned char hello[] = {5, 1, 0};
  const unsigned char req[] = {5, 1, 0, 1, t[0], t[1], t[2], t[3], static_cast<unsigned char>(target >> 8),
                               static_cast<unsigned char>(target & 0xFF)};
  unsigned char r[10];
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::send(fd, hello, sizeof hello, MSG_NOSIGNAL) != sizeof hello || ::recv(fd, r, 2, MSG_WAITALL) != 2 ||
      r[1] != 0 || ::send(fd, req, sizeof req, MSG_NOSIGNAL) != sizeof req ||
      ::recv(fd, r, 10, MSG_WAITALL) != 10 || r[1] != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct probeResult {
  std::string reply;
  bool ended = false;  // the stream ended (the origin's close came through) before the wait was over
};

// A keep-alive request, the write side shut, then everything read until the end or 5 s without a byte.
probeResult requestThenShutdown(uint16_t mixed, const std::string& ip, uint16_t web) {
  probeResult out;
  int fd = socksConnect(mixed, ip, web);
  if (fd < 0) return out;
  const std::string req = "GET /page.txt HTTP/1.1\r\nHost: web\r\n\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) out.ended = true;
    if (n <= 0) break;
    out.reply.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Sockets on the local port in CLOSE-WAIT, from the kernel's TCP tables.
int closeWaitOn(uint16_t port) {
  int n = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream s(line);
      std::string slot, local, remote, state;
      s >> slot >> local >> remote >> state;
      auto colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      if (std::stoul(local.substr(colon + 1), nullptr, 16) == port && state == "08") ++n;
    }
  }
  return n;
}

size_t tracked() { return korvel::statistic::DefaultManager().Snapshot().Connections.size(); }

// One node kind: its proxy entry and either the kernel's own server for it (a `listeners` entry) or a peer
// program (Debian's where there is one), for a server on port p. "$P" is p, "$Q" a second free port, "$D" the
// suite's folder. A server that ends the whole pair on its client's end (as ss-server and trojan do) and a protocol
// whose only close ends both directions (AnyTLS's Finish, Mieru's session close) give a half-closed request no sure
// answer, only the prompt end.
struct row {
  const char* kind;
  std::string proxy;
  std::string listener;
  std::vector<std::string> peer;
  bool answers = true;
};

class HalfClose : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::filesystem::temp_directory_path() / ("halfclose-" + std::to_string(::getpid()));
    const std::string d = dir_.string();
    std::filesystem::create_directories(d + "/www");
    std::ofstream(d + "/www/page.txt") << kBody;
    auto leaf = testsupport::MakeCert("node.test", nullptr, false, -1, 2, "DNS:node.test");
    testsupport::WriteFile(d + "/cert.pem", leaf.CertPEM());
    testsupport::WriteFile(d + "/key.pem", leaf.KeyPEM());
    web_ = lowFreePort();
    // sshd's host key, the client's key and the configuration every sshd row starts from (its port on the line).
    testsupport::sh("ssh-keygen -q -t ed25519 -N '' -f " + d + "/host_key && ssh-keygen -q -t ed25519 -N '' -f " + d +
                    "/id_ed25519 && cp " + d + "/id_ed25519.pub " + d + "/authorized_keys");
    testsupport::writeFile(d + "/sshd.conf", "ListenAddress 127.0.0.1\nHostKey " + d + "/host_key\nPidFile none\n"
                           "AuthorizedKeysFile " + d + "/authorized_keys\nStrictModes no\nUsePAM no\n"
                           "PermitRootLogin yes\nAllowTcpForwarding yes\n");
    if (::getuid() == 0) std::filesystem::create_directories("/run/sshd");
    // Debian's trojan server, its port filled in per row (@P@).
    testsupport::writeFile(d + "/trojan.json.in",
                           "{\"run_type\": \"server\", \"local_addr\": \"127.0.0.1\", \"local_port\": @P@, "
                           "\"remote_addr\": \"127.0.0.1\", \"remote_port\": " + std::to_string(web_) +
                           ", \"password\": [\"pw\"], \"log_level\": 3, \"ssl\": {\"cert\": \"" + d +
                           "/cert.pem\", \"key\": \"" + d + "/key.pem\", \"key_password\": \"\", "
                           "\"alpn\": [\"http/1.1\"]}}");
    // Certificates are read only from under the home folder.
    home_ = korvel::constant::Path().HomeDir();
    korvel::constant::SetHomeDir(d);
    // The keep-alive wait is nginx's default: a client's close that never arrives holds the connection 75 s.
    nginx_ = testsupport::StartNginx(d, testsupport::NginxFileServer(web_, d + "/www"));
    ready_ = testsupport::WaitListening("127.0.0.1", web_);
  }
  static void TearDownTestSuite() {
    testsupport::StopKernel();
    delete nginx_;
    korvel::constant::SetHomeDir(home_);
    std::filesystem::remove_all(dir_);
  }
  void SetUp() override { ASSERT_TRUE(ready_) << "nginx did not start"; }

  static std::string subst(std::string s, uint16_t p, uint16_t q) {
    for (auto [k, v] : {std::pair<std::string, std::string>{"$P", std::to_string(p)}, {"$Q", std::to_string(q)},
                        {"$D", dir_.string()}}) {
      for (size_t at; (at = s.find(k)) != std::string::npos;) s.replace(at, k.size(), v);
    }
    return s;
  }

  // One row: its peer started, the kernel given its node, the probe to ip:web through the mixed port and the
  // checks of the end and of what is left behind.
  static void probe(const row& r, const std::string& ip = "127.0.0.1", uint16_t web = 0) {
    SCOPED_TRACE(r.kind);
    if (web == 0) web = web_;
    const uint16_t mixed = lowFreePort(), p = lowFreePort(), q = lowFreePort();
    std::unique_ptr<testsupport::PeerProcess> peer;
    if (!r.peer.empty()) {
      std::vector<std::string> argv;
      for (const auto& a : r.peer) argv.push_back(subst(a, p, q));
      peer = std::make_unique<testsupport::PeerProcess>(argv);
      ASSERT_TRUE(testsupport::WaitListening("127.0.0.1", p)) << "the peer did not start";
    }
    std::string doc = "mode: rule\nlog-level: warning\nbind-address: 127.0.0.1\nallow-lan: false\n";
    if (!r.proxy.empty()) doc += "proxies:\n  - " + subst(r.proxy, p, q) + "\n";
    if (!r.listener.empty()) doc += "listeners:\n  - " + subst(r.listener, p, q) + "\n";
    doc += std::string("rules:\n  - MATCH,") + (r.proxy.empty() ? "DIRECT" : "n") + "\n";
    tarvolen::test::logLines log;
    ASSERT_TRUE(testsupport::ApplyKernel(doc, mixed));
    ASSERT_FALSE(log.WaitFor(tarvolen::test::startsWith("Listener "), 0s)) << "the node's own server did not start";

    const auto start = std::chrono::steady_clock::now();
    auto got = requestThenShutdown(mixed, ip, web);
    if (r.answers) {
      std::string lines;
      for (const auto& l : log.Lines()) lines += l + "\n";
      EXPECT_NE(got.reply.find("200 OK"), std::string::npos) << got.reply << "\nthe kernel's log:\n" << lines;
      EXPECT_TRUE(got.reply.ends_with(kBody)) << got.reply;
    }
    EXPECT_TRUE(got.ended) << "the stream had not ended after "
                           << std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - start).count() << " ms";
    const auto until = std::chrono::steady_clock::now() + 2s;
    while ((closeWaitOn(mixed) > 0 || tracked() > 0) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(20ms);
    EXPECT_EQ(closeWaitOn(mixed), 0) << "sockets in CLOSE-WAIT on the mixed port 2 s after the answer";
    EXPECT_EQ(tracked(), 0u) << "connections still tracked 2 s after the answer";
    testsupport::CloseTrackers();
    // The next configuration does not close this one's node, whose idle multiplexed session would outlive the test.
    auto proxies = korvel::tunnel::Proxies();
    if (auto n = proxies.find("n"); n != proxies.end()) n->second->Close();
  }

  static inline std::filesystem::path dir_;
  static inline std::string home_;
  static inline testsupport::PeerProcess* nginx_ = nullptr;
  static inline uint16_t web_ = 0;
  static inline bool ready_ = false;
};

TEST_F(HalfClose, EveryNodeKindPassesTheClientsCloseAndTheOriginsBack) {
  const std::string tls = "certificate: '$D/cert.pem', private-key: '$D/key.pem'";
  const std::string tlsOut = "sni: node.test, skip-cert-verify: true";
  // Nodes with neither a Debian server nor one of the kernel's own: the Python peers of tests/support.
  const std::string peers = std::string(TARVOLEN_SOURCE_DIR) + "/tests/support/";
  const std::string ss2022 = "{name: in, type: shadowsocks, listen: 127.0.0.1, port: $P, "
                             "cipher: 2022-blake3-aes-128-gcm, password: 'AAECAwQFBgcICQoLDA0ODw==', proxy: DIRECT}";
  std::vector<row> rows = {
      {"direct", "", "", {}},
      {"socks5", "{name: n, type: socks5, server: 127.0.0.1, port: $P}",
       "{name: in, type: socks, listen: 127.0.0.1, port: $P, udp: false, proxy: DIRECT}", {}},
      {"http", "{name: n, type: http, server: 127.0.0.1, port: $P}",
       "{name: in, type: http, listen: 127.0.0.1, port: $P, proxy: DIRECT}", {}},
      {"ss (ss-server)", "{name: n, type: ss, server: 127.0.0.1, port: $P, cipher: aes-128-gcm, password: pw}", "",
       {"ss-server", "-s", "127.0.0.1", "-p", "$P", "-k", "pw", "-m", "aes-128-gcm", "-t", "60"},
       false},
      {"ss 2022", "{name: n, type: ss, server: 127.0.0.1, port: $P, cipher: 2022-blake3-aes-128-gcm, "
                  "password: 'AAECAwQFBgcICQoLDA0ODw=='}",
       ss2022, {}},
      {"vmess", "{name: n, type: vmess, server: 127.0.0.1, port: $P, uuid: " + std::string(kUUID) +
                    ", alterId: 0, cipher: auto}",
       "{name: in, type: vmess, listen: 127.0.0.1, port: $P, proxy: DIRECT, users: [{username: u, uuid: " +
           std::string(kUUID) + ", alterId: 0}]}", {}},
      {"vless", "{name: n, type: vless, server: 127.0.0.1, port: $P, uuid: " + std::string(kUUID) + ", tls: true, " +
                    tlsOut + "}",
       "{name: in, type: vless, listen: 127.0.0.1, port: $P, proxy: DIRECT, users: [{username: u, uuid: " +
           std::string(kUUID) + "}], " + tls + "}", {}},
      {"trojan", "{name: n, type: trojan, server: 127.0.0.1, port: $P, password: pw, " + tlsOut + "}",
       "{name: in, type: trojan, listen: 127.0.0.1, port: $P, proxy: DIRECT, users: [{username: u, password: pw}], " +
           tls + "}", {}},
      {"trojan (Debian trojan)", "{name: n, type: trojan, server: 127.0.0.1, port: $P, password: pw, " + tlsOut + "}",
       "",
       {"/bin/sh", "-c", "sed s/@P@/$P/ $D/trojan.json.in > $D/trojan-$P.json && exec trojan -c $D/trojan-$P.json"},
       false},
      {"trojan (Debian trojan, browser hello)", "{name: n, type: trojan, server: 127.0.0.1, port: $P, password: pw, " +
                                                    tlsOut + ", client-fingerprint: chrome}", "",
       {"/bin/sh", "-c", "sed s/@P@/$P/ $D/trojan.json.in > $D/trojan-$P.json && exec trojan -c $D/trojan-$P.json"},
       false},
      {"snell", "{name: n, type: snell, server: 127.0.0.1, port: $P, psk: k, version: 4}",
       "{name: in, type: snell, listen: 127.0.0.1, port: $P, psk: k, version: 4, proxy: DIRECT}", {}},
      {"anytls", "{name: n, type: anytls, server: 127.0.0.1, port: $P, password: pw, " + tlsOut + "}",
       "{name: in, type: anytls, listen: 127.0.0.1, port: $P, proxy: DIRECT, users: {u: pw}, " + tls + "}", {},
       false},
      {"tuic", "{name: n, type: tuic, server: 127.0.0.1, port: $P, uuid: " + std::string(kUUID) + ", password: pw, " +
                   tlsOut + "}",
       "{name: in, type: tuic, listen: 127.0.0.1, port: $P, proxy: DIRECT, users: {'" + std::string(kUUID) +
           "': pw}, " + tls + "}", {}},
      {"hysteria2", "{name: n, type: hysteria2, server: 127.0.0.1, port: $P, password: pw, " + tlsOut + "}",
       "{name: in, type: hysteria2, listen: 127.0.0.1, port: $P, proxy: DIRECT, users: {u: pw}, " + tls + "}", {}},
      {"trusttunnel", "{name: n, type: trusttunnel, server: 127.0.0.1, port: $P, username: u, password: pw, " + tlsOut +
                          "}",
       "{name: in, type: trusttunnel, listen: 127.0.0.1, port: $P, proxy: DIRECT, users: [{username: u, "
       "password: pw}], " + tls + "}", {}},
      {"sudoku", "{name: n, type: sudoku, server: 127.0.0.1, port: $P, key: k}",
       "{name: in, type: sudoku, listen: 127.0.0.1, port: $P, key: k, proxy: DIRECT}", {}},
      {"ssh (sshd)", "{name: n, type: ssh, server: 127.0.0.1, port: $P, username: " +
                         std::string(::getpwuid(::getuid())->pw_name) + ", private-key: id_ed25519}", "",
       {"/usr/sbin/sshd", "-D", "-f", "$D/sshd.conf", "-o", "Port=$P", "-E", "$D/sshd.log"}},
      {"ssr (Python node)", "{name: n, type: ssr, server: 127.0.0.1, port: $P, cipher: aes-128-cfb, password: pw, "
                            "obfs: plain, protocol: origin}", "",
       {"/usr/bin/python3", peers + "ssr_node.py", "--port", "$P", "--password", "pw", "--cipher", "aes-128-cfb"}},
      {"gost-relay (Python node)", "{name: n, type: gost-relay, server: 127.0.0.1, port: $P}", "",
       {"/usr/bin/python3", peers + "gost_relay.py", "--port", "$P"}},
      {"harvelin (Python node)", "{name: n, type: harvelin, server: 127.0.0.1, port: $P, password: pw, "
                                 "server-public-key: '3p7bfXt9wbTTW2HC7OQ1Nz+DQ8hbeGdNrfx+FG+IK08='}", "",
       {"/usr/bin/python3", peers + "harvelin_node.py", "--port", "$P", "--password", "pw", "--private-key",
        "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"}},
      {"mieru", "{name: n, type: mieru, server: 127.0.0.1, port: $P, transport: TCP, username: u, password: pw}",
       "{name: in, type: mieru, listen: 127.0.0.1, port: $P, transport: TCP, users: {u: pw}, proxy: DIRECT}", {},
       false},
  };
  // Hysteria (v1) has no server of the kernel's nor Debian's: the tests' own node, written from the protocol's tables.
  testsupport::hynode::Node hysteria({});
  rows.push_back({"hysteria (test node)", "{name: n, type: hysteria, server: 127.0.0.1, port: " +
                                              std::to_string(hysteria.Port()) + ", up: 50, down: 100, auth-str: "
                                              "secret, sni: localhost, fingerprint: " +
                                              testsupport::hynode::NodeFingerprint() + "}", "", {}});
  // Refused at once: the end comes, nothing is left.
  rows.push_back({"reject", "{name: n, type: reject}", "", {}, false});
  // The DNS outbound reads the stream as DNS over TCP: the client's end ends it.
  rows.push_back({"dns", "{name: n, type: dns}", "", {}, false});
  // A chain (dialer-proxy) carries the second hop's stream in the first's: a gost relay reached through the
  // kernel's own socks server (on $Q: the kernel refuses a hop back to its own listener from that listener).
  rows.push_back({"gost-relay through socks5 (dialer-proxy)",
                  "{name: a, type: socks5, server: 127.0.0.1, port: $Q}\n"
                  "  - {name: n, type: gost-relay, server: 127.0.0.1, port: $P, dialer-proxy: a}",
                  "{name: in, type: socks, listen: 127.0.0.1, port: $Q, udp: false, proxy: DIRECT}",
                  {"/usr/bin/python3", peers + "gost_relay.py", "--port", "$P"}});
  // The V2Ray stream transports under one kind; the listener takes them on the same port.
  const std::string vmessIn = "{name: in, type: vmess, listen: 127.0.0.1, port: $P, proxy: DIRECT, "
                              "users: [{username: u, uuid: " + std::string(kUUID) + ", alterId: 0}], ";
  const std::string vmessOut = "{name: n, type: vmess, server: 127.0.0.1, port: $P, uuid: " + std::string(kUUID) +
                               ", alterId: 0, cipher: auto, ";
  rows.push_back({"vmess over ws", vmessOut + "network: ws, ws-opts: {path: /ws}}", vmessIn + "ws-path: /ws}", {}});
  rows.push_back({"vmess over grpc",
                  vmessOut + "network: grpc, tls: true, " + tlsOut + ", grpc-opts: {grpc-service-name: gs}}",
                  vmessIn + tls + ", grpc-service-name: gs}", {}});
  // Multiplexed streams end their write side with the multiplexer's own frame.
  for (const char* mux : {"smux", "yamux", "h2mux"}) {
    rows.push_back({mux, "{name: n, type: ss, server: 127.0.0.1, port: $P, cipher: 2022-blake3-aes-128-gcm, "
                         "password: 'AAECAwQFBgcICQoLDA0ODw==', smux: {enabled: true, protocol: " + std::string(mux) +
                         "}}", ss2022, {}});
  }
  for (const auto& r : rows) probe(r);
}


// The kinds that carry IP packets (WireGuard, OpenVPN, MASQUE's connect-ip) end a TCP connection in the kernel's
// own user-space stack: each against its peer in a network namespace of its own, whose nginx answers on the
// peer's tunnel address.
constexpr uint16_t kTunnelWeb = 8080;

// nginx in the namespace of `inNamespace`, serving the page from dir, answering before the row starts.
std::unique_ptr<testsupport::PeerProcess> tunnelWeb(const std::string& dir,
                                                    const std::function<std::vector<std::string>(
                                                        std::vector<std::string>)>& inNamespace) {
  std::filesystem::create_directories(dir + "/www");
  std::ofstream(dir + "/www/page.txt") << kBody;
  std::ofstream(dir + "/nginx.conf") << testsupport::NginxConf(
      dir, "  server {\n    listen 0.0.0.0:" + std::to_string(kTunnelWeb) + ";\n    root " + dir + "/www;\n  }\n");
  auto web = std::make_unique<testsupport::PeerProcess>(
      inNamespace({"nginx", "-e", dir + "/nginx-error.log", "-p", dir, "-c", dir + "/nginx.conf"}));
  const auto curl = inNamespace({"curl", "-s", "-o", "/dev/null", "http://127.0.0.1:" + std::to_string(kTunnelWeb) +
                                                                      "/page.txt"});
  std::string line;
  for (const auto& a : curl) line += a + " ";
  for (int i = 0; i < 200 && testsupport::sh(line).code != 0; ++i) std::this_thread::sleep_for(50ms);
  return web;
}

// A PEM text as one YAML double-quoted scalar.
std::string quotedPEM(const std::string& s) {
  std::string out = "\"";
  for (char c : s) out += c == '\n' ? std::string("\\n") : std::string(1, c);
  return out + "\"";
}

TEST_F(HalfClose, PacketTunnelKindsEndTheConnectionInTheirOwnStack) {
  {
    testsupport::WireGuardEnv env("hc", "10.7.0.1", "10.7.0.2");
    if (!env.Ready()) GTEST_SKIP() << "network namespaces are not available";
    auto web = tunnelWeb(env.Dir(), [&](std::vector<std::string> a) { return env.InNamespace(std::move(a)); });
    ASSERT_TRUE(env.Start(false));
    testsupport::UDPRelay relay([&env] { return env.PeerSocket(); });
    probe({"wireguard (wireguard-go)", "{name: n, type: wireguard, server: 127.0.0.1, port: " +
                                           std::to_string(relay.Port()) + ", ip: 10.7.0.2, private-key: '" +
                                           env.Key("client.key") + "', public-key: '" + env.Key("server.pub") +
                                           "', udp: true}", "", {}},
          "10.7.0.1", kTunnelWeb);
  }
  {
    testsupport::OpenVPNEnv env("hc");
    ASSERT_TRUE(env.Ready());
    auto web = tunnelWeb(env.Dir(), [&](std::vector<std::string> a) { return env.InNamespace(std::move(a)); });
    for (const bool tcp : {false, true}) {
      ASSERT_TRUE(env.Start({.tcp = tcp, .ciphers = "AES-128-GCM"})) << env.Log();
      std::unique_ptr<testsupport::UDPRelay> udp;
      std::unique_ptr<testsupport::TCPRelay> stream;
      uint16_t port = 0;
      if (tcp) {
        stream = std::make_unique<testsupport::TCPRelay>([&env] { return env.ServerSocket(true); });
        port = stream->Port();
      } else {
        udp = std::make_unique<testsupport::UDPRelay>([&env] { return env.ServerSocket(false); });
        port = udp->Port();
      }
      probe({tcp ? "openvpn over tcp (Debian openvpn)" : "openvpn over udp (Debian openvpn)",
             "{name: n, type: openvpn, server: 127.0.0.1, port: " + std::to_string(port) + ", proto: " +
                 (tcp ? "tcp" : "udp") + ", cipher: AES-128-GCM, auth: SHA256, ca: " + quotedPEM(env.File("ca.crt")) +
                 ", cert: " + quotedPEM(env.File("client.crt")) + ", key: " + quotedPEM(env.File("client.key")) + "}",
             "", {}},
            "10.8.0.1", kTunnelWeb);
    }
  }
  {
    masquetest::TunNamespace tun("hc", "10.7.0.1", "10.7.0.2");
    ASSERT_TRUE(tun.Ready());
    auto web = tunnelWeb(tun.Dir(), [&](std::vector<std::string> a) { return tun.InNamespace(std::move(a)); });
    const auto client = masquetest::EcKey::Make();
    for (const bool h2 : {false, true}) {
      masquetest::Double::Options o;
      o.h2 = h2;
      o.clientKeyDER = client.publicDER;
      masquetest::Double d(tun, o);
      probe({h2 ? "masque over h2 (connect-ip test server)" : "masque over h3 (connect-ip test server)",
             "{name: n, type: masque, server: 127.0.0.1, port: " + std::to_string(d.Port()) + ", private-key: '" +
                 client.privateB64 + "', public-key: '" + d.PublicKey() + "', ip: 10.7.0.2, uri: "
                 "'https://masque.test/', sni: masque.test, network: " + (h2 ? "h2" : "h3") + "}",
             "", {}},
            "10.7.0.1", kTunnelWeb);
    }
  }
}

}  // namespace
}  // namespace halfclose
