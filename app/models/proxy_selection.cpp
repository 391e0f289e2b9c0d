/*
 * Works out which proxy is in effect behind a group, which target a chained proxy attaches to, and
 * in what order group members are displayed. Raw proxy JSON becomes Group records in
 * buildGroupsFromProxies, which hands them to buildDisplayGroups for sorting. The choice between a
 * stored selection and a group's own `now` is made in effectiveSelectedProxy, used by both the
 * chain target lookup and the walk through nested groups. No state is kept between calls: groups,
 * selections and delays come in as arguments.
 */
#include "app/models/proxy_selection.h"

#include <algorithm>
#include <unordered_set>
#include <vector>

namespace tarvolen::models {
namespace {

std::string_view trimmedWhitespace(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string storedSelection(const Map<std::string, std::string>& selectedMap, const std::string& groupName) {
  const std::string* v = selectedMap.find(groupName);
  return v ? *v : std::string();
}

// The global group is left out because selectCurrentGroup fetches it by name when the mode is
// global.
bool isShown(const Group& g) { return g.hidden != true && g.name != kGlobalGroup && !isReservedGroupName(g.name); }

// Next code point of UTF-8 text; a broken sequence yields its first byte as is.
char32_t nextCodePoint(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length, and 0x7F >> len strips its length bits. For E4 B8 AD, len is
  // 3, 0xE4 & 0x0F is 4, and two shifts by 6 give U+4E2D. A sequence cut off by the end of the
  // text drops to length 1, so nothing past the end is read.
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  if (i + len > s.size()) len = 1;
  char32_t cp = len == 1 ? b : b & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) {
      len = 1;
      cp = b;
      break;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  i += len;
  return cp;
}

// Sort position of a code point in UTF-16 code-unit order: characters above U+FFFF are stored as surrogates
// (0xD800..0xDFFF), so they sort after U+D7FF and before U+E000.
std::uint32_t utf16Rank(char32_t cp) {
  // U+1F600 ranks 0x1CE00 and U+FF01 ranks 0x11FF01, so the first sorts earlier although its UTF-8
  // bytes compare higher. Characters above U+FFFF end at rank 0x10D7FF, below the last range's
  // start at 0x11D800, so ranks never collide.
  if (cp < 0xD800) return cp;
  if (cp >= 0x10000) return 0xD800 + (cp - 0x10000);
  return 0x110000 + cp;
}

bool lessByCodeUnits(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const std::uint32_t x = utf16Rank(nextCodePoint(a, i)), y = utf16Rank(nextCodePoint(b, j));
    if (x != y) return x < y;
  }
  // A name that is a prefix of the other sorts first; equal names give false, as std::stable_sort
  // requires.
  return i == a.size() && j < b.size();
}

bool isKernelGroupType(const json::value* type) {
  if (!type || !type->is_string()) return false;
  const auto& t = type->get_string();
  return t == "Selector" || t == "URLTest" || t == "Fallback" || t == "LoadBalance" || t == "Relay";
}

}  // namespace

bool isReservedGroupName(std::string_view name) { return name == kUserExitGroup || name == kNodeHopGroup; }

bool delayStateLess(const DelayState& a, const DelayState& b) {
  // Positive delays come first in ascending order, then 0, then negatives: 80, 200, 0, -1. A proxy
  // without a delay entry counts as 0 in buildDisplayGroups, so it lands in the middle.
  auto rank = [](std::int64_t d) { return d > 0 ? 0 : d == 0 ? 1 : 2; };
  if (rank(a.delay) != rank(b.delay)) return rank(a.delay) < rank(b.delay);
  if (a.delay != b.delay) return a.delay < b.delay;
  return a.group && !b.group;
}

bool isAutoSelectGroupType(GroupType type) { return type == GroupType::URLTest || type == GroupType::Fallback; }

std::string effectiveSelectedProxy(const Group& group, std::string_view stored) {
  const std::string now = group.now.value_or("");
  // In URLTest and Fallback groups `now` outranks the stored choice; in other types the stored
  // choice wins. Each falls back to the other, so the result is empty only when both are.
  if (isAutoSelectGroupType(group.type)) return !now.empty() ? now : std::string(stored);
  return !stored.empty() ? std::string(stored) : now;
}

std::optional<Group> findGroupByName(const List<Group>& groups, std::string_view name) {
  for (const auto& g : groups)
    if (g.name == name) return g;
  return std::nullopt;
}

std::optional<Group> selectCurrentGroup(const List<Group>& groups, const std::optional<std::string>& currentGroupName,
                                        Mode mode) {
  if (mode == Mode::direct) return std::nullopt;
  if (mode == Mode::global) return findGroupByName(groups, kGlobalGroup);
  if (currentGroupName && !currentGroupName->empty()) {
    // A saved name counts only while it names a shown group; otherwise the first shown group in
    // list order is used.
    for (const auto& g : groups)
      if (isShown(g) && g.name == *currentGroupName) return g;
  }
  for (const auto& g : groups)
    if (isShown(g)) return g;
  return std::nullopt;
}

SelectedProxyState followSelectedProxy(std::string_view name, const List<Group>& groups,
                                       const Map<std::string, std::string>& selectedMap) {
  return resolveSelectedProxyState(SelectedProxyState{std::string(name), false, std::nullopt}, groups, selectedMap);
}

SelectedProxyState resolveSelectedProxyState(SelectedProxyState state, const List<Group>& groups,
                                             const Map<std::string, std::string>& selectedMap) {
  std::unordered_set<std::string> passed;
  while (!state.proxyName.empty()) {
    // Selections of nested groups can point back at a group already passed; stop there instead of circling.
    if (!passed.insert(state.proxyName).second) return state;
    const Group* group = nullptr;
    for (const auto& g : groups) {
      if (g.name == state.proxyName) {
        group = &g;
        break;
      }
    }
    state.group = true;
    if (!group) return state;
    // An empty selection ends the walk at the group itself. Otherwise the test URL is replaced at
    // every step: for A to B to a node, the result carries B's URL, even when B has none and A
    // does.
    std::string next = effectiveSelectedProxy(*group, storedSelection(selectedMap, state.proxyName));
    if (next.empty()) return state;
    state.proxyName = std::move(next);
    state.testUrl = group->testUrl;
  }
  return state;
}

std::optional<ChainProxyTarget> resolveChainProxyTarget(const List<Group>& groups, Mode mode,
                                                        const std::optional<std::string>& currentGroupName,
                                                        const Map<std::string, std::string>& selectedMap) {
  const auto current = selectCurrentGroup(groups, currentGroupName, mode);
  if (!current) return std::nullopt;
  // Candidates are added in order of preference. Unusable ones (empty, the group's own name,
  // reserved) may be added too, since the final loop passes over them; a missing kNodeHopGroup
  // therefore just adds an empty string.
  std::vector<std::string> candidates;
  candidates.push_back(effectiveSelectedProxy(*current, storedSelection(selectedMap, current->name)));
  if (candidates.front() == kUserExitGroup) {
    const auto hop = findGroupByName(groups, kNodeHopGroup);
    candidates.push_back(hop ? hop->now.value_or("") : "");
  }
  for (const auto& member : current->all) candidates.push_back(member.name);
  for (const auto& c : candidates) {
    if (!c.empty() && c != current->name && !isReservedGroupName(c)) return ChainProxyTarget{current->name, c};
  }
  return std::nullopt;
}

bool isChainProxyValid(const ChainProxyProps& chainProxy) {
  return !trimmedWhitespace(chainProxy.server).empty() && chainProxy.port >= 1 && chainProxy.port <= 65535;
}

std::optional<ChainProxyTarget> resolveActiveChainProxyTarget(const ChainProxyProps& chainProxy,
                                                              const std::optional<Profile>& currentProfile,
                                                              const List<Group>& groups, Mode mode) {
  if (!chainProxy.enabled || !isChainProxyValid(chainProxy)) return std::nullopt;
  if (!currentProfile) return resolveChainProxyTarget(groups, mode, std::nullopt, {});
  return resolveChainProxyTarget(groups, mode, currentProfile->currentGroupName, currentProfile->selectedMap);
}

Expected<List<Group>> buildGroupsFromProxies(const ComputeGroupsState& state) {
  const auto& proxies = state.proxiesData.proxies;
  if (proxies.isEmpty()) return List<Group>{};
  // Read up front because the loop below skips reserved groups. A group whose `now` is
  // kUserExitGroup gets this value instead, so the reserved name is not shown as its selection.
  std::optional<json::value> hopNow;
  if (const json::value* hop = proxies.find(std::string(kNodeHopGroup)); hop && hop->is_object()) {
    if (const json::value* now = hop->get_object().if_contains("now")) hopNow = *now;
  }
  std::vector<Group> groups;
  for (const auto& name : state.proxiesData.all) {
    if (isReservedGroupName(name)) continue;
    const json::value* entry = proxies.find(name);
    if (!entry || !entry->is_object() || !isKernelGroupType(entry->get_object().if_contains("type"))) continue;
    json::object copy = entry->get_object();
    if (const json::value* now = copy.if_contains("now");
        now && now->is_string() && now->get_string() == kUserExitGroup && hopNow && hopNow->is_string()) {
      copy["now"] = *hopNow;
    }
    // Member names are replaced by their full proxy entries. Reserved names and names without an
    // entry are dropped, and a missing `all` becomes an empty list.
    json::array members;
    if (const json::value* all = copy.if_contains("all"); all && all->is_array()) {
      for (const auto& m : all->get_array()) {
        if (!m.is_string() || isReservedGroupName(m.get_string())) continue;
        if (const json::value* member = proxies.find(std::string(m.get_string()))) members.push_back(*member);
      }
    }
    copy["all"] = std::move(members);
    auto group = groupFromJson(copy);
    if (!group) {
      // A failure at "type" in group "Auto" is reported as "Auto.type"; one bad group fails the
      // whole build.
      group.error().path = name + (group.error().path.empty() ? "" : "." + group.error().path);
      return std::unexpected(std::move(group.error()));
    }
    groups.push_back(std::move(*group));
  }
  return buildDisplayGroups(state.defaultTestUrl, state.delayMap, List<Group>(std::move(groups)), state.selectedMap,
                            state.sortType);
}

List<Group> buildDisplayGroups(std::string_view defaultTestUrl, const DelayMap& delayMap, const List<Group>& groups,
                               const Map<std::string, std::string>& selectedMap, ProxiesSortType sortType) {
  if (sortType == ProxiesSortType::none) return groups;
  std::vector<Group> out;
  out.reserve(groups.size());
  for (const auto& group : groups) {
    std::vector<Proxy> members = group.all.items();
    if (sortType == ProxiesSortType::name) {
      std::stable_sort(members.begin(), members.end(),
                       [](const Proxy& a, const Proxy& b) { return lessByCodeUnits(a.name, b.name); });
    } else {
      std::string groupUrl(trimmedWhitespace(group.testUrl ? std::string_view(*group.testUrl) : std::string_view()));
      if (groupUrl.empty()) groupUrl = trimmedWhitespace(defaultTestUrl);
      std::vector<std::pair<DelayState, Proxy>> keyed;
      keyed.reserve(members.size());
      for (auto& m : members) {
        // A member that is a group is ranked by the proxy it finally leads to. The delay is looked
        // up under the last followed group's URL, then this group's, then the default. This must
        // run before `m` is moved from, as it reads the name.
        const SelectedProxyState followed = followSelectedProxy(m.name, groups, selectedMap);
        std::string url(trimmedWhitespace(followed.testUrl ? std::string_view(*followed.testUrl) : std::string_view()));
        if (url.empty()) url = groupUrl;
        std::int64_t delay = 0;
        if (const auto* byProxy = delayMap.find(url)) {
          if (const auto* value = byProxy->find(followed.proxyName); value && *value) delay = **value;
        }
        keyed.emplace_back(DelayState{delay, followed.group}, std::move(m));
      }
      // Stable, so members with equal keys keep their incoming order.
      std::stable_sort(keyed.begin(), keyed.end(),
                       [](const auto& a, const auto& b) { return delayStateLess(a.first, b.first); });
      members.clear();
      for (auto& [key, m] : keyed) members.push_back(std::move(m));
    }
    out.push_back(group.copyWith(&Group::all, List<Proxy>(std::move(members))));
  }
  return out;
}

std::int64_t totalMemberCount(const List<Group>& groups) {
  std::int64_t n = 0;
  for (const auto& g : groups) n += static_cast<std::int64_t>(g.all.size());
  return n;
}

}  // namespace tarvolen::models
