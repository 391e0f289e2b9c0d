/*
 * Sorts the flows a TUN stack delivers: DNS traffic to hijacked addresses is answered here, and
 * other streams and datagrams move on to the inner handler. A hijacked stream is relayed within
 * the caller's task, while a hijacked datagram gets a spawned task that holds a counted place
 * until its reply is written or dropped. ICMP goes through PrepareConnection, which either leaves
 * the echo to the stack or opens a ping path.
 */
#include "korvel/listener/sing_tun/handler.h"

#include "korvel/common/base/runtime.h"
#include "korvel/component/dialer/dialer.h"
#include "korvel/component/resolver/enhancer.h"
#include "korvel/component/resolver/relay.h"
#include "korvel/listener/sing_tun/ping.h"
#include "korvel/log/log.h"

namespace korvel::listener::sing_tun {

namespace {

constexpr auto kDnsTCPReadTimeout = std::chrono::seconds(10);
constexpr auto kDnsPacketTimeLimit = std::chrono::seconds(5);

// Holds one of the in-flight places until the answer is done.
struct inflightSlot {
  // count points into the handler, so keep must hold that handler alive; the destructor body
  // lowers the count before keep is released.
  std::shared_ptr<ListenerHandler> keep;
  std::atomic<int>* count;
  ~inflightSlot() { count->fetch_sub(1); }
};

// Owns its arguments, since NewPacket may have returned long before the resolver answers. The slot
// parameter lives in the coroutine frame and gives its place back when the frame ends, whichever
// way out is taken.
net::Task<void> answerDnsPacket(ContextPtr ctx, std::vector<std::byte> query, net::PacketConnPtr writer,
                                HostPort replyFrom, std::shared_ptr<inflightSlot> slot) {
  auto [limited, cancel] = Context::WithTimeout(ctx, kDnsPacketTimeLimit);
  std::vector<std::byte> target(resolver::DnsPacketLimit);
  auto reply = co_await resolver::relayDnsPacket(limited, query, target, resolver::DnsPacketLimit);
  // Read before cancel(), which ends the context itself and would make a timely reply look late.
  const bool late = limited->Done();
  cancel();
  if (!reply || late) co_return;  // dropped without a reply
  if (writer) co_await writer->WriteTo(reply->Bytes, replyFrom);
  (void)slot;
}

}  // namespace

ListenerHandler::ListenerHandler(sing::ListenerHandlerPtr inner, std::vector<AddrPort> dnsAddrPorts,
                                 std::vector<Prefix> inet4, std::vector<Prefix> inet6, bool disableICMPForwarding)
    : inner_(std::move(inner)),
      dnsAddrPorts_(std::move(dnsAddrPorts)),
      inet4_(std::move(inet4)),
      inet6_(std::move(inet6)),
      disableICMPForwarding_(disableICMPForwarding) {}

bool ListenerHandler::ShouldHijackDns(const AddrPort& destination) const {
  const IP dst = destination.Addr().Unmap();
  for (const auto& e : dnsAddrPorts_) {
    if (e.Addr().Unmap() == dst && e.Port() == destination.Port()) return true;
    if (e.Addr().IsUnspecified() && destination.Port() == 53) return true;
  }
  return false;
}

bool ListenerHandler::skipPingForwardingByAddr(const IP& addr) const {
  const IP a = addr.Unmap();
  for (const auto* list : {&inet4_, &inet6_}) {
    for (const auto& p : *list) {
      if (p.Contains(a)) return true;
    }
  }
  return resolver::IsFakeIP(a);
}

Result<std::shared_ptr<PingRoute>> ListenerHandler::PrepareConnection(const std::string& network,
                                                                      const AddrPort& source,
                                                                      const AddrPort& destination,
                                                                      std::chrono::nanoseconds) {
  if (network != "icmp") return std::shared_ptr<PingRoute>();
  const std::string src = source.Addr().String(), dst = destination.Addr().String();
  if (disableICMPForwarding_ || skipPingForwardingByAddr(destination.Addr())) {
    log::Infoln("[ICMP] %s %s --> %s using fake ping echo", network, src, dst);
    return std::shared_ptr<PingRoute>();
  }
  log::Infoln("[ICMP] %s %s --> %s using DIRECT", network, src, dst);
  auto route = PingRoute::Open(destination.Addr(), dialer::ICMPControl(destination.Addr()));
  if (!route) {
    log::Warnln("[ICMP] failed to connect to %s", dst);
    return Fail(route.error());
  }
  log::Debugln("[ICMP] success connect to %s", dst);
  return *route;
}

net::Task<Error> ListenerHandler::NewConnection(ContextPtr ctx, net::ConnPtr conn, sing::ConnMetadata m) {
  // IsIP comes first because a destination given as a domain name has no address to compare with
  // the hijack list.
  if (m.Destination.IsIP() && ShouldHijackDns(m.Destination.ToAddrPort())) {
    log::Debugln("[DNS] hijack tcp:%s", m.Destination.String());
    co_return co_await resolver::RelayDnsConn(std::move(ctx), std::move(conn), kDnsTCPReadTimeout);
  }
  co_return co_await inner_->NewConnection(std::move(ctx), std::move(conn), std::move(m));
}

void ListenerHandler::NewPacket(ContextPtr ctx, const HostPort& key, std::vector<std::byte> buffer,
                                sing::ConnMetadata m, const sing::WriterFactory& writer) {
  if (!m.Destination.IsIP() || !ShouldHijackDns(m.Destination.ToAddrPort())) {
    inner_->NewPacket(std::move(ctx), key, std::move(buffer), std::move(m), writer);
    return;
  }
  log::Debugln("[DNS] hijack udp:%s from %s", m.Destination.String(), m.Source.String());
  // A flood of queries must not grow the number of waiting answers without end: beyond the bound the datagram
  // is dropped here and its buffer freed with it.
  if (inflight_.fetch_add(1) >= kMaxHijackedInFlight) {
    // fetch_add has already counted this datagram, so its place is given back: with 1024 in flight
    // the count rose to 1025, and this returns it to 1024.
    inflight_.fetch_sub(1);
    dropped_.fetch_add(1);
    return;
  }
  // From here the slot gives the place back, so no later path may lower inflight_ by hand.
  std::shared_ptr<inflightSlot> slot(new inflightSlot{shared_from_this(), &inflight_});
  auto w = writer ? writer(nullptr) : nullptr;
  runtime::Spawn(answerDnsPacket(std::move(ctx), std::move(buffer), std::move(w), m.Destination, std::move(slot)));
}

}  // namespace korvel::listener::sing_tun
