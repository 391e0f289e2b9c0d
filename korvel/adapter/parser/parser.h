// ParseProxy: one entry of a proxy list ("proxies", a provider's file, a core delay test) into a ready Proxy,
// by the entry's "type" through the table of outbound kinds.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "korvel/adapter/outbound/base.h"
#include "korvel/common/structure/structure.h"
#include "korvel/common/structure/value.h"

namespace korvel::adapter {

// What the parser's caller sets; never read from the entry.
struct proxyOption {
  constant::DialerPtr DialerForAPI;
  constant::TunnelPtr TunnelForAPI;
  std::string ProviderName;
};
using ProxyOption = std::function<void(proxyOption&)>;

ProxyOption WithDialerForAPI(constant::DialerPtr d);
ProxyOption WithTunnelForAPI(constant::TunnelPtr t);
ProxyOption WithProviderName(std::string name);

// Fails with "missing type", "unsupport proxy type: <type>", the decoder's or the kind's own error, unchanged.
Result<constant::ProxyPtr> ParseProxy(const structure::Value& entry, const std::vector<ProxyOption>& options = {});

// The decoder every option record is read with: tag "proxy", weak typing, "_" read as "-".
const structure::Decoder& ProxyDecoder();

// A kind's constructor: the whole entry and the option block with the caller's three fields filled in.
using ProxyConstructor =
    std::function<Result<outbound::ProxyAdapterPtr>(const structure::Value& entry, const outbound::BasicOption& basic)>;

// Puts ctor under each of names (replacing what was there); outbound kinds register here beside their records.
void RegisterProxyType(const std::vector<std::string>& names, ProxyConstructor ctor);

// A constructor that decodes the entry into Option (its `Basic` block prepared first) and calls build with it.
template <class Option, class Build>
ProxyConstructor DecodeInto(Build build) {
  return [build = std::move(build)](const structure::Value& entry,
                                    const outbound::BasicOption& basic) -> Result<outbound::ProxyAdapterPtr> {
    Option o{};
    o.Basic = basic;
    if (auto e = ProxyDecoder().Decode(entry, &o)) return Fail(e);
    // The three caller-set fields are not decodable, but keep them whatever the record does.
    o.Basic.DialerForAPI = basic.DialerForAPI;
    o.Basic.TunnelForAPI = basic.TunnelForAPI;
    o.Basic.ProviderName = basic.ProviderName;
    return build(o);
  };
}

// "proxy type <type>: not supported yet": the kinds whose outbounds are still to come.
Error ErrProxyTypeNotSupportedYet(std::string_view type);

}  // namespace korvel::adapter
