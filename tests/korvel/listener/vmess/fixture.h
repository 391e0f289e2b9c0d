// What the VMess tests share over the VLESS tests' running kernel: users, a proxy line, server records.
#pragma once

#include "korvel/listener/vmess/vmess.h"
#include "tests/korvel/listener/vless/fixture.h"

namespace korvel::vmesstest {

using namespace std::chrono_literals;
using testsupport::await;
using testsupport::lowFreePort;
using testsupport::sh;
using vlesstest::kAlice;
using vlesstest::kVic;

class VmessKernel : public vlesstest::VlessKernel {
 protected:
  // alice (AEAD only) and vic (4 alter ids).
  static listener::config::VmessServer server(uint16_t port, bool tls = false) {
    listener::config::VmessServer s;
    s.Enable = true;
    s.Listen = "127.0.0.1:" + std::to_string(port);
    s.Users = {{"alice", kAlice, 0}, {"vic", kVic, 4}};
    if (tls) {
      s.Certificate = cert();
      s.PrivateKey = key();
    }
    return s;
  }
  static std::string vmessLine(uint16_t port, const std::string& cipher, const std::string& more,
                               const std::string& uuid = kAlice, int alterId = 0) {
    return "{name: a, type: vmess, server: 127.0.0.1, port: " + std::to_string(port) + ", uuid: '" + uuid +
           "', alterId: " + std::to_string(alterId) + ", cipher: " + cipher + ", udp: true" +
           (more.empty() ? "" : ", " + more) + "}";
  }
};

}  // namespace korvel::vmesstest
