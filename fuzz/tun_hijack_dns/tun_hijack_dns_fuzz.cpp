// Bytes as one datagram to 172.19.0.2:53 from the machine. The kernel's DNS (here: one that echoes the question
// with a fixed answer) is asked through the packet relay; at most one reply goes back, never above 2048 bytes, and
// it carries the query's id. Every answer task ends and gives its place back.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "korvel/component/resolver/relay.h"
#include "korvel/listener/sing_tun/handler.h"

using namespace korvel;
using namespace korvel::listener;

namespace {

// Answers with the query itself, so the id in its first two bytes comes back unchanged and the
// target can compare it with the input.
class echoDns final : public resolver::Service {
 public:
  net::Task<Result<std::vector<uint8_t>>> ServeMsg(ContextPtr, std::vector<uint8_t> q) override {
    // The low bit of byte 2 is DNS's recursion-desired flag: a query with 0x01 there fails, while
    // one with 0x00 is echoed with 0x80, the response bit, set.
    if (q.size() > 2 && (q[2] & 0x01)) co_return Fail("refused");  // some queries fail: a server-failure reply
    q[2] |= 0x80;
    co_return q;
  }
};

// Collects what the relay sends back. Replies may be written on another thread than the one that
// counts them, so both sides hold `mu`.
class keepWriter final : public net::PacketConn {
 public:
  net::Task<Result<std::pair<size_t, HostPort>>> ReadFrom(std::span<std::byte>) override {
    co_return Fail(ErrNetClosing());
  }
  net::Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const HostPort&) override {
    std::lock_guard lk(mu);
    replies.emplace_back(b.begin(), b.end());
    co_return b.size();
  }
  Error Close() override { return {}; }
  HostPort LocalAddr() const override { return {}; }
  Error SetReadDeadline(net::Deadline) override { return {}; }
  Error SetWriteDeadline(net::Deadline) override { return {}; }
  std::mutex mu;
  std::vector<std::vector<std::byte>> replies;
};

class noTunnel final : public constant::Tunnel {
 public:
  net::Task<void> HandleTCPConn(net::ConnPtr c, constant::MetadataPtr) override {
    c->Close();
    co_return;
  }
  // A datagram to the hijacked address must be answered as DNS; reaching the tunnel as ordinary
  // UDP ends the run.
  void HandleUDPPacket(constant::UDPPacketPtr, constant::MetadataPtr) override { std::abort(); }
  constant::NatTablePtr NatTable() const override { return nullptr; }
  std::map<std::string, constant::ProxyPtr> Proxies() const override { return {}; }
};

sing_tun::ListenerHandlerPtr handler() {
  // Built once and shared by every input, so the in-flight count must be back at zero before an
  // input returns.
  static auto h = [] {
    resolver::SetDnsService(std::make_shared<echoDns>());
    sing::ListenerConfig c;
    c.Tunnel = std::make_shared<noTunnel>();
    c.Type = constant::Type::TUN;
    return std::make_shared<sing_tun::ListenerHandler>(
        sing::NewListenerHandler(c), std::vector<AddrPort>{AddrPort(IP::V4(172, 19, 0, 2), 53)},
        std::vector<Prefix>{*Prefix::Parse("172.19.0.1/30")}, std::vector<Prefix>{}, false);
  }();
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto h = handler();
  auto w = std::make_shared<keepWriter>();
  sing::ConnMetadata m{"tun", HostPort(IP::V4(172, 19, 0, 1), 40000), HostPort(IP::V4(172, 19, 0, 2), 53)};
  std::vector<std::byte> q(size);
  // An empty input may come with a null pointer, which memcpy must not be given even for zero
  // bytes.
  if (size) std::memcpy(q.data(), data, size);
  // The lambda holds its own reference to `w`, and ignores the connection offered to it so that
  // replies land in `w`.
  h->NewPacket(Context::Background(), m.Source, std::move(q), m, [w](net::PacketConnPtr) { return w; });
  // Answers finish asynchronously: 5000 waits of 200 microseconds allow them about one second.
  for (int i = 0; i < 5000 && h->HijackedInFlight() > 0; ++i) std::this_thread::sleep_for(std::chrono::microseconds(200));
  if (h->HijackedInFlight() != 0) std::abort();
  std::lock_guard lk(w->mu);
  if (w->replies.size() > 1) std::abort();
  // No reply at all is accepted too.
  if (!w->replies.empty()) {
    const auto& r = w->replies[0];
    // The length checks come first because the id comparison below indexes two bytes of both reply
    // and input.
    if (r.size() > static_cast<size_t>(resolver::DnsPacketLimit) || r.size() < 2 || size < 2) std::abort();
    if (std::to_integer<uint8_t>(r[0]) != data[0] || std::to_integer<uint8_t>(r[1]) != data[1]) std::abort();
  }
  return 0;
}
