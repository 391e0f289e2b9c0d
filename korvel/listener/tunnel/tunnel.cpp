/*
 * Opens a local TCP or UDP socket, checks the fixed target and starts a detached loop that passes
 * what arrives to the tunnel. New and NewUDP do the set-up; acceptLoop spawns one handle task per
 * connection, while readLoop wraps each datagram in a packet and hands it over without awaiting
 * it. The loops hold the socket and a shared closed flag but not the owning object, so dropping
 * the last owner runs its destructor and ends the loop. That flag is how a loop tells a deliberate
 * close from a passing error.
 */
#include "korvel/listener/tunnel/tunnel.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <mutex>

#include "korvel/adapter/inbound/listen.h"
#include "korvel/common/base/format.h"
#include "korvel/common/base/runtime.h"
#include "korvel/constant/iface/tunnel.h"
#include "korvel/transport/socks5/socks5.h"

namespace korvel::listener::tunnel {
using net::Task;
namespace asio = boost::asio;
namespace {

// The proxy addition goes to the front and the caller's follow in their old order: with two
// additions a and b the result is proxy, a, b. An empty proxy returns the list unchanged.
inbound::Additions withProxy(const std::string& proxy, inbound::Additions additions) {
  if (proxy.empty()) return additions;
  inbound::Additions out{inbound::WithSpecialProxy(proxy)};
  for (auto& a : additions) out.push_back(std::move(a));
  return out;
}

// Waits out a failure streak so that a lasting fault (out of descriptors) does not spin the loop.
Task<void> pause(int failures) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(RetryPause(failures));
  // as_tuple delivers the wait's error as a value, so a cancelled timer ends the pause instead of
  // throwing into the loop.
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// A target must name somewhere: an address, or a name that keeps something once its trailing dots are gone (as
// the metadata keeps it), else every connection would go on with no destination.
bool validTarget(const std::optional<socks5::Addr>& t) {
  if (!t || t->empty()) return false;
  if ((*t)[0] != socks5::AtypDomainName) return true;
  // The bytes are type, name length, then the name, so the name starts at index 2 and spans as
  // many bytes as index 1 says. A name of "." or of length zero finds no other character and is
  // refused.
  const auto name = std::span(*t).subspan(2, (*t)[1]);
  return std::any_of(name.begin(), name.end(), [](uint8_t c) { return c != '.'; });
}

Task<void> handle(net::ConnPtr conn, std::shared_ptr<const socks5::Addr> target, constant::TunnelPtr tunnel,
                  std::shared_ptr<const inbound::Additions> additions) {
  // The metadata is built while conn is still held here, because the next line moves it away.
  auto m = inbound::NewSocket(*target, *conn, constant::Type::TUNNEL, *additions);
  co_await tunnel->HandleTCPConn(std::move(conn), std::move(m));
}

Task<void> acceptLoop(net::ListenerPtr l, std::shared_ptr<std::atomic<bool>> closed,
                      std::shared_ptr<const socks5::Addr> target, constant::TunnelPtr tunnel,
                      std::shared_ptr<const inbound::Additions> additions) {
  int failures = 0;
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) {
      // Close sets the flag before it closes the socket, so an accept that fails because of the
      // close finds it set and the loop ends. Any other failure is retried after a pause.
      if (closed->load()) co_return;
      co_await pause(++failures);
      continue;
    }
    failures = 0;
    // Spawned rather than awaited, so a long-lived connection does not hold up the next accept.
    // The target and additions are shared read-only by all connections.
    runtime::Spawn(handle(std::move(*c), target, tunnel, additions));
  }
}

// One received datagram: replies always go back to its sender.
class packet final : public constant::UDPPacket, public constant::UDPPacketInAddr {
 public:
  // The payload is a view into the pooled buffer, not a copy; it is valid only until put runs.
  packet(net::EnhancePacketConnPtr pc, HostPort from, std::span<const std::byte> payload, net::PutFunc put)
      : pc_(std::move(pc)), from_(std::move(from)), payload_(payload), put_(std::move(put)) {}
  ~packet() override { Drop(); }

  // constant::UDPPacket
  std::span<const std::byte> Data() const override {
    std::lock_guard lk(mu_);
    return payload_;
  }
  // Clearing the view under the lock makes a later Data return an empty span. A span obtained from
  // Data before the drop must not be used after it.
  void Drop() override {
    std::lock_guard lk(mu_);
    put_();
    payload_ = {};
  }
  HostPort LocalAddr() const override { return from_; }
  // The address argument is ignored. The coroutine reads pc_ and from_ through this object, so the
  // packet must stay alive until the write completes.
  Task<Result<size_t>> WriteBack(std::span<const std::byte> b, HostPort) override {
    co_return co_await pc_->WriteTo(b, from_);
  }
  // constant::UDPPacketInAddr
  HostPort InAddr() const override { return pc_->LocalAddr(); }

 private:
  net::EnhancePacketConnPtr pc_;
  HostPort from_;
  mutable std::mutex mu_;
  std::span<const std::byte> payload_;
  net::PutFunc put_;
};

Task<void> readLoop(net::EnhancePacketConnPtr pc, std::shared_ptr<std::atomic<bool>> closed, socks5::Addr target,
                    constant::TunnelPtr tunnel, inbound::Additions additions) {
  int failures = 0;
  for (;;) {
    // A pooled datagram buffer, handed on with the packet and returned by its Drop.
    auto r = co_await pc->WaitReadFrom();
    if (r.err) {
      // No packet is made on this path to return the buffer, so it is returned here, before the
      // loop exits or pauses.
      r.put();
      if (closed->load()) co_return;
      co_await pause(++failures);
      continue;
    }
    failures = 0;
    // Each packet shares ownership of the socket object, so it can still be used for replies after
    // this loop has moved on.
    auto p = std::make_shared<packet>(pc, std::move(r.addr), r.data, std::move(r.put));
    auto m = inbound::NewPacket(target, *p, constant::Type::TUNNEL, additions);
    tunnel->HandleUDPPacket(std::move(p), std::move(m));
  }
}

}  // namespace

// Doubles from 5 ms per failure: the second gives 10, the eighth 640, and the ninth would give
// 1280 and is cut to 1000. The loop stops once the limit is passed, so a long streak cannot
// overflow the value.
std::chrono::milliseconds RetryPause(int failures) {
  constexpr std::chrono::milliseconds first{5}, most{1000};
  if (failures <= 1) return first;
  auto d = first;
  for (int i = 1; i < failures && d < most; ++i) d *= 2;
  return d < most ? d : most;
}

// The flag must be set first: with the order reversed, the loop could see the failed accept before
// the flag and go into a retry pause.
Error Listener::Close() {
  closed_->store(true);
  return listener_->Close();
}

Error PacketConn::Close() {
  closed_->store(true);
  return pc_->Close();
}

// The socket is opened before the target is parsed, so a listen error is reported ahead of a bad
// target. The loop receives the socket and the flag but not the returned object; the caller must
// keep that object for as long as the forwarder should run.
Result<std::shared_ptr<Listener>> New(std::string addr, std::string target, std::string proxy,
                                      constant::TunnelPtr tunnel, inbound::Additions additions) {
  auto l = inbound::ListenContext(Context::Background(), "tcp", addr);
  if (!l) return Fail(l.error());
  auto t = socks5::ParseAddr(target);
  if (!validTarget(t)) {
    (*l)->Close();
    return Fail(Errorf("invalid target address %s", target));
  }
  auto out = std::make_shared<Listener>(*l, std::move(addr));
  runtime::Spawn(acceptLoop(*l, out->closed_, std::make_shared<const socks5::Addr>(std::move(*t)), std::move(tunnel),
                            std::make_shared<const inbound::Additions>(withProxy(proxy, std::move(additions)))));
  return out;
}

// Follows the same order as New, but the single read loop owns its target and additions by value,
// since no per-connection tasks share them.
Result<std::shared_ptr<PacketConn>> NewUDP(std::string addr, std::string target, std::string proxy,
                                           constant::TunnelPtr tunnel, inbound::Additions additions) {
  auto pc = inbound::ListenPacket("udp", addr);
  if (!pc) return Fail(pc.error());
  auto t = socks5::ParseAddr(target);
  if (!validTarget(t)) {
    (*pc)->Close();
    return Fail(Errorf("invalid target address %s", target));
  }
  auto out = std::make_shared<PacketConn>(*pc, std::move(addr));
  runtime::Spawn(readLoop(*pc, out->closed_, std::move(*t), std::move(tunnel), withProxy(proxy, std::move(additions))));
  return out;
}

}  // namespace korvel::listener::tunnel
