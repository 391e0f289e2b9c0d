// A node whose credentials its server refuses, through the mixed port against the kernel's own server for it:
// the kernel logs one warning that names the node and says why, whether the refusal comes in the dial or only on
// the first read after it. sshd stands in for the one kind the kernel serves not.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "korvel/constant/path/path.h"
#include "korvel/tunnel/tunnel.h"
#include "tests/support/kernel_fixture.h"
#include "tests/support/log_lines.h"
#include "tests/support/peer_process.h"
#include "tests/support/ports.h"
#include "tests/support/shell.h"
#include "tests/support/test_certs.h"

// Named: the tunnel's test files share one unit in grouped builds.
namespace wrongcreds {
namespace {

using namespace std::chrono_literals;
using testsupport::lowFreePort;

constexpr const char* kUUID = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr const char* kOtherUUID = "0b1f2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

// SOCKS5 CONNECT to 127.0.0.1:target through the port, an HTTP request, then everything read until the end or
// 3 s without a byte; what came back.
std::string requestThrough(uint16_t port, uint16_t target) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{3, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const unsigned char hello[] = {5, 1, 0};
  const unsigned char req[] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<unsigned char>(target >> 8),
                               static_cast<unsigned char>(target & 0xFF)};
  unsigned char r[10];
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(fd, hello, sizeof hello, MSG_NOSIGNAL) == sizeof hello && ::recv(fd, r, 2, MSG_WAITALL) == 2 &&
      ::send(fd, req, sizeof req, MSG_NOSIGNAL) == sizeof req && ::recv(fd, r, 10, MSG_WAITALL) == 10 &&
      r[1] == 0) {
    const std::string get = "GET / HTTP/1.1\r\nHost: web\r\n\r\n";
    ::send(fd, get.data(), get.size(), MSG_NOSIGNAL);
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// One node kind: the node "n" with wrong credentials, the kernel's own server with the right ones (port $P,
// "$D" the suite's folder) or a peer program in its place, and the words of the protocol's reason that the
// warning carries.
struct row {
  const char* kind;
  std::string proxy;
  std::string listener;
  std::string reason;
  std::vector<std::string> peer = {};
};

class WrongCredentials : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::filesystem::temp_directory_path() / ("wrongcreds-" + std::to_string(::getpid()));
    const std::string d = dir_.string();
    std::filesystem::create_directories(d);
    auto leaf = testsupport::MakeCert("node.test", nullptr, false, -1, 2, "DNS:node.test");
    testsupport::WriteFile(d + "/cert.pem", leaf.CertPEM());
    testsupport::WriteFile(d + "/key.pem", leaf.KeyPEM());
    // sshd knows one key of the user; the node presents another.
    testsupport::sh("ssh-keygen -q -t ed25519 -N '' -f " + d + "/host_key && ssh-keygen -q -t ed25519 -N '' -f " + d +
                    "/known && ssh-keygen -q -t ed25519 -N '' -f " + d + "/other && cp " + d + "/known.pub " + d +
                    "/authorized_keys");
    testsupport::writeFile(d + "/sshd.conf", "ListenAddress 127.0.0.1\nHostKey " + d + "/host_key\nPidFile none\n"
                           "AuthorizedKeysFile " + d + "/authorized_keys\nStrictModes no\nUsePAM no\n"
                           "PermitRootLogin yes\nAllowTcpForwarding yes\n");
    if (::getuid() == 0) std::filesystem::create_directories("/run/sshd");
    // Certificates are read only from under the home folder.
    home_ = korvel::constant::Path().HomeDir();
    korvel::constant::SetHomeDir(d);
  }
  static void TearDownTestSuite() {
    testsupport::StopKernel();
    korvel::constant::SetHomeDir(home_);
    std::filesystem::remove_all(dir_);
  }

  static std::string subst(std::string s, uint16_t p, const std::string& node) {
    for (auto [k, v] : {std::pair<std::string, std::string>{"$P", std::to_string(p)}, {"$D", dir_.string()},
                        {"$N", node}}) {
      for (size_t at; (at = s.find(k)) != std::string::npos;) s.replace(at, k.size(), v);
    }
    return s;
  }

  static inline std::filesystem::path dir_;
  static inline std::string home_;
};

TEST_F(WrongCredentials, TheKernelLogsOneWarningThatSaysWhy) {
  const std::string tls = "certificate: '$D/cert.pem', private-key: '$D/key.pem'";
  const std::string tlsOut = "sni: node.test, skip-cert-verify: true";
  const std::string uuid(kUUID), other(kOtherUUID);
  const std::vector<row> rows = {
      {"tuic v5", "{name: $N, type: tuic, server: 127.0.0.1, port: $P, uuid: " + uuid + ", password: wrong, " +
                      tlsOut + "}",
       "{name: in, type: tuic, listen: 127.0.0.1, port: $P, proxy: DIRECT, users: {'" + uuid + "': pw}, " + tls + "}",
       "AuthenticationFailed"},
      {"tuic v4", "{name: $N, type: tuic, server: 127.0.0.1, port: $P, token: wrong, " + tlsOut + "}",
       "{name: in, type: tuic, listen: 127.0.0.1, port: $P, proxy: DIRECT, token: [right], " + tls + "}", "AuthenticationFailed"},
      {"trusttunnel", "{name: $N, type: trusttunnel, server: 127.0.0.1, port: $P, username: u, password: wrong, " +
                          tlsOut + "}",
       "{name: in, type: trusttunnel, listen: 127.0.0.1, port: $P, proxy: DIRECT, users: [{username: u, "
       "password: pw}], " + tls + "}",
       "unexpected status code: 407"},
      {"hysteria2", "{name: $N, type: hysteria2, server: 127.0.0.1, port: $P, password: wrong, " + tlsOut + "}",
       "{name: in, type: hysteria2, listen: 127.0.0.1, port: $P, proxy: DIRECT, users: {u: pw}, " + tls + "}", "authentication failed, status code: 404"},
      {"trojan", "{name: $N, type: trojan, server: 127.0.0.1, port: $P, password: wrong, " + tlsOut + "}",
       "{name: in, type: trojan, listen: 127.0.0.1, port: $P, proxy: DIRECT, users: [{username: u, password: pw}], " +
           tls + "}",
       "closed by the server before any reply"},
      {"vless", "{name: $N, type: vless, server: 127.0.0.1, port: $P, uuid: " + other + ", tls: true, " + tlsOut + "}",
       "{name: in, type: vless, listen: 127.0.0.1, port: $P, proxy: DIRECT, users: [{username: u, uuid: " + uuid +
           "}], " + tls + "}",
       "closed by the server before any reply"},
      {"vmess", "{name: $N, type: vmess, server: 127.0.0.1, port: $P, uuid: " + other + ", alterId: 0, cipher: auto}",
       "{name: in, type: vmess, listen: 127.0.0.1, port: $P, proxy: DIRECT, users: [{username: u, uuid: " + uuid +
           ", alterId: 0}]}",
       "closed by the server before any reply"},
      {"ss 2022", "{name: $N, type: ss, server: 127.0.0.1, port: $P, cipher: 2022-blake3-aes-128-gcm, "
                  "password: 'AQECAwQFBgcICQoLDA0ODw=='}",
       "{name: in, type: shadowsocks, listen: 127.0.0.1, port: $P, cipher: 2022-blake3-aes-128-gcm, "
       "password: 'AAECAwQFBgcICQoLDA0ODw==', proxy: DIRECT}",
       "closed by the server before any reply"},
      {"ss aes-128-gcm", "{name: $N, type: ss, server: 127.0.0.1, port: $P, cipher: aes-128-gcm, password: wrong}",
       "{name: in, type: shadowsocks, listen: 127.0.0.1, port: $P, cipher: aes-128-gcm, password: pw, proxy: DIRECT}",
       "closed by the server before any reply"},
      {"ss chacha20-ietf-poly1305", "{name: $N, type: ss, server: 127.0.0.1, port: $P, "
                                    "cipher: chacha20-ietf-poly1305, password: wrong}",
       "{name: in, type: shadowsocks, listen: 127.0.0.1, port: $P, cipher: chacha20-ietf-poly1305, password: pw, "
       "proxy: DIRECT}",
       "closed by the server before any reply"},
      {"anytls", "{name: $N, type: anytls, server: 127.0.0.1, port: $P, password: wrong, " + tlsOut + "}",
       "{name: in, type: anytls, listen: 127.0.0.1, port: $P, proxy: DIRECT, users: {u: pw}, " + tls + "}",
       "closed by the server before any reply"},
      {"snell", "{name: $N, type: snell, server: 127.0.0.1, port: $P, psk: wrong, version: 4}",
       "{name: in, type: snell, listen: 127.0.0.1, port: $P, psk: k, version: 4, proxy: DIRECT}",
       "closed by the server before any reply"},
      {"mieru", "{name: $N, type: mieru, server: 127.0.0.1, port: $P, transport: TCP, username: u, password: wrong}",
       "{name: in, type: mieru, listen: 127.0.0.1, port: $P, transport: TCP, users: {u: pw}, proxy: DIRECT}",
       "no reply to the session's request"},
      {"sudoku", "{name: $N, type: sudoku, server: 127.0.0.1, port: $P, key: wrong}",
       // The server's reset meets either the client's hello or its wait for the answer.
       "{name: in, type: sudoku, listen: 127.0.0.1, port: $P, key: k, proxy: DIRECT}", "hello failed"},
      {"ssh (sshd)", "{name: $N, type: ssh, server: 127.0.0.1, port: $P, username: " +
                         std::string(::getpwuid(::getuid())->pw_name) + ", private-key: other}", "",
       "unable to authenticate",
       {"/usr/sbin/sshd", "-D", "-f", "$D/sshd.conf", "-o", "Port=$P", "-E", "$D/sshd.log"}},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    SCOPED_TRACE(r.kind);
    // A name of its own per row, so that what the last row's node logs as it closes is not taken for this one's.
    const std::string node = "n" + std::to_string(i);
    const uint16_t mixed = lowFreePort(), p = lowFreePort(), target = lowFreePort();
    std::unique_ptr<testsupport::PeerProcess> peer;
    if (!r.peer.empty()) {
      std::vector<std::string> argv;
      for (const auto& a : r.peer) argv.push_back(subst(a, p, node));
      peer = std::make_unique<testsupport::PeerProcess>(argv);
      ASSERT_TRUE(testsupport::WaitListening("127.0.0.1", p)) << "the peer did not start";
    }
    std::string doc = "mode: rule\nlog-level: warning\nbind-address: 127.0.0.1\nallow-lan: false\n";
    doc += "proxies:\n  - " + subst(r.proxy, p, node) + "\n";
    if (!r.listener.empty()) doc += "listeners:\n  - " + subst(r.listener, p, node) + "\n";
    doc += "rules:\n  - MATCH," + node + "\n";
    tarvolen::test::logLines log;
    ASSERT_TRUE(testsupport::ApplyKernel(doc, mixed));
    ASSERT_FALSE(log.WaitFor(tarvolen::test::startsWith("Listener "), 0s)) << "the node's own server did not start";

    const auto start = std::chrono::steady_clock::now();
    auto reply = requestThrough(mixed, target);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(reply, "") << "a refused node gave an answer";
    // The node's warning, from the dial or the first read; any later one would show up within the wait.
    const std::string dialed = "[TCP] dial " + node + " ", read = "[TCP] read " + node + " ";
    auto ours = [&](const std::string& l) { return l.starts_with(dialed) || l.starts_with(read); };
    // A server that stays silent (mieru's) is given up on at the dial's deadline.
    auto line = log.WaitFor(ours, 6s);
    std::this_thread::sleep_for(300ms);
    std::string all;
    size_t lines = 0;
    for (const auto& l : log.Lines()) {
      all += l + "\n";
      if (!ours(l)) continue;
      ++lines;
      EXPECT_NE(l.find(r.reason), std::string::npos) << l;
    }
    EXPECT_TRUE(line) << "no warning for the node after "
                      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                      << " ms; the kernel's log:\n" << all;
    // A refusal is not worth another attempt, so no dial retry repeats it.
    EXPECT_LE(lines, 1u) << all;
    testsupport::CloseTrackers();
    auto proxies = korvel::tunnel::Proxies();
    if (auto n = proxies.find(node); n != proxies.end()) n->second->Close();
  }
}

}  // namespace
}  // namespace wrongcreds
