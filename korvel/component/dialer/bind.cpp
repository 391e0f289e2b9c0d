/*
 * Ties dialed and listening sockets to a named interface in one of two ways. The bindIface
 * functions append a control function that binds the socket's descriptor to the interface's index;
 * the fallback functions use one of the interface's addresses as the local address instead. For
 * listening, both return the address to listen on: the first unchanged, the second rebuilt from
 * the interface's address and the requested port.
 */
#include "korvel/component/dialer/bind.h"

#include <charconv>

#include "korvel/common/base/format.h"
#include "korvel/component/iface/iface.h"
#include "platform/netif/netif.h"

namespace korvel::dialer {

ControlFn bindControl(int ifaceIndex) {
  return [ifaceIndex](const std::string& network, const std::string& address, int fd) -> Error {
    // An address that parses but is not global unicast, such as a loopback one, leaves the socket
    // unbound. One that does not parse goes on to the binding.
    if (auto ap = AddrPort::Parse(address); ap && !ap->Addr().Unmap().IsGlobalUnicast()) return {};
    // One Linux option covers both families; the error names the family as the socket's network does.
    Error e = platform::netif::BindToIndex(fd, ifaceIndex);
    if (!e) return {};
    if (network.ends_with('6')) return Errorf("bind6: %w", e);
    if (network.ends_with('4')) return Errorf("bind4: %w", e);
    return {};
  };
}

Error bindIfaceToDialer(const std::string& ifaceName, SystemNetDialer& d, const std::string&, const IP&) {
  auto i = iface::ResolveInterface(ifaceName);
  if (!i) return i.error();
  d.AppendControl(bindControl((*i)->Index));
  return {};
}

Error fallbackBindIfaceToDialer(const std::string& ifaceName, SystemNetDialer& d, const std::string& network,
                                const IP& destination) {
  if (!destination.Unmap().IsGlobalUnicast()) return {};
  // A port already chosen by the caller is kept; 0 leaves the choice to the system.
  uint16_t port = d.LocalAddr ? d.LocalAddr->Port() : 0;
  auto la = LookupLocalAddrFromIfaceName(ifaceName, network, destination, port);
  if (!la) return la.error();
  d.LocalAddr = *la;
  return {};
}

Result<std::string> bindIfaceToListenConfig(const std::string& ifaceName, ListenConfig& lc, const std::string&,
                                            const std::string& address, const AddrPort&) {
  auto i = iface::ResolveInterface(ifaceName);
  if (!i) return Fail(i.error());
  lc.AppendControl(bindControl((*i)->Index));
  return address;
}

Result<std::string> fallbackBindIfaceToListenConfig(const std::string& ifaceName, ListenConfig&,
                                                    const std::string& network, const std::string& address,
                                                    const AddrPort&) {
  uint16_t port = 0;
  if (auto hp = SplitHostPort(address)) {
    const std::string& p = hp->second;
    unsigned v = 0;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
    // from_chars stops at the first non-digit, so the end check turns down "80x". That, like a
    // value above 65535, leaves port 0.
    if (ec == std::errc() && end == p.data() + p.size() && v <= 65535) port = static_cast<uint16_t>(v);
  }
  auto la = LookupLocalAddrFromIfaceName(ifaceName, network, IP(), port);
  if (!la) return Fail(la.error());
  return la->String();
}

Result<AddrPort> LookupLocalAddrFromIfaceName(const std::string& ifaceName, const std::string& network,
                                              const IP& destination, uint16_t port) {
  auto i = iface::ResolveInterface(ifaceName);
  if (!i) return Fail(i.error());
  // Unmapped so that, when the network has no family suffix, an IPv4-mapped destination picks an
  // IPv4 address.
  IP dst = destination.Unmap();
  Result<Prefix> p;
  if (network == "tcp4" || network == "udp4") {
    p = (*i)->PickIPv4Addr(dst);
  } else if (network == "tcp6" || network == "udp6") {
    p = (*i)->PickIPv6Addr(dst);
  } else if (dst.Is6()) {
    p = (*i)->PickIPv6Addr(dst);
  } else {
    p = (*i)->PickIPv4Addr(dst);
  }
  if (!p) return Fail(p.error());
  // Checked after the pick, so a failed pick reports its own error first.
  if (!network.starts_with("tcp") && !network.starts_with("udp")) return Fail(iface::ErrAddrNotFound());
  return AddrPort(p->Addr(), port);
}

}  // namespace korvel::dialer
