/*
 * Builds a Hysteria2 inbound from its configuration, runs it and shuts it down. New turns the
 * settings into server options, opens one UDP socket per listen address and starts a single QUIC
 * service over all of them. The service hands each TCP stream and UDP session to callbacks, which
 * attach the user and source and pass them to a shared handler bound to the tunnel. When a realm
 * is enabled, the sockets are wrapped so that a realm peer can share them with the service. Close
 * stops the realm first, then the service, then the sockets.
 */
#include "korvel/listener/hysteria2/hysteria2.h"

#include "korvel/adapter/inbound/listen.h"
#include "korvel/common/base/runtime.h"
#include "korvel/common/sockopt/reuse.h"
#include "korvel/common/utils/strings.h"
#include "korvel/component/ca/ca.h"
#include "korvel/component/resolver/resolver.h"
#include "korvel/listener/inner/inner.h"
#include "korvel/transport/tls/tls.h"
#include "korvel/listener/config/engine_tls.h"
#include "korvel/listener/config/server_sockets.h"
#include "korvel/listener/hysteria2/masquerade.h"
#include "korvel/listener/sing/handler.h"
#include "korvel/log/log.h"
#include "korvel/ntp/time.h"
#include "korvel/transport/tuic/common/quic.h"

namespace korvel::listener::hysteria2 {

namespace kh = ::korvel::hysteria2;

Listener::~Listener() { Close(); }

namespace {

// The realm client's settings: its HTTP connections go through the tunnel, by the realm's own proxy when set.
Result<kh::RealmConfig> realmConfig(const config::Hysteria2RealmOption& ro, constant::TunnelPtr tunnel) {
  tls::TLSConfig rt;
  rt.Host = ro.SNI;
  rt.SkipCertVerify = ro.SkipCertVerify;
  rt.FingerPrint = ro.Fingerprint;
  rt.Certificate = ro.Certificate;
  rt.PrivateKey = ro.PrivateKey;
  rt.NextProtos = ro.ALPN;
  // The tunnel and proxy name are captured by value because the realm client calls this after
  // realmConfig has returned.
  auto dial = [tunnel, proxy = ro.Proxy](ContextPtr, std::string,
                                         std::string address) -> net::Task<Result<net::ConnPtr>> {
    co_return inner::HandleTcp(tunnel, address, proxy);
  };
  auto lookup = [](ContextPtr c, std::string host, bool v4, bool v6) -> net::Task<Result<std::vector<IP>>> {
    // The resolver is fetched at each lookup rather than captured, so a later change of it takes
    // effect. Asking for both families, or for neither, falls through to the general lookup.
    auto r = resolver::ProxyHostResolver();
    if (v4 && !v6) co_return co_await resolver::LookupIPv4WithResolver(c, host, r);
    if (v6 && !v4) co_return co_await resolver::LookupIPv6WithResolver(c, host, r);
    co_return co_await resolver::LookupIPWithResolver(c, host, r);
  };
  return kh::NewRealmConfig(ro.ServerURL, ro.Token, ro.RealmID, ro.STUNServers, rt, std::move(dial), std::move(lookup));
}

}  // namespace

Result<ListenerPtr> Listener::New(const config::Hysteria2Server& cfg, constant::TunnelPtr tunnel,
                                  inbound::Additions additions) {
  auto l = std::make_shared<Listener>(Private{});
  l->config_ = cfg;
  if (additions.empty()) additions = {inbound::WithInName("DEFAULT-HYSTERIA2"), inbound::WithSpecialRules("")};

  sing::ListenerConfig hc;
  hc.Tunnel = tunnel;
  hc.Type = constant::Type::HYSTERIA2;
  hc.Additions = additions;
  hc.MuxOption = cfg.MuxOption;
  auto handler = sing::NewListenerHandler(std::move(hc));

  TLSServerConfig tc;
  tc.Time = [] { return ntp::Now(); };
  auto loader = ca::NewTLSKeyPairLoader(cfg.Certificate, cfg.PrivateKey);
  if (!loader) return Fail(loader.error());
  tc.Certificate = std::move(*loader);
  if (auto e = SetClientAuth(tc, cfg.ClientAuthType, cfg.ClientAuthCert)) return Fail(e);
  // Hysteria2 authenticates over HTTP/3, hence "h3" when no protocol list is configured.
  tc.NextProtos = cfg.ALPN.empty() ? std::vector<std::string>{"h3"} : cfg.ALPN;
  auto tlsOpt = EngineServerOptions(tc, cfg.EchKey);
  if (!tlsOpt) return Fail(tlsOpt.error());

  kh::ObfsConfig obfs;
  if (!cfg.Obfs.empty()) {
    if (cfg.ObfsPassword.empty()) return Fail("missing obfs password");
    if (cfg.Obfs != "salamander" && cfg.Obfs != "gecko") return Fail(Errorf("unknown obfs type: %s", cfg.Obfs));
    obfs.Type = cfg.Obfs;
    obfs.Password = cfg.ObfsPassword;
    if (cfg.Obfs == "gecko") {
      // Negative sizes are raised to 0 before the cast, since -1 as a size_t would become a huge
      // number.
      obfs.MinPacketSize = size_t(std::max<int64_t>(cfg.ObfsMinPacketSize, 0));
      obfs.MaxPacketSize = size_t(std::max<int64_t>(cfg.ObfsMaxPacketSize, 0));
    }
  }

  auto masq = NewMasquerade(cfg.Masquerade, tunnel);
  if (!masq) return Fail(masq.error());
  // The realm's settings are built here, ahead of the sockets, but its peer starts only once the
  // service exists.
  std::optional<kh::RealmConfig> realm;
  if (cfg.RealmOpts.Enable) {
    auto r = realmConfig(cfg.RealmOpts, tunnel);
    if (!r) return Fail(r.error());
    realm = std::move(*r);
  }

  quic::Config q;
  // Hysteria2 carries UDP payloads in QUIC datagrams, so UDP relaying depends on this.
  q.enableDatagrams = true;
  q.maxIdleTimeout = std::chrono::seconds(30);
  q.maxIncomingStreams = 1024;
  // A zero window in the configuration keeps the default of quic::Config; each of the four is
  // decided separately.
  if (cfg.InitialStreamReceiveWindow) q.initialStreamReceiveWindow = cfg.InitialStreamReceiveWindow;
  if (cfg.MaxStreamReceiveWindow) q.maxStreamReceiveWindow = cfg.MaxStreamReceiveWindow;
  if (cfg.InitialConnectionReceiveWindow) q.initialConnectionReceiveWindow = cfg.InitialConnectionReceiveWindow;
  if (cfg.MaxConnectionReceiveWindow) q.maxConnectionReceiveWindow = cfg.MaxConnectionReceiveWindow;

  // A reference into the listener, so the assignments below fill the options that it keeps.
  kh::ServerConfig& o = l->option_;
  o.TLS = std::move(*tlsOpt);
  o.Quic = q;
  o.Obfs = obfs;
  auto rates = utils::UpDownRates(cfg.Up, cfg.Down);
  if (!rates) return Fail(rates.error());
  o.SendBPS = rates->first;
  o.RecvBPS = rates->second;
  o.IgnoreClientBandwidth = cfg.IgnoreClientBandwidth;
  o.UDPIdleTimeout = std::chrono::seconds(300);
  o.UdpMTU = cfg.UdpMTU <= 0 ? 1197 : size_t(cfg.UdpMTU);
  o.Masquerade = std::move(*masq);
  // Passwords name users; one password for two users could not tell them apart.
  std::map<std::string, std::string> byPassword;
  // The map runs from password to name, the reverse of the configuration. emplace leaves an
  // existing entry alone, so on a clash it->second is the earlier user and the message names both
  // without showing the password.
  for (const auto& [name, password] : cfg.Users) {
    auto [it, fresh] = byPassword.emplace(password, name);
    if (!fresh) return Fail(Errorf("hysteria2: users %q and %q share a password", it->second, name));
  }
  o.Users = std::move(byPassword);
  const int cwnd = int(cfg.CWND);
  const std::string profile = cfg.BBRProfile;
  // Runs for connections made after New has returned, so it holds copies of the window and profile
  // instead of referring to cfg.
  o.SetBBR = [cwnd, profile](const quic::QuicConnPtr& c) {
    korvel::tuic::common::SetCongestionController(c, "bbr", cwnd, profile);
  };
  const std::string protocol = std::string(constant::String(constant::Type::HYSTERIA2));
  // The coroutine reads handler and protocol through the lambda object, which therefore has to
  // outlive the streams it serves. An address that does not parse closes just that stream.
  o.HandleTCP = [handler, protocol](net::ConnPtr stream, std::string addr, std::string user,
                                    HostPort source) -> net::Task<void> {
    auto dst = HostPort::Parse(addr);
    if (!dst) {
      stream->Close();
      co_return;
    }
    auto ctx = Context::Background();
    if (!user.empty()) ctx = sing::WithUser(ctx, user);
    sing::ConnMetadata m{protocol, source, *dst};
    if (auto e = co_await handler->NewConnection(ctx, stream, std::move(m))) handler->NewError(ctx, e);
  };
  o.HandleUDP = [handler, protocol](net::PacketConnPtr session, std::string user, HostPort source) -> net::Task<void> {
    auto ctx = Context::Background();
    if (!user.empty()) ctx = sing::WithUser(ctx, user);
    sing::ConnMetadata m{protocol, source, HostPort(IP::V4(0, 0, 0, 0), 0)};
    if (auto e = co_await handler->NewPacketConnection(ctx, std::move(session), std::move(m)))
      if (!sing::ShouldIgnorePacketError(e)) handler->NewError(ctx, e);
  };

  // One service over all the sockets: a client hopping between the listener's ports stays one connection.
  for (const auto& addr : SplitAddresses(cfg.Listen)) {
    auto sock = inbound::ListenPacketContext(Context::Background(), "udp", addr);
    if (!sock) {
      // If the third address fails, this closes the two sockets already opened.
      l->Close();
      return Fail(sock.error());
    }
    net::PacketConnPtr pc = *sock;
    // Failing to set address reuse is only a warning; the socket is still served.
    if (auto e = sockopt::UDPReuseaddr(*pc)) log::Warnln("Failed to Reuse UDP Address: %s", e.Text());
    l->udpListeners_.push_back(pc);
  }
  // An empty listen list is not an error: the listener is returned with neither a service nor a
  // realm peer.
  if (l->udpListeners_.empty()) return l;
  // With a realm the sockets also carry STUN and punch datagrams, kept away from QUIC.
  std::vector<net::PacketConnPtr> served = l->udpListeners_;
  std::vector<kh::RealmPacketConnPtr> realmSockets;
  if (realm) {
    for (auto& pc : served) {
      auto rc = kh::RealmPacketConn::New(pc);
      // Service and realm peer share the same wrapper for each socket.
      realmSockets.push_back(rc);
      pc = rc;
    }
  }
  auto s = kh::Server::New(o, served);
  if (!s) {
    l->Close();
    return Fail(s.error());
  }
  l->services_.push_back(*s);
  // The server is passed as a parameter, not captured: parameters live in the coroutine's frame,
  // while the temporary lambda and its captures are gone after this statement.
  runtime::Spawn([](std::shared_ptr<kh::Server> s) -> net::Task<void> { co_await s->Serve(); }(*s));
  if (realm) l->realm_ = kh::RealmServerPeer::Start(std::move(*realm), std::move(realmSockets));
  return l;
}

// Can be called again, as the destructor does after an explicit Close: sockets that report being
// closed already are not counted as errors. One failing socket does not stop the rest from being
// closed, and the last real error is returned.
Error Listener::Close() {
  closed_.store(true);
  if (realm_) realm_->Close();
  for (auto& s : services_) s->Close();
  Error last;
  for (auto& pc : udpListeners_)
    if (auto e = pc->Close(); e && !e.Is(ErrNetClosing())) last = e;
  return last;
}

std::string Listener::Config() const { return config_.String(); }

// Asks the sockets themselves, in the order they were opened, instead of repeating the configured
// text.
std::vector<HostPort> Listener::AddrList() const {
  std::vector<HostPort> out;
  for (const auto& pc : udpListeners_) out.push_back(pc->LocalAddr());
  return out;
}

}  // namespace korvel::listener::hysteria2
