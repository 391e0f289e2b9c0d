// Two network namespaces joined by veth, each end under netem "rate 100mbit delay 25ms loss 1%", removed when
// the object goes. A kernel without netem gets the nearest thing: a middle namespace whose ends are shaped to
// 100 Mbit/s by tbf and a relay in it that delays each datagram 25 ms and drops 1 % each way (said by Describe).
// Needs root and ip and tc from iproute2.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class NetemPath {
 public:
  static constexpr const char* kNetem = "rate 100mbit delay 25ms loss 1%";

  // port: the one the server listens on (the relay forwards it). netem: the shaping of both ends when the kernel
  // has netem; loss: the share of datagrams the relay drops each way when it has not.
  static std::unique_ptr<NetemPath> Make(std::string& why, uint16_t port, std::string netem = kNetem,
                                         double loss = 0.01) {
    if (::geteuid() != 0) {
      why = "needs root to make network namespaces";
      return nullptr;
    }
    if (!run("ip -V") || !run("tc -V")) {
      why = "needs ip and tc from iproute2";
      return nullptr;
    }
    auto p = std::unique_ptr<NetemPath>(new NetemPath(port));
    p->netem_ = std::move(netem);
    p->loss_ = loss;
    if (!p->build(why)) return nullptr;
    return p;
  }

  ~NetemPath() {
    stop_ = true;
    if (relay_.joinable()) relay_.join();
    for (const auto& ns : {client, middle, server})
      if (!ns.empty()) run("ip netns del " + ns);
  }

  std::string client, server, middle;  // middle: empty with netem
  std::string serverIP;                // the server binds this
  std::string dialIP;                  // the client sends here (the relay without netem)
  uint16_t port;
  bool emulated = false;

  std::string Describe() const {
    return emulated ? "tbf rate 100mbit, relay delay 25ms loss " + std::to_string(int(loss_ * 100)) +
                          "% (no netem in this kernel)"
                    : "netem " + netem_;
  }

  // Runs fn on a thread inside ns: sockets it opens stay in ns. False when the thread could not join it.
  static bool In(const std::string& ns, const std::function<void()>& fn) {
    bool ok = false;
    std::thread t([&] {
      int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return;
      ok = ::setns(fd, CLONE_NEWNET) == 0;
      ::close(fd);
      if (ok) fn();
    });
    t.join();
    return ok;
  }

  static bool run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

 private:
  std::string netem_ = kNetem;
  double loss_ = 0.01;
  explicit NetemPath(uint16_t p) : port(p) {
    std::string tag = std::to_string(::getpid()) + "-" + std::to_string(counter()++);
    client = "tvq-c-" + tag;
    server = "tvq-s-" + tag;
  }
  static int& counter() {
    static int n = 0;
    return n;
  }

  bool steps(const std::vector<std::string>& cmds, std::string& why) {
    for (const auto& c : cmds) {
      if (!run(c)) {
        why = "cannot build the namespaces (" + c + ")";
        return false;
      }
    }
    return true;
  }

  bool build(std::string& why) {
    const std::string nc = "ip -n " + client + " ", ns = "ip -n " + server + " ";
    if (!steps({"ip netns add " + client, "ip netns add " + server}, why)) return false;
    // netem on a throw-away link first: without it the kernel says "Specified qdisc kind is unknown".
    bool haveNetem = run(nc + "link add tvqprobe0 type veth peer name tvqprobe1") &&
                     run("ip netns exec " + client + " tc qdisc add dev tvqprobe0 root netem delay 1ms");
    run(nc + "link del tvqprobe0");
    if (haveNetem) {
      serverIP = dialIP = "10.79.0.2";
      return steps({"ip link add name qc0 netns " + client + " type veth peer name qs0 netns " + server,
                    nc + "addr add 10.79.0.1/24 dev qc0", ns + "addr add 10.79.0.2/24 dev qs0",
                    nc + "link set lo up", nc + "link set qc0 up", ns + "link set lo up", ns + "link set qs0 up",
                    "ip netns exec " + client + " tc qdisc add dev qc0 root netem " + netem_ + " limit 10000",
                    "ip netns exec " + server + " tc qdisc add dev qs0 root netem " + netem_ + " limit 10000"},
                   why);
    }
    emulated = true;
    middle = "tvq-m-" + client.substr(6);
    const std::string nm = "ip -n " + middle + " ";
    // 100 ms of queue at the rate, about what netem's default limit holds.
    const std::string tbf = " root tbf rate 100mbit burst 16kb latency 100ms";
    serverIP = "10.79.2.2";
    dialIP = "10.79.1.2";
    if (!steps({"ip netns add " + middle,
                "ip link add name qc0 netns " + client + " type veth peer name qm0 netns " + middle,
                "ip link add name qm1 netns " + middle + " type veth peer name qs0 netns " + server,
                nc + "addr add 10.79.1.1/24 dev qc0", nm + "addr add 10.79.1.2/24 dev qm0",
                nm + "addr add 10.79.2.1/24 dev qm1", ns + "addr add 10.79.2.2/24 dev qs0",
                nc + "link set lo up", nc + "link set qc0 up", nm + "link set lo up", nm + "link set qm0 up",
                nm + "link set qm1 up", ns + "link set lo up", ns + "link set qs0 up",
                nc + "route add 10.79.2.0/24 via 10.79.1.2", ns + "route add 10.79.1.0/24 via 10.79.2.1",
                "ip netns exec " + middle + " sysctl -q -w net.ipv4.ip_forward=1",
                "ip netns exec " + client + " tc qdisc add dev qc0" + tbf,
                "ip netns exec " + middle + " tc qdisc add dev qm0" + tbf,
                "ip netns exec " + middle + " tc qdisc add dev qm1" + tbf,
                "ip netns exec " + server + " tc qdisc add dev qs0" + tbf},
               why))
      return false;
    std::atomic<int> ready{0};
    relay_ = std::thread([this, &ready] {
      int fd = ::open(("/run/netns/" + middle).c_str(), O_RDONLY | O_CLOEXEC);
      bool ok = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
      if (fd >= 0) ::close(fd);
      if (!ok) {
        ready = -1;
        return;
      }
      relayLoop(ready);
    });
    while (ready == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (ready < 0) {
      why = "cannot start the relay";
      return false;
    }
    return true;
  }

  static sockaddr_in addr(const std::string& ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    return a;
  }

  // One client at a time: datagrams to the dial address go on to the server from the relay's own socket, and
  // answers go back to the client address last heard from.
  void relayLoop(std::atomic<int>& ready) {
    using Clock = std::chrono::steady_clock;
    struct Held {
      Clock::time_point due;
      std::vector<char> data;
    };
    int front = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    int back = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in fa = addr(dialIP, port), ba = addr("10.79.2.1", 0), sa = addr(serverIP, port);
    int big = 8 << 20;
    for (int s : {front, back}) {
      ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
      ::setsockopt(s, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    }
    if (::bind(front, reinterpret_cast<sockaddr*>(&fa), sizeof fa) != 0 ||
        ::bind(back, reinterpret_cast<sockaddr*>(&ba), sizeof ba) != 0 ||
        ::connect(back, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ready = -1;
      return;
    }
    ready = 1;
    sockaddr_in peer{};
    bool havePeer = false;
    std::deque<Held> toServer, toClient;
    std::mt19937 rng(5);
    std::bernoulli_distribution lose(loss_);
    const auto delay = std::chrono::milliseconds(25);
    char buf[65536];
    while (!stop_) {
      auto now = Clock::now();
      for (auto* q : {&toServer, &toClient}) {
        while (!q->empty() && q->front().due <= now) {
          auto& h = q->front();
          if (q == &toServer)
            (void)::send(back, h.data.data(), h.data.size(), 0);
          else if (havePeer)
            (void)::sendto(front, h.data.data(), h.data.size(), 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
          q->pop_front();
        }
      }
      int wait = 5;
      for (auto* q : {&toServer, &toClient})
        if (!q->empty())
          wait = std::min<int>(wait, int(std::chrono::duration_cast<std::chrono::milliseconds>(q->front().due - now).count()));
      pollfd pf[2] = {{front, POLLIN, 0}, {back, POLLIN, 0}};
      ::poll(pf, 2, std::max(wait, 0));
      now = Clock::now();
      for (;;) {
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n = ::recvfrom(front, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n < 0) break;
        peer = from;
        havePeer = true;
        if (!lose(rng)) toServer.push_back({now + delay, std::vector<char>(buf, buf + n)});
      }
      for (;;) {
        ssize_t n = ::recv(back, buf, sizeof buf, 0);
        if (n < 0) break;
        if (!lose(rng)) toClient.push_back({now + delay, std::vector<char>(buf, buf + n)});
      }
    }
    ::close(front);
    ::close(back);
  }

  std::thread relay_;
  std::atomic<bool> stop_{false};
};

}  // namespace testsupport
