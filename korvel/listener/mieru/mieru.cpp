/*
 * Runs a mieru engine server and passes the requests it accepts to the sing handler. New stores
 * the configuration and builds the handler, Listen starts the engine and one accept task, and that
 * task spawns a Handle task per request, so a long session does not hold up the next accept.
 * Listen and Close take the same mutex, so a start and a stop do not overlap.
 */
#include "korvel/listener/mieru/mieru.h"

#include <cstring>

#include "korvel/common/base/format.h"
#include "korvel/common/base/runtime.h"
#include "korvel/common/net/packet/packet.h"
#include "korvel/transport/socks5/socks5.h"

namespace korvel::listener::mieru {
namespace {

namespace mr = ::korvel::mieru;

}  // namespace

net::Task<void> Handle(net::ConnPtr conn, sing::ListenerHandlerPtr handler, mr::Accepted req,
                       inbound::Additions additions) {
  const socks5::Addr bound = {socks5::AtypIPv4, 0, 0, 0, 0, 0, 0};
  // Success is sent before the command and target are looked at, so an unusable target or command
  // can only be answered by closing the stream.
  auto reply = mr::Socks5Reply(0, bound);
  if (auto w = co_await conn->Write(std::as_bytes(std::span(reply))); !w) {
    conn->Close();
    co_return;
  }
  auto ctx = sing::WithAdditions(Context::Background(), std::move(additions));
  if (!req.User.empty()) ctx = sing::WithUser(ctx, req.User);
  if (req.Command == mr::Socks5CmdConnect) {
    auto dst = socks5::ToHostPort(req.Target);
    if (!dst) {
      conn->Close();
      co_return;
    }
    HostPort d = *dst;
    if (d.IsIP()) d = HostPort(d.Addr().Unmap(), d.Port());
    sing::ConnMetadata m{"mieru", conn->RemoteAddr(), std::move(d)};
    if (auto e = co_await handler->NewConnection(ctx, conn, std::move(m))) handler->NewError(ctx, e);
    co_return;
  }
  if (req.Command == mr::Socks5CmdUDPAssociate) {
    auto pc = mr::NewPacketOverStream(conn);
    sing::ConnMetadata m{"mieru", conn->RemoteAddr(), HostPort()};
    (void)co_await handler->NewPacketConnection(ctx, std::move(pc), std::move(m));
    conn->Close();
    co_return;
  }
  conn->Close();
}

// While the server runs, the accept task holds the listener, so dropping the caller's pointer does
// not lead here; Close has to be called.
Listener::~Listener() { Close(); }

Result<ListenerPtr> Listener::New(mr::ServerConfig cfg, constant::TunnelPtr tunnel, inbound::Additions additions) {
  if (additions.empty()) {
    additions.push_back(inbound::WithInName(std::string(kDefaultName)));
    additions.push_back(inbound::WithSpecialRules(""));
  }
  auto l = std::make_shared<Listener>(Private{});
  if (auto e = l->server_.Store(std::move(cfg))) return Fail(Errorf("failed to store mieru server config: %w", e));
  l->additions_ = additions;
  sing::ListenerConfig hc;
  hc.Tunnel = std::move(tunnel);
  hc.Type = constant::Type::MIERU;
  hc.Additions = std::move(additions);
  l->handler_ = sing::NewListenerHandler(std::move(hc));
  return l;
}

Error Listener::Listen() {
  std::lock_guard lk(mu_);
  if (server_.IsRunning()) return {};
  if (auto e = server_.Start()) return Errorf("failed to start mieru server: %w", e);
  // The task holds the listener until the server stops: Close ends the pending accept.
  runtime::Spawn([](ListenerPtr me) -> net::Task<void> {
    for (;;) {
      auto a = co_await me->server_.Accept();
      if (!a) {
        // A failed accept ends the task only once the server has stopped; other failures are
        // skipped.
        if (!me->server_.IsRunning()) co_return;
        continue;
      }
      // Taken out before the call, whose arguments are evaluated in no fixed order while *a is
      // moved.
      auto conn = a->Conn;
      runtime::Spawn(Handle(std::move(conn), me->handler_, std::move(*a), me->additions_));
    }
  }(shared_from_this()));
  return {};
}

Error Listener::Close() {
  std::lock_guard lk(mu_);
  if (server_.IsRunning()) return server_.Stop();
  return {};
}

}  // namespace korvel::listener::mieru
