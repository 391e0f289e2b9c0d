// The "ssh" outbound against Debian's sshd and dropbear on 127.0.0.1: downloads through the kernel's mixed port
// with each kind of key and a password, the host-key checks, one SSH connection for many channels, and the
// construction refusals.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>
#include <mutex>
#include <atomic>

#include "korvel/adapter/outbound/ssh.h"
#include "korvel/adapter/parser/parser.h"
#include "korvel/common/net/socket.h"
#include "korvel/common/structure/yaml.h"
#include "korvel/constant/path/path.h"
#include "tests/support/await.h"
#include "tests/support/kernel_fixture.h"
#include "tests/support/log_lines.h"
#include "tests/support/nginx.h"
#include "tests/support/peer_process.h"
#include "tests/support/ports.h"
#include "tests/support/shell.h"

namespace korvel::outbound {
namespace {

using namespace std::chrono_literals;
using testsupport::await;
using testsupport::lowFreePort;
using testsupport::readFile;
using testsupport::sh;
using testsupport::writeFile;

structure::Value entry(const std::string& yaml) { return *structure::FromYAML(YAML::Load(yaml)); }

// The second field of a .pub file: the key's Base64.
std::string base64Of(const std::string& pub) {
  auto a = pub.find(' ');
  auto b = pub.find(' ', a + 1);
  return pub.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
}

// A double-quoted YAML scalar holding s exactly (line breaks too).
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\n') out += "\\n";
    else if (c == '"' || c == '\\') out += std::string("\\") + c;
    else out += c;
  }
  return out + "\"";
}

class SshPeers : public ::testing::Test {
 protected:
  static constexpr size_t kBig = 10u << 20;
  static constexpr size_t kMid = 512u << 10;

  static void SetUpTestSuite() {
    dir_ = std::filesystem::temp_directory_path() / ("ssh-peers-" + std::to_string(::getpid()));
    const std::string d = dir_.string();
    std::filesystem::create_directories(d + "/www");
    std::filesystem::create_directories(d + "/home");
    constant::SetHomeDir(d + "/home");
    testsupport::WriteRandomFile(d + "/www/big.bin", kBig, 11);
    testsupport::WriteRandomFile(d + "/www/mid.bin", kMid, 12);
    web_ = lowFreePort();
    nginx_ = testsupport::StartNginx(d, testsupport::NginxFileServer(web_, d + "/www"));
    sh("ssh-keygen -q -t ed25519 -N '' -f " + d + "/home/id_ed25519");
    sh("ssh-keygen -q -t rsa -b 2048 -m PEM -N '' -f " + d + "/id_rsa");
    sh("ssh-keygen -q -t ed25519 -N 'open sesame' -f " + d + "/id_locked");
    sh("ssh-keygen -q -t ed25519 -N '' -f " + d + "/host_a");
    sh("ssh-keygen -q -t ed25519 -N '' -f " + d + "/host_b");
    sh("cat " + d + "/home/id_ed25519.pub " + d + "/id_rsa.pub " + d + "/id_locked.pub > " + d + "/authorized_keys");
    user_ = ::getpwuid(::getuid())->pw_name;
    if (::getuid() == 0) {
      std::filesystem::create_directories("/run/sshd");
      addThrowawayUser();
    }
    ready_ = testsupport::WaitListening("127.0.0.1", web_);
  }
  static void TearDownTestSuite() {
    testsupport::StopKernel();
    delete nginx_;
    if (!throwaway_.empty()) sh("userdel " + throwaway_ + " 2>/dev/null");
    std::filesystem::remove_all(dir_);
  }
  void SetUp() override { ASSERT_TRUE(ready_) << "nginx did not start"; }

  // A user with a password and the test's keys in its own home, for the password cases and dropbear (which
  // reads ~/.ssh/authorized_keys only).
  static void addThrowawayUser() {
    const std::string name = "tvssh" + std::to_string(::getpid() % 100000);
    const std::string home = dir_.string() + "/uhome";
    if (sh("useradd -M -d " + home + " -s /bin/sh " + name + " && echo '" + name + ":" + kPassword +
           "' | chpasswd")
            .code != 0)
      return;
    throwaway_ = name;
    std::filesystem::create_directories(home + "/.ssh");
    std::filesystem::copy_file(dir_ / "authorized_keys", home + "/.ssh/authorized_keys");
    sh("chown -R " + name + " " + home + " && chmod 755 " + home + " && chmod 700 " + home + "/.ssh && chmod 600 " +
       home + "/.ssh/authorized_keys");
  }

  // sshd on port with the host key, logging to log.
  static std::unique_ptr<testsupport::PeerProcess> startSshd(uint16_t port, const std::string& hostKey,
                                                             const std::string& log) {
    const std::string d = dir_.string(), cfg = d + "/sshd_" + std::to_string(port) + ".conf";
    writeFile(cfg, "Port " + std::to_string(port) + "\nListenAddress 127.0.0.1\nHostKey " + d + "/" + hostKey +
                       "\nPidFile none\nAuthorizedKeysFile " + d +
                       "/authorized_keys\nStrictModes no\nUsePAM no\nPermitRootLogin yes\n"
                       "PasswordAuthentication yes\nAllowTcpForwarding yes\nLogLevel VERBOSE\n"
                       // libssh2 1.10 signs with RSA keys as "ssh-rsa" only, which sshd 8.8 and later refuse.
                       "PubkeyAcceptedAlgorithms +ssh-rsa\n");
    auto p = std::make_unique<testsupport::PeerProcess>(
        std::vector<std::string>{"/usr/sbin/sshd", "-D", "-f", cfg, "-E", log});
    EXPECT_TRUE(testsupport::WaitListening("127.0.0.1", port)) << readFile(log);
    return p;
  }

  static std::unique_ptr<testsupport::PeerProcess> startDropbear(uint16_t port) {
    const std::string key = dir_.string() + "/dropbear_host";
    if (!std::filesystem::exists(key)) sh("dropbearkey -t ed25519 -f " + key + " >/dev/null 2>&1");
    auto p = std::make_unique<testsupport::PeerProcess>(std::vector<std::string>{
        "/usr/sbin/dropbear", "-F", "-E", "-p", "127.0.0.1:" + std::to_string(port), "-r", key});
    EXPECT_TRUE(testsupport::WaitListening("127.0.0.1", port));
    return p;
  }

  static std::string hostKeyLine(const std::string& name) {
    auto pub = readFile(dir_.string() + "/" + name + ".pub");
    return pub.substr(0, pub.find(' ')) + " " + base64Of(pub);
  }

  static void apply(const std::vector<std::string>& proxies, uint16_t mixed) {
    std::string doc = "mixed-port: " + std::to_string(mixed) +
                      "\nbind-address: 127.0.0.1\nallow-lan: false\nmode: rule\nlog-level: silent\nproxies:\n";
    for (const auto& p : proxies) doc += "  - " + p + "\n";
    doc += "rules:\n  - MATCH,s\n";
    ASSERT_TRUE(testsupport::ApplyKernel(doc, mixed));
  }

  // The 10 MiB file through the mixed port, checked byte for byte.
  static void download(uint16_t mixed) {
    const std::string d = dir_.string(), out = d + "/got.bin";
    auto curl = sh("curl -sS --max-time 120 -o " + out + " -w '%{http_code} %{size_download}' --socks5 127.0.0.1:" +
                   std::to_string(mixed) + " http://127.0.0.1:" + std::to_string(web_) + "/big.bin");
    EXPECT_EQ(curl.out, "200 " + std::to_string(kBig)) << "curl exit " << curl.code;
    EXPECT_EQ(sh("cmp " + out + " " + d + "/www/big.bin && echo same").out, "same\n");
    std::filesystem::remove(out);
  }

  static std::string node(uint16_t port, const std::string& user, const std::string& rest) {
    return "{name: s, type: ssh, server: 127.0.0.1, port: " + std::to_string(port) + ", username: " + user + ", " +
           rest + "}";
  }

  static constant::ProxyPtr parse(const std::string& yaml) {
    auto p = adapter::ParseProxy(entry(yaml));
    EXPECT_TRUE(p) << (p ? "" : p.error().Text());
    return p ? *p : nullptr;
  }

  // A GET of path through p; the reply, or the error that ended it.
  static Result<std::string> fetch(const constant::ProxyPtr& p, const std::string& path) {
    auto c = await(p->DialContext(Context::Background(), testsupport::LoopbackMetadata(constant::NetWork::TCP, web_)));
    if (!c) return Fail(c.error());
    const std::string req = "GET " + path + " HTTP/1.0\r\nHost: web\r\n\r\n";
    auto w = await((*c)->Write(std::as_bytes(std::span(req))));
    if (!w) return Fail(w.error());
    std::string out;
    std::vector<std::byte> buf(65536);
    for (;;) {
      auto r = await((*c)->Read(buf));
      if (!r) break;
      out.append(reinterpret_cast<const char*>(buf.data()), *r);
    }
    (*c)->Close();
    return out;
  }

  // Ends the connections sshd serves (its children) as a restart of the service does.
  static void endSessions(const testsupport::PeerProcess& sshd) {
    sh("pkill -TERM -P " + std::to_string(sshd.Pid()));
  }

  static size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  static constexpr const char* kPassword = "pass word 1";
  static inline std::filesystem::path dir_;
  static inline testsupport::PeerProcess* nginx_ = nullptr;
  static inline uint16_t web_ = 0;
  static inline std::string user_, throwaway_;
  static inline bool ready_ = false;
};

// Each way to give a key, and a password, with the server's key pinned: the 10 MiB file arrives exactly through
// sshd and dropbear; one row reaches sshd through a SOCKS5 hop of the kernel's own ("dialer-proxy").
TEST_F(SshPeers, KeysAndPasswordsCarryTheDownload) {
  const uint16_t sshd = lowFreePort(), mixed = lowFreePort();
  auto server = startSshd(sshd, "host_a", dir_.string() + "/sshd_main.log");
  const std::string d = dir_.string(), pin = "host-key: [" + quoted(hostKeyLine("host_a")) + "]";
  struct row {
    const char* name;
    std::string proxy;
    bool needsUser;
  };
  std::vector<row> rows = {
      {"ed25519 file under the home, relative", node(sshd, user_, "private-key: id_ed25519, " + pin), false},
      {"RSA inline", node(sshd, user_, "private-key: " + quoted(readFile(d + "/id_rsa")) + ", " + pin), false},
      {"ed25519 inline with passphrase",
       node(sshd, user_,
            "private-key: " + quoted(readFile(d + "/id_locked")) + ", private-key-passphrase: 'open sesame', " + pin),
       false},
      {"password", node(sshd, throwaway_, "password: '" + std::string(kPassword) + "', " + pin), true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    if (r.needsUser && throwaway_.empty()) {
      std::cerr << "skipped (needs root to add a user): " << r.name << "\n";
      continue;
    }
    apply({r.proxy}, mixed);
    download(mixed);
  }

  // Through a SOCKS5 server reached by the kernel's own socks5 outbound.
  const uint16_t socks = lowFreePort();
  testsupport::PeerProcess hop({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(socks)});
  ASSERT_TRUE(testsupport::WaitListening("127.0.0.1", socks));
  apply({"{name: hop, type: socks5, server: 127.0.0.1, port: " + std::to_string(socks) + "}",
         node(sshd, user_, "private-key: id_ed25519, dialer-proxy: hop")},
        mixed);
  download(mixed);

  if (throwaway_.empty()) {
    std::cerr << "skipped (needs root to add a user): dropbear\n";
    return;
  }
  const uint16_t db = lowFreePort();
  auto drop = startDropbear(db);
  for (const auto& proxy : {node(db, throwaway_, "private-key: id_ed25519"),
                            node(db, throwaway_, "private-key: " + quoted(readFile(d + "/id_rsa"))),
                            node(db, throwaway_, "password: '" + std::string(kPassword) + "'")}) {
    SCOPED_TRACE(proxy.substr(0, 120));
    apply({proxy}, mixed);
    download(mixed);
  }
}

// With a key and a password, sshd sees the key first and never the password; 50 parallel downloads share one SSH
// connection; Close during a transfer returns and ends the transfer.
TEST_F(SshPeers, OneConnectionKeyFirstAndCloseMidTransfer) {
  const uint16_t sshd = lowFreePort(), mixed = lowFreePort();
  const std::string log = dir_.string() + "/sshd_shared.log";
  auto server = startSshd(sshd, "host_a", log);
  apply({node(sshd, user_, "private-key: id_ed25519, password: 'not this one'")}, mixed);

  const std::string cmd = "for i in $(seq 50); do curl -s --max-time 120 -o /dev/null -w '%{size_download}\\n' "
                          "--socks5 127.0.0.1:" +
                          std::to_string(mixed) + " http://127.0.0.1:" + std::to_string(web_) +
                          "/mid.bin & done; wait";
  auto out = sh(cmd).out;
  EXPECT_EQ(count(out, std::to_string(kMid) + "\n"), 50u) << out;
  const std::string text = readFile(log);
  EXPECT_EQ(count(text, "Accepted publickey for " + user_), 1u) << text;
  EXPECT_EQ(count(text, "password"), 0u) << text;

  auto p = parse(node(sshd, user_, "private-key: id_ed25519"));
  ASSERT_TRUE(p);
  auto c = await(p->DialContext(Context::Background(), testsupport::LoopbackMetadata(constant::NetWork::TCP, web_)));
  ASSERT_TRUE(c) << c.error().Text();
  const std::string req = "GET /big.bin HTTP/1.0\r\nHost: web\r\n\r\n";
  ASSERT_TRUE(await((*c)->Write(std::as_bytes(std::span(req)))));
  std::vector<std::byte> buf(65536);
  ASSERT_TRUE(await((*c)->Read(buf)));
  EXPECT_FALSE(p->Close());
  size_t after = 0;
  for (;;) {
    auto r = await((*c)->Read(buf));
    if (!r) break;
    after += *r;
  }
  EXPECT_LT(after, kBig);
  (*c)->Close();
  // The next dial makes a new connection.
  Result<std::string> again = Fail(Error("not tried"));
  for (int i = 0; i < 150 && !(again = fetch(p, "/mid.bin")); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->size() - again->find("\r\n\r\n") - 4, kMid);
}

// A configured host key that is not the server's fails with the server's key in the text; without host-key the
// first key seen is kept: sshd restarted with it is dialled again, with another key it is refused.
TEST_F(SshPeers, HostKeysArePinned) {
  const uint16_t sshd = lowFreePort();
  const std::string log = dir_.string() + "/sshd_pin.log";
  const std::string serverKey = base64Of(readFile(dir_.string() + "/host_a.pub"));
  const std::string mismatch = "host key mismatch, server send :ssh-ed25519 " + serverKey;
  auto server = startSshd(sshd, "host_a", log);

  auto wrong = parse(node(sshd, user_, "private-key: id_ed25519, host-key: [" + quoted(hostKeyLine("host_b")) + "]"));
  ASSERT_TRUE(wrong);
  auto r = fetch(wrong, "/mid.bin");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find(mismatch), std::string::npos) << r.error().Text();

  tarvolen::test::logLines logs;
  auto p = parse(node(sshd, user_, "private-key: id_ed25519"));
  ASSERT_TRUE(p);
  ASSERT_TRUE(fetch(p, "/mid.bin"));

  // Same key after a restart that ends the sessions: dialled again once the old connection's end is noticed.
  endSessions(*server);
  server.reset();
  server = startSshd(sshd, "host_a", log);
  Result<std::string> again = Fail(Error("not tried"));
  for (int i = 0; i < 150 && !(again = fetch(p, "/mid.bin")); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(again) << again.error().Text();
  // One warning, with the line that pins the key.
  const std::string pinLine = "set host-key: ssh-ed25519 " + serverKey;
  size_t warnings = 0;
  for (const auto& l : logs.Lines()) warnings += l.find(pinLine) != std::string::npos;
  EXPECT_EQ(warnings, 1u);

  // Another key: refused with that key in the text.
  endSessions(*server);
  server.reset();
  server = startSshd(sshd, "host_b", log);
  const std::string other = "host key mismatch, server send :ssh-ed25519 " +
                            base64Of(readFile(dir_.string() + "/host_b.pub"));
  std::string last;
  for (int i = 0; i < 150; ++i) {
    auto f = fetch(p, "/mid.bin");
    ASSERT_FALSE(f) << "a server with another key was accepted";
    last = f.error().Text();
    if (last.find(other) != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(last.find(other), std::string::npos) << last;
}

// The passphrase of an encrypted OpenSSH key is proven when the key is first used: a wrong one fails the dial with
// the key's error, and nothing was offered to the server.
TEST_F(SshPeers, WrongPassphraseFailsTheDial) {
  const uint16_t sshd = lowFreePort();
  const std::string log = dir_.string() + "/sshd_passphrase.log";
  auto server = startSshd(sshd, "host_a", log);
  auto p = parse(node(sshd, user_,
                      "private-key: " + quoted(readFile(dir_.string() + "/id_locked")) +
                          ", private-key-passphrase: 'not it'"));
  ASSERT_TRUE(p);
  auto r = fetch(p, "/mid.bin");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("ssh: handshake failed: ssh: public key authentication: "), std::string::npos)
      << r.error().Text();
  EXPECT_EQ(count(readFile(log), "Accepted key"), 0u);
}

// The version line goes out first, constant for one outbound and one of the nineteen.
TEST_F(SshPeers, ClientVersionOnTheWire) {
  std::set<std::string> allowed;
  for (int i = 0; i <= 9; ++i) allowed.insert("SSH-2.0-OpenSSH_7." + std::to_string(i));
  for (int i = 0; i <= 8; ++i) allowed.insert("SSH-2.0-OpenSSH_8." + std::to_string(i));

  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(lfd, 4), 0);
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  const uint16_t port = ntohs(a.sin_port);

  SshOption o;
  o.Name = "v";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.UserName = "u";
  o.Password = "x";
  auto built = NewSsh(o);
  ASSERT_TRUE(built);
  auto s = *built;
  EXPECT_TRUE(allowed.count(s->ClientVersion())) << s->ClientVersion();
  // Each connection: its first line noted, then closed (a dial may try again after such an end).
  std::mutex mu;
  std::vector<std::string> lines;
  std::atomic<bool> stop{false};
  std::thread server([&] {
    while (!stop) {
      int fd = ::accept(lfd, nullptr, nullptr);
      if (fd < 0) break;
      std::string line;
      char ch;
      while (line.size() < 256 && ::recv(fd, &ch, 1, 0) == 1 && ch != '\n') line += ch;
      ::close(fd);
      std::lock_guard lk(mu);
      lines.push_back(line);
    }
  });
  for (int round = 0; round < 2; ++round) {
    auto dial = await(s->DialContext(Context::Background(), testsupport::LoopbackMetadata(constant::NetWork::TCP, web_)));
    EXPECT_FALSE(dial);
  }
  stop = true;
  ::shutdown(lfd, SHUT_RDWR);
  server.join();
  ::close(lfd);
  ASSERT_GE(lines.size(), 2u);
  for (const auto& l : lines) EXPECT_EQ(l, s->ClientVersion() + "\r");

  // Both families, across outbounds.
  std::set<char> families;
  for (int i = 0; i < 64; ++i) {
    SshOption o;
    o.Name = "v";
    o.Server = "127.0.0.1";
    o.Port = 1;
    o.UserName = "u";
    auto q = NewSsh(o);
    ASSERT_TRUE(q);
    EXPECT_TRUE(allowed.count((*q)->ClientVersion())) << (*q)->ClientVersion();
    families.insert((*q)->ClientVersion()[16]);
  }
  EXPECT_EQ(families, (std::set<char>{'7', '8'}));
}

TEST_F(SshPeers, ConstructionRefusals) {
  const std::string outside = "/etc/hostname";
  struct row {
    std::string rest, error;
  } rows[] = {
      {"private-key: " + outside, constant::NotSafePathText(outside, constant::Path().SafePaths())},
      {"private-key: missing_key", "open " + dir_.string() + "/home/missing_key: no such file or directory"},
      {"private-key: '-----BEGIN OPENSSH PRIVATE KEY-----\n-----END OPENSSH PRIVATE KEY-----'",
       "ssh: invalid openssh private key format"},
      {"private-key: " + quoted(readFile(dir_.string() + "/id_locked")),
       "ssh: this private key is passphrase protected"},
      {"host-key: ['ssh-ed25519 AAAAnotakey']", "parse host key :ssh-ed25519 AAAAnotakey"},
  };
  for (const auto& r : rows) {
    auto p = adapter::ParseProxy(entry(node(22, "u", r.rest)));
    ASSERT_FALSE(p) << r.rest;
    EXPECT_EQ(p.error().Text(), r.error) << r.rest;
  }
}

}  // namespace
}  // namespace korvel::outbound
