// ParseProxy: one entry of a proxy list ("proxies", a provider's file, a core delay test) into a ready Proxy,
// by the entry's "type" through the registry of outbound kinds.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/adapter/outbound/registry.h"

namespace korvel::adapter {

// What the parser's caller sets; never read from the entry.
using proxyOption = outbound::BuildContext;
using ProxyOption = std::function<void(proxyOption&)>;

ProxyOption WithDialerForAPI(constant::DialerPtr d);
ProxyOption WithTunnelForAPI(constant::TunnelPtr t);
ProxyOption WithProviderName(std::string name);

// The registry every parse uses unless a caller (a test) hands its own.
outbound::Registry& Outbounds();

// Fails with "missing type", "unsupport proxy type: <type>", "proxy type <type>: not supported yet" for a kind
// still to come, or the decoder's or the kind's own error, unchanged.
Result<constant::ProxyPtr> ParseProxy(const structure::Value& entry, const std::vector<ProxyOption>& options = {},
                                      const outbound::Registry& kinds = Outbounds());

using outbound::ProxyDecoder;

// "proxy type <type>: not supported yet": the kinds whose outbounds are still to come.
Error ErrProxyTypeNotSupportedYet(std::string_view type);

// The "type" texts of the kinds still to come, sorted.
std::span<const std::string_view> PendingProxyTypes();

// A kind both registered and still listed as to come: the registration would hide the listing, or a forgotten
// listing would hide a kind; start-up fails on it.
Error PendingConflict(const outbound::Registry& kinds);

}  // namespace korvel::adapter
