/*
 * Runs the accept loop and keeps the handshake limit it applies. AcceptAuthClients settles which
 * authentication store a client gets, sets its deadline and spawns the handler as a separate task,
 * so a slow client does not hold up the next.
 */
#include "korvel/listener/config/accept.h"

#include "korvel/common/base/runtime.h"

namespace korvel::listener {
namespace {
// A plain nanosecond count, 30 s being 30000000000, so it can be replaced while accept loops read
// it.
std::atomic<int64_t> handshakeTimeoutNs{std::chrono::nanoseconds(kHandshakeTimeout).count()};
}  // namespace

std::chrono::steady_clock::duration HandshakeTimeout() {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::nanoseconds(handshakeTimeoutNs.load()));
}

void SetHandshakeTimeout(std::chrono::steady_clock::duration d) {
  handshakeTimeoutNs.store(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

net::Task<void> AcceptAuthClients(net::ListenerPtr l, std::shared_ptr<std::atomic<bool>> closed, AuthServer cfg,
                                  constant::TunnelPtr tunnel, inbound::Additions additions, bool isDefault,
                                  ConnHandler handle) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) {
      if (closed->load()) co_return;
      continue;
    }
    // An unset store becomes the default one before the comparison, so such an entry gets the
    // address checks too. The variable is per client: switching it to NilAuthStore leaves cfg
    // alone.
    auto store = cfg.AuthStore ? cfg.AuthStore : DefaultAuthStore();
    if (isDefault || store == DefaultAuthStore()) {
      auto peer = (*c)->RemoteAddr();
      // True means admitted, whatever the name says.
      bool admitted = inbound::IsRemoteAddrDisAllowed(peer);
      if (!admitted) {
        (*c)->Close();
        continue;
      }
      if (inbound::SkipAuthRemoteAddr(peer)) store = NilAuthStore();
    }
    (*c)->SetDeadline(net::Clock::now() + HandshakeTimeout());
    runtime::Spawn(handle(std::move(*c), tunnel, std::move(store), additions));
  }
}

}  // namespace korvel::listener
