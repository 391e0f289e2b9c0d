/*
 * Keeps a process-wide table of outgoing TCP connections, keyed by local address and port, so that
 * an accepted connection can be matched to the dial behind it. The hop travels in the context from
 * WithHop to RecordOwnDial, which files it with the remote end and a weak reference. OwnDialFrom
 * reads it back under the same mutex.
 */
#include "korvel/component/dialer/own_dials.h"

#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace korvel::dialer {
namespace {

const char kHopKey = 0;

struct entry {
  Hop hop;
  AddrPort remote;
  std::weak_ptr<net::Conn> conn;
};

struct registry {
  std::mutex mu;
  std::map<AddrPort, entry> byLocal;
  size_t sweepAt = 64;
};

registry& dials() {
  // Never destroyed, so dials recorded or looked up while statics are torn down still find it.
  static auto* r = new registry;
  return *r;
}

}  // namespace

ContextPtr WithHop(const ContextPtr& ctx, Hop hop) {
  return Context::WithValue(ctx, &kHopKey, std::make_shared<const Hop>(std::move(hop)));
}

void RecordOwnDial(const ContextPtr& ctx, const net::ConnPtr& c) {
  const HostPort local = c->LocalAddr(), remote = c->RemoteAddr();
  if (!local.IsIP() || local.Port() == 0 || !remote.IsIP()) return;
  Hop hop;
  if (auto v = ctx ? ctx->Value(&kHopKey) : nullptr) hop = *std::static_pointer_cast<const Hop>(v);
  auto& r = dials();
  std::lock_guard lk(r.mu);
  // Closed dials are dropped in sweeps, each after the live set has doubled, so a record costs O(log n).
  if (r.byLocal.size() >= r.sweepAt) {
    std::erase_if(r.byLocal, [](const auto& kv) { return kv.second.conn.expired(); });
    // With 50 entries left the next sweep waits for 100; with 10 left it waits for the floor of
    // 64.
    r.sweepAt = std::max<size_t>(64, r.byLocal.size() * 2);
  }
  r.byLocal[AddrPort(local.Addr().Unmap(), local.Port())] =
      entry{std::move(hop), AddrPort(remote.Addr().Unmap(), remote.Port()), c};
}

std::optional<Hop> OwnDialFrom(const IP& ip, uint16_t port, const IP& inIP, uint16_t inPort) {
  auto& r = dials();
  std::lock_guard lk(r.mu);
  const auto it = r.byLocal.find(AddrPort(ip.Unmap(), port));
  if (it == r.byLocal.end() || it->second.conn.expired()) return std::nullopt;
  if (!(it->second.remote == AddrPort(inIP.Unmap(), inPort))) return std::nullopt;
  return it->second.hop;
}

}  // namespace korvel::dialer
