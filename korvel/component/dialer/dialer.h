// The system dialer: every outgoing socket of the kernel. Names go through the resolver facade; the addresses are
// raced or tried in turn by the TCP-concurrent switch and the caller's IP-version preference; every socket is
// bound to the configured or found interface and gets the keep-alive, Fast Open and routing-mark settings.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "korvel/component/dialer/entry.h"
#include "korvel/component/dialer/health.h"
#include "korvel/component/dialer/netdialer.h"
#include "korvel/component/resolver/resolver.h"

namespace korvel::dialer {

class InterfaceFinder {
 public:
  virtual ~InterfaceFinder() = default;
  virtual std::string FindInterfaceName(const IP& ip) = 0;
};
using InterfaceFinderPtr = std::shared_ptr<InterfaceFinder>;

struct option {
  std::string interfaceName;
  bool fallbackBind = false;
  bool addrReuse = false;
  int routingMark = 0;
  int network = 0;  // 4 or 6: that family only
  int prefer = 0;   // 4 or 6: preferred in the dual-stack race
  bool tfo = false;
  bool mpTcp = false;
  resolver::ResolverPtr resolver;
  NetDialerPtr netDialer;
  // Per call, set by the dialer itself: the health records of the addresses and the entry-recovery state.
  tcpDialHealthSelectionPtr tcpHealth;
  entryDialSelectionPtr entrySelection;
};

using Option = std::function<void(option&)>;

Option WithInterface(std::string name);
Option WithFallbackBind(bool on);
Option WithAddrReuse(bool on);
Option WithRoutingMark(int mark);
Option WithOnlySingleStack(bool isIPv4);
Option WithPreferIPv4();
Option WithPreferIPv6();
Option WithTFO(bool on);
Option WithMPTCP(bool on);
Option WithResolver(resolver::ResolverPtr r);
Option WithNetDialer(NetDialerPtr d);
Option WithOption(option o);
Option WithOptions(std::vector<Option> list);

// Process-wide defaults. Changing the TCP-concurrent switch resets the dial health tracker.
void SetTcpConcurrent(bool on);
bool GetTcpConcurrent();
std::string DefaultBindInterface();
void SetDefaultBindInterface(std::string name);
int32_t DefaultBindRoutingMark();
void SetDefaultBindRoutingMark(int32_t mark);
InterfaceFinderPtr DefaultBindInterfaceFinder();
void SetDefaultBindInterfaceFinder(InterfaceFinderPtr f);
// Puts desired into the slot only while it still holds expected; false when another finder was there.
bool CompareAndSwapDefaultBindInterfaceFinder(const InterfaceFinderPtr& expected, InterfaceFinderPtr desired);

// The control step of a socket that forwards ICMP to destination: bound to the default interface (or the
// finder's answer for destination) and given the default routing mark; fails with "interface not found" for
// an unknown interface.
ControlFn ICMPControl(const IP& destination);

Task<Result<net::ConnPtr>> DialContext(ContextPtr ctx, std::string network, std::string address,
                                       std::vector<Option> options = {});

// A packet socket on the local address, bound to the interface that reaches rAddrPort (never for a loopback
// peer); address reuse and the routing mark as the options say.
Result<net::EnhancePacketConnPtr> ListenPacket(ContextPtr ctx, std::string network, std::string address,
                                               AddrPort rAddrPort, std::vector<Option> options = {});

struct Dialer {
  option Opt;
  // Under an entry-recovery attempt the first dial to the attempt's own address records which server address
  // carried it, so that a failed handshake can move on to the next one.
  Task<Result<net::ConnPtr>> DialContext(ContextPtr ctx, std::string network, std::string address) const;
  Result<net::EnhancePacketConnPtr> ListenPacket(ContextPtr ctx, std::string network, std::string address,
                                                 AddrPort rAddrPort) const;
};
Dialer NewDialer(std::vector<Option> options = {});

}  // namespace korvel::dialer
