// The "openvpn" outbound through a real kernel's mixed port against Debian's openvpn server in a namespace of
// its own, with nginx and dnsmasq behind the server's tunnel address: downloads and DNS for each set-up, one
// session for many dials, a restart after a silent link, renegotiations inside one session under a long transfer,
// two outbounds at one address.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "korvel/adapter/outbound/openvpn.h"
#include "korvel/adapter/parser/parser.h"
#include "korvel/common/structure/yaml.h"
#include "tests/support/await.h"
#include "tests/support/kernel_fixture.h"
#include "tests/support/log_lines.h"
#include "tests/support/openvpn_env.h"
#include "tests/support/peer_process.h"
#include "tests/support/ports.h"
#include "tests/support/shell.h"
#include "tests/support/relay.h"

namespace korvel::outbound {
namespace {

using namespace std::chrono_literals;
using testsupport::sh;

constexpr size_t kBig = 1u << 20;
constexpr uint16_t kWeb = 8080;

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '"' || c == '\\') {
      out += std::string("\\") + c;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// The server's side: nginx and dnsmasq in the namespace, answering on the tunnel address once it is up.
struct Site {
  explicit Site(const std::string& tag, unsigned seed) : env(tag) {
    const std::string d = env.Dir();
    std::filesystem::create_directories(d + "/www");
    testsupport::WriteRandomFile(d + "/www/big.bin", kBig, seed);
    std::ofstream(d + "/nginx.conf") << testsupport::NginxConf(
        d, "  server {\n    listen 0.0.0.0:" + std::to_string(kWeb) + ";\n    root " + d + "/www;\n  }\n");
    nginx.Start(env.InNamespace({"nginx", "-e", d + "/nginx-error.log", "-p", d, "-c", d + "/nginx.conf"}));
    dnsmasq.Start(env.InNamespace({"dnsmasq", "-k", "-C", "/dev/null", "--no-resolv", "--no-hosts", "--pid-file=",
                                   "--user=root", "--address=/h.test/10.9.9.9", "--address=/only.vpn.test/10.8.0.1"}));
  }
  ~Site() {
    nginx.Stop();
    dnsmasq.Stop();
  }
  std::string sum() { return sh("sha256sum < " + env.Dir() + "/www/big.bin").out; }

  testsupport::OpenVPNEnv env;
  testsupport::PeerProcess nginx, dnsmasq;
};

struct Node {
  std::string name = "o";
  bool tcp = false;
  bool tlsCrypt = false;
  std::string cipher = "AES-128-GCM";
  bool lzo = false;
  bool password = false;
  uint16_t port = testsupport::OpenVPNEnv::kPort;
  std::string extra;  // more keys of the entry
};

std::string entryFor(const testsupport::OpenVPNEnv& env, const Node& n) {
  std::string e = "{name: " + n.name + ", type: openvpn, server: 127.0.0.1, port: " + std::to_string(n.port) +
                  ", proto: " + (n.tcp ? "tcp" : "udp") + ", cipher: " + n.cipher + ", auth: SHA256, ca: " +
                  quoted(env.File("ca.crt")) + ", cert: " + quoted(env.File("client.crt")) +
                  ", key: " + quoted(env.File("client.key"));
  if (n.tlsCrypt) e += ", tls-crypt: " + quoted(env.File("tc.key"));
  if (n.lzo) e += ", comp-lzo: 'yes'";
  if (n.password) e += ", username: tv-user, password: 'tv pass'";
  return e + n.extra + "}";
}

testsupport::OpenVPNEnv::Options serverFor(const testsupport::OpenVPNEnv& env, const Node& n,
                                           const std::string& extra = "") {
  testsupport::OpenVPNEnv::Options o{.tcp = n.tcp, .tlsCrypt = n.tlsCrypt, .ciphers = n.cipher, .extra = extra};
  if (n.cipher.find("CBC") != std::string::npos) o.extra += "auth SHA256\n";
  if (n.lzo) o.extra += "comp-lzo yes\nallow-compression yes\n";
  if (n.password) {
    const std::string script = env.Dir() + "/check.sh";
    std::ofstream(script) << "#!/bin/sh\n[ \"$(sed -n 1p \"$1\")\" = tv-user ] && [ \"$(sed -n 2p \"$1\")\" = 'tv pass' ]\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    o.extra += "script-security 2\nauth-user-pass-verify " + script + " via-file\n";
  }
  return o;
}

void apply(const std::vector<std::string>& proxies, uint16_t mixed, const std::string& rest = "") {
  std::string doc = "mixed-port: " + std::to_string(mixed) +
                    "\nbind-address: 127.0.0.1\nallow-lan: false\nmode: rule\nlog-level: debug\nproxies:\n";
  for (const auto& p : proxies) doc += "  - " + p + "\n";
  doc += rest + "rules:\n  - MATCH,o\n";
  ASSERT_TRUE(testsupport::ApplyKernel(doc, mixed));
}

// The 1 MiB file of host through the mixed port (the name resolved by the proxy with socks5h); its checksum.
std::string download(uint16_t mixed, const std::string& host, const std::string& dir) {
  const std::string out = dir + "/got.bin";
  auto curl = sh("curl -sS --max-time 60 -o " + out + " -w '%{http_code} %{size_download}' --socks5-hostname 127.0.0.1:" +
                 std::to_string(mixed) + " http://" + host + ":" + std::to_string(kWeb) + "/big.bin");
  EXPECT_EQ(curl.out, "200 " + std::to_string(kBig)) << "curl exit " << curl.code;
  auto sum = sh("sha256sum < " + out).out;
  std::filesystem::remove(out);
  return sum;
}

// The way from the host's loopback to the server in the namespace.
struct Path {
  std::unique_ptr<testsupport::UDPRelay> udp;
  std::unique_ptr<testsupport::TCPRelay> tcp;
  uint16_t port = 0;
};

Path pathTo(const testsupport::OpenVPNEnv& env, bool tcp) {
  Path p;
  if (tcp) {
    p.tcp = std::make_unique<testsupport::TCPRelay>([&env] { return env.ServerSocket(true); });
    p.port = p.tcp->Port();
  } else {
    p.udp = std::make_unique<testsupport::UDPRelay>([&env] { return env.ServerSocket(false); });
    // Nothing reads this way's packets: the long transfer's hundreds of thousands would be copied and kept.
    p.udp->StopLogging();
    p.port = p.udp->Port();
  }
  return p;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class OpenVPNOutbound : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { site_ = new Site("a", 21); }
  static void TearDownTestSuite() {
    testsupport::StopKernel();
    delete site_;
    site_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(site_->env.Ready()); }
  static Site* site_;
};
Site* OpenVPNOutbound::site_ = nullptr;

TEST_F(OpenVPNOutbound, DownloadsAndDNSForEachSetup) {
  auto& env = site_->env;
  const Node nodes[] = {
      {.name = "o"},
      {.name = "o", .tcp = true, .tlsCrypt = true, .cipher = "AES-256-GCM", .password = true},
      {.name = "o", .tlsCrypt = true, .cipher = "CHACHA20-POLY1305"},
      {.name = "o", .cipher = "AES-256-CBC"},
      {.name = "o", .cipher = "AES-128-GCM", .lzo = true},
  };
  tarvolen::test::logLines logs;
  const uint16_t mixed = testsupport::lowFreePort();
  const uint16_t fwd = testsupport::lowFreePort();
  for (Node n : nodes) {
    ASSERT_TRUE(env.Start(serverFor(env, n))) << env.Log();
    auto path = pathTo(env, n.tcp);
    n.port = path.port;
    SCOPED_TRACE(n.cipher + (n.tcp ? " tcp" : " udp"));
    apply({entryFor(env, n)}, mixed,
          "tunnels:\n  - {network: [udp], address: \"127.0.0.1:" + std::to_string(fwd) +
              "\", target: \"10.8.0.1:53\", proxy: o}\n");
    EXPECT_EQ(download(mixed, "10.8.0.1", env.Dir()), site_->sum());
    auto dig = sh("dig +short +time=5 +tries=2 @127.0.0.1 -p " + std::to_string(fwd) + " h.test A");
    EXPECT_EQ(dig.out, "10.9.9.9\n") << dig.code;
    EXPECT_NE(env.Log().find("Data Channel: Cipher '" + n.cipher), std::string::npos);
    testsupport::CloseTrackers();
  }
  // A name only the server's dnsmasq knows, resolved through the tunnel.
  Node n{.extra = ", remote-dns-resolve: true, dns: [10.8.0.1]"};
  ASSERT_TRUE(env.Start(serverFor(env, n))) << env.Log();
  auto path = pathTo(env, false);
  n.port = path.port;
  apply({entryFor(env, n)}, mixed);
  EXPECT_EQ(download(mixed, "only.vpn.test", env.Dir()), site_->sum());
  testsupport::CloseTrackers();
  // Secrets stay out of the log, at debug level too.
  auto line = [](const std::string& text, int n) {
    std::istringstream in(text);
    std::string l;
    for (int i = 0; i <= n; ++i) std::getline(in, l);
    return l;
  };
  const std::string secrets[] = {"tv pass", line(env.File("client.key"), 2), line(env.File("tc.key"), 5)};
  ASSERT_FALSE(logs.Lines().empty());
  for (const auto& l : logs.Lines())
    for (const auto& secret : secrets) EXPECT_EQ(l.find(secret), std::string::npos) << l;
}

net::Task<Result<std::string>> get(constant::ProxyPtr p, std::string ip) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::TCP;
  m->DstIP = *IP::Parse(ip);
  m->DstPort = kWeb;
  auto c = co_await p->DialContext(Context::Background(), m);
  if (!c) co_return Fail(c.error());
  std::string req = "GET /big.bin HTTP/1.0\r\nHost: x\r\n\r\n";
  if (auto e = co_await net::WriteFull(**c, std::as_bytes(std::span(req)))) co_return Fail(e);
  std::string got;
  std::vector<std::byte> buf(65536);
  (*c)->SetReadDeadline(net::Clock::now() + 60s);
  while (true) {
    auto n = co_await (*c)->Read(buf);
    if (!n) break;
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  (*c)->Close();
  auto body = got.find("\r\n\r\n");
  if (body == std::string::npos) co_return Fail("no reply");
  co_return got.substr(body + 4);
}

std::string sha(const std::string& data, const std::string& dir) {
  std::ofstream(dir + "/body.bin", std::ios::binary) << data;
  auto s = sh("sha256sum < " + dir + "/body.bin").out;
  std::filesystem::remove(dir + "/body.bin");
  return s;
}

constant::ProxyPtr parse(const std::string& yaml) {
  auto p = adapter::ParseProxy(*structure::FromYAML(YAML::Load(yaml)));
  EXPECT_TRUE(p) << (p ? "" : p.error().Text());
  return p ? *p : nullptr;
}

// Waits until the server's log holds what n times.
bool waitForLog(const testsupport::OpenVPNEnv& env, const std::string& what, size_t n,
                std::chrono::milliseconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (count(env.Log(), what) >= n) return true;
    std::this_thread::sleep_for(200ms);
  }
  return false;
}

TEST_F(OpenVPNOutbound, OneSessionAndRestarts) {
  auto& env = site_->env;
  ASSERT_TRUE(env.Start({.extra = "reneg-sec 10\nkeepalive 1 60\n"})) << env.Log();
  tarvolen::test::logLines logs;
  log::SetLevel(log::LogLevel::Debug);
  // Behind a relay that can fall silent, with a short receive limit and pings when idle.
  testsupport::UDPRelay relay([&env] { return env.ServerSocket(false); });
  Node n{.port = relay.Port(), .extra = ", ping: 1, ping-restart: 2"};
  auto p = parse(entryFor(env, n));
  ASSERT_TRUE(p);
  auto a = testsupport::start(get(p, "10.8.0.1")), b = testsupport::start(get(p, "10.8.0.1"));
  auto ra = a.get(), rb = b.get();
  ASSERT_TRUE(ra && rb) << (ra ? rb.error().Text() : ra.error().Text());
  EXPECT_EQ(sha(*ra, env.Dir()), site_->sum());
  EXPECT_EQ(sha(*rb, env.Dir()), site_->sum());
  EXPECT_EQ(count(env.Log(), "Peer Connection Initiated"), 1u) << "two dials while idle made two sessions";

  // Idle: pings about once a second, and the server's pings keep the session up past the receive limit.
  auto idleFrom = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(3500ms);
  int pings = 0;
  for (const auto& s : relay.Log())
    if (s.toServer && s.at > idleFrom && (s.packet[0] >> 3) == 9 && s.packet.size() == 4 + 4 + 16 + 16) ++pings;
  EXPECT_GE(pings, 2);
  EXPECT_LE(pings, 4);
  EXPECT_FALSE(logs.Has("[OpenVPN](o) ping-restart"));

  // Silenced: the watchdog ends the session; the next dial starts another.
  relay.SetSilent(true);
  auto warned = logs.WaitFor([](const std::string& l) { return l.find("[OpenVPN](o) ping-restart timeout: no packet received for") != std::string::npos; }, 10s);
  ASSERT_TRUE(warned);
  relay.SetSilent(false);
  auto again = testsupport::await(get(p, "10.8.0.1"));
  if (!again) std::ofstream("/tmp/w95_srv.log") << env.Log();
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(sha(*again, env.Dir()), site_->sum());

  // The server renegotiates every 10 s: the session goes on under the new keys.
  const size_t before = count(env.Log(), "Peer Connection Initiated");
  ASSERT_TRUE(waitForLog(env, "TLS: soft reset", 1, 30s)) << env.Log();
  auto after = testsupport::await(get(p, "10.8.0.1"));
  ASSERT_TRUE(after) << after.error().Text();
  EXPECT_EQ(sha(*after, env.Dir()), site_->sum());
  EXPECT_EQ(count(env.Log(), "Peer Connection Initiated"), before);
  EXPECT_FALSE(logs.Has("renegotiation"));

  // Closed for good: dials fail with the cancellation and start nothing.
  p->Close();
  const size_t sessions = count(env.Log(), "Peer Connection Initiated");
  auto closed = testsupport::await(get(p, "10.8.0.1"));
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().Is(ErrCanceled())) << closed.error().Text();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(count(env.Log(), "Peer Connection Initiated"), sessions);
  log::SetLevel(log::LogLevel::Silent);
}

// A transfer of some 43 s through one session while its keys are renewed at least twice (four times at that
// length), by the server's reneg-sec or by the client's own: every byte arrives, and the old key's packets in
// flight at each swap are not lost. Paced, so that how many renewals it crosses does not hang on how fast the
// build moves bytes: 128 MiB at 3 MiB/s, where an unpaced 256 MiB took 20-43 s here.
TEST_F(OpenVPNOutbound, LongTransferAcrossRenegotiations) {
  auto& env = site_->env;
  constexpr size_t kHuge = size_t(128) << 20;
  testsupport::WriteRandomFile(env.Dir() + "/www/huge.bin", kHuge, 23);
  const std::string want = sh("sha256sum < " + env.Dir() + "/www/huge.bin").out;
  // Over TCP the same bytes take minutes here; the session's own test renews keys over TCP.
  struct Case {
    std::string name, server, entry;
  };
  const Case cases[] = {
      {"server's reneg-sec 10 over udp", "reneg-sec 10\n", ""},
      {"client's reneg-sec 8 over udp", "reneg-sec 0\n", ", reneg-sec: 8"},
  };
  const uint16_t mixed = testsupport::lowFreePort();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Node n{.extra = c.entry};
    ASSERT_TRUE(env.Start(serverFor(env, n, c.server))) << env.Log();
    auto path = pathTo(env, false);
    n.port = path.port;
    apply({entryFor(env, n)}, mixed);
    auto start = std::chrono::steady_clock::now();
    auto got = sh("curl -sS --max-time 280 --limit-rate 3M --socks5-hostname 127.0.0.1:" + std::to_string(mixed) +
                  " http://10.8.0.1:" + std::to_string(kWeb) + "/huge.bin | sha256sum");
    auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(got.out, want) << "after " << took << " s";
    // One session throughout, and at least two new keys made in it while the bytes flowed.
    EXPECT_EQ(count(env.Log(), "Peer Connection Initiated"), 1u) << env.Log();
    EXPECT_GE(count(env.Log(), "Control Channel: TLS"), 3u) << "after " << took << " s\n" << env.Log();
    std::printf("%s: %zu MiB in %.1f s, %zu TLS sessions\n", c.name.c_str(), kHuge >> 20, took,
                count(env.Log(), "Control Channel: TLS"));
    testsupport::CloseTrackers();
  }
  std::filesystem::remove(env.Dir() + "/www/huge.bin");
}

TEST_F(OpenVPNOutbound, TwoOutboundsAtOneAddressStayApart) {
  Site other("b", 22);
  ASSERT_TRUE(other.env.Ready());
  ASSERT_TRUE(site_->env.Start({})) << site_->env.Log();
  ASSERT_TRUE(other.env.Start({})) << other.env.Log();
  ASSERT_NE(site_->sum(), other.sum());
  // The same port number in two namespaces: each outbound reaches its own through a relay.
  auto relayTo = [](testsupport::OpenVPNEnv& e) { return std::make_unique<testsupport::UDPRelay>([&e] { return e.ServerSocket(false); }); };
  auto ra = relayTo(site_->env), rb = relayTo(other.env);
  auto pa = parse(entryFor(site_->env, {.name = "a", .port = ra->Port()}));
  auto pb = parse(entryFor(other.env, {.name = "b", .port = rb->Port()}));
  ASSERT_TRUE(pa && pb);
  for (int round = 0; round < 2; ++round) {
    auto ga = testsupport::start(get(pa, "10.8.0.1")), gb = testsupport::start(get(pb, "10.8.0.1"));
    auto a = ga.get(), b = gb.get();
    ASSERT_TRUE(a && b) << (a ? b.error().Text() : a.error().Text());
    EXPECT_EQ(sha(*a, site_->env.Dir()), site_->sum());
    EXPECT_EQ(sha(*b, site_->env.Dir()), other.sum());
  }
  EXPECT_NE(site_->env.Log().find("10.8.0.2"), std::string::npos);
  EXPECT_NE(other.env.Log().find("10.8.0.2"), std::string::npos);
  pa->Close();
  pb->Close();
}

TEST(OpenVPNOutboundOptions, RefusedAtConstruction) {
  struct Case {
    std::string yaml, err;
  };
  const Case cases[] = {
      {"{name: o, type: openvpn, server: h, port: 1, proto: sctp, ca: x}",
       "unsupported openvpn proto \"sctp\": only udp and tcp are supported"},
      {"{name: o, type: openvpn, server: h, port: 1}", "openvpn config requires inline <ca> block"},
      {"{name: o, type: openvpn, server: h, port: 1, ca: x, tls-auth: k}",
       "openvpn tls-auth is not supported: the server must use tls-crypt or no control channel key"},
  };
  for (const auto& c : cases) {
    auto p = adapter::ParseProxy(*structure::FromYAML(YAML::Load(c.yaml)));
    ASSERT_FALSE(p) << c.yaml;
    EXPECT_EQ(p.error().Text(), c.err);
  }
}

}  // namespace
}  // namespace korvel::outbound
