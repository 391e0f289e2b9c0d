/*
 * Turns the proxy entries, groups and providers of a raw record into named outbounds. parseProxies
 * first adds the built-ins and the single proxies, then sorts the groups so that members come
 * before the groups listing them, builds providers and groups against the map filled so far, and
 * adds the default provider and, if needed, GLOBAL. The dialer-proxy check runs last, over the
 * finished map. The ordered name list goes back to the caller and is published separately, through
 * a lock-guarded shared pointer that readers copy.
 */
#include "korvel/config/proxies.h"

#include <algorithm>
#include <deque>
#include <optional>
#include <shared_mutex>
#include <unordered_set>

#include "korvel/adapter/adapter.h"
#include "korvel/adapter/outbound/builtin.h"
#include "korvel/adapter/outboundgroup/option.h"
#include "korvel/adapter/outboundgroup/parser.h"
#include "korvel/adapter/outboundgroup/selector.h"
#include "korvel/adapter/parser/parser.h"
#include "korvel/adapter/provider/health_check.h"
#include "korvel/adapter/provider/provider.h"
#include "korvel/adapter/provider/proxy_set.h"
#include "korvel/common/base/format.h"
#include "korvel/common/structure/structure.h"
#include "korvel/config/raw.h"
#include "korvel/tunnel/tunnel.h"

namespace korvel::config {
namespace {

using constant::AdapterType;
using structure::Value;

// list always points to a vector, empty at first, so readers need no null test. mu guards the
// pointer alone; the vector behind it is const and is replaced whole.
struct nameListStore {
  std::shared_mutex mu;
  ProxyNameList list = std::make_shared<const std::vector<std::string>>();
};

nameListStore& nameList() {
  static nameListStore& s = *new nameListStore;
  return s;
}

const structure::Decoder& groupDecoder() {
  static const structure::DecoderSettings settings{"group", true, &structure::DefaultKeyRewriter()};
  static const structure::Decoder decoder(settings);
  return decoder;
}

// A name in the group graph: a group (with its place in the list and its options) or a name only listed.
struct graphNode {
  // How many times groups list this name. A name repeated within one list counts each time, and
  // the sort takes it off as often.
  int64_t indegree = 0;
  int64_t topo = -1;
  std::optional<size_t> data;  // index of the group's mapping in the list being sorted
  // outdegree and from stay unset during the sort; loopNames fills them on the graph it is handed.
  int64_t outdegree = 0;
  std::optional<outboundgroup::GroupCommonOption> option;
  std::vector<std::string> from;
};

std::string bracketed(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ' ';
    out += names[i];
  }
  return out + "]";
}

// The groups on a loop and those that lead into one: peel every name that leads nowhere, until only names
// with an edge into what is left remain. Runs over the whole graph, so a group that only lists a member of a
// loop is named too.
std::vector<std::string> loopNames(std::map<std::string, graphNode>& graph) {
  // Example: A lists B and DIRECT, B lists A, C lists A. The outdegrees are A 2, B 1, C 1, DIRECT
  // 0. Peeling DIRECT brings A to 1 and nothing else reaches 0, so A, B and C are returned, in
  // name order because the map is sorted. The graph passed in is consumed.
  for (auto& [name, node] : graph) {
    if (!node.option) continue;
    for (auto& listed : node.option->Proxies) {
      ++node.outdegree;
      auto& child = graph[listed];
      if (child.from.empty()) child.from.reserve(static_cast<size_t>(std::max<int64_t>(child.indegree, 0)));
      child.from.push_back(name);
    }
  }
  std::deque<std::string> queue;
  for (auto& [name, node] : graph)
    if (node.outdegree == 0) queue.push_back(name);
  while (!queue.empty()) {
    std::string name = std::move(queue.front());
    queue.pop_front();
    auto it = graph.find(name);
    if (it == graph.end()) continue;
    for (auto& parent : it->second.from) {
      auto p = graph.find(parent);
      if (p != graph.end() && --p->second.outdegree == 0) queue.push_back(parent);
    }
    graph.erase(it);
  }
  std::vector<std::string> names;
  names.reserve(graph.size());
  for (auto& [name, node] : graph) names.push_back(name);
  return names;
}

constant::ProxyPtr builtin(constant::ProxyAdapterPtr adapter) { return adapter::NewProxy(std::move(adapter)); }

}  // namespace

ProxyNameList GetProxyNameList() {
  auto& s = nameList();
  std::shared_lock lk(s.mu);
  return s.list;
}

void SetProxyNameList(std::vector<std::string> names) {
  auto list = std::make_shared<const std::vector<std::string>>(std::move(names));
  auto& s = nameList();
  std::unique_lock lk(s.mu);
  s.list = std::move(list);
}

Error proxyGroupsDagSort(std::vector<Value>& groups) {
  std::map<std::string, graphNode> graph;
  for (size_t i = 0; i < groups.size(); ++i) {
    outboundgroup::GroupCommonOption opt;
    if (auto e = groupDecoder().Decode(groups[i], &opt)) return Errorf("ProxyGroup %s: %s", opt.Name, e.Text());
    auto it = graph.find(opt.Name);
    // The node may already exist because an earlier group listed this name; only a node that has
    // its own mapping is a duplicate.
    if (it != graph.end()) {
      if (it->second.data) return Errorf("ProxyGroup %s: duplicate group name", opt.Name);
      it->second.data = i;
      it->second.option = opt;
    } else {
      graphNode node;
      node.data = i;
      node.option = opt;
      it = graph.emplace(opt.Name, std::move(node)).first;
    }
    // The listed names are read out of one node while others are added to the same map. std::map
    // does not move existing nodes on insertion, so the list being walked stays valid.
    for (auto& listed : it->second.option->Proxies) {
      auto [child, added] = graph.try_emplace(listed);
      ++child->second.indegree;
    }
  }

  // Kahn's algorithm, filling the order from its end: a group is placed before everything it lists is.
  std::vector<size_t> order(groups.size());
  // The sort eats a copy, since loopNames needs the whole graph for its message.
  std::map<std::string, graphNode> remaining = graph;
  std::deque<std::string> queue;
  for (auto& [name, node] : remaining)
    if (node.indegree == 0) queue.push_back(name);
  size_t k = 0;
  while (!queue.empty()) {
    std::string name = std::move(queue.front());
    queue.pop_front();
    auto it = remaining.find(name);
    if (it == remaining.end()) continue;
    // Names without options, such as single proxies, take no slot. Example: group 0 is A listing
    // B, group 1 is B listing DIRECT. A is popped first and gets order[1] = 0, which brings B's
    // indegree to 0; B then gets order[0] = 1, so the result is B, A. Groups that nothing lists
    // are queued by name and so end up in reverse name order, not document order.
    if (it->second.option) {
      ++k;
      order[groups.size() - k] = *it->second.data;
      for (auto& listed : it->second.option->Proxies) {
        auto child = remaining.find(listed);
        if (child != remaining.end() && --child->second.indegree == 0) queue.push_back(listed);
      }
    }
    remaining.erase(it);
  }
  if (!remaining.empty())
    return Errorf("loop is detected in ProxyGroup, please check following ProxyGroups: %s",
                  bracketed(loopNames(graph)));

  std::vector<Value> sorted;
  sorted.reserve(groups.size());
  // Reached only when there is no loop, so a failed sort has moved nothing out of groups.
  for (size_t i : order) sorted.push_back(std::move(groups[i]));
  groups = std::move(sorted);
  return {};
}

bool validateDialerProxiesHasCycle(const std::string& name, const std::map<std::string, std::string>& chain,
                                   std::set<std::string>& visited, std::vector<std::string>& path) {
  // Walked in a loop rather than by recursion, with the path mirrored in a set: chains can be long.
  std::unordered_set<std::string_view> onPath(path.begin(), path.end());
  const std::string* cur = &name;
  while (true) {
    // Each walked name is in visited as well, so this test must come first; after the other one, a
    // loop would be reported as none. With A to B to C to B the walk returns true at the second B,
    // so a name that only leads into a loop is caught too.
    if (onPath.contains(*cur)) return true;
    if (visited.contains(*cur)) return false;
    visited.insert(*cur);
    path.push_back(*cur);
    // The view points at the string inside visited, because set elements stay put, while strings
    // in path can move when the vector grows.
    onPath.insert(*visited.find(*cur));
    auto next = chain.find(*cur);
    if (next == chain.end()) return false;
    cur = &next->second;
  }
}

Error validateDialerProxies(const ProxyMap& proxies) {
  // Only proxies with a dialer enter the chain, so a walk ends at the first one without. A group
  // counts by its own dialer-proxy; its members are not followed.
  std::map<std::string, std::string> chain;
  for (auto& [name, proxy] : proxies) {
    std::string dialer = proxy->ProxyInfo().DialerProxy;
    if (dialer.empty()) continue;
    if (!proxies.contains(dialer)) return Errorf("proxy [%s] dialer-proxy [%s] not found", name, dialer);
    chain.emplace(name, std::move(dialer));
  }
  for (auto& [name, next] : chain) {
    std::set<std::string> visited;
    std::vector<std::string> path;
    path.reserve(chain.size());
    if (validateDialerProxiesHasCycle(name, chain, visited, path))
      return Errorf("proxy [%s] has circular dialer-proxy dependency", name);
  }
  return {};
}

Result<ParsedProxies> parseProxies(RawConfig& raw) {
  ParsedProxies out;
  ProxyMap& proxies = out.Proxies;
  ProviderMap& providers = out.Providers;
  std::vector<std::string>& nameList = out.ProxyNameList;
  std::vector<std::string> allProxies;
  std::vector<std::string> allProviders;
  auto tun = tunnel::Tunnel();

  // Being in the map first, the built-ins own their names: a document entry called DIRECT fails as
  // a duplicate. Only DIRECT and REJECT also go into the name list, so the other four stay out of
  // the default provider.
  proxies["DIRECT"] = builtin(outbound::NewDirect());
  proxies["REJECT"] = builtin(outbound::NewReject());
  proxies["REJECT-DROP"] = builtin(outbound::NewRejectDrop());
  proxies["COMPATIBLE"] = builtin(outbound::NewCompatible());
  proxies["PASS"] = builtin(outbound::NewPass());
  proxies["PASS-RULE"] = builtin(outbound::NewPassRule());
  nameList = {"DIRECT", "REJECT"};

  for (size_t i = 0; i < raw.Proxy.size(); ++i) {
    auto p = adapter::ParseProxy(raw.Proxy[i], {adapter::WithTunnelForAPI(tun)});
    if (!p) return Fail(Errorf("proxy %d: %w", i, p.error()));
    std::string name = (*p)->Name();
    if (proxies.contains(name)) return Fail(Errorf("proxy %s is the duplicate name", name));
    proxies.emplace(name, std::move(*p));
    nameList.push_back(name);
    allProxies.push_back(std::move(name));
  }

  bool hasGlobal = false;
  // Names are collected before the sort, because ProxyNameList must keep the document's order and
  // the sort rewrites raw.ProxyGroup.
  for (size_t i = 0; i < raw.ProxyGroup.size(); ++i) {
    const Value* n = raw.ProxyGroup[i].Find("name");
    if (!n || n->kind() != Value::Kind::String) return Fail(Errorf("proxy group %d: missing name", i));
    nameList.push_back(n->AsString());
    if (n->AsString() == "GLOBAL") hasGlobal = true;
  }

  if (auto e = proxyGroupsDagSort(raw.ProxyGroup)) return Fail(e);

  for (auto& [name, mapping] : raw.ProxyProvider) {
    if (name == "default") return Fail(Errorf("can not defined a provider called `%s`", name));
    auto pd = provider::ParseProxyProvider(name, mapping, tun);
    if (!pd) return Fail(Errorf("parse proxy provider %s error: %w", name, pd.error()));
    providers[name] = std::move(*pd);
    allProviders.push_back(name);
  }

  std::sort(allProxies.begin(), allProxies.end());
  std::sort(allProviders.begin(), allProviders.end());

  // Sorted order lets each group find the groups it lists already in proxies. The index in these
  // errors counts in that order too.
  for (size_t i = 0; i < raw.ProxyGroup.size(); ++i) {
    auto g = outboundgroup::ParseProxyGroup(raw.ProxyGroup[i], proxies, providers, allProxies, allProviders);
    if (!g) return Fail(Errorf("proxy group[%d]: %w", i, g.error()));
    std::string name = (*g)->Name();
    if (proxies.contains(name)) return Fail(Errorf("proxy group %s: the duplicate name", name));
    proxies.emplace(std::move(name), adapter::NewProxy(std::move(*g)));
  }

  std::vector<constant::ProxyPtr> defaultMembers;
  for (auto& name : nameList) {
    auto it = proxies.find(name);
    if (it == proxies.end()) continue;
    AdapterType t = it->second->Type();
    if (t == AdapterType::Pass || t == AdapterType::PassRule) continue;
    defaultMembers.push_back(it->second);
  }
  // The health check is made first, since the next line moves defaultMembers away.
  auto hc = provider::NewHealthCheck(defaultMembers, "", 5000, 0, true, {});
  auto def = provider::NewCompatibleProvider("default", std::move(defaultMembers), std::move(hc));
  if (!def) return Fail(def.error());
  providers["default"] = *def;

  // The implicit selector draws on the default provider, whose members were gathered before it
  // existed, so it does not contain itself.
  if (!hasGlobal) {
    outboundgroup::GroupCommonOption opt;
    opt.Name = "GLOBAL";
    auto global = outboundgroup::NewSelector(opt, proxies.at("COMPATIBLE"), {*def});
    if (!global) return Fail(global.error());
    proxies["GLOBAL"] = adapter::NewProxy(std::move(*global));
  }

  // Must follow the groups, since a dialer-proxy may name a group, and groups are only in the map
  // by now.
  if (auto e = validateDialerProxies(proxies)) return Fail(e);
  return out;
}

}  // namespace korvel::config
