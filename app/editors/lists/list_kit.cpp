/*
 * Keeps the selection of a list page and carries out the edit of the excluded Wi-Fi networks. A
 * PageSelection stores no set itself: reads go through current() and writes through put(), both to
 * itemsProvider under the page key, so two objects with one key share a selection. The SSID edit
 * runs from a copy of the list through the dialog and its check to excludedSsidsAfterEdit, whose
 * result goes to excludeSSIDsProvider.
 */
#include "app/editors/lists/list_kit.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "app/l10n/app_localizations.h"
#include "app/state/providers/families.h"
#include "app/state/providers/settings.h"
#include "app/ui_kit/app_routes.h"

namespace tarvolen::editors {

namespace {
const l10n::LocalizedMessages& texts() { return l10n::currentAppLocalizations(); }
constexpr int kSsidMaxLength = 32;
}  // namespace

// With 4 rows of height 50, a centre at 120 gives floor(2.4) = 2, one at -10 gives -1, clamped to
// 0, and one at 260 gives 5, clamped to 3. `oldIndex` matters only when there are no rows or no
// height to divide by.
int reorderDropIndex(int oldIndex, double centerY, double rowHeight, int count) {
  if (count <= 0 || rowHeight <= 0) return oldIndex;
  const int slot = int(std::floor(centerY / rowHeight));
  return std::clamp(slot, 0, count - 1);
}

PageSelection::PageSelection(state::ProviderContainer& container, std::string pageKey)
    : container_(container), pageKey_(std::move(pageKey)) {}

models::Set<models::json::value> PageSelection::current() const {
  return container_.read(state::itemsProvider(pageKey_));
}

void PageSelection::put(models::Set<models::json::value> next) {
  container_.notifier(state::itemsProvider(pageKey_))->updateStateIfChanged([&](const auto&) { return next; });
}

std::vector<std::string> PageSelection::texts() const {
  std::vector<std::string> out;
  for (const auto& v : current())
    if (v.is_string()) out.emplace_back(v.get_string());
  return out;
}

bool PageSelection::contains(const std::string& text) const { return current().contains(models::json::value(text)); }
bool PageSelection::empty() const { return current().size() == 0; }

void PageSelection::toggle(const std::string& text) {
  std::vector<models::json::value> items = current().items();
  const models::json::value v(text);
  auto it = std::find(items.begin(), items.end(), v);
  if (it != items.end()) items.erase(it);
  else items.push_back(v);
  put(models::Set<models::json::value>(std::move(items)));
}

void PageSelection::selectAll(const std::vector<std::string>& all) {
  const auto now = current();
  // std::all_of is true for an empty `all`, so that call clears the selection.
  const bool everyOne = std::all_of(all.begin(), all.end(), [&](const std::string& t) {
    return now.contains(models::json::value(t));
  });
  if (everyOne) {
    put({});
    return;
  }
  // The new set replaces the old one: selected texts outside `all` drop out.
  std::vector<models::json::value> items;
  for (const auto& t : all) items.emplace_back(t);
  put(models::Set<models::json::value>(std::move(items)));
}

void PageSelection::clear() { put({}); }

state::Subscription PageSelection::listen(std::function<void()> changed) {
  return container_.listen<models::Set<models::json::value>>(
      state::itemsProvider(pageKey_), [changed = std::move(changed)](const auto&, const auto&) { changed(); });
}

std::optional<QString> excludedSsidCheck(const std::vector<std::string>& list, const std::optional<std::string>& edited,
                                         const QString& text) {
  const QString word = QStringLiteral("SSID");
  if (text.isEmpty()) return texts().emptyTip(word);
  const std::string t = text.toStdString();
  // An empty `edited` differs from every text, so an added SSID is always looked up, while an
  // edited one may keep its own text.
  if (t != edited && std::find(list.begin(), list.end(), t) != list.end()) return texts().existsTip(word);
  return std::nullopt;
}

// For {a, b, a, c} with a edited to d the result is {b, c, d}: both a's go, and the new text lands
// at the end, not in the old place.
std::vector<std::string> excludedSsidsAfterEdit(const std::vector<std::string>& list,
                                                const std::optional<std::string>& edited, const std::string& text) {
  if (edited == text) return list;
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& s : list) {
    if (edited && s == *edited) continue;
    if (seen.insert(s).second) out.push_back(s);
  }
  if (seen.insert(text).second) out.push_back(text);
  return out;
}

QCoro::Task<void> editExcludedSsid(state::ProviderContainer& container, std::optional<std::string> ssid) {
  const std::vector<std::string> list = container.read(state::excludeSSIDsProvider).items();
  auto check = [list, ssid](const QString& text) { return excludedSsidCheck(list, ssid, text); };
  const QString title = ssid ? texts().editSsid() : texts().addSsid();
  const QString initial = ssid ? QString::fromStdString(*ssid) : QString();
  const std::optional<QString> text =
      co_await ui_kit::showTextInputDialog(title, QString(), kSsidMaxLength, check, nullptr, initial);
  if (!text) co_return;
  const std::string next = text->toStdString();
  if (next == ssid) co_return;
  // The edit is applied to the list as it stands now, not to the copy the check used, so changes
  // made while the dialog was open are kept.
  container.notifier(state::excludeSSIDsProvider)->updateStateIfChanged([&](const models::List<std::string>& now) {
    return models::List<std::string>(excludedSsidsAfterEdit(now.items(), ssid, next));
  });
}

}  // namespace tarvolen::editors
