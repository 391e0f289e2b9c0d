/*
 * Builds Shadowsocks outbounds from decoded entries and carries their TCP and UDP traffic to the
 * node. NewShadowSocks turns the entry's plugin into a mode string plus the matching option field,
 * and the object keeps both. A TCP dial hands setupConn to dialWithRecovery as its setup step;
 * that calls StreamConnContext, which wraps the raw connection in the plugin's layer and then puts
 * the Shadowsocks request on top. ListenPacketContext either sends native datagrams or, with
 * udp-over-tcp, reuses DialContext and runs the packets inside the resulting stream.
 */
#include "korvel/adapter/outbound/shadowsocks.h"

#include <optional>

#include "korvel/adapter/outbound/registry.h"
#include "korvel/common/base/format.h"
#include "korvel/common/net/listener.h"
#include "korvel/common/net/packet/packet.h"
#include "korvel/common/net/wrappers.h"
#include "korvel/ntp/time.h"
#include "korvel/transport/uot/uot.h"

namespace korvel::outbound {
namespace {

namespace engine = shadowsocks::engine;

// Reserved names requested in place of a real target when UDP travels in a stream;
// StreamConnContext picks one by version and sends it with port 0.
constexpr std::string_view kUOTV1 = "sp.udp-over-tcp.arpa";
constexpr std::string_view kUOTV2 = "sp.v2.udp-over-tcp.arpa";

// The packet's destination as the association's request names it.
HostPort destinationOf(const constant::Metadata& m) {
  // A valid address wins over the name, and an IPv4 address in IPv6-mapped form is reduced to
  // plain IPv4.
  if (m.DstIP.IsValid()) return HostPort(m.DstIP.Unmap(), m.DstPort);
  return HostPort(m.Host, m.DstPort);
}

}  // namespace

// The plugin fields stay at their defaults here. NewShadowSocks fills them in afterwards, together
// with the dialer.
ShadowSocks::ShadowSocks(BaseOption base, ShadowSocksOption option, engine::MethodPtr method)
    : Base(std::move(base)), method_(std::move(method)), option_(std::move(option)) {}

constant::ProxyInfo ShadowSocks::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.Basic.DialerProxy;
  return info;
}

// The plugin layer goes on first and the Shadowsocks layer last, so outgoing data passes through
// the method before it reaches the plugin. With an empty mode or "kcptun", c leaves the chain of
// branches unchanged.
Task<Result<net::ConnPtr>> ShadowSocks::StreamConnContext(ContextPtr ctx, net::ConnPtr c, MetadataPtr m) {
  bool early = false;
  if (obfsMode_ == "tls") {
    c = obfs::NewTLSObfs(std::move(c), obfsOption_.Host);
  } else if (obfsMode_ == "http") {
    // The HTTP form also takes the node's port; an Addr() that does not split gives an empty
    // string rather than an error.
    auto hp = SplitHostPort(Addr());
    c = obfs::NewHTTPObfs(std::move(c), obfsOption_.Host, hp ? hp->second : std::string());
  } else if (obfsMode_ == "websocket") {
    // Two plugins share this mode, so the option that is set tells them apart. The initial error
    // is returned when neither is set and overwritten otherwise.
    Result<net::ConnPtr> ws = Fail(Error("plugin options is required"));
    if (v2rayOption_) {
      ws = co_await v2rayplugin::NewV2rayObfs(ctx, std::move(c), *v2rayOption_);
    } else if (gostOption_) {
      ws = co_await gost::NewGostWebsocket(ctx, std::move(c), *gostOption_);
    } else {
      co_return Fail(ws.error());
    }
    if (!ws) co_return Fail(Errorf("%s connect error: %w", Addr(), ws.error()));
    c = std::move(*ws);
  } else if (obfsMode_ == "restls" && restlsConfig_) {
    auto r = co_await restls::NewRestls(ctx, std::move(c), restlsConfig_);
    if (!r) co_return Fail(Errorf("%s (restls) connect error: %w", Addr(), r.error()));
    c = std::move(*r);
    // The Shadowsocks request goes out with the first data, in the first record (as after ShadowTLS).
    early = true;
  } else if (obfsMode_ == "shadow-tls" && shadowTLSOption_) {
    auto st = co_await shadowtls::NewShadowTLS(ctx, std::move(c), *shadowTLSOption_);
    if (!st) co_return Fail(st.error());
    c = std::move(*st);
    early = true;
  }
  // A layer that still has its own handshake to do selects the early form too, whichever branch
  // ran above.
  early = early || net::NeedHandshake(c.get());
  HostPort dest;
  if (m->NetWork == constant::NetWork::UDP && option_.UDPOverTCP) {
    // The stream's target is the reserved name, not the packet's destination. With version 2 the
    // real destination follows in the request that ListenPacketContext prefixes to the first
    // packet.
    dest = HostPort(std::string(option_.UDPOverTCPVersion == 2 ? kUOTV2 : kUOTV1), 0);
  } else if (!m->Host.empty()) {
    // A name the request's length byte cannot carry fails before anything is sent.
    if (m->Host.size() > 255) co_return Fail(ErrAddressNotSupported());
    dest = HostPort(m->Host, m->DstPort);
  } else {
    dest = HostPort(m->DstIP.Unmap(), m->DstPort);
  }
  // Nothing is awaited on this path, so it returns before a context watch is set up.
  if (early) co_return method_->DialEarlyConn(std::move(c), std::move(dest));
  std::optional<net::ContextDone> done;
  // Lets ctx interrupt the request while DialConn is suspended. The background context is not
  // cancelled, so it needs no watch.
  if (ctx != Context::Background()) done = net::SetupContextForConn(ctx, c);
  auto conn = co_await method_->DialConn(c, std::move(dest));
  Error err = conn ? Error() : conn.error();
  // The watch holds a pointer to err and may change it, so it has to finish before err is
  // examined. Returning earlier would leave it pointing into a finished coroutine.
  if (done) {
    auto wait = (*done)(&err);
    co_await std::move(wait);
  }
  if (err) co_return Fail(err);
  co_return std::move(*conn);
}

// The setup step for dialWithRecovery: NewConn ties the finished stream to this outbound.
Task<Result<constant::ConnPtr>> ShadowSocks::setupConn(ContextPtr ctx, net::ConnPtr raw, MetadataPtr m) {
  auto conn = co_await StreamConnContext(std::move(ctx), std::move(raw), std::move(m));
  if (!conn) co_return Fail(conn.error());
  co_return NewConn(std::move(*conn), *this);
}

Task<Result<constant::ConnPtr>> ShadowSocks::DialContext(ContextPtr ctx, MetadataPtr m) {
  auto setup = [this](ContextPtr c, net::ConnPtr raw, MetadataPtr md) {
    return setupConn(std::move(c), std::move(raw), std::move(md));
  };
  // Stays empty unless kcptun is in use. Both callbacks live in this coroutine's frame, which
  // lasts until dialWithRecovery has been awaited.
  DialFn dial;
  if (kcptun_) {
    // A stream of the tunnel's sessions, whose UDP sockets come from this outbound's dialer.
    dial = [this](ContextPtr c) -> Task<Result<net::ConnPtr>> {
      kcptun::DialFunc udp = [this](ContextPtr c) -> Task<Result<std::pair<net::PacketConnPtr, HostPort>>> {
        // The node's name is resolved on each call of this function, not once at construction.
        auto server = co_await resolveUDPAddr(c, "udp", Addr(), prefer());
        if (!server) co_return Fail(server.error());
        auto d = dialer();
        auto pc = co_await d->ListenPacket(c, "udp", "", *server);
        if (!pc) co_return Fail(pc.error());
        co_return std::pair<net::PacketConnPtr, HostPort>(std::move(*pc), HostPort(*server));
      };
      auto client = kcptun_;
      co_return co_await client->OpenStream(std::move(c), std::move(udp));
    };
  }
  co_return co_await dialWithRecovery(std::move(ctx), std::move(m), dial, setup);
}

// The kcptun client is the one member closed here; without that plugin there is nothing to do, and
// an empty Error comes back either way.
Error ShadowSocks::Close() {
  if (kcptun_) kcptun_->Close();
  return {};
}

Task<Result<constant::PacketConnPtr>> ShadowSocks::ListenPacketContext(ContextPtr ctx, MetadataPtr m) {
  // Captures the raw this pointer, so the packet connection may call it only while the outbound
  // exists.
  auto resolve = [this](ContextPtr c, MetadataPtr md) { return ResolveUDP(std::move(c), std::move(md)); };
  if (option_.UDPOverTCP) {
    // ctx and m are copied, not moved, because both are used again below. m must describe UDP
    // traffic, or StreamConnContext would request the real target instead of the reserved name.
    auto tcp = co_await DialContext(ctx, m);
    if (!tcp) co_return Fail(tcp.error());
    // The stream is already open, so a failed resolution has to close it before returning. This
    // step also comes ahead of destinationOf, which reads the address in m.
    if (auto e = co_await ResolveUDP(ctx, m)) {
      (*tcp)->Close();
      co_return Fail(e);
    }
    net::ConnPtr stream = *tcp;
    std::shared_ptr<uot::StreamPacketConn> pc;
    if (option_.UDPOverTCPVersion == 2) {
      // The lazy client: the request goes out with the first packet.
      uot::Request req{false, destinationOf(*m)};
      pc = uot::NewV2Conn(stream, req);
      pc->SetWritePrefix(uot::EncodeRequest(req));
    } else {
      pc = uot::NewV1Conn(stream);
    }
    auto safe = net::packet::NewThreadSafePacketConn(uot::NewNameCheckedConn(std::move(pc), ErrAddressNotSupported()));
    co_return newPacketConn(net::packet::NewEnhancePacketConn(std::move(safe)), *this, resolve);
  }
  if (auto e = co_await ResolveUDP(ctx, m)) co_return Fail(e);
  // The node's address is resolved separately from the packet's target: the socket and the
  // method's packet layer both take this one.
  auto server = co_await resolveUDPAddr(ctx, "udp", Addr(), prefer());
  if (!server) co_return Fail(server.error());
  auto d = dialer();
  auto pc = co_await d->ListenPacket(ctx, "udp", "", *server);
  if (!pc) co_return Fail(pc.error());
  auto ss = method_->DialPacketConn(std::move(*pc), HostPort(*server));
  co_return newPacketConn(net::packet::NewEnhancePacketConn(std::move(ss)), *this, resolve);
}

// Takes option by value because it adjusts it before storing it. Failures carry the "ss" prefix
// and the node's address, and the object is created only after the last check has passed.
Result<std::shared_ptr<ShadowSocks>> NewShadowSocks(ShadowSocksOption option, const BuildContext& ctx) {
  const std::string addr = JoinHostPort(option.Server, std::to_string(option.Port));
  // The clock is passed as a function, so the method can ask for the current time whenever it
  // needs it instead of keeping the time of construction.
  auto method = engine::NewMethod(option.Cipher, option.Password, [] { return ntp::Now(); });
  if (!method) return Fail(Errorf("ss %s cipher: %s initialize error: %w", addr, option.Cipher, method.error()));
  std::string obfsMode;
  simpleObfsOption obfsOption;
  std::optional<v2rayplugin::Option> v2rayOption;
  kcptun::ClientPtr kcptunClient;
  std::optional<gost::Option> gostOption;
  std::optional<shadowtls::ShadowTLSOption> stOption;
  restls::ConfigPtr restlsConfig;
  // Absent options decode as an empty map, so that required keys are named.
  const structure::Value opts =
      option.PluginOpts.IsNull() ? structure::Value(structure::Value::Map{}) : option.PluginOpts;
  // The branches exclude each other, so at most one plugin's settings are filled. An empty Plugin
  // matches none and leaves obfsMode empty.
  if (option.Plugin == "obfs") {
    if (auto e = ObfsOptionsDecoder().Decode(opts, &obfsOption))
      return Fail(Errorf("ss %s initialize obfs error: %w", addr, e));
    // This record does not mark mode as required, so a missing mode arrives here as an empty
    // string and is refused.
    if (obfsOption.Mode != "tls" && obfsOption.Mode != "http")
      return Fail(Errorf("ss %s obfs mode error: %s", addr, obfsOption.Mode));
    obfsMode = obfsOption.Mode;
  } else if (option.Plugin == "v2ray-plugin") {
    v2rayObfsOption o;
    if (auto e = ObfsOptionsDecoder().Decode(opts, &o))
      return Fail(Errorf("ss %s initialize v2ray-plugin error: %w", addr, e));
    if (o.Mode != "websocket") return Fail(Errorf("ss %s obfs mode error: %s", addr, o.Mode));
    obfsMode = o.Mode;
    v2rayplugin::Option v;
    v.Host = o.Host;
    v.Path = o.Path;
    v.Headers = o.Headers;
    v.Mux = o.Mux;
    v.V2rayHttpUpgrade = o.V2rayHttpUpgrade;
    v.V2rayHttpUpgradeFastOpen = o.V2rayHttpUpgradeFastOpen;
    // Certificate and ECH settings are copied only with tls on; with it off, ech-opts is not
    // parsed and cannot fail the build.
    if (o.TLS) {
      v.TLS = true;
      v.SkipCertVerify = o.SkipCertVerify;
      v.Fingerprint = o.Fingerprint;
      v.Certificate = o.Certificate;
      v.PrivateKey = o.PrivateKey;
      auto ech = o.ECHOpts.Parse();
      if (!ech) return Fail(Errorf("ss %s initialize v2ray-plugin error: %w", addr, ech.error()));
      v.ECHConfig = std::move(*ech);
    }
    v2rayOption = std::move(v);
  } else if (option.Plugin == "gost-plugin") {
    gostObfsOption o;
    if (auto e = ObfsOptionsDecoder().Decode(opts, &o))
      return Fail(Errorf("ss %s initialize gost-plugin error: %w", addr, e));
    if (o.Mode != "websocket") return Fail(Errorf("ss %s obfs mode error: %s", addr, o.Mode));
    obfsMode = o.Mode;
    gost::Option g;
    g.Host = o.Host;
    g.Path = o.Path;
    g.Headers = o.Headers;
    g.Mux = o.Mux;
    if (o.TLS) {
      g.TLS = true;
      g.SkipCertVerify = o.SkipCertVerify;
      g.Fingerprint = o.Fingerprint;
      g.Certificate = o.Certificate;
      g.PrivateKey = o.PrivateKey;
      auto ech = o.ECHOpts.Parse();
      if (!ech) return Fail(Errorf("ss %s initialize gost-plugin error: %w", addr, ech.error()));
      g.ECHConfig = std::move(*ech);
    }
    gostOption = std::move(g);
  } else if (option.Plugin == "shadow-tls") {
    shadowTLSOption o;
    if (auto e = ObfsOptionsDecoder().Decode(opts, &o))
      return Fail(Errorf("ss %s initialize shadow-tls-plugin error: %w", addr, e));
    shadowtls::ShadowTLSOption t;
    t.Password = o.Password;
    t.Host = o.Host;
    t.Fingerprint = o.Fingerprint;
    t.Certificate = o.Certificate;
    t.PrivateKey = o.PrivateKey;
    t.SkipCertVerify = o.SkipCertVerify;
    t.Version = static_cast<int>(o.Version);
    // The client fingerprint comes from the outer entry, not from plugin-opts; restls does the
    // same.
    t.ClientFingerprint = option.ClientFingerprint;
    t.ALPN = o.ALPN.empty() ? std::vector<std::string>{"h2", "http/1.1"} : o.ALPN;
    stOption = std::move(t);
    obfsMode = "shadow-tls";
  } else if (option.Plugin == "restls") {
    restlsOption o;
    if (auto e = ObfsOptionsDecoder().Decode(opts, &o))
      return Fail(Errorf("ss %s initialize restls-plugin error: %w", addr, e));
    auto c = restls::NewRestlsConfig(o.Host, o.Password, o.VersionHint, o.RestlsScript, option.ClientFingerprint);
    if (!c) return Fail(Errorf("ss %s initialize restls-plugin error: %w", addr, c.error()));
    restlsConfig = std::move(*c);
    obfsMode = "restls";
  } else if (option.Plugin == "kcptun") {
    kcptun::Config k;
    if (auto e = ObfsOptionsDecoder().Decode(opts, &k))
      return Fail(Errorf("ss %s initialize kcptun-plugin error: %w", addr, e));
    auto c = kcptun::Client::New(std::move(k));
    if (!c) return Fail(Errorf("ss %s initialize kcptun-plugin error: %w", addr, c.error()));
    kcptunClient = std::move(*c);
    // The tunnel carries streams only: UDP goes inside one.
    option.UDPOverTCP = true;
    // StreamConnContext has no branch for this mode. The tunnel is applied earlier, in
    // DialContext, which tests kcptun_ instead.
    obfsMode = "kcptun";
  }
  // An explicit 0 counts as version 1. Then 1 and 2 pass, while 3 or -1 fails the build.
  if (option.UDPOverTCPVersion == 0) option.UDPOverTCPVersion = 1;
  if (option.UDPOverTCPVersion != 1 && option.UDPOverTCPVersion != 2)
    return Fail(Errorf("ss %s unknown udp over tcp protocol version: %d", addr, option.UDPOverTCPVersion));
  auto b = NodeBaseOption(constant::AdapterType::Shadowsocks, option.Name, addr, option.UDP, option.Basic, ctx);
  // Copied before option is moved into the object, because the dialer is built from it afterwards.
  auto basic = option.Basic;
  auto s = std::make_shared<ShadowSocks>(std::move(b), std::move(option), std::move(*method));
  s->obfsMode_ = std::move(obfsMode);
  s->obfsOption_ = std::move(obfsOption);
  s->v2rayOption_ = std::move(v2rayOption);
  s->kcptun_ = std::move(kcptunClient);
  s->gostOption_ = std::move(gostOption);
  s->shadowTLSOption_ = std::move(stOption);
  s->restlsConfig_ = std::move(restlsConfig);
  // Comes after construction because the dialer is made from the object's own DialOptions().
  s->setDialer(basic.NewDialer(s->DialOptions(), ctx));
  return s;
}

namespace {
// Registers the kind during static initialization; Typed decodes the entry into ShadowSocksOption
// and then calls NewShadowSocks.
const Registrar<Builder> kShadowSocks{{"ss"}, &Typed<ShadowSocksOption, &NewShadowSocks>};
}  // namespace

}  // namespace korvel::outbound
