// What the TUN stacks call for each flow: DNS queries to the hijacked addresses are answered by the kernel's own
// DNS, ICMP echoes are faked or forwarded from the host, and every other flow goes to the server-protocol
// handler, which hands it to the tunnel.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "korvel/common/base/addr.h"
#include "korvel/common/base/context.h"
#include "korvel/listener/sing/handler.h"

namespace korvel::listener::sing_tun {

class PingRoute;

// A hijacked datagram is answered on a task of its own; more than this many in flight per TUN are dropped.
inline constexpr int kMaxHijackedInFlight = 1024;

class ListenerHandler : public std::enable_shared_from_this<ListenerHandler> {
 public:
  ListenerHandler(sing::ListenerHandlerPtr inner, std::vector<AddrPort> dnsAddrPorts, std::vector<Prefix> inet4,
                  std::vector<Prefix> inet6, bool disableICMPForwarding);

  bool ShouldHijackDns(const AddrPort& destination) const;

  // For "icmp": none when the stack is to answer the echo itself, else the open ping path. Other networks: none.
  Result<std::shared_ptr<PingRoute>> PrepareConnection(const std::string& network, const AddrPort& source,
                                                       const AddrPort& destination,
                                                       std::chrono::nanoseconds timeout);

  net::Task<Error> NewConnection(ContextPtr ctx, net::ConnPtr conn, sing::ConnMetadata m);
  // Returns at once; a hijacked datagram is answered on a task of its own.
  void NewPacket(ContextPtr ctx, const HostPort& key, std::vector<std::byte> buffer, sing::ConnMetadata m,
                 const sing::WriterFactory& writer);
  void NewError(ContextPtr ctx, const Error& err) const { inner_->NewError(std::move(ctx), err); }

  const std::vector<AddrPort>& DnsAddrPorts() const { return dnsAddrPorts_; }
  // Hijacked datagrams dropped because kMaxHijackedInFlight were being answered.
  uint64_t DroppedHijacked() const { return dropped_.load(); }
  int HijackedInFlight() const { return inflight_.load(); }

 private:
  bool skipPingForwardingByAddr(const IP& addr) const;

  sing::ListenerHandlerPtr inner_;
  std::vector<AddrPort> dnsAddrPorts_;
  std::vector<Prefix> inet4_;
  std::vector<Prefix> inet6_;
  bool disableICMPForwarding_;
  std::atomic<int> inflight_{0};
  std::atomic<uint64_t> dropped_{0};
};
using ListenerHandlerPtr = std::shared_ptr<ListenerHandler>;

}  // namespace korvel::listener::sing_tun
