// ParseProxyGroup: one "proxy-groups" entry into a group outbound, its members resolved against the proxies and
// groups parsed before it and the proxy providers.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "korvel/adapter/outbound/base.h"
#include "korvel/adapter/outboundgroup/registry.h"
#include "korvel/common/structure/value.h"
#include "korvel/constant/iface/provider.h"

namespace korvel::outboundgroup {

using ProxyTable = std::map<std::string, constant::ProxyPtr>;
using ProviderTable = std::map<std::string, constant::provider::ProxyProviderPtr>;

// The causes callers recognise behind "<group>: ".
const Error& ErrMissProxy();          // "`use` or `proxies` missing"
const Error& ErrDuplicateProvider();  // "duplicate provider name"
const Error& ErrUnsupportedType();    // "unsupported type"

// A group with its own "proxies" list adds its compatible provider to providers under the group's name.
Result<outbound::ProxyAdapterPtr> ParseProxyGroup(const structure::Value& entry, const ProxyTable& proxies,
                                                  ProviderTable& providers,
                                                  const std::vector<std::string>& allProxies,
                                                  const std::vector<std::string>& allProviders,
                                                  const GroupRegistry& kinds = Groups());

}  // namespace korvel::outboundgroup
