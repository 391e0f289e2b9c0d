/*
 * Turns the options of one entry into an outbound that carries TCP and UDP over a shared AnyTLS
 * client. NewAnyTLS builds the adapter first, then its dialer, then the client that reaches the
 * server through that dialer; the constructor alone leaves the client null, and dialing needs it
 * set. DialContext asks the client for a stream to the target, while ListenPacketContext asks for
 * one to a reserved name and sends the real target inside it.
 */
#include "korvel/adapter/outbound/anytls.h"

#include "korvel/adapter/outbound/registry.h"
#include "korvel/common/net/packet/packet.h"
#include "korvel/constant/special_fqdn.h"
#include "korvel/transport/anytls/client.h"
#include "korvel/transport/uot/uot.h"

namespace korvel::outbound {

AnyTLS::AnyTLS(BaseOption base, AnyTLSOption option) : Base(std::move(base)), option_(std::move(option)) {}

AnyTLS::~AnyTLS() {
  if (client_) client_->Close();
}

constant::ProxyInfo AnyTLS::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.Basic.DialerProxy;
  return info;
}

Error AnyTLS::Close() { return client_ ? client_->Close() : Error(); }

Task<Result<constant::ConnPtr>> AnyTLS::DialContext(ContextPtr ctx, MetadataPtr m) {
  const std::string host = m->String();
  HostPort dest;
  if (auto ip = IP::Parse(host)) dest = HostPort(ip->Unmap(), m->DstPort);
  else dest = HostPort(host, m->DstPort);
  auto client = client_;
  auto c = co_await client->CreateProxy(std::move(ctx), std::move(dest));
  if (!c) co_return Fail(c.error());
  co_return NewConn(std::move(*c), *this);
}

Task<Result<constant::PacketConnPtr>> AnyTLS::ListenPacketContext(ContextPtr ctx, MetadataPtr m) {
  // The request below needs an address, so a host name is resolved into m->DstIP first; ctx is
  // copied because CreateProxy uses it too.
  if (auto e = co_await ResolveUDP(ctx, m)) co_return Fail(e);
  auto client = client_;
  auto c = co_await client->CreateProxy(ctx, HostPort(std::string(constant::UOTV2Fqdn), 0));
  if (!c) co_return Fail(c.error());
  HostPort to;
  if (auto u = m->UDPAddr()) to = HostPort(*u);
  else to = HostPort(m->DstIP.Unmap(), m->DstPort);
  // The lazy client: the request goes out with the first packet.
  uot::Request req{false, to};
  auto pc = uot::NewV2Conn(*c, req);
  pc->SetWritePrefix(uot::EncodeRequest(req));
  auto safe = net::packet::NewThreadSafePacketConn(std::move(pc));
  // The lambda holds a bare this, so the adapter has to outlive the packet connection's use of it.
  auto resolve = [this](ContextPtr c2, MetadataPtr md) { return ResolveUDP(std::move(c2), std::move(md)); };
  co_return newPacketConn(net::packet::NewEnhancePacketConn(std::move(safe)), *this, resolve);
}

Result<std::shared_ptr<AnyTLS>> NewAnyTLS(AnyTLSOption option, const BuildContext& ctx) {
  auto b = NodeBaseOption(constant::AdapterType::AnyTLS, option.Name,
                          JoinHostPort(option.Server, std::to_string(option.Port)), option.UDP, option.Basic, ctx);
  auto ech = option.ECHOpts.Parse();
  if (!ech) return Fail(ech.error());

  anytls::ClientConfig cfg;
  cfg.Password = option.Password;
  cfg.IdleSessionCheckInterval = std::chrono::seconds(option.IdleSessionCheckInterval);
  cfg.IdleSessionTimeout = std::chrono::seconds(option.IdleSessionTimeout);
  cfg.MinIdleSession = option.MinIdleSession;
  const auto port = static_cast<uint16_t>(option.Port);
  if (auto ip = IP::Parse(option.Server)) cfg.Server = HostPort(*ip, port);
  else cfg.Server = HostPort(option.Server, port);
  // The certificate name falls back to the configured server when no SNI is given.
  cfg.TLS.ServerName = option.SNI.empty() ? option.Server : option.SNI;
  cfg.TLS.SkipCertVerify = option.SkipCertVerify;
  cfg.TLS.NextProtos = option.ALPN;
  cfg.TLS.FingerPrint = option.Fingerprint;
  cfg.TLS.Certificate = option.Certificate;
  cfg.TLS.PrivateKey = option.PrivateKey;
  cfg.TLS.ClientFingerprint = option.ClientFingerprint;
  cfg.TLS.ECH = *ech;

  // Copied before option is moved into the adapter, because NewDialer still needs it.
  auto basic = option.Basic;
  auto a = std::make_shared<AnyTLS>(std::move(b), std::move(option));
  a->setDialer(basic.NewDialer(a->DialOptions(), ctx));
  // The client's dial callback captures the dialer and not the adapter, which owns the client, so
  // no ownership cycle arises.
  constant::DialerPtr d = a->dialer();
  cfg.Dialer = [d](ContextPtr c, HostPort addr) -> Task<Result<net::ConnPtr>> {
    return d->DialContext(std::move(c), "tcp", addr.String());
  };
  a->client_ = anytls::Client::NewClient(Context::Background(), std::move(cfg));
  return a;
}

namespace {
const Registrar<Builder> kAnyTLS{{"anytls"}, &Typed<AnyTLSOption, &NewAnyTLS>};
}  // namespace

}  // namespace korvel::outbound
