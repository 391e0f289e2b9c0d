// An openvpn server for tests: keys made by openssl and openvpn --genkey, the server in a network namespace of
// its own (loopback and its TUN inside, nothing of the host's network touched), and sockets made in that
// namespace for the client under test.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/peer_process.h"

namespace testsupport {

class OpenVPNEnv {
 public:
  struct Options {
    bool tcp = false;
    bool tlsCrypt = false;
    std::string ciphers = "AES-128-GCM:AES-256-GCM";
    std::string extra;  // further lines of the server's configuration
  };

  // Keys are made once per environment; Start runs a server with the given transport.
  explicit OpenVPNEnv(const std::string& tag = "") {
    ns_ = "tvovpn" + tag + std::to_string(::getpid());
    dir_ = std::filesystem::temp_directory_path() / ns_;
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    const std::string d = dir_.string();
    const std::string keys =
        "set -e; cd '" + d + "'; "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.crt "
        "-days 2 -subj /CN=tv-test-ca 2>/dev/null; "
        "for n in server client; do "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout $n.key -out $n.csr "
        "-subj /CN=openvpn-test-$n 2>/dev/null; done; "
        "printf 'extendedKeyUsage=serverAuth\\nsubjectAltName=DNS:openvpn-test-server\\n' > server.ext; "
        "printf 'extendedKeyUsage=clientAuth\\n' > client.ext; "
        "for n in server client; do "
        "openssl x509 -req -in $n.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out $n.crt -days 2 "
        "-extfile $n.ext 2>/dev/null; done; "
        "openvpn --genkey tls-crypt tc.key; openvpn --genkey tls-crypt other.key";
    ok_ = std::system(("bash -c \"" + escape(keys) + "\"").c_str()) == 0;
    ok_ = ok_ && std::system(("ip netns add " + ns_ + " && ip -n " + ns_ + " link set lo up").c_str()) == 0;
  }

  ~OpenVPNEnv() {
    server_.Stop();
    std::system(("ip netns del " + ns_ + " 2>/dev/null").c_str());
    std::filesystem::remove_all(dir_);
  }

  bool Ready() const { return ok_; }
  std::string File(const std::string& name) const {
    std::ifstream f(dir_ / name);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  std::string Log() const { return File("server.log"); }
  std::string Dir() const { return dir_.string(); }
  const std::string& Namespace() const { return ns_; }
  // argv run inside the namespace.
  std::vector<std::string> InNamespace(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {"ip", "netns", "exec", ns_});
    return argv;
  }
  static constexpr uint16_t kPort = 1194;  // inside the namespace, which holds nothing else

  // Starts (or restarts) the server and waits until it serves.
  bool Start(Options o) {
    server_.Stop();
    std::filesystem::remove(dir_ / "server.log");
    const std::string d = dir_.string() + "/";
    std::string conf = "port " + std::to_string(kPort) + "\nlocal 127.0.0.1\nproto " +
                       (o.tcp ? "tcp-server" : "udp") +
                       "\ndev tun\ntopology subnet\nserver 10.8.0.0 255.255.255.0\n"
                       "ca " + d + "ca.crt\ncert " + d + "server.crt\nkey " + d + "server.key\ndh none\n"
                       "data-ciphers " + o.ciphers + "\npush \"dhcp-option DNS 10.8.0.1\"\n"
                       "verb 4\nlog " + d + "server.log\n";
    if (o.tlsCrypt) conf += "tls-crypt " + d + "tc.key\n";
    conf += o.extra;
    std::ofstream(dir_ / "server.conf") << conf;
    if (!server_.Start({"ip", "netns", "exec", ns_, "openvpn", "--config", d + "server.conf"})) return false;
    for (int i = 0; i < 300; ++i) {
      if (Log().find("Initialization Sequence Completed") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // A socket of the namespace connected to the server; -1 when that fails.
  int ServerSocket(bool tcp) const {
    int fd = Socket(tcp ? SOCK_STREAM : SOCK_DGRAM);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  // A socket of the namespace, made on a thread that enters it (the test's own threads stay outside).
  int Socket(int type) const {
    int fd = -1;
    std::thread t([&] {
      int ns = ::open(("/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
      if (ns < 0) return;
      if (::setns(ns, CLONE_NEWNET) == 0) fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
      ::close(ns);
    });
    t.join();
    return fd;
  }

 private:
  static std::string escape(const std::string& s) {
    std::string r;
    for (char c : s) {
      if (c == '"' || c == '\\' || c == '$' || c == '`') r += '\\';
      r += c;
    }
    return r;
  }

  std::string ns_;
  std::filesystem::path dir_;
  bool ok_ = false;
  PeerProcess server_;
};

}  // namespace testsupport
