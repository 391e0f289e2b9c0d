// An unbound of the test on 127.0.0.1: plain DNS, DNS over TLS and DNS over HTTPS (HTTP/2) with a certificate
// made by the test, answering from a static "." zone so that it never recurses.
#pragma once

#include <unistd.h>

#include <string>

#include "tests/support/peer_process.h"
#include "tests/support/test_certs.h"

namespace korvel::dns::test {

class unboundPeer {
 public:
  unboundPeer()
      : root_(testsupport::MakeCert("test root", nullptr, true, -1, 30)),
        leaf_(testsupport::MakeCert("127.0.0.1", &root_, false, -1, 30, "IP:127.0.0.1")) {
    char tmpl[] = "/tmp/tarvolen-unbound-XXXXXX";
    dir_ = mkdtemp(tmpl) ? tmpl : "";
    plain = testsupport::lowFreePort();
    tls = testsupport::lowFreePort();
    https = testsupport::lowFreePort();
    // The server's own certificate comes first and its issuer second, the order TLS expects in a
    // chain file.
    testsupport::WriteFile(dir_ + "/cert.pem", leaf_.CertPEM() + root_.CertPEM());
    testsupport::WriteFile(dir_ + "/key.pem", leaf_.KeyPEM());
    std::string c = "server:\n  verbosity: 0\n";
    // All three ports are plain interfaces at first; tls-port and https-port below tell unbound
    // which of them speak TLS and HTTPS.
    for (int p : {plain, tls, https}) c += "  interface: 127.0.0.1@" + std::to_string(p) + "\n";
    c += "  port: " + std::to_string(plain) + "\n  tls-port: " + std::to_string(tls) +
         "\n  https-port: " + std::to_string(https) + "\n";
    c += "  tls-service-key: \"" + dir_ + "/key.pem\"\n  tls-service-pem: \"" + dir_ + "/cert.pem\"\n";
    // Without daemonizing, a change of user or a chroot, the server stays a direct child that can
    // read the files of this directory.
    c += "  http-endpoint: \"/dns-query\"\n  do-daemonize: no\n  username: \"\"\n  chroot: \"\"\n";
    c += "  directory: \"" + dir_ + "\"\n  pidfile: \"\"\n  use-syslog: no\n  logfile: \"\"\n  do-ip6: no\n";
    c += "  access-control: 127.0.0.0/8 allow\n  module-config: \"iterator\"\n  num-threads: 1\n";
    // A static root zone answers from the local data alone, so a name other than a.test gets
    // NXDOMAIN.
    c += "  incoming-num-tcp: 64\n  local-zone: \".\" static\n";
    c += "  local-data: \"a.test. 300 IN A 10.1.2.3\"\n  local-data: \"a.test. 300 IN AAAA fd00::3\"\n";
    c += "remote-control:\n  control-enable: no\n";
    testsupport::WriteFile(dir_ + "/unbound.conf", c);
    Start();
  }
  ~unboundPeer() {
    // The server goes first, since it works in the directory removed next.
    proc_.Stop();
    if (!dir_.empty()) std::system(("rm -rf " + dir_).c_str());
  }

  static bool Installed() { return access("/usr/sbin/unbound", X_OK) == 0; }
  // Can be called again after Stop: the ports and the configuration file stay the same, so clients
  // find the server at its old addresses. Success needs both encrypted ports to listen.
  bool Start() {
    started_ = proc_.Start({"/usr/sbin/unbound", "-d", "-c", dir_ + "/unbound.conf"}) &&
               testsupport::WaitListening("127.0.0.1", tls) && testsupport::WaitListening("127.0.0.1", https);
    return started_;
  }
  // Leaves started_ alone, so Started() tells how the last Start went, not whether the process
  // still runs.
  void Stop() { proc_.Stop(); }
  bool Started() const { return started_; }
  // The root that signed the server's certificate.
  std::string RootPEM() const { return root_.CertPEM(); }
  std::string PlainAddr() const { return "127.0.0.1:" + std::to_string(plain); }
  std::string TLSAddr() const { return "127.0.0.1:" + std::to_string(tls); }
  std::string HTTPSURL() const { return "https://127.0.0.1:" + std::to_string(https) + "/dns-query"; }

  int plain = 0, tls = 0, https = 0;

 private:
  // The order matters: members are built as declared, and leaf_ is signed with root_.
  testsupport::TestCert root_, leaf_;
  std::string dir_;
  testsupport::PeerProcess proc_;
  bool started_ = false;
};

}  // namespace korvel::dns::test
