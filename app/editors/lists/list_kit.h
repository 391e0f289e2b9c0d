// The list-editing kit of the editor pages: moving one entry, a page's selection in itemsProvider under its own
// page key, the drop index of a dragged row, and the excluded Wi-Fi networks' edit.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QString>
#include <qcoro/qcorotask.h>

#include "app/models/record.h"
#include "app/state/container/container.h"

namespace tarvolen::editors {

// A new list with the entry at `oldIndex` taken out and put at `newIndex` (its index after the move); the list
// given is not changed. Indexes out of range give the list unchanged.
template <class T>
std::vector<T> moveListItem(const std::vector<T>& list, int oldIndex, int newIndex) {
  const int n = int(list.size());
  if (oldIndex < 0 || oldIndex >= n || newIndex < 0 || newIndex >= n || oldIndex == newIndex) return list;
  std::vector<T> out = list;
  T moved = std::move(out[std::size_t(oldIndex)]);
  out.erase(out.begin() + oldIndex);
  out.insert(out.begin() + newIndex, std::move(moved));
  return out;
}

// Where a row dragged from `oldIndex` lands when its centre is at `centerY` in a list of `count` rows of
// `rowHeight` each: its index after the move, counted without the row itself.
int reorderDropIndex(int oldIndex, double centerY, double rowHeight, int count);

// A page's selection: the set in itemsProvider under the page's key (texts here). Every operation writes a new
// set only when it differs from the current one.
class PageSelection {
 public:
  PageSelection(state::ProviderContainer& container, std::string pageKey);

  const std::string& pageKey() const { return pageKey_; }
  std::vector<std::string> texts() const;
  bool contains(const std::string& text) const;
  bool empty() const;
  // Added when absent, else removed.
  void toggle(const std::string& text);
  // Every entry of `all`, or none when every one of them is selected already.
  void selectAll(const std::vector<std::string>& all);
  void clear();
  // Follows every change of the selection.
  state::Subscription listen(std::function<void()> changed);

 private:
  models::Set<models::json::value> current() const;
  void put(models::Set<models::json::value> next);
  state::ProviderContainer& container_;
  std::string pageKey_;
};

// The check of the SSID dialog: empty → emptyTip("SSID"), another SSID of the list → existsTip("SSID"); the word
// is not localised and the text is not trimmed.
std::optional<QString> excludedSsidCheck(const std::vector<std::string>& list, const std::optional<std::string>& edited,
                                         const QString& text);
// The list after the dialog returned `text` for `edited` (none: an added SSID): its distinct entries in order,
// without `edited`, then `text`. An unchanged text gives the list as it was.
std::vector<std::string> excludedSsidsAfterEdit(const std::vector<std::string>& list,
                                                const std::optional<std::string>& edited, const std::string& text);
// The add and edit action of the excluded-SSID page: the text dialog ("Add SSID" or "Edit SSID", 32 characters,
// checked as it is typed), then the new list through excludeSSIDsProvider's updateStateIfChanged.
QCoro::Task<void> editExcludedSsid(state::ProviderContainer& container, std::optional<std::string> ssid);

}  // namespace tarvolen::editors
