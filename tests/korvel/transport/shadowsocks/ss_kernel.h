// The kernel around a Shadowsocks test: nginx with a 10 MiB file and a small page, dnsmasq, and the kernel
// applied from a configuration with one "ss" proxy, the mixed port and a udp and a tcp tunnel through it.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <openssl/evp.h>
#include <filesystem>
#include <fstream>
#include <random>
#include "korvel/adapter/inbound/inbound.h"
#include "korvel/adapter/parser/parser.h"
#include "korvel/common/base/base64.h"
#include "korvel/common/net/listener.h"
#include "korvel/common/structure/yaml.h"
#include "korvel/hub/executor/executor.h"
#include "korvel/listener/legacy/legacy.h"
#include "korvel/listener/patch/patch.h"
#include "korvel/tunnel/tunnel.h"
#include "tests/korvel/transport/shadowsocks/ss_test.h"
#include "tests/support/peer_process.h"
#include "tests/support/ports.h"
#include "tests/support/shell.h"
#include "tests/support/test_certs.h"

namespace korvel::shadowsocks {
namespace sstest_kernel {

using namespace std::chrono_literals;
using sstest::await;
using testsupport::lowFreePort;
using testsupport::sh;

inline structure::Value entry(const std::string& yaml) { return *structure::FromYAML(YAML::Load(yaml)); }

class SSServer : public ::testing::Test {
 protected:
  static constexpr size_t kBig = 10u << 20;
  static constexpr const char* kSmall = "through the node\n";

  static void SetUpTestSuite() {
    dir_ = std::filesystem::temp_directory_path() / ("ss-node-" + std::to_string(::getpid()));
    const std::string d = dir_.string();
    std::filesystem::create_directories(d + "/www");
    {
      std::mt19937 rng(7);
      std::string big(kBig, '\0');
      for (auto& c : big) c = static_cast<char>(rng());
      std::ofstream(d + "/www/big.bin", std::ios::binary) << big;
      std::ofstream(d + "/www/small.txt") << kSmall;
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
    listener::PatchInboundListeners({}, tunnel::Tunnel(), true);
    listener::ReCreateMixed(0, tunnel::Tunnel());
    hub::executor::Shutdown();
    delete nginx_;
    delete dnsmasq_;
    std::filesystem::remove_all(dir_);
  }
  void SetUp() override { ASSERT_TRUE(ready_) << "nginx or dnsmasq did not start"; }

  // Runs the kernel with one "ss" proxy, the mixed port and a udp and a tcp tunnel through it.
  // With listener (a `listeners` entry named "ssin"), what comes in through it goes out directly.
  static void apply(const std::string& proxy, uint16_t mixed, uint16_t udpTunnel, uint16_t tcpTunnel,
                    const std::string& listener = "") {
    std::string doc = "mixed-port: " + std::to_string(mixed) +
                      "\nbind-address: 127.0.0.1\nallow-lan: false\nmode: rule\nlog-level: silent\nproxies:\n  - " +
                      proxy + "\ntunnels:\n  - udp,127.0.0.1:" + std::to_string(udpTunnel) +
                      ",127.0.0.1:" + std::to_string(dns_) + ",s\n  - tcp,127.0.0.1:" + std::to_string(tcpTunnel) +
                      ",127.0.0.1:" + std::to_string(web_) + ",s\n" +
                      (listener.empty() ? "" : "listeners:\n  - " + listener + "\n") + "rules:\n" +
                      (listener.empty() ? "" : "  - IN-NAME,ssin,DIRECT\n") + "  - MATCH,s\n";
    auto cfg = await(hub::executor::ParseWithBytes(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(doc.data()), doc.size())));
    ASSERT_TRUE(cfg) << cfg.error().Text() << "\n" << doc;
    hub::executor::ApplyConfig(*cfg, true);
    // What the core does with the general block's listener settings.
    const auto& g = (*cfg)->General;
    listener::SetAllowLan(g.AllowLan);
    listener::SetBindAddress(g.BindAddress);
    inbound::SetSkipAuthPrefixes(g.SkipAuthPrefixes);
    inbound::SetAllowedIPs(g.LanAllowedIPs);
    inbound::SetDisAllowedIPs(g.LanDisAllowedIPs);
    // A previous listener may hold the port the new one names: the old ones go first.
    listener::PatchInboundListeners((*cfg)->Listeners, tunnel::Tunnel(), true);
    ASSERT_FALSE(listener::ReCreateMixed(mixed, tunnel::Tunnel()));
    ASSERT_TRUE(testsupport::WaitListening("127.0.0.1", mixed));
  }

  // The small page through the kernel's mixed port with the proxy, and DNS through its udp tunnel.
  static std::pair<std::string, std::string> throughKernel(const std::string& proxy) {
    const uint16_t mixed = lowFreePort(), udpTunnel = lowFreePort(), tcpTunnel = lowFreePort();
    apply(proxy, mixed, udpTunnel, tcpTunnel);
    auto curl = sh("curl -s --max-time 5 --socks5 127.0.0.1:" + std::to_string(mixed) + " http://127.0.0.1:" +
                   std::to_string(web_) + "/small.txt");
    auto dig = sh("dig +short +time=2 +tries=1 @127.0.0.1 -p " + std::to_string(udpTunnel) + " h.test A");
    return {curl.out, dig.out};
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

  static constant::MetadataPtr to(constant::NetWork n, uint16_t port) {
    auto m = std::make_shared<constant::Metadata>();
    m->NetWork = n;
    m->DstIP = IP::V4(127, 0, 0, 1);
    m->DstPort = port;
    return m;
  }

  // One A query for h.test to dnsmasq through the proxy's UDP; the answer's address.
  static Result<std::string> lookup(const constant::ProxyPtr& p) {
    auto pc = await(p->ListenPacketContext(Context::Background(), to(constant::NetWork::UDP, dns_)));
    if (!pc) return Fail(pc.error());
    const uint8_t query[] = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 1, 'h', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1};
    auto w = await((*pc)->WriteTo(std::as_bytes(std::span(query)), HostPort(IP::V4(127, 0, 0, 1), dns_)));
    if (!w) return Fail(w.error());
    (*pc)->SetReadDeadline(net::Clock::now() + 3s);
    std::vector<std::byte> buf(1500);
    auto ans = await((*pc)->ReadFrom(buf));
    (*pc)->Close();
    if (!ans) return Fail(ans.error());
    if (ans->first < 16 || ans->second.String() != "127.0.0.1:" + std::to_string(dns_)) return Fail(Error("odd answer"));
    auto* b = reinterpret_cast<const uint8_t*>(buf.data()) + ans->first - 4;
    return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." + std::to_string(b[3]);
  }

  static inline std::filesystem::path dir_;
  static inline testsupport::PeerProcess* nginx_ = nullptr;
  static inline testsupport::PeerProcess* dnsmasq_ = nullptr;
  static inline uint16_t web_ = 0, dns_ = 0;
  static inline bool ready_ = false;
};


}  // namespace sstest_kernel
}  // namespace korvel::shadowsocks
