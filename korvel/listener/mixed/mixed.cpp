/*
 * Serves several proxy protocols on one port. NewWithConfig opens the socket and spawns an accept
 * loop that is given ServeConn for its clients, and ServeConn peeks at one byte to choose the
 * handler. The Listener and the loop share the socket and a closed flag.
 */
#include "korvel/listener/mixed/mixed.h"

#include "korvel/common/base/runtime.h"
#include "korvel/common/net/wrappers.h"
#include "korvel/listener/config/accept.h"
#include "korvel/listener/http/http.h"
#include "korvel/listener/socks/socks.h"

namespace korvel::listener::mixed {
using net::Task;
namespace {

inbound::Additions defaultAdditions() {
  return {inbound::WithInName("DEFAULT-MIXED"), inbound::WithSpecialRules("")};
}

}  // namespace

Task<void> ServeConn(net::ConnPtr raw, constant::TunnelPtr tunnel, AuthStorePtr store, inbound::Additions additions) {
  auto conn = net::NewBufferedConn(std::move(raw));
  auto p = co_await conn->Peek(1);
  if (p.data.empty()) {
    conn->Close();
    co_return;
  }
  // The peeked byte stays buffered: every handler reads the stream from its start.
  switch (static_cast<uint8_t>(p.data[0])) {
    // SOCKS clients open with their version number; an HTTP request opens with a letter, such as
    // the 'G' (71) of GET, and falls to the default.
    case 4: co_await socks::HandleSocks4(conn, std::move(tunnel), std::move(store), std::move(additions)); break;
    case 5: co_await socks::HandleSocks5(conn, std::move(tunnel), std::move(store), std::move(additions)); break;
    default: co_await http::HandleConn(conn, std::move(tunnel), std::move(store), std::move(additions)); break;
  }
}

Error Listener::Close() {
  // Set first, so the flag is already true when closing the socket disturbs the accept loop.
  closedFlag_->store(true);
  return listener_->Close();
}

Result<std::shared_ptr<Listener>> NewWithConfig(const AuthServer& cfg, constant::TunnelPtr tunnel,
                                                inbound::Additions additions) {
  // Noted before the defaults are filled in, after which the list is no longer empty.
  bool isDefault = additions.empty();
  if (isDefault) additions = defaultAdditions();
  auto l = ListenAuthServer(cfg);
  if (!l) return Fail(l.error());
  auto out = std::make_shared<Listener>(*l, cfg.Listen);
  runtime::Spawn(
      AcceptAuthClients(*l, out->closedFlag_, cfg, std::move(tunnel), std::move(additions), isDefault, &ServeConn));
  return out;
}

}  // namespace korvel::listener::mixed
