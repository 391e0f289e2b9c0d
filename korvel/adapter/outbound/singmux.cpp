/*
 * Carries an outbound's connections as streams of a mux client. NewSingMux turns the inner
 * outbound into a dialer, gives it to the client as the way to open underlying connections, and
 * stores client and outbound in a SingMux. DialContext and ListenPacketContext then ask the client
 * for a stream and wrap it as a connection of this outbound.
 */
#include "korvel/adapter/outbound/singmux.h"

#include "korvel/common/base/first_of.h"
#include "korvel/common/net/packet/packet.h"
#include "korvel/common/utils/strings.h"
#include "korvel/component/proxydialer/proxydialer.h"
#include "korvel/constant/special_fqdn.h"
#include "korvel/log/log.h"

namespace korvel::outbound {

Result<ProxyAdapterPtr> NewSingMux(ProxyAdapterPtr inner, const SingMuxOption& option) {
  auto d = proxydialer::New(inner, option.Statistic);
  mux::ClientOptions o;
  // An underlying connection serves streams of several callers, so it is dialed under the
  // background context and not under that of the caller who needed it first.
  o.Dial = [d]() -> Task<Result<net::ConnPtr>> {
    co_return co_await d->DialContext(Context::Background(), "tcp",
                                      JoinHostPort(constant::MuxFqdn, std::to_string(mux::MuxPort)));
  };
  o.Protocol = option.Protocol;
  o.MaxConnections = option.MaxConnections;
  o.MinStreams = option.MinStreams;
  o.MaxStreams = option.MaxStreams;
  o.Padding = option.Padding;
  // The rates are parsed even when brutal is disabled, so one that is rejected fails the
  // construction either way.
  auto rates = utils::UpDownRates(option.BrutalOpts.Up, option.BrutalOpts.Down, "brutal ");
  if (!rates) return Fail(rates.error());
  o.Brutal = {option.BrutalOpts.Enabled, rates->first, rates->second};
  o.Debug = [](const std::string& line) { log::Debugln("%s", line); };
  auto c = mux::Client::New(std::move(o));
  if (!c) return Fail(c.error());
  return ProxyAdapterPtr(std::make_shared<SingMux>(std::move(inner), std::move(*c), option.OnlyTcp));
}

// The client is reset before the outbound beneath it closes, and the error returned is the inner
// outbound's.
Error SingMux::Close() {
  client_->Reset();
  return inner_->Close();
}

constant::ProxyInfo SingMux::ProxyInfo() const {
  auto info = inner_->ProxyInfo();
  info.SMUX = true;
  return info;
}

Task<Result<constant::ConnPtr>> SingMux::DialContext(ContextPtr ctx, MetadataPtr m) {
  // The name wins over the address: Host "a.example" with a valid DstIP and port 443 gives
  // a.example:443.
  HostPort dst = !m->Host.empty()   ? HostPort(m->Host, m->DstPort)
                 : m->DstIP.IsValid() ? HostPort(m->DstIP, m->DstPort)
                                      : HostPort("<nil>", m->DstPort);
  auto c = co_await WithContext(client_->DialTCP(dst), ctx);
  if (!c) co_return Fail(c.error());
  co_return NewConn(std::move(*c), *this);
}

Task<Result<constant::PacketConnPtr>> SingMux::ListenPacketContext(ContextPtr ctx, MetadataPtr m) {
  if (onlyTcp_) co_return co_await inner_->ListenPacketContext(ctx, m);
  // The packet stream is opened to DstIP, not Host, so resolving has to come first.
  if (auto e = co_await inner_->ResolveUDP(ctx, m)) co_return Fail(e);
  auto pc = co_await WithContext(client_->ListenPacket(HostPort(m->DstIP, m->DstPort)), ctx);
  if (!pc) co_return Fail(pc.error());
  // Success with a null pointer has to be caught here, before the wrappers below take it.
  if (!*pc) co_return Fail("packetConn is nil");
  auto inner = inner_;
  co_return newPacketConn(net::packet::NewEnhancePacketConn(net::packet::NewThreadSafePacketConn(std::move(*pc))), *this,
                          [inner](ContextPtr c, MetadataPtr md) { return inner->ResolveUDP(c, md); });
}

}  // namespace korvel::outbound
