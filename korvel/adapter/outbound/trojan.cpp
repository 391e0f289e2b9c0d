/*
 * Builds Trojan outbounds and opens their connections. NewTrojan checks the options, then fills in
 * the dialer, the password key, the parsed TLS extras and, for "grpc", a client that makes its own
 * TLS transports. A connection starts in dialContext, gets its TLS or WebSocket layer in
 * StreamConnContext, and gets the optional Shadowsocks layer and the request header in
 * streamConnContext. TCP and UDP share this path; the network in the metadata picks the command
 * byte.
 */
#include "korvel/adapter/outbound/trojan.h"

#include "korvel/adapter/outbound/registry.h"
#include "korvel/common/base/format.h"
#include "korvel/common/net/listener.h"
#include "korvel/component/ca/ca.h"
#include "korvel/component/dialer/entry.h"
#include "korvel/component/http/message.h"
#include "korvel/transport/gun/gun.h"
#include "korvel/transport/shadowsocks/core/cipher.h"
#include "korvel/transport/tls/tls.h"
#include "korvel/transport/trojan/trojan.h"
#include "korvel/transport/vmess/websocket.h"

namespace korvel::outbound {
namespace {

constexpr std::string_view kDefaultSSMethod = "AES-128-GCM";

std::shared_ptr<const tls::ECHConfig> echOf(const std::optional<ech::Config>& c) {
  if (!c) return nullptr;
  return std::make_shared<const tls::ECHConfig>(tls::ECHConfig{*c});
}

std::shared_ptr<const tls::RealityConfig> realityOf(const std::optional<tls::RealityConfig>& c) {
  if (!c) return nullptr;
  return std::make_shared<const tls::RealityConfig>(*c);
}

}  // namespace

Trojan::Trojan(BaseOption base, TrojanOption option) : Base(std::move(base)), option_(std::move(option)) {}

// Close leaves gunClient_ set, so after an explicit Close the client's Close is called a second
// time from here.
Trojan::~Trojan() {
  if (gunClient_) gunClient_->Close();
}

constant::ProxyInfo Trojan::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.Basic.DialerProxy;
  return info;
}

Error Trojan::Close() { return gunClient_ ? gunClient_->Close() : Error(); }

Task<Result<net::ConnPtr>> Trojan::StreamConnContext(ContextPtr ctx, net::ConnPtr c, MetadataPtr m) {
  if (option_.Network == "ws") {
    // The result is dereferenced unchecked: Addr() has to be a host and port pair, which NewTrojan
    // ensures by building it with JoinHostPort.
    auto [host, port] = *SplitHostPort(Addr());
    vmess::WebsocketConfig ws;
    ws.Host = host;
    ws.Port = port;
    ws.Path = option_.WSOpts.Path;
    ws.MaxEarlyData = static_cast<int>(option_.WSOpts.MaxEarlyData);
    ws.EarlyDataHeaderName = option_.WSOpts.EarlyDataHeaderName;
    ws.V2rayHttpUpgrade = option_.WSOpts.V2rayHttpUpgrade;
    ws.V2rayHttpUpgradeFastOpen = option_.WSOpts.V2rayHttpUpgradeFastOpen;
    ws.ClientFingerprint = option_.ClientFingerprint;
    ws.ECH = echConfig_;
    for (const auto& [k, v] : option_.WSOpts.Headers) ws.Headers.Set(http::CanonicalHeaderKey(k), v);
    // The SNI replaces the server's host in the WebSocket settings, while the port stays that of
    // the server. NewTrojan fills an empty SNI with the server, so the two hosts differ only when
    // the user set one.
    if (!option_.SNI.empty()) ws.Host = option_.SNI;
    ws.TLS = true;
    auto std = std::make_shared<ca::TLSConfig>();
    std->NextProtos = option_.ALPN ? *option_.ALPN : std::vector<std::string>{"http/1.1"};
    std->InsecureSkipVerify = option_.SkipCertVerify;
    std->ServerName = option_.SNI;
    ca::Option opt;
    opt.TLSConfig = std;
    opt.Fingerprint = option_.Fingerprint;
    opt.ZeroTrust = false;
    opt.Certificate = option_.Certificate;
    opt.PrivateKey = option_.PrivateKey;
    auto done = ca::GetTLSConfig(std::move(opt));
    if (!done) co_return Fail(done.error());
    ws.TLSConfig = *done;
    auto conn = co_await vmess::StreamWebsocketConn(ctx, std::move(c), ws);
    if (!conn) co_return Fail(conn.error());
    c = std::move(*conn);
  } else if (option_.Network != "grpc") {
    // A "grpc" stream skips both branches because the gun client was given its own TLS settings;
    // wrapping it here would put TLS inside TLS.
    tls::TLSConfig cfg;
    cfg.Host = option_.SNI;
    cfg.SkipCertVerify = option_.SkipCertVerify;
    cfg.FingerPrint = option_.Fingerprint;
    cfg.Certificate = option_.Certificate;
    cfg.PrivateKey = option_.PrivateKey;
    cfg.ClientFingerprint = option_.ClientFingerprint;
    cfg.NextProtos = option_.ALPN ? *option_.ALPN : std::vector<std::string>{"h2", "http/1.1"};
    cfg.ECH = echOf(echConfig_);
    cfg.Reality = realityOf(realityConfig_);
    auto conn = co_await tls::StreamTLSConn(ctx, std::move(c), cfg);
    if (!conn) co_return Fail(conn.error());
    c = std::move(*conn);
  }
  co_return co_await streamConnContext(std::move(ctx), std::move(c), std::move(m));
}

Task<Result<net::ConnPtr>> Trojan::streamConnContext(ContextPtr ctx, net::ConnPtr c, MetadataPtr m) {
  // The cipher wraps the stream before the header is written, so the Trojan request itself travels
  // inside the Shadowsocks layer.
  if (ssCipher_) c = ssCipher_->StreamConn(std::move(c));
  auto addr = serializesSocksAddr(*m);
  if (!addr) co_return Fail(addr.error());
  const uint8_t command = m->NetWork == constant::NetWork::UDP ? trojan::CommandUDP : trojan::CommandTCP;
  // The header write is tied to the context only when that is not the background one, which has no
  // cancellation to watch for.
  std::optional<net::ContextDone> done;
  if (ctx != Context::Background()) done = net::SetupContextForConn(ctx, c);
  Error err = co_await trojan::WriteHeader(*c, hexPassword_, command, *addr);
  if (done) {
    // The hook receives the address of err and may change it, so err must not be judged until the
    // wait has finished.
    auto wait = (*done)(&err);
    co_await std::move(wait);
  }
  // The caller closes the stream on an error.
  if (err) co_return Fail(err);
  co_return c;
}

Task<Result<net::ConnPtr>> Trojan::dialContext(ContextPtr ctx) {
  if (gunClient_) {
    dialer::CompleteEntryHandshake(ctx);
    // The local copy keeps the client alive while this coroutine is suspended. Dial hands back a
    // stream rather than a Result, so this branch reports no dial error of its own.
    auto client = gunClient_;
    net::ConnPtr c = co_await client->Dial();
    co_return c;
  }
  auto d = dialer();
  co_return co_await d->DialContext(std::move(ctx), "tcp", Addr());
}

Task<Result<constant::ConnPtr>> Trojan::DialContext(ContextPtr ctx, MetadataPtr m) {
  // Opening the raw stream and layering Trojan on it are passed as separate steps, so
  // dialWithRecovery receives both and decides how they run.
  auto dial = [this](ContextPtr c) { return dialContext(std::move(c)); };
  auto setup = [this](ContextPtr c, net::ConnPtr raw, MetadataPtr md) -> Task<Result<constant::ConnPtr>> {
    auto conn = co_await StreamConnContext(std::move(c), std::move(raw), std::move(md));
    if (!conn) co_return Fail(conn.error());
    co_return NewConn(std::move(*conn), *this);
  };
  co_return co_await dialWithRecovery(std::move(ctx), std::move(m), dial, setup);
}

Task<Result<constant::PacketConnPtr>> Trojan::ListenPacketContext(ContextPtr ctx, MetadataPtr m) {
  if (auto e = co_await ResolveUDP(ctx, m)) co_return Fail(e);
  auto raw = co_await dialContext(ctx);
  if (!raw) co_return Fail(Errorf("%s connect error: %w", Addr(), raw.error()));
  // *raw is copied, not moved, so that the stream can still be closed below when the setup fails.
  auto c = co_await StreamConnContext(ctx, *raw, m);
  if (!c) {
    (*raw)->Close();
    co_return Fail(Errorf("%s connect error: %w", Addr(), c.error()));
  }
  auto resolve = [this](ContextPtr c2, MetadataPtr md) { return ResolveUDP(std::move(c2), std::move(md)); };
  co_return newPacketConn(trojan::NewPacketConn(std::move(*c)), *this, resolve);
}

Result<std::shared_ptr<Trojan>> NewTrojan(TrojanOption option, const BuildContext& ctx) {
  const std::string addr = JoinHostPort(option.Server, std::to_string(option.Port));
  // This has to precede the move of option: the TLS, WebSocket and gRPC settings all read the SNI
  // from the stored copy.
  if (option.SNI.empty()) option.SNI = option.Server;
  auto b = NodeBaseOption(constant::AdapterType::Trojan, option.Name, addr, option.UDP, option.Basic, ctx);

  // Both blocks are parsed whatever the network is, so a malformed one stops the outbound from
  // being built rather than failing at the first dial.
  auto reality = option.RealityOpts.Parse();
  if (!reality) return Fail(reality.error());
  auto ech = option.ECHOpts.Parse();
  if (!ech) return Fail(ech.error());
  std::shared_ptr<const shadowsocks::core::Cipher> cipher;
  if (option.SSOpts.Enabled) {
    if (option.SSOpts.Password.empty()) return Fail(Error("empty password"));
    // The default goes into option itself, so Option() later shows the method in use and not an
    // empty text.
    if (option.SSOpts.Method.empty()) option.SSOpts.Method = kDefaultSSMethod;
    auto c = shadowsocks::core::PickCipher(option.SSOpts.Method, {}, option.SSOpts.Password);
    if (!c) return Fail(c.error());
    cipher = std::move(*c);
  }

  // Copied because option is moved away on the next line, while NewDialer needs the object that
  // the move creates.
  auto basic = option.Basic;
  auto t = std::make_shared<Trojan>(std::move(b), std::move(option));
  t->hexPassword_ = trojan::Key(t->option_.Password);
  t->setDialer(basic.NewDialer(t->DialOptions(), ctx));
  t->realityConfig_ = std::move(*reality);
  t->echConfig_ = std::move(*ech);
  t->ssCipher_ = std::move(cipher);

  const auto& o = t->option_;
  if (o.Network == "grpc") {
    constant::DialerPtr d = t->dialer();
    // Captures the dialer and address by value and not t: t owns the gun client, which holds this
    // function, so a shared pointer to t would form a cycle. The two string arguments are ignored
    // in favour of the fixed server address.
    gun::DialFn dial = [d, addr](ContextPtr c, const std::string&, const std::string&) -> Task<Result<net::ConnPtr>> {
      auto conn = co_await d->DialContext(std::move(c), "tcp", addr);
      if (!conn) co_return Fail(Sprintf("%s connect error: %s", addr, conn.error().Text()));
      co_return std::move(*conn);
    };
    tls::TLSConfig tc;
    tc.Host = o.SNI;
    tc.SkipCertVerify = o.SkipCertVerify;
    tc.FingerPrint = o.Fingerprint;
    tc.Certificate = o.Certificate;
    tc.PrivateKey = o.PrivateKey;
    tc.ClientFingerprint = o.ClientFingerprint;
    // gRPC runs over HTTP/2, so the user's ALPN list is not consulted here.
    tc.NextProtos = {"h2"};
    tc.ECH = echOf(t->echConfig_);
    tc.Reality = realityOf(t->realityConfig_);
    gun::Config gc;
    gc.ServiceName = o.GrpcOpts.GrpcServiceName;
    gc.UserAgent = o.GrpcOpts.GrpcUserAgent;
    gc.Host = o.SNI;
    gc.PingInterval = static_cast<int>(o.GrpcOpts.PingInterval);
    // The factory owns copies of its settings, so each transport it makes starts from the same
    // values, independent of option_.
    t->gunClient_ = std::make_shared<gun::Client>(
        [dial, tc, gc] { return gun::NewTransport(dial, tc, gc); }, static_cast<int>(o.GrpcOpts.MaxConnections),
        static_cast<int>(o.GrpcOpts.MinStreams), static_cast<int>(o.GrpcOpts.MaxStreams));
  }
  return t;
}

namespace {
// Ties the type name "trojan" to NewTrojan, with TrojanOption as the record to be filled.
const Registrar<Builder> kTrojan{{"trojan"}, &Typed<TrojanOption, &NewTrojan>};
}  // namespace

}  // namespace korvel::outbound
