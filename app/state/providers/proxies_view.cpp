/*
 * Derives what the proxies page shows from the groups, the current profile, the style settings and
 * the delay tables. Plain functions do the arithmetic, filtering and merging; the providers feed
 * them watched values, so a result is worked out anew when an input changes. The profile's
 * selected map is followed through nested groups to a final proxy name, and the delay lookup joins
 * that name with a resolved test URL. The list and tab states share one filtered group list and
 * one column count.
 */
#include "app/state/providers/proxies_view.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>
#include <vector>

#include "app/models/settings.h"
#include "app/state/providers/app_state.h"
#include "app/state/providers/families.h"
#include "app/state/providers/navigation.h"
#include "app/state/providers/other_state.h"
#include "app/state/providers/run_state.h"
#include "app/state/providers/settings.h"

namespace tarvolen::state {

using L = Lifetime;
using models::DelayMap;
using models::Group;
using models::List;
using models::Map;
using models::Profile;

namespace {

constexpr double kProxyCardWidth = 250;
using InnerDelays = Map<std::string, std::optional<std::int64_t>>;

// Folds only ASCII letters. Other bytes, such as those of multi-byte UTF-8 characters, pass
// through, so a search in accented or non-Latin letters stays case-sensitive.
std::string lowered(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Cuts spaces and the control characters from tab to carriage return off both ends. An all-blank
// string makes b meet e and comes back empty, which lets callers test for a blank value with
// empty().
std::string trimmedAscii(const std::string& s) {
  const auto isSpace = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  std::size_t b = 0, e = s.size();
  while (b < e && isSpace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && isSpace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// An exact, case-sensitive match against the enum's own value names, so a new GroupType value is
// recognised here without a change.
bool isGroupTypeName(const std::string& type) {
  for (auto t : models::enumValues<models::GroupType>())
    if (type == models::valueName(t)) return true;
  return false;
}

// Takes the caller's ref, so the query and the filtered groups become dependencies of the calling
// provider. A new query moves that provider to another member of the family.
models::GroupsState shownGroups(Ref& ref) {
  const auto query = ref.watch(queryProvider(models::QueryTag::proxies));
  return ref.watch(filterGroupsStateProvider(query));
}

}  // namespace

std::int64_t proxiesColumnsOf(double contentWidth, models::ProxiesLayout layout) {
  std::int64_t n = 2;
  // Casting a non-finite double to an integer is undefined, hence the check first; a negative
  // width counts as zero. A width of 800 gives 800 / 250 = 3.2, rounded up to 4 columns: 3 when
  // loose, 5 when tight.
  if (std::isfinite(contentWidth))
    n = std::max<std::int64_t>(2, static_cast<std::int64_t>(std::ceil(std::max(contentWidth, 0.0) / kProxyCardWidth)));
  // The shift is applied after the minimum of two, so loose can go down to one column and tight
  // never has fewer than three.
  switch (layout) {
    case models::ProxiesLayout::loose: return n - 1;
    case models::ProxiesLayout::tight: return n + 1;
    case models::ProxiesLayout::standard: break;
  }
  return n;
}

models::GroupsState filterGroups(const models::GroupsState& groups, const std::string& query) {
  if (query.empty()) return groups;
  const std::string q = lowered(query);
  std::vector<Group> kept;
  for (const auto& g : groups.value) {
    std::vector<models::Proxy> members;
    for (const auto& p : g.all)
      if (lowered(p.name).find(q) != std::string::npos) members.push_back(p);
    // The query is matched against member names only. A group whose own name matches is still
    // dropped when none of its members do.
    if (members.empty()) continue;
    kept.push_back(g.copyWith(&Group::all, List<models::Proxy>(std::move(members))));
  }
  return models::GroupsState{List<Group>(std::move(kept))};
}

// With plain {u: {A: 50, B: 70}}, chain {u: {A: 120}} and node A the result is {u: {B: 70, A:
// 120}}. If chain had no value for A under u, only B would remain.
DelayMap activeDelayMap(const DelayMap& plain, const DelayMap& chain, const std::string& node) {
  std::vector<DelayMap::Entry> out;
  auto copyFor = [&](const std::string& url) {
    std::vector<InnerDelays::Entry> inner;
    if (const auto* p = plain.find(url))
      for (const auto& e : *p)
        if (e.first != node) inner.push_back(e);
    // A null chain delay is treated like a missing one: the node is left out, and its plain delay
    // is not used instead, as that was not measured through the chain.
    if (const auto* c = chain.find(url))
      if (const auto* v = c->find(node); v && v->has_value()) inner.emplace_back(node, *v);
    out.emplace_back(url, InnerDelays(std::move(inner)));
  };
  // URLs found only in the chain table are added in a second pass, and the contains check keeps a
  // URL present in both from being entered twice.
  for (const auto& e : plain) copyFor(e.first);
  for (const auto& e : chain)
    if (!plain.contains(e.first)) copyFor(e.first);
  return DelayMap(std::move(out));
}

// A ":" in the host marks an IPv6 address, whose last part could not be told from the port without
// brackets: "::1" with port 1080 becomes "[::1]:1080".
std::string hostPortText(const models::ChainProxyProfile& profile) {
  const auto& host = profile.proxy.server;
  const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return shown + ":" + std::to_string(profile.proxy.port);
}

const ProviderFamily<models::GroupsState, std::string> filterGroupsStateProvider(
    "filterGroupsStateProvider", L::released,
    [](Ref& ref, const std::string& query) { return filterGroups(ref.watch(currentGroupsStateProvider), query); });

const Provider<models::Set<std::string>> unfoldSetProvider("unfoldSetProvider", L::released, [](Ref& ref) {
  return ref.watch(currentProfileProvider.select(
      [](const std::optional<Profile>& p) { return p ? p->unfoldSet : models::Set<std::string>{}; }));
});

const Provider<std::int64_t> proxiesColumnsProvider("proxiesColumnsProvider", L::released, [](Ref& ref) {
  const auto layout =
      ref.watch(proxiesStyleSettingProvider.select([](const models::ProxiesStyleProps& s) { return s.layout; }));
  return proxiesColumnsOf(ref.watch(contentWidthProvider), layout);
});

const Provider<models::ProxiesListState> proxiesListStateProvider("proxiesListStateProvider", L::released,
                                                                  [](Ref& ref) {
  models::ProxiesListState s;
  s.groups = shownGroups(ref).value;
  s.currentUnfoldSet = ref.watch(unfoldSetProvider);
  s.proxyCardType =
      ref.watch(proxiesStyleSettingProvider.select([](const models::ProxiesStyleProps& p) { return p.cardType; }));
  s.columns = ref.watch(proxiesColumnsProvider);
  return s;
});

const Provider<models::ProxiesTabState> proxiesTabStateProvider("proxiesTabStateProvider", L::released, [](Ref& ref) {
  models::ProxiesTabState s;
  s.groups = shownGroups(ref).value;
  // Taken from the profile without checking it against the filtered groups, so while a search is
  // active it can name a group that is not in s.groups.
  s.currentGroupName = ref.watch(currentProfileProvider.select(
      [](const std::optional<Profile>& p) { return p ? p->currentGroupName : std::nullopt; }));
  s.proxyCardType =
      ref.watch(proxiesStyleSettingProvider.select([](const models::ProxiesStyleProps& p) { return p.cardType; }));
  s.columns = ref.watch(proxiesColumnsProvider);
  return s;
});

// Reduces the tab state to the group names, in order, and the current name. A change of card type,
// column count or members rebuilds this but leaves the pair's contents the same.
const Provider<ProxiesTabControllerState> proxiesTabControllerStateProvider(
    "proxiesTabControllerStateProvider", L::released,
    [](Ref& ref) {
      const auto tab = ref.watch(proxiesTabStateProvider);
      std::vector<std::string> names;
      names.reserve(tab.groups.size());
      for (const auto& g : tab.groups) names.push_back(g.name);
      return ProxiesTabControllerState{List<std::string>(std::move(names)), tab.currentGroupName};
    },
    ChangeRule::elementWise);

const Provider<NeedUpdateGroupsState> needUpdateGroupsProvider("needUpdateGroupsProvider", L::released, [](Ref& ref) {
  // The tuple is positional: whether the proxies page is the current one, the sort counter, then
  // the sort type. Readers depend on this order.
  return NeedUpdateGroupsState{
      ref.watch(currentPageLabelProvider) == models::PageLabel::proxies, ref.watch(sortNumProvider),
      ref.watch(proxiesStyleSettingProvider.select([](const models::ProxiesStyleProps& p) { return p.sortType; }))};
});

const ProviderFamily<std::optional<std::string>, std::string> proxyNameProvider(
    "proxyNameProvider", L::released, [](Ref& ref, const std::string& groupName) -> std::optional<std::string> {
      const auto selected = ref.watch(selectedMapProvider);
      if (const auto* v = selected.find(groupName)) return *v;
      return std::nullopt;
    });

const ProviderFamily<std::optional<std::string>, std::string> selectedProxyNameProvider(
    "selectedProxyNameProvider", L::released, [](Ref& ref, const std::string& groupName) -> std::optional<std::string> {
      // The selector holds its own copy of the name, so it does not rely on this call's argument
      // staying alive.
      const auto group = ref.watch(groupsProvider.select(
          [groupName](const List<Group>& groups) { return models::findGroupByName(groups, groupName); }));
      if (!group) return std::nullopt;
      // A group without a stored choice passes an empty name on, leaving the result to
      // effectiveSelectedProxy; null is returned above only for an unknown group.
      return models::effectiveSelectedProxy(*group, ref.watch(proxyNameProvider(groupName)).value_or(""));
    });

const ProviderFamily<models::SelectedProxyState, std::string> realSelectedProxyStateProvider(
    "realSelectedProxyStateProvider", L::released, [](Ref& ref, const std::string& proxyName) {
      // Follows through the full group list, not the filtered or mode-limited one, so a selection
      // can lead through a group the page does not show.
      return models::followSelectedProxy(proxyName, ref.watch(groupsProvider), ref.watch(selectedMapProvider));
    });

const ProviderFamily<std::string, models::Proxy> proxyDescProvider(
    "proxyDescProvider", L::released, [](Ref& ref, const models::Proxy& proxy) {
      // A type that is no group type is the whole label, and returning here keeps such a card from
      // depending on groups or selections.
      if (!isGroupTypeName(proxy.type)) return proxy.type;
      // A group type alone is not enough: a group of that name must exist before its selection is
      // followed. One that ends at proxy A reads as the type followed by "(A)", and an empty
      // result as "(*)".
      const bool isGroup = ref.watch(groupsProvider.select([name = proxy.name](const List<Group>& groups) {
        return models::findGroupByName(groups, name).has_value();
      }));
      if (!isGroup) return proxy.type;
      const auto followed = ref.watch(realSelectedProxyStateProvider(proxy.name)).proxyName;
      return proxy.type + "(" + (followed.empty() ? std::string("*") : followed) + ")";
    });

const ProviderFamily<std::string, std::optional<std::string>> realTestUrlProvider(
    "realTestUrlProvider", L::released, [](Ref& ref, const std::optional<std::string>& testUrl) {
      // A blank URL counts as none given. The app-wide test URL is watched only in that case, and
      // the result is empty if that setting is blank too.
      if (testUrl) {
        auto t = trimmedAscii(*testUrl);
        if (!t.empty()) return t;
      }
      return trimmedAscii(
          ref.watch(appSettingProvider.select([](const models::AppSettingProps& a) { return a.testUrl; })));
    });

const Provider<DelayMap> activeDelayMapProvider("activeDelayMapProvider", L::released, [](Ref& ref) {
  auto plain = ref.watch(delayDataSourceProvider);
  const auto node = ref.watch(activeChainProxyNodeProvider);
  // Without an active chain node the plain table is passed on as it is, and the chain table is not
  // watched.
  if (!node) return plain;
  return activeDelayMap(plain, ref.watch(chainDelayDataSourceProvider), *node);
});

const ProviderFamily<std::optional<std::int64_t>, DelayKey> delayProvider(
    "delayProvider", L::released, [](Ref& ref, const DelayKey& key) -> std::optional<std::int64_t> {
      const auto& [proxyName, testUrl] = key;
      const auto url = ref.watch(realTestUrlProvider(testUrl));
      const auto s = ref.watch(realSelectedProxyStateProvider(proxyName));
      // A test URL found while following the selection wins over the one in the key. If the card's
      // group leads to A with " u1 ", the lookup is under "u1" for A; a blank one falls back to
      // url.
      std::string k = s.testUrl ? trimmedAscii(*s.testUrl) : std::string();
      if (k.empty()) k = url;
      // Selects only the delays under this URL, so results arriving for other URLs do not concern
      // this card.
      const auto inner = ref.watch(activeDelayMapProvider.select([k](const DelayMap& m) {
        const auto* e = m.find(k);
        return e ? std::optional<InnerDelays>(*e) : std::nullopt;
      }));
      if (!inner) return std::nullopt;
      // An absent proxy and a stored null both come back as null, so callers cannot tell them
      // apart.
      const auto* v = inner->find(s.proxyName);
      return v ? *v : std::nullopt;
    });

const Provider<std::string> selectedChainProxyNameProvider("selectedChainProxyNameProvider", L::released,
                                                           [](Ref& ref) {
  const auto props = models::normalizeChainProxySettings(ref.watch(networkSettingProvider));
  for (const auto& entry : props.chainProxyProfiles) {
    // With no selected id, or one that matches no entry, the loop runs out and the label is empty.
    // A blank name is replaced by the host and port, while a usable name is returned untrimmed.
    if (!props.selectedChainProxyId || entry.id != *props.selectedChainProxyId) continue;
    return trimmedAscii(entry.name).empty() ? hostPortText(entry) : entry.name;
  }
  return std::string();
});

}  // namespace tarvolen::state
