// The certificate chains of the ca tests and openssl s_server peers serving them on 127.0.0.1.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "korvel/common/net/socket.h"
#include "korvel/component/ca/tls_client.h"
#include "tests/korvel/common/net/sync.h"
#include "tests/support/peer_process.h"
#include "tests/support/test_certs.h"

namespace korvel::ca::testing {

using testsupport::MakeCert;
using testsupport::TestCert;

struct Chains {
  TestCert root = MakeCert("Test Root", nullptr, true, -10, 3650);
  TestCert inter = MakeCert("Test Intermediate", &root, true, -10, 3650);
  TestCert leaf = MakeCert("localhost", &inter, false, -1, 365, "DNS:localhost,IP:127.0.0.1");
  TestCert expired = MakeCert("other.example", &inter, false, -30, -1, "DNS:other.example");
  TestCert rootB = MakeCert("Test Root B", nullptr, true, -10, 3650);
  TestCert leafB = MakeCert("localhost", &rootB, false, -1, 365, "DNS:localhost");
};

class SServer {
 public:
  // Serves cert with key, sending chain after it.
  SServer(const std::string& dir, const std::string& name, const TestCert& cert, const TestCert* chain) {
    std::string c = dir + "/" + name + ".pem", k = dir + "/" + name + ".key";
    testsupport::WriteFile(c, cert.CertPEM());
    testsupport::WriteFile(k, cert.KeyPEM());
    port_ = testsupport::lowFreePort();
    std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port_),
                                     "-cert", c, "-key", k, "-www", "-quiet"};
    if (chain) {
      std::string ch = dir + "/" + name + "-chain.pem";
      testsupport::WriteFile(ch, chain->CertPEM());
      argv.insert(argv.end(), {"-cert_chain", ch});
    }
    proc_.Start(argv);
    ready_ = testsupport::WaitListening("127.0.0.1", port_);
  }
  bool Ready() const { return ready_; }
  int Port() const { return port_; }

 private:
  testsupport::PeerProcess proc_;
  int port_ = 0;
  bool ready_ = false;
};

// Connects to 127.0.0.1:port and runs the client handshake for serverName.
inline Error Handshake(int port, TLSConfigPtr cfg, const std::string& serverName) {
  return korvel::testing::Sync([&]() -> net::Task<Error> {
    auto raw = co_await net::DialTCP(*HostPort::Parse("127.0.0.1:" + std::to_string(port)));
    if (!raw) co_return raw.error();
    auto c = co_await Client(*raw, cfg, serverName);
    if (!c) co_return c.error();
    (*c)->Close();
    co_return Error();
  }());
}

}  // namespace korvel::ca::testing
