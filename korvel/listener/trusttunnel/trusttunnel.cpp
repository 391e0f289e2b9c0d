/*
 * Builds the TLS settings once, then opens the wanted sockets for each listen address and starts
 * one service on them. The services call back through handlerOf, which passes streams and packet
 * connections to a single shared listener handler. Settings are checked before the first socket is
 * bound, so a configuration error leaves nothing to undo. Once sockets exist, failures go through
 * Close, which works on whatever the member vectors hold by then.
 */
#include "korvel/listener/trusttunnel/trusttunnel.h"

#include <cctype>

#include "korvel/adapter/inbound/listen.h"
#include "korvel/common/sockopt/reuse.h"
#include "korvel/component/ca/ca.h"
#include "korvel/listener/config/engine_tls.h"
#include "korvel/listener/config/server_sockets.h"
#include "korvel/listener/config/tls_server.h"
#include "korvel/listener/sing/handler.h"
#include "korvel/log/log.h"
#include "korvel/ntp/time.h"

namespace korvel::listener::trusttunnel {
namespace {

namespace tt = ::korvel::trusttunnel;

// Only s is lowered, so prefix must be given in lower case: "TCP4" matches "tcp", but nothing
// matches "TCP".
bool startsWithFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

// The user is left out here; the callbacks put it into the context with WithUser.
sing::ConnMetadata convert(const tt::TunnelMetadata& m) { return {m.Protocol, m.Source, m.Destination}; }

tt::TunnelHandler handlerOf(sing::ListenerHandlerPtr h) {
  tt::TunnelHandler out;
  // Both callbacks report a failure through NewError and return success, so the service does not
  // see it. They are coroutine lambdas: h lives in the closure, not in the coroutine frame, so the
  // TunnelHandler must outlive its running calls.
  out.NewConnection = [h](ContextPtr ctx, net::ConnPtr c, tt::TunnelMetadata m) -> net::Task<Error> {
    auto uctx = sing::WithUser(ctx, m.User);
    // Named: g++ 12 destroys an aggregate temporary inside a co_await expression twice.
    sing::ConnMetadata md = convert(m);
    auto e = co_await h->NewConnection(uctx, std::move(c), std::move(md));
    if (e) h->NewError(uctx, e);
    co_return Error();
  };
  out.NewPacketConnection = [h](ContextPtr ctx, net::PacketConnPtr c, tt::TunnelMetadata m) -> net::Task<Error> {
    auto uctx = sing::WithUser(ctx, m.User);
    // Named: g++ 12 destroys an aggregate temporary inside a co_await expression twice.
    sing::ConnMetadata md = convert(m);
    auto e = co_await h->NewPacketConnection(uctx, std::move(c), std::move(md));
    if (e) h->NewError(uctx, e);
    co_return Error();
  };
  return out;
}

}  // namespace

Listener::~Listener() { Close(); }

Result<ListenerPtr> Listener::New(const config::TrustTunnelServer& cfg, constant::TunnelPtr tunnel,
                                  inbound::Additions additions) {
  if (additions.empty()) additions = {inbound::WithInName("DEFAULT-TRUSTTUNNEL"), inbound::WithSpecialRules("")};

  TLSServerConfig tc;
  tc.Time = [] { return ntp::Now(); };
  bool haveCert = false;
  // Both halves are needed; a certificate without its key counts as none and is refused below.
  if (!cfg.Certificate.empty() && !cfg.PrivateKey.empty()) {
    auto loader = ca::NewTLSKeyPairLoader(cfg.Certificate, cfg.PrivateKey);
    if (!loader) return Fail(loader.error());
    tc.Certificate = std::move(*loader);
    haveCert = true;
  }
  if (auto e = SetClientAuth(tc, cfg.ClientAuthType, cfg.ClientAuthCert)) return Fail(e);
  // The engine's options carry the ECH keys; they load only with a certificate.
  auto engine = EngineServerOptions(tc, haveCert ? std::string_view(cfg.EchKey) : std::string_view());
  if (!engine) return Fail(engine.error());

  sing::ListenerConfig hc;
  hc.Tunnel = tunnel;
  hc.Type = constant::Type::TRUSTTUNNEL;
  hc.Additions = additions;
  auto handler = sing::NewListenerHandler(std::move(hc));

  // Tested after client authentication and the engine options, so errors in those are reported
  // first, but still before any socket is opened.
  if (!haveCert) return Fail(Error(std::string(ErrNoCertificates)));

  bool tcp = false, udp = false;
  // An empty list means TCP only; UDP has to be asked for.
  auto network = cfg.Network.empty() ? std::vector<std::string>{"tcp"} : cfg.Network;
  for (const auto& n : network) {
    // Matching by prefix lets "tcp4" or "UDP6" switch on its protocol without limiting the address
    // family; other names are ignored.
    if (startsWithFold(n, "tcp")) tcp = true;
    else if (startsWithFold(n, "udp")) udp = true;
  }

  auto l = std::make_shared<Listener>(Private{});
  l->config_ = cfg;
  for (const auto& addr : SplitAddresses(cfg.Listen)) {
    net::ListenerPtr tl;
    net::PacketConnPtr ul;
    if (tcp) {
      auto s = inbound::ListenContext(Context::Background(), "tcp", addr);
      if (!s) {
        l->Close();
        return Fail(s.error());
      }
      // The raw socket is recorded before it is wrapped, so that Close also frees it when the TLS
      // wrapper fails.
      l->tcpListeners_.push_back(*s);
      // An ECH key needs the engine's listener; without one the ordinary TLS listener serves the
      // same settings.
      auto wrapped = cfg.EchKey.empty() ? NewTLSListener(*s, tc) : NewEngineTLSListener(*s, tc, cfg.EchKey);
      if (!wrapped) {
        l->Close();
        return Fail(wrapped.error());
      }
      tl = *wrapped;
    }
    if (udp) {
      auto s = inbound::ListenPacketContext(Context::Background(), "udp", addr);
      if (!s) {
        l->Close();
        return Fail(s.error());
      }
      ul = *s;
      // A refused reuse option is only logged, as the socket is already bound.
      if (auto e = sockopt::UDPReuseaddr(*ul)) log::Warnln("Failed to Reuse UDP Address: %s", e.Text());
      l->udpListeners_.push_back(ul);
    }
    tt::ServiceOptions so;
    so.Users = cfg.Users;
    so.Handler = handlerOf(handler);
    so.CongestionController = cfg.CongestionController;
    so.CWND = int(cfg.CWND);
    so.BBRProfile = cfg.BBRProfile;
    auto service = tt::Service::New(std::move(so));
    // Recorded before Start, so a service that fails halfway is closed with the rest.
    l->services_.push_back(service);
    // The pointer of a protocol that is off stays null. TLS options go along only with a UDP
    // socket, since tl already does its own TLS; they are copied, so the next address can use them
    // again.
    if (auto e = service->Start(tl, ul, ul ? std::optional<tls::ServerOptions>(*engine) : std::nullopt)) {
      l->Close();
      return Fail(e);
    }
  }
  return l;
}

Error Listener::Close() {
  closed_.store(true);
  Error last;
  // Services are closed before the sockets they run on. With several failures the last one is
  // returned: a service error followed by a UDP socket error yields the latter.
  for (auto& s : services_)
    if (auto e = s->Close()) last = e;
  // A socket that is already closed, by its service or by an earlier Close, does not count as a
  // failure.
  for (auto& t : tcpListeners_)
    if (auto e = t->Close(); e && !e.Is(ErrNetClosing())) last = e;
  for (auto& u : udpListeners_)
    if (auto e = u->Close(); e && !e.Is(ErrNetClosing())) last = e;
  return last;
}

std::vector<HostPort> Listener::AddrList() const {
  std::vector<HostPort> out;
  for (const auto& t : tcpListeners_) out.push_back(t->Addr());
  for (const auto& u : udpListeners_) out.push_back(u->LocalAddr());
  return out;
}

}  // namespace korvel::listener::trusttunnel
