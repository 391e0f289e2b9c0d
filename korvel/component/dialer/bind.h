// Binding sockets to a network interface: a control step that pins the socket to the interface, or, in the
// fallback mode, the interface's own address as the local address.
#pragma once

#include <string>

#include "korvel/component/dialer/netdialer.h"

namespace korvel::dialer {

// The step for one socket; does nothing for a remote address that is not global unicast.
ControlFn bindControl(int ifaceIndex);

Error bindIfaceToDialer(const std::string& ifaceName, SystemNetDialer& d, const std::string& network,
                        const IP& destination);
Error fallbackBindIfaceToDialer(const std::string& ifaceName, SystemNetDialer& d, const std::string& network,
                                const IP& destination);
// The listen's local address comes back unchanged.
Result<std::string> bindIfaceToListenConfig(const std::string& ifaceName, ListenConfig& lc, const std::string& network,
                                            const std::string& address, const AddrPort& rAddrPort);
// The interface's own address with the port of address (0 when it has none) as the new local address.
Result<std::string> fallbackBindIfaceToListenConfig(const std::string& ifaceName, ListenConfig& lc,
                                                    const std::string& network, const std::string& address,
                                                    const AddrPort& rAddrPort);
// The interface's address for the network (and destination, when valid) with the port.
Result<AddrPort> LookupLocalAddrFromIfaceName(const std::string& ifaceName, const std::string& network,
                                              const IP& destination, uint16_t port);

}  // namespace korvel::dialer
