// The running kernel of the Trojan tests (nginx with a 10 MiB file, dnsmasq, a certificate for "trojan.test")
// with an https file server besides, and what the VLESS tests share: users, option and server records, curl
// through the mixed port and dig through the udp tunnel.
#pragma once

#include "korvel/adapter/outbound/vless.h"
#include "korvel/listener/vless/vless.h"
#include "tests/korvel/listener/trojan/fixture.h"

namespace korvel::vlesstest {

using namespace std::chrono_literals;
using testsupport::await;
using testsupport::lowFreePort;
using testsupport::sh;

inline constexpr const char* kAlice = "b831381d-6324-4d53-ad4f-8cda48b30811";
inline constexpr const char* kVic = "3b2c1f0a-7d4e-4f5a-9b6c-1d2e3f4a5b6c";

class VlessKernel : public trojantest::TrojanKernel {
 protected:
  static void SetUpTestSuite() {
    TrojanKernel::SetUpTestSuite();
    const std::string d = dir();
    https_ = lowFreePort();
    std::filesystem::create_directories(d + "/tls");
    const std::string servers = "  server {\n    listen 127.0.0.1:" + std::to_string(https_) +
                                " ssl;\n    ssl_protocols TLSv1.2 TLSv1.3;\n    ssl_certificate " + cert() + ";\n    ssl_certificate_key " + key() +
                                ";\n    root " + d + "/www;\n  }\n";
    httpsNginx_ = testsupport::StartNginx(d + "/tls", servers);
    ready_ = ready_ && testsupport::WaitListening("127.0.0.1", https_);
  }
  static void TearDownTestSuite() {
    delete httpsNginx_;
    TrojanKernel::TearDownTestSuite();
  }

  // alice without flow, vic with Vision, a user named by a word, and one with a flow no client may use.
  static listener::config::VlessServer server(uint16_t port, bool tls = true) {
    listener::config::VlessServer s;
    s.Enable = true;
    s.Listen = "127.0.0.1:" + std::to_string(port);
    s.Users = {{"alice", kAlice, ""}, {"vic", kVic, "xtls-rprx-vision"}, {"word", "some word", ""}, {"x", "x user", "x"}};
    if (tls) {
      s.Certificate = cert();
      s.PrivateKey = key();
    }
    return s;
  }

  // A proxy line for the mixed port's "a".
  static std::string proxyLine(uint16_t port, const std::string& more, const std::string& uuid = kAlice) {
    return "{name: a, type: vless, server: 127.0.0.1, port: " + std::to_string(port) + ", uuid: '" + uuid +
           "', udp: true" + (more.empty() ? "" : ", " + more) + "}";
  }

  // curl through the mixed port: "<code> <size>" and whether the body is the big file.
  static std::pair<std::string, bool> curl(uint16_t mixed, const std::string& url, const std::string& flags = "") {
    const std::string out = dir() + "/got.bin";
    std::filesystem::remove(out);
    auto r = sh("curl -sS " + flags + " --max-time 60 -o " + out + " -w '%{http_code} %{size_download}%{errormsg}' --socks5-hostname 127.0.0.1:" +
                std::to_string(mixed) + " " + url);
    const bool same = sh("cmp " + out + " " + dir() + "/www/big.bin && echo same").out == "same\n";
    return {r.out, same};
  }
  static std::string bigURL() { return "http://127.0.0.1:" + std::to_string(web_) + "/big.bin"; }
  static std::string dig(uint16_t udpTunnel) {
    return sh("dig +short +time=3 +tries=2 @127.0.0.1 -p " + std::to_string(udpTunnel) + " h.test A").out;
  }
  static std::string want() { return "200 " + std::to_string(kBig); }

  static inline uint16_t https_ = 0;
  static inline testsupport::PeerProcess* httpsNginx_ = nullptr;
};

}  // namespace korvel::vlesstest
