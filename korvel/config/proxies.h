// The proxies step of a configuration parse: built-in proxies, "proxies" entries, proxy providers and groups
// into the named outbounds of a configuration, with the implicit provider "default" and group "GLOBAL"; and the
// proxy name list that listings take their order from.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "korvel/common/base/error.h"

namespace korvel::structure {
class Value;
}
namespace korvel::constant {
class Proxy;
}
namespace korvel::constant::provider {
class ProxyProvider;
}

namespace korvel::config {

struct RawConfig;

using ProxyMap = std::map<std::string, std::shared_ptr<constant::Proxy>>;
using ProviderMap = std::map<std::string, std::shared_ptr<constant::provider::ProxyProvider>>;
// Shared and never changed once stored, so readers use it without the lock.
using ProxyNameList = std::shared_ptr<const std::vector<std::string>>;

struct ParsedProxies {
  ProxyMap Proxies;
  ProviderMap Providers;
  // "DIRECT", "REJECT", the "proxies" names, then the "proxy-groups" names, each in file order.
  std::vector<std::string> ProxyNameList;
};

// Builds everything named in the document; reorders raw.ProxyGroup so that every group follows the groups it
// lists. Does not store the name list: the caller does, once the whole configuration parsed.
Result<ParsedProxies> parseProxies(RawConfig& raw);

// Sorts the group mappings in place so that every group comes after the groups it lists among its proxies; a
// loop fails naming the groups on it and those that lead into it.
Error proxyGroupsDagSort(std::vector<structure::Value>& groups);

// A dialer-proxy that names a missing proxy, or chains that loop.
Error validateDialerProxies(const ProxyMap& proxies);
// Whether the chain walked from name runs into a name already on path.
bool validateDialerProxiesHasCycle(const std::string& name, const std::map<std::string, std::string>& chain,
                                   std::set<std::string>& visited, std::vector<std::string>& path);

// The stored list; an empty list until the first SetProxyNameList.
ProxyNameList GetProxyNameList();
void SetProxyNameList(std::vector<std::string> names);

}  // namespace korvel::config
