/*
 * Builds a VMess server from its settings and takes each client stream from authentication to the
 * listener handler. New assembles the parts in dependency order: the handler, the engine service
 * with its users, and last the front, which is given the listener to hand streams to. HandleConn
 * asks the service to accept the stream, then picks the handler call by the request's command.
 * Close undoes whatever part of this exists, so it also serves a New that stopped halfway.
 */
#include "korvel/listener/vmess/vmess.h"

#include "korvel/common/base/format.h"
#include "korvel/common/convert/link.h"
#include "korvel/listener/config/accept.h"
#include "korvel/listener/v2front/front.h"
#include "korvel/ntp/time.h"
#include "korvel/transport/vmess/engine/conn.h"
#include "korvel/transport/vmess/engine/service.h"

namespace korvel::listener::vmess {
namespace {

namespace engine = ::korvel::vmess::engine;

constexpr std::string_view kDefaultName = "DEFAULT-VMESS";

const std::string& protocolName() {
  static const std::string name(constant::String(constant::Type::VMESS));
  return name;
}

}  // namespace

Listener::~Listener() { Close(); }

Result<ListenerPtr> Listener::New(const config::VmessServer& cfg, constant::TunnelPtr tunnel,
                                  inbound::Additions additions, engine::ClockFn clock) {
  // Both defaults apply only to an empty list: a caller that passes a single addition gets neither
  // of them.
  if (additions.empty()) {
    additions.push_back(inbound::WithInName(std::string(kDefaultName)));
    additions.push_back(inbound::WithSpecialRules(""));
  }
  sing::ListenerConfig hc;
  hc.Tunnel = tunnel;
  hc.Type = constant::Type::VMESS;
  hc.Additions = additions;
  hc.MuxOption = cfg.MuxOption;

  // A user with an empty id would be let in by every client that sends the id of the empty text.
  std::vector<std::string> names, uuids;
  std::vector<int> alterIDs;
  // The three lists stay parallel: index i describes the same user in each.
  for (size_t i = 0; i < cfg.Users.size(); ++i) {
    if (cfg.Users[i].UUID.empty()) return Fail(Errorf("vmess: user %d has an empty uuid", int64_t(i)));
    names.push_back(cfg.Users[i].Username);
    uuids.push_back(cfg.Users[i].UUID);
    // Clamped as a 64-bit value before narrowing to int, so nothing wraps: -5 becomes 0 and 70000
    // becomes 65535.
    alterIDs.push_back(int(std::clamp<int64_t>(cfg.Users[i].AlterID, 0, 65535)));
  }
  // Has to be owned by a shared_ptr, because HandleConn calls shared_from_this().
  auto l = std::make_shared<Listener>(Private{});
  l->handler_ = sing::NewListenerHandler(std::move(hc));
  engine::ServiceOptions so;
  so.Clock = clock ? std::move(clock) : engine::ClockFn([] { return ntp::Now(); });
  l->service_ = std::make_shared<engine::Service>(std::move(so));
  if (auto e = l->service_->UpdateUsers(names, uuids, alterIDs)) return Fail(e);
  if (auto e = l->service_->Start()) {
    l->Close();
    return Fail(e);
  }
  // Kept as given, so Config() still shows an AlterID of 70000 where the service received 65535.
  l->config_ = cfg;

  auto fc = v2front::ConfigOf(cfg);
  fc.PlainAllowed = true;
  auto front = v2front::Front::New(fc, v2front::HandOverTo(l, inbound::Additions()));
  if (!front) {
    // Closed explicitly, as the destructor would run only once the last reference to l is gone.
    l->Close();
    return Fail(front.error());
  }
  l->front_ = std::move(*front);
  l->front_->Start();
  return l;
}

net::Task<void> Listener::HandleConn(net::ConnPtr conn, inbound::Additions additions) {
  // Keeps the listener alive while this coroutine is suspended, even if its owner drops it
  // meanwhile.
  auto self = shared_from_this();
  // The TLS handshake (run by the first read) and the request header share one deadline.
  conn->SetReadDeadline(net::Clock::now() + HandshakeTimeout());
  auto ctx = sing::WithAdditions(Context::Background(), std::move(additions));
  const HostPort source = conn->RemoteAddr();
  auto svc = service_;
  auto req = co_await svc->Accept(conn);
  if (!req) {
    conn->Close();
    co_return;
  }
  // The hand-off lasts as long as the proxied connection.
  conn->SetReadDeadline(net::Deadline{});
  ctx = sing::WithUser(ctx, req->User);
  auto h = handler_;
  Error err;
  switch (req->Command) {
    case engine::CommandTCP: {
      sing::ConnMetadata md{protocolName(), source, req->Destination};
      err = co_await h->NewConnection(ctx, req->Conn, std::move(md));
      break;
    }
    case engine::CommandUDP: {
      auto pc = std::make_shared<engine::PacketConn>(req->Conn, req->Destination);
      sing::ConnMetadata md{protocolName(), source, req->Destination};
      err = co_await h->NewPacketConnection(ctx, std::move(pc), std::move(md));
      break;
    }
    default:
      // A command other than TCP or UDP is served as multiplexed; no destination is passed on,
      // only the source.
      err = co_await h->ServeMuxCool(ctx, req->Conn, source);
      break;
  }
  // Only a failure closes the stream here; after a success that is left to the handler's side.
  if (err) req->Conn->Close();
}

// Runs again from the destructor after an explicit call. The null checks cover a New that failed
// before the front or the service was made. The error returned is the front's.
Error Listener::Close() {
  closed_.store(true);
  Error last;
  if (front_) last = front_->Close();
  if (service_) service_->Close();
  return last;
}

std::vector<HostPort> Listener::AddrList() const { return front_ ? front_->AddrList() : std::vector<HostPort>{}; }

Result<VmessURL> ParseVmessURL(std::string_view text) {
  auto link = convert::ParseLink(text);
  // The text holds a password: it stays out of the error.
  if (!link) return Fail(Error("parse vmess-config: invalid URL"));
  VmessURL u;
  u.Listen = link->hostText;
  u.User = link->user;
  u.Password = link->password;
  return u;
}

}  // namespace korvel::listener::vmess
