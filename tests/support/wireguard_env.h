// A wireguard-go peer for tests: a network namespace of its own (loopback and the peer's TUN inside, nothing of
// the host's network touched), keys made by wg, and sockets made in that namespace for the relay that joins it
// to the host's loopback.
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
#include "tests/support/shell.h"

namespace testsupport {

class WireGuardEnv {
 public:
  static constexpr uint16_t kPort = 51820;  // inside the namespace, which holds nothing else

  // tag tells environments of one test apart; address is the peer's tunnel address, client ours.
  WireGuardEnv(const std::string& tag, std::string address, std::string client)
      : address_(std::move(address)), client_(std::move(client)) {
    ns_ = "tvwg" + tag + std::to_string(::getpid());
    iface_ = ns_.substr(0, 15);
    dir_ = std::filesystem::temp_directory_path() / ns_;
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    const std::string d = dir_.string();
    ok_ = std::system(("cd '" + d + "' && umask 077 && wg genkey > server.key && wg pubkey < server.key > server.pub && "
                       "wg genkey > client.key && wg pubkey < client.key > client.pub && wg genpsk > psk")
                          .c_str()) == 0;
    ok_ = ok_ && std::system(("ip netns add " + ns_ + " && ip -n " + ns_ + " link set lo up").c_str()) == 0;
  }

  ~WireGuardEnv() {
    peer_.Stop();
    std::system(("ip netns del " + ns_ + " 2>/dev/null").c_str());
    std::filesystem::remove_all(dir_);
  }

  bool Ready() const { return ok_; }
  std::string Key(const std::string& name) const {
    std::ifstream f(dir_ / name);
    std::string s;
    std::getline(f, s);
    return s;
  }
  std::string Dir() const { return dir_.string(); }
  const std::string& Namespace() const { return ns_; }
  const std::string& Interface() const { return iface_; }
  std::vector<std::string> InNamespace(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {"ip", "netns", "exec", ns_});
    return argv;
  }
  std::string Wg(const std::string& args) const {
    return sh("ip netns exec " + ns_ + " wg " + args).out;
  }

  // Starts wireguard-go on a TUN of the namespace, configured with wg, and waits until it is up. psk and
  // keepalive configure the peer that is us.
  bool Start(bool psk, int keepalive = 0) {
    peer_.Stop();
    std::system(("ip -n " + ns_ + " link del " + iface_ + " 2>/dev/null").c_str());
    const std::string sock = "/var/run/wireguard/" + iface_ + ".sock";
    std::filesystem::remove(sock);
    if (!peer_.Start({"env", "WG_PROCESS_FOREGROUND=1", "ip", "netns", "exec", ns_, "wireguard-go", "-f", iface_}))
      return false;
    bool up = false;
    for (int i = 0; i < 300 && !up; ++i) {
      up = std::filesystem::exists(sock) &&
           std::system(("ip -n " + ns_ + " link show " + iface_ + " >/dev/null 2>&1").c_str()) == 0;
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!up) return false;
    const std::string d = dir_.string() + "/";
    std::string set = "set " + iface_ + " private-key " + d + "server.key listen-port " + std::to_string(kPort) +
                      " peer " + Key("client.pub") + " allowed-ips " + client_ + "/32";
    if (psk) set += " preshared-key " + d + "psk";
    if (keepalive) set += " persistent-keepalive " + std::to_string(keepalive);
    if (sh("ip netns exec " + ns_ + " wg " + set).code != 0) return false;
    return sh("ip -n " + ns_ + " addr add " + address_ + "/32 dev " + iface_ + " && ip -n " + ns_ + " link set " +
              iface_ + " up && ip -n " + ns_ + " route add " + client_ + "/32 dev " + iface_)
               .code == 0;
  }

  // A UDP socket of the namespace connected to the peer; -1 when that fails.
  int PeerSocket() const {
    int fd = -1;
    std::thread t([&] {
      int ns = ::open(("/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
      if (ns < 0) return;
      if (::setns(ns, CLONE_NEWNET) == 0) fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      ::close(ns);
    });
    t.join();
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

 private:
  std::string ns_, iface_, address_, client_;
  std::filesystem::path dir_;
  bool ok_ = false;
  PeerProcess peer_;
};

}  // namespace testsupport
