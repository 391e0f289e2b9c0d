// The "ss" outbound in a running kernel (mixed port, tunnels) against Debian's ss-server in each method both
// know: a 10 MiB download through curl, DNS over UDP through a udp tunnel with dig, and a client that half-closes;
// then the entry's own checks and the refusals that send nothing.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "korvel/adapter/inbound/inbound.h"
#include "korvel/adapter/parser/parser.h"
#include "korvel/common/net/listener.h"
#include "korvel/common/structure/yaml.h"
#include "korvel/hub/executor/executor.h"
#include "korvel/listener/legacy/legacy.h"
#include "korvel/tunnel/tunnel.h"
#include "tests/korvel/transport/shadowsocks/ss_test.h"
#include "tests/support/peer_process.h"
#include "tests/support/ports.h"
#include "tests/support/shell.h"

namespace korvel::shadowsocks {
namespace {

using namespace std::chrono_literals;
using sstest::await;
using testsupport::lowFreePort;
using testsupport::sh;

structure::Value entry(const std::string& yaml) { return *structure::FromYAML(YAML::Load(yaml)); }

class SSServer : public ::testing::Test {
 protected:
  static constexpr size_t kBig = 10u << 20;

  static void SetUpTestSuite() {
    dir_ = std::filesystem::temp_directory_path() / ("ss-node-" + std::to_string(::getpid()));
    const std::string d = dir_.string();
    std::filesystem::create_directories(d + "/www");
    {
      std::mt19937 rng(7);
      std::string big(kBig, '\0');
      for (auto& c : big) c = static_cast<char>(rng());
      std::ofstream(d + "/www/big.bin", std::ios::binary) << big;
    }
    web_ = lowFreePort();
    std::ofstream(d + "/nginx.conf") << "daemon off;\nmaster_process off;\npid " << d << "/nginx.pid;\nerror_log " << d
                                     << "/error.log;\nevents { worker_connections 64; }\nhttp {\n  access_log off;\n"
                                     << "  client_body_temp_path " << d << "/body;\n  proxy_temp_path " << d
                                     << "/proxy;\n  fastcgi_temp_path " << d << "/fcgi;\n  uwsgi_temp_path " << d
                                     << "/uwsgi;\n  scgi_temp_path " << d << "/scgi;\n  server {\n    listen 127.0.0.1:"
                                     << web_ << ";\n    root " << d << "/www;\n  }\n}\n";
    nginx_ = new testsupport::PeerProcess({"nginx", "-e", d + "/error.log", "-p", d, "-c", d + "/nginx.conf"});
    dns_ = lowFreePort();
    std::vector<std::string> dargs = {"/usr/sbin/dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts",
                                      "--bind-interfaces", "--pid-file=", "--log-facility=/dev/null",
                                      "--port=" + std::to_string(dns_), "--listen-address=127.0.0.1",
                                      "--host-record=h.test,10.1.2.4"};
    if (geteuid() == 0) dargs.push_back("--user=root");
    dnsmasq_ = new testsupport::PeerProcess(dargs);
    ready_ = testsupport::WaitListening("127.0.0.1", web_) && testsupport::WaitListening("127.0.0.1", dns_);
  }
  static void TearDownTestSuite() {
    listener::ReCreateMixed(0, tunnel::Tunnel());
    hub::executor::Shutdown();
    delete nginx_;
    delete dnsmasq_;
    std::filesystem::remove_all(dir_);
  }
  void SetUp() override { ASSERT_TRUE(ready_) << "nginx or dnsmasq did not start"; }

  // Runs the kernel with one "ss" proxy, the mixed port and a udp and a tcp tunnel through it.
  static void apply(const std::string& proxy, uint16_t mixed, uint16_t udpTunnel, uint16_t tcpTunnel) {
    std::string doc = "mixed-port: " + std::to_string(mixed) +
                      "\nbind-address: 127.0.0.1\nallow-lan: false\nmode: rule\nlog-level: silent\nproxies:\n  - " +
                      proxy + "\ntunnels:\n  - udp,127.0.0.1:" + std::to_string(udpTunnel) +
                      ",127.0.0.1:" + std::to_string(dns_) + ",s\n  - tcp,127.0.0.1:" + std::to_string(tcpTunnel) +
                      ",127.0.0.1:" + std::to_string(web_) + ",s\nrules:\n  - MATCH,s\n";
    auto cfg = await(hub::executor::ParseWithBytes(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(doc.data()), doc.size())));
    ASSERT_TRUE(cfg) << cfg.error().Text();
    hub::executor::ApplyConfig(*cfg, true);
    // What the core does with the general block's listener settings.
    const auto& g = (*cfg)->General;
    listener::SetAllowLan(g.AllowLan);
    listener::SetBindAddress(g.BindAddress);
    inbound::SetSkipAuthPrefixes(g.SkipAuthPrefixes);
    inbound::SetAllowedIPs(g.LanAllowedIPs);
    inbound::SetDisAllowedIPs(g.LanDisAllowedIPs);
    ASSERT_FALSE(listener::ReCreateMixed(mixed, tunnel::Tunnel()));
    ASSERT_TRUE(testsupport::WaitListening("127.0.0.1", mixed));
  }

  // Sends a request, half-closes, and reads the reply to its end.
  static std::string halfClose(uint16_t port, const std::string& request) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return "connect failed";
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    std::string out;
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
  }

  static inline std::filesystem::path dir_;
  static inline testsupport::PeerProcess* nginx_ = nullptr;
  static inline testsupport::PeerProcess* dnsmasq_ = nullptr;
  static inline uint16_t web_ = 0, dns_ = 0;
  static inline bool ready_ = false;
};

TEST_F(SSServer, EachSharedMethodCarriesTCPAndUDP) {
  const char* methods[] = {"aes-128-gcm",   "aes-192-gcm",   "aes-256-gcm", "chacha20-ietf-poly1305",
                           "xchacha20-ietf-poly1305", "aes-128-cfb", "aes-192-cfb", "aes-256-cfb",
                           "aes-128-ctr",   "aes-192-ctr",   "aes-256-ctr", "chacha20-ietf",
                           "chacha20",      "rc4-md5"};
  const std::string d = dir_.string();
  const auto want = sh("sha256sum < " + d + "/www/big.bin").out;
  const uint16_t mixed = lowFreePort(), udpTunnel = lowFreePort(), tcpTunnel = lowFreePort();
  for (const char* m : methods) {
    SCOPED_TRACE(m);
    const uint16_t port = lowFreePort();
    testsupport::PeerProcess server({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(port), "-k",
                                     "secret pass", "-m", m, "-u", "-t", "30"});
    ASSERT_TRUE(testsupport::WaitListening("127.0.0.1", port));
    apply("{name: s, type: ss, server: 127.0.0.1, port: " + std::to_string(port) + ", cipher: " + m +
              ", password: 'secret pass', udp: true}",
          mixed, udpTunnel, tcpTunnel);

    const std::string out = d + "/got.bin";
    auto curl = sh("curl -s -o " + out + " -w '%{http_code} %{size_download}' --socks5 127.0.0.1:" +
                   std::to_string(mixed) + " http://127.0.0.1:" + std::to_string(web_) + "/big.bin");
    EXPECT_EQ(curl.out, "200 " + std::to_string(kBig));
    EXPECT_EQ(sh("sha256sum < " + out).out, want);
    std::filesystem::remove(out);

    auto dig = sh("dig +short +time=3 +tries=2 @127.0.0.1 -p " + std::to_string(udpTunnel) + " h.test A");
    EXPECT_EQ(dig.out, "10.1.2.4\n");

    auto reply = halfClose(tcpTunnel, "GET /big.bin HTTP/1.0\r\nHost: web\r\n\r\n");
    auto head = reply.find("\r\n\r\n");
    ASSERT_NE(head, std::string::npos) << reply.substr(0, 200);
    EXPECT_EQ(reply.size() - head - 4, kBig);
  }
}

TEST(SSOption, ConstructionChecks) {
  struct row {
    std::string more;
    std::string error;  // empty: built
  };
  const std::vector<row> rows = {
      {"cipher: aes-128-gcm", ""},
      {"cipher: AES-128-GCM", "ss 127.0.0.1:1 cipher: AES-128-GCM initialize error: unknown method: AES-128-GCM"},
      {"cipher: aes-128-gcm, udp-over-tcp: true, udp-over-tcp-version: 3",
       "ss 127.0.0.1:1 unknown udp over tcp protocol version: 3"},
      {"cipher: aes-128-gcm, udp-over-tcp: true, udp-over-tcp-version: 0", ""},
      {"cipher: aes-128-gcm, plugin: obfs", "ss 127.0.0.1:1 plugin obfs: not supported yet"},
      {"cipher: aes-128-gcm, plugin: kcptun", "ss 127.0.0.1:1 plugin kcptun: not supported yet"},
      {"cipher: aes-128-gcm, plugin: something-else", ""},
  };
  for (const auto& r : rows) {
    auto p = adapter::ParseProxy(entry("{name: s, type: ss, server: 127.0.0.1, port: 1, password: pw, " + r.more + "}"));
    EXPECT_EQ(p ? std::string() : p.error().Text(), r.error) << r.more;
    if (p) {
      EXPECT_EQ((*p)->Type(), constant::AdapterType::Shadowsocks);
    }
  }
}

// A node that notes what the client sent: a name too long for its length byte is refused before any byte.
TEST(SSOption, ALongNameSendsNothing) {
  auto ln = net::ListenTCP(*HostPort::Parse("127.0.0.1:0"));
  ASSERT_TRUE(ln) << ln.error().Text();
  const auto port = (*ln)->Addr().Port();
  auto p = adapter::ParseProxy(entry("{name: s, type: ss, server: 127.0.0.1, port: " + std::to_string(port) +
                                     ", password: pw, cipher: aes-128-gcm}"));
  ASSERT_TRUE(p);
  auto m = std::make_shared<constant::Metadata>();
  m->Host = std::string(256, 'a');
  m->DstPort = 80;
  auto accepted = socktest::start((*ln)->Accept());
  auto c = await((*p)->DialContext(Context::Background(), m));
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().Text().find("address type not supported"), std::string::npos) << c.error().Text();
  auto peer = accepted.get();
  ASSERT_TRUE(peer);
  EXPECT_EQ(socktest::readAll(*peer), "");
  (*ln)->Close();
}

}  // namespace
}  // namespace korvel::shadowsocks
