/*
 * Opens a TCP socket in New and spawns a loop that accepts and closes connections; Close raises a
 * flag shared with that loop and shuts the socket, and the flag lets the loop tell a shutdown from
 * a failed accept.
 */
#include "korvel/listener/redir/redir.h"

#include "korvel/common/base/runtime.h"
#include "korvel/common/net/socket.h"

namespace korvel::listener::redir {
using net::Task;
namespace {

Task<void> closeAtOnce(net::ConnPtr c) {
  c->Close();
  co_return;
}

Task<void> acceptLoop(net::ListenerPtr l, std::shared_ptr<std::atomic<bool>> closed) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) {
      if (closed->load()) co_return;
      continue;
    }
    runtime::Spawn(closeAtOnce(std::move(*c)));
  }
}

}  // namespace

// The flag goes up before the socket closes, so an Accept that fails because of the close finds it
// set and the loop ends instead of trying again.
Error Listener::Close() {
  closedFlag_->store(true);
  return listener_->Close();
}

Result<std::shared_ptr<Listener>> New(std::string addr, constant::TunnelPtr, inbound::Additions additions) {
  // The additions would stamp the records of redirected connections; none is ever made here.
  if (additions.empty()) additions = {inbound::WithInName("DEFAULT-REDIR"), inbound::WithSpecialRules("")};
  std::string bind = addr;
  if (bind.starts_with(':')) bind = "0.0.0.0" + bind;  // an empty host listens on every interface
  auto hp = HostPort::Parse(bind);
  if (!hp) return Fail(hp.error());
  auto l = net::ListenTCP(*hp);
  if (!l) return Fail(l.error());
  auto out = std::make_shared<Listener>(*l, std::move(addr));
  // The loop gets the socket and the flag, not the listener, so it does not keep the listener
  // alive.
  runtime::Spawn(acceptLoop(*l, out->closedFlag_));
  return out;
}

}  // namespace korvel::listener::redir
