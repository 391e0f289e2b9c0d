/*
 * Passes connection requests on to a pool of TrustTunnel clients and wraps what comes back as
 * outbound connections. NewTrustTunnel translates the options into the pool's settings, and the
 * pool then reaches the server through this outbound's dialer. TCP takes a stream to the target
 * address, while UDP resolves the target first and then takes a packet connection. Closing or
 * destroying the outbound closes the pool.
 */
#include "korvel/adapter/outbound/trusttunnel.h"

#include "korvel/adapter/outbound/registry.h"
#include "korvel/common/net/packet/packet.h"
#include "korvel/transport/tls/tls.h"
#include "korvel/transport/trusttunnel/client.h"

namespace korvel::outbound {

TrustTunnel::TrustTunnel(BaseOption base) : Base(std::move(base)) {}
// Also runs when NewTrustTunnel gives up halfway; pool_ is still null then, and Close returns an
// empty error.
TrustTunnel::~TrustTunnel() { Close(); }

constant::ProxyInfo TrustTunnel::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.Basic.DialerProxy;
  return info;
}

Error TrustTunnel::Close() { return pool_ ? pool_->Close() : Error(); }

Task<Result<constant::ConnPtr>> TrustTunnel::DialContext(ContextPtr ctx, MetadataPtr m) {
  auto pool = pool_;
  auto c = pool->Dial(std::move(ctx), m->RemoteAddress());
  if (!c) co_return Fail(c.error());
  co_return NewConn(std::move(*c), *this);
}

Task<Result<constant::PacketConnPtr>> TrustTunnel::ListenPacketContext(ContextPtr ctx, MetadataPtr m) {
  // Resolution comes first, so a name that cannot be resolved fails before the pool is asked for
  // anything.
  if (auto e = co_await ResolveUDP(ctx, m)) co_return Fail(e);
  auto pool = pool_;
  auto pc = pool->ListenPacket(ctx);
  if (!pc) co_return Fail(pc.error());
  // A frame without front room takes two writes: concurrent writers must not interleave them.
  auto safe = net::packet::NewThreadSafePacketConn(std::move(*pc));
  auto resolve = [this](ContextPtr c, MetadataPtr md) { return ResolveUDP(std::move(c), std::move(md)); };
  co_return newPacketConn(net::packet::NewEnhancePacketConn(std::move(safe)), *this, resolve);
}

Result<std::shared_ptr<TrustTunnel>> NewTrustTunnel(TrustTunnelOption option, const BuildContext& ctx) {
  const std::string addr = JoinHostPort(option.Server, std::to_string(option.Port));
  BasicOption basic = option.Basic;
  auto b = NodeBaseOption(constant::AdapterType::TrustTunnel, option.Name, addr, option.UDP, basic, ctx);
  auto a = std::make_shared<TrustTunnel>(std::move(b));
  a->setDialer(basic.NewDialer(a->DialOptions(), ctx));

  auto ech = option.ECHOpts.Parse();
  if (!ech) return Fail(ech.error());

  tls::TLSConfig t;
  // An empty SNI falls back to the server's host, without the port that addr carries.
  t.Host = option.SNI.empty() ? option.Server : option.SNI;
  t.SkipCertVerify = option.SkipCertVerify;
  // Passed on as given: an empty list gets no default here.
  t.NextProtos = option.ALPN;
  t.FingerPrint = option.Fingerprint;
  t.Certificate = option.Certificate;
  t.PrivateKey = option.PrivateKey;
  t.ClientFingerprint = option.ClientFingerprint;
  if (*ech) t.ECH = std::make_shared<const tls::ECHConfig>(tls::ECHConfig{**ech});

  trusttunnel::ClientOptions o;
  o.Dialer = a->dialer();
  // The outbound owns the pool and the pool's options hold this callback. A strong pointer would
  // close a cycle, the destructor would not run and the pool would stay open. Once the outbound is
  // gone the callback returns no options.
  std::weak_ptr<TrustTunnel> weak = a;
  o.DialOptions = [weak] {
    auto self = weak.lock();
    return self ? self->DialOptions() : std::vector<dialer::Option>{};
  };
  o.Server = addr;
  o.Username = option.UserName;
  o.Password = option.Password;
  o.TLSConfig = std::move(t);
  o.QUIC = option.Quic;
  o.QUICCongestionControl = option.CongestionController;
  o.QUICCwnd = int(option.CWND);
  o.QUICBBRProfile = option.BBRProfile;
  o.HealthCheck = option.HealthCheck;
  o.MaxConnections = int(option.MaxConnections);
  o.MinStreams = int(option.MinStreams);
  o.MaxStreams = int(option.MaxStreams);
  // The background context keeps the pool from being bound to the deadline or cancellation of a
  // single request.
  auto pool = trusttunnel::PoolClient::NewPoolClient(Context::Background(), std::move(o));
  if (!pool) return Fail(pool.error());
  a->pool_ = *pool;
  // Moved last because the fields are read up to this point; ProxyInfo takes its dialer proxy from
  // the stored copy.
  a->option_ = std::move(option);
  return a;
}

namespace {
const Registrar<Builder> kTrustTunnel{{"trusttunnel"}, &Typed<TrustTunnelOption, &NewTrustTunnel>};
}  // namespace

}  // namespace korvel::outbound
