// g++ 12 reports a false mismatched delete for coroutine frames.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "korvel/listener/config/accept.h"

#include "korvel/common/base/runtime.h"

namespace korvel::listener {

net::Task<void> AcceptAuthClients(net::ListenerPtr l, std::shared_ptr<std::atomic<bool>> closed, AuthServer cfg,
                                  constant::TunnelPtr tunnel, inbound::Additions additions, bool isDefault,
                                  ConnHandler handle) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) {
      if (closed->load()) co_return;
      continue;
    }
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
    runtime::Spawn(handle(std::move(*c), tunnel, std::move(store), additions));
  }
}

}  // namespace korvel::listener
