/*
 * Carries TCP and UDP to their destination through a relay dialer stacked on the adapter's
 * ordinary one. NewGostRelay checks the server and port, creates the adapter, builds the
 * underlying dialer from its options and puts the relay dialer on top. The dial methods then ask
 * that relay for a connection and wrap the result. The relay is set after construction, so an
 * adapter has to come from NewGostRelay before it can dial.
 */
#include "korvel/adapter/outbound/gost_relay.h"

#include "korvel/adapter/outbound/registry.h"
#include "korvel/common/base/format.h"
#include "korvel/common/net/packet/packet.h"

namespace korvel::outbound {

constant::ProxyInfo GostRelay::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.Basic.DialerProxy;
  info.SMUX = option_.Mux;
  return info;
}

Task<Result<constant::ConnPtr>> GostRelay::DialContext(ContextPtr ctx, MetadataPtr m) {
  // A local copy of the pointer keeps the relay dialer alive while the coroutine is suspended.
  auto d = relay_;
  auto c = co_await d->DialContext(ctx, "tcp", m->RemoteAddress());
  if (!c) co_return Fail(Errorf("%s connect error: %w", Name(), c.error()));
  co_return NewConn(std::move(*c), *this);
}

Task<Result<constant::PacketConnPtr>> GostRelay::ListenPacketContext(ContextPtr ctx, MetadataPtr m) {
  // UDP is addressed by IP, so the lookup has to fill m->DstIP before it is read below. TCP passes
  // RemoteAddress on instead.
  if (auto e = co_await ResolveUDP(ctx, m)) co_return Fail(e);
  auto d = relay_;
  auto pc = co_await d->ListenPacket(ctx, "udp", "", AddrPort(m->DstIP.Unmap(), m->DstPort));
  if (!pc) co_return Fail(Errorf("%s udp connect error: %w", Name(), pc.error()));
  auto resolve = [this](ContextPtr c, MetadataPtr md) { return ResolveUDP(std::move(c), std::move(md)); };
  co_return newPacketConn(net::packet::NewEnhancePacketConn(std::move(*pc)), *this, resolve);
}

Result<std::shared_ptr<GostRelay>> NewGostRelay(GostRelayOption option, const BuildContext& ctx) {
  if (option.Server.empty() || option.Port < 1 || option.Port > 65535)
    return Fail(Errorf("gost-relay %s requires a valid server and port", option.Name));
  const std::string addr = JoinHostPort(option.Server, std::to_string(option.Port));
  auto b = NodeBaseOption(constant::AdapterType::GostRelay, option.Name, addr, option.UDP, option.Basic, ctx);
  auto basic = option.Basic;
  // option is copied, not moved, because the relay options below are still read from it.
  auto g = std::make_shared<GostRelay>(std::move(b), option);
  // Filled by position, so the order must follow gost::RelayOption. Several neighbours share a
  // type, and a swapped pair would still compile.
  gost::RelayOption r{option.Server,   option.Port,          option.Forward,     option.TLS,
                      option.Mux,      option.SNI,           option.Username,    option.Password,
                      option.SkipCertVerify, option.Fingerprint, option.Certificate, option.PrivateKey,
                      option.ClientFingerprint};
  // The adapter must exist first, since its DialOptions shape this dialer. It is then shared with
  // the adapter before being moved into the relay.
  auto underlying = basic.NewDialer(g->DialOptions(), ctx);
  g->setDialer(underlying);
  g->relay_ = std::make_shared<gost::relayDialer>(std::move(underlying), std::move(r));
  return g;
}

namespace {
const Registrar<Builder> kGostRelay{{"gost-relay"}, &Typed<GostRelayOption, &NewGostRelay>};
}  // namespace

}  // namespace korvel::outbound
