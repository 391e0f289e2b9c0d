// Byte 0: bit 0 picks a datagram over a stream, bit 1 pins the forwarder to the proxy "P". Then the target text up
// to a line feed, then what the client sends. Checks: a target text that is no address is refused, and a refusal
// names the target; what reaches the stand-in tunnel carries the forwarder's type, the pinned proxy and the target's
// host and port, and the client's bytes unchanged; a datagram's answer comes back to the client unchanged.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdint>
#include <future>
#include <mutex>
#include <string>

#include "korvel/common/base/runtime.h"
#include "korvel/listener/tunnel/tunnel.h"
#include "korvel/transport/socks5/socks5.h"
#include "fuzz/stream_support.h"

namespace {
using namespace korvel;
using fuzzsupport::check;
using namespace std::chrono_literals;

// What the tunnel saw of the one client of an input.
struct seen {
  constant::Metadata m;
  std::string bytes;
};

class standInTunnel final : public fuzzsupport::StandInTunnel {
 public:
  // The next client sends `n` bytes.
  void expect(size_t n) {
    std::lock_guard lk(mu_);
    done_ = std::promise<seen>();
    taken_ = false;
    want_ = n;
  }
  std::future<seen> result() {
    std::lock_guard lk(mu_);
    return done_.get_future();
  }
  net::Task<void> HandleTCPConn(net::ConnPtr conn, constant::MetadataPtr m) override {
    seen s{*m, {}};
    size_t want = 0;
    {
      std::lock_guard lk(mu_);
      want = want_;
    }
    std::byte b[4096];
    while (s.bytes.size() < want) {
      auto r = co_await conn->Read(b);
      if (!r) break;
      s.bytes.append(reinterpret_cast<const char*>(b), *r);
    }
    give(std::move(s));
    // The client ends the stream with a reset, so that no side waits out a closed connection's time: a long run
    // would use up the loopback ports otherwise.
    while (co_await conn->Read(b)) {
    }
    conn->Close();
  }
  void HandleUDPPacket(constant::UDPPacketPtr p, constant::MetadataPtr m) override {
    auto d = p->Data();
    seen s{*m, std::string(reinterpret_cast<const char*>(d.data()), d.size())};
    runtime::Spawn(echo(std::move(p), s.bytes));
    give(std::move(s));
  }

 private:
  static net::Task<void> echo(constant::UDPPacketPtr p, std::string bytes) {
    co_await p->WriteBack(std::as_bytes(std::span(bytes)), HostPort());
    p->Drop();
  }
  void give(seen s) {
    std::lock_guard lk(mu_);
    // A second client of one input would be a fault of the harness, not of the forwarder.
    check(!taken_);
    taken_ = true;
    done_.set_value(std::move(s));
  }
  std::mutex mu_;
  std::promise<seen> done_;
  bool taken_ = false;
  size_t want_ = 0;
};

const std::shared_ptr<standInTunnel>& tunnel() {
  static const auto t = std::make_shared<standInTunnel>();
  return t;
}

sockaddr_in loopback(const std::string& address) {
  auto hp = SplitHostPort(address);
  check(hp.has_value());
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(hp->second)));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

void checkTarget(const constant::Metadata& m, const socks5::Addr& t, bool pinned) {
  check(m.Type == constant::Type::TUNNEL);
  check(m.SpecialProxy == (pinned ? "P" : ""));
  const auto want = socks5::ToHostPort(t);
  check(want.has_value() && m.DstPort == want->Port());
  // A name is kept without its trailing dots; one that is an address literal is taken as the address.
  if (want->IsFqdn() && !m.Host.empty()) {
    std::string name = want->Fqdn();
    while (!name.empty() && name.back() == '.') name.pop_back();
    check(m.Host == name);
  } else {
    check(m.DstIP.IsValid());
  }
}

// libFuzzer's timer signal interrupts the client's calls now and then: they go on.
bool interrupted(ssize_t r) { return r < 0 && errno == EINTR; }

int waitFor(int fd, short events) {
  pollfd p{fd, events, 0};
  int r;
  while (interrupted(r = ::poll(&p, 1, 10000))) {
  }
  return r;
}

seen stream(const std::string& address, const std::string& payload) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  check(fd >= 0);
  auto sa = loopback(address);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    // An interrupted connect goes on by itself; its outcome is the socket's error once it is writable.
    int err = errno;
    socklen_t len = sizeof err;
    if (err == EINTR && waitFor(fd, POLLOUT) == 1) ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err) {
      std::fprintf(stderr, "connect to %s: %s\n", address.c_str(), std::strerror(err));
      std::abort();
    }
  }
  for (size_t off = 0; off < payload.size();) {
    ssize_t n = ::send(fd, payload.data() + off, payload.size() - off, MSG_NOSIGNAL);
    if (interrupted(n)) continue;
    check(n > 0);
    off += size_t(n);
  }
  auto f = tunnel()->result();
  check(f.wait_for(10s) == std::future_status::ready);
  const linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);
  return f.get();
}

seen datagram(const std::string& address, const std::string& payload) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  check(fd >= 0);
  auto sa = loopback(address);
  ssize_t sent;
  while (interrupted(
      sent = ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa))) {
  }
  check(sent == ssize_t(payload.size()));
  auto f = tunnel()->result();
  check(f.wait_for(10s) == std::future_status::ready);
  seen s = f.get();
  // The answer is the datagram itself, back from the forwarder's own port.
  check(waitFor(fd, POLLIN) == 1);
  std::string back(2048, '\0');
  sockaddr_in from{};
  socklen_t len = sizeof from;
  ssize_t n;
  while (interrupted(n = ::recvfrom(fd, back.data(), back.size(), 0, reinterpret_cast<sockaddr*>(&from), &len))) {
  }
  check(n == ssize_t(payload.size()) && back.compare(0, size_t(n), payload) == 0);
  check(from.sin_port == sa.sin_port);
  ::close(fd);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool udp = data[0] & 1, pinned = data[0] & 2;
  std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto nl = rest.find('\n');
  if (nl == std::string::npos) return 0;
  const std::string target = rest.substr(0, nl), payload = rest.substr(nl + 1);
  if (payload.size() > (udp ? 1200u : 65536u) || (udp && payload.empty())) return 0;
  const auto parsed = socks5::ParseAddr(target);
  const bool valid = parsed && !parsed->empty();
  const std::string proxy = pinned ? "P" : "";
  tunnel()->expect(payload.size());
  if (udp) {
    auto pc = listener::tunnel::NewUDP("127.0.0.1:0", target, proxy, tunnel());
    if (!valid) check(!pc);
    if (!pc) {
      check(pc.error().Text() == "invalid target address " + target);
      return 0;
    }
    auto s = datagram((*pc)->Address(), payload);
    checkTarget(s.m, *parsed, pinned);
    check(s.m.NetWork == constant::NetWork::UDP && s.bytes == payload);
    (*pc)->Close();
  } else {
    auto l = listener::tunnel::New("127.0.0.1:0", target, proxy, tunnel());
    if (!valid) check(!l);
    if (!l) {
      check(l.error().Text() == "invalid target address " + target);
      return 0;
    }
    auto s = stream((*l)->Address(), payload);
    checkTarget(s.m, *parsed, pinned);
    check(s.m.NetWork == constant::NetWork::TCP && s.bytes == payload);
    (*l)->Close();
  }
  return 0;
}
