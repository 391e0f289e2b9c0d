/*
 * Pure helpers for editing a proxy group; nothing is kept between calls. The position functions
 * tell whether a row is the start, the middle, the end or the only one of its list, with or
 * without rows that are leaving. The group functions come in pairs: one reads a field for the
 * form, the other takes a group by value and returns it changed, so the caller's own group is
 * untouched until it assigns the result. Text, number and switch fields are found through private
 * selectors shared by both halves of a pair, so a new enum value has to be handled there too.
 */
#include "app/editors/proxy_groups/proxy_group_fields.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>

namespace tarvolen::editors {

using models::ItemPosition;

ItemPosition itemPositionSkippingMarked(int i, const std::vector<std::string>& names,
                                        const std::vector<std::string>& marked) {
  auto isMarked = [&](const std::string& n) { return std::find(marked.begin(), marked.end(), n) != marked.end(); };
  if (i < 0 || i >= int(names.size())) return ItemPosition::middle;
  if (isMarked(names[std::size_t(i)])) return ItemPosition::middle;
  // Subtracting the sizes is right when `marked` holds distinct names that each occur once in
  // `names`. With a, b, c, d and b marked, 3 rows stay visible.
  const int visible = int(names.size()) - int(marked.size());
  if (visible <= 0) return ItemPosition::middle;
  int before = 0;
  for (int j = 0; j < i; ++j)
    if (isMarked(names[std::size_t(j)])) ++before;
  // Tested before the end: with one visible row `i - before` is 0, which also equals `visible -
  // 1`.
  if (visible == 1) return ItemPosition::startAndEnd;
  // `i - before` is the row's index among the visible ones. With b marked in a, b, c, d, row 3
  // gives 3 - 1 = 2 = 3 - 1, the end, while row 2 gives 1 and falls through to middle.
  if (i - before == visible - 1) return ItemPosition::end;
  // Every row ahead is marked, so this is the first visible one: with a marked in a, b, c, row 1
  // has `before` 1 and becomes the start.
  if (before == i) return ItemPosition::start;
  return ItemPosition::middle;
}

std::vector<ItemPosition> itemPositionsSkippingMarked(const std::vector<std::string>& names,
                                                      const std::vector<std::string>& marked) {
  // The views point into the strings of `marked`, which outlive the set because it is local to
  // this call.
  const std::unordered_set<std::string_view> set(marked.begin(), marked.end());
  const int visible = int(names.size()) - int(marked.size());
  std::vector<ItemPosition> out;
  out.reserve(names.size());
  int before = 0;
  for (int i = 0; i < int(names.size()); ++i) {
    const bool isMarked = set.contains(names[std::size_t(i)]);
    if (isMarked || visible <= 0)
      out.push_back(ItemPosition::middle);
    else if (visible == 1)
      out.push_back(ItemPosition::startAndEnd);
    else if (i - before == visible - 1)
      out.push_back(ItemPosition::end);
    else if (before == i)
      out.push_back(ItemPosition::start);
    else
      out.push_back(ItemPosition::middle);
    // Raised only after the row is placed, so `before` counts the marked rows strictly ahead of
    // it, as the single-row function does.
    if (isMarked) ++before;
  }
  return out;
}

ItemPosition listItemPosition(int index, int count) {
  // Has to come first, since index 0 of 1 would also pass the end test below.
  if (count == 1) return ItemPosition::startAndEnd;
  if (index + 1 == count) return ItemPosition::end;
  if (index > 0) return ItemPosition::middle;
  return ItemPosition::start;
}

QString itemPositionName(ItemPosition p) { return QString::fromStdString(std::string(models::valueName(p))); }

int groupTextFieldLimit(GroupTextField f) {
  switch (f) {
    case GroupTextField::name:
    case GroupTextField::excludeType:
      return 64;
    case GroupTextField::filter:
    case GroupTextField::excludeFilter:
      return 1024;
    case GroupTextField::expectedStatus:
      return 128;
    case GroupTextField::url:
      return 2048;
  }
  return 64;
}

namespace {

// Gives a pointer into `g`, valid only as long as `g` is. The name is a plain string and not an
// optional, so it yields null and callers handle it on their own.
std::optional<std::string>* optionalText(models::ProxyGroup& g, GroupTextField f) {
  switch (f) {
    case GroupTextField::filter:
      return &g.filter;
    case GroupTextField::excludeFilter:
      return &g.excludeFilter;
    case GroupTextField::excludeType:
      return &g.excludeType;
    case GroupTextField::expectedStatus:
      return &g.expectedStatus;
    case GroupTextField::url:
      return &g.url;
    case GroupTextField::name:
      break;
  }
  return nullptr;
}

std::optional<std::int64_t>& numberField(models::ProxyGroup& g, GroupNumberField f) {
  return f == GroupNumberField::interval ? g.interval : g.maxFailedTimes;
}

std::optional<bool>& switchField(models::ProxyGroup& g, GroupSwitchField f) {
  switch (f) {
    case GroupSwitchField::hidden:
      return g.hidden;
    case GroupSwitchField::disableUDP:
      return g.disableUDP;
    case GroupSwitchField::lazy:
      return g.lazy;
    case GroupSwitchField::includeAllProxies:
      return g.includeAllProxies;
    case GroupSwitchField::includeAllProviders:
      break;
  }
  return g.includeAllProviders;
}

}  // namespace

QString groupTextOf(const models::ProxyGroup& g, GroupTextField f) {
  if (f == GroupTextField::name) return QString::fromStdString(g.name);
  // The selector wants a group it may change, so a const one is copied to read from it.
  auto copy = g;
  const auto* v = optionalText(copy, f);
  return v && *v ? QString::fromStdString(**v) : QString();
}

models::ProxyGroup withGroupText(models::ProxyGroup g, GroupTextField f, const QString& text) {
  // Too long a text is cut, not refused. The cut counts UTF-16 units, so the UTF-8 text that is
  // stored can take more bytes than the limit.
  const QString capped = text.left(groupTextFieldLimit(f));
  // The name must branch off here: the other path dereferences the selector's pointer unchecked,
  // and for the name that is null.
  if (f == GroupTextField::name) {
    g.name = capped.toStdString();
  } else {
    *optionalText(g, f) = capped.toStdString();
  }
  return g;
}

QString groupNumberOf(const models::ProxyGroup& g, GroupNumberField f) {
  auto copy = g;
  const auto& v = numberField(copy, f);
  return v ? QString::number(*v) : QString();
}

models::ProxyGroup withGroupNumber(models::ProxyGroup g, GroupNumberField f, const QString& text) {
  if (text.isEmpty()) {
    numberField(g, f).reset();
    return g;
  }
  if (text.size() > kGroupNumberFieldLimit) return g;
  // Parsing alone would let a sign through, as in "-5", so each character is checked first. Ten
  // digits reach at most 9999999999, which fits 64 bits, and leading zeros vanish: "007" is stored
  // as 7.
  for (QChar c : text)
    if (c < u'0' || c > u'9') return g;
  bool ok = false;
  const qlonglong v = text.toLongLong(&ok);
  if (ok) numberField(g, f) = std::int64_t(v);
  return g;
}

bool groupSwitchOf(const models::ProxyGroup& g, GroupSwitchField f) {
  auto copy = g;
  return switchField(copy, f).value_or(false);
}

models::ProxyGroup withGroupSwitchFlipped(models::ProxyGroup g, GroupSwitchField f) {
  auto& v = switchField(g, f);
  // Absent turns into true and true into an explicit false, so a switch once flipped does not
  // return to absent.
  v = !v.value_or(false);
  return g;
}

std::vector<std::string> membersOf(const models::ProxyGroup& g, MemberList which) {
  const auto& list = which == MemberList::proxies ? g.proxies : g.use;
  return list ? list->items() : std::vector<std::string>{};
}

// The list is present afterwards even when `names` is empty; membersOf reads that the same as an
// absent list, but the group's field differs.
models::ProxyGroup withMembers(models::ProxyGroup g, MemberList which, std::vector<std::string> names) {
  (which == MemberList::proxies ? g.proxies : g.use) = models::List<std::string>(std::move(names));
  return g;
}

std::vector<std::string> withoutMarked(const std::vector<std::string>& names, const std::vector<std::string>& marked) {
  std::vector<std::string> out;
  for (const auto& n : names)
    if (std::find(marked.begin(), marked.end(), n) == marked.end()) out.push_back(n);
  return out;
}

}  // namespace tarvolen::editors
