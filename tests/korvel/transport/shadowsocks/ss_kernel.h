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
#include "tests/support/kernel_fixture.h"
#include "tests/support/nginx.h"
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
    testsupport::WriteRandomFile(d + "/www/big.bin", kBig, 7);
    std::ofstream(d + "/www/small.txt") << kSmall;
    web_ = lowFreePort();
    nginx_ = testsupport::StartNginx(d, testsupport::NginxFileServer(web_, d + "/www"));
    dns_ = lowFreePort();
    dnsmasq_ = testsupport::StartDnsmasq(dns_, "h.test,10.1.2.4");
    ready_ = testsupport::WaitListening("127.0.0.1", web_) && testsupport::WaitListening("127.0.0.1", dns_);
  }
  static void TearDownTestSuite() {
    testsupport::StopKernel();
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
    ASSERT_TRUE(testsupport::ApplyKernel(doc, mixed));
  }

  // The 10 MiB file through a SOCKS port, checked byte for byte.
  static void download(uint16_t socks) {
    const std::string d = dir_.string(), out = d + "/got.bin";
    auto curl = sh("curl -sS --max-time 60 -o " + out + " -w '%{http_code} %{size_download}' --socks5 127.0.0.1:" +
                   std::to_string(socks) + " http://127.0.0.1:" + std::to_string(web_) + "/big.bin");
    EXPECT_EQ(curl.out, "200 " + std::to_string(kBig)) << "curl exit " << curl.code;
    EXPECT_EQ(sh("cmp " + out + " " + d + "/www/big.bin && echo same").out, "same\n");
    std::filesystem::remove(out);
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

  static constant::MetadataPtr to(constant::NetWork n, uint16_t port) { return testsupport::LoopbackMetadata(n, port); }

  // One A query for h.test to dnsmasq through the proxy's UDP; the answer's address.
  static Result<std::string> lookup(const constant::ProxyPtr& p) { return testsupport::LookupHTest(p, dns_); }

  static inline std::filesystem::path dir_;
  static inline testsupport::PeerProcess* nginx_ = nullptr;
  static inline testsupport::PeerProcess* dnsmasq_ = nullptr;
  static inline uint16_t web_ = 0, dns_ = 0;
  static inline bool ready_ = false;
};


}  // namespace sstest_kernel
}  // namespace korvel::shadowsocks
