// The announcements' read marks and pop-up mute, kept per user and panel in the preference store, and which
// announcement the dashboard pops up. Screens change the state only through the notifier's three operations; each
// publishes the new state at once, then writes it (nothing is written while nobody is signed in).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QString>

#include "app/account/panel_records.h"
#include "app/state/container/async_notifier.h"
#include "app/state/container/container.h"

namespace tarvolen::state {
class PreferenceStore;
class PreferencesService;
}

namespace tarvolen::account {

inline constexpr const char* kNoticeReadIdsPrefix = "panel_notice_read_ids_v1_";
inline constexpr const char* kNoticePopupMutedUntilPrefix = "panel_notice_popup_muted_until_v1_";
// Pop-ups stay hidden for 72 hours after the mute.
inline constexpr std::int64_t kPopupMuteMs = 72LL * 3600 * 1000;
// The range of a date: a stored mute time beyond it is unreadable.
inline constexpr std::int64_t kMaxNoticeMuteMs = 8'640'000'000'000'000;

// "xboard_<host>_<e-mail in lower case>".
std::string noticeStateKey(const ServiceConfig& config, const std::string& email);
inline std::string noticeReadIdsKey(const std::string& key) { return kNoticeReadIdsPrefix + key; }
inline std::string noticePopupMutedUntilKey(const std::string& key) { return kNoticePopupMutedUntilPrefix + key; }

bool isNoticeRead(const std::optional<NoticeState>& state, std::int64_t id);
bool isPopupMuted(const NoticeState& state, const QDateTime& now);
// The first pop-up notice in list order that is unread and not yet offered; none while muted (at the app clock's
// now).
std::optional<PanelNotice> nextPopupNotice(const std::vector<PanelNotice>& notices,
                                           const std::set<std::int64_t>& shownPopupIds, const NoticeState& state);

// The stored read ids and mute time; the store's raw values are read as the fuzz target and the loader see them.
struct StoredNoticeValues {
  std::optional<std::vector<std::string>> readIds;
  std::optional<std::int64_t> mutedUntilMs;
  bool unreadable = false;  // a value of the wrong type or out of range, read as absent
};
StoredNoticeValues readStoredNoticeValues(const state::PreferenceStore& store, const std::string& key);
NoticeState noticeStateFromStored(const StoredNoticeValues& stored);

class NoticeStateStore {
 public:
  // Without preferences loads are empty and saves write nothing.
  explicit NoticeStateStore(state::PreferencesService* preferences = nullptr) : preferences_(preferences) {}
  // A stored value of the wrong type, or a mute time beyond the date range, loads as absent (logged).
  NoticeState loadNoticeState(const std::string& key) const;
  // One task of the preference chain; fails with std::runtime_error when the store did not take the write.
  QCoro::Task<void> saveNoticeState(std::string key, NoticeState state) const;
  friend bool operator==(const NoticeStateStore&, const NoticeStateStore&) = default;

 private:
  state::PreferencesService* preferences_;
};

extern const state::Provider<NoticeStateStore> noticeStateStoreProvider;

class NoticeStateNotifier : public state::AsyncNotifier<NoticeState> {
 public:
  QCoro::Task<NoticeState> buildAsync(state::Ref& ref) override;

  // Ids of 0 and below, and ids already read, change nothing.
  QCoro::Task<void> markNoticeRead(std::int64_t id);
  // Always writes, even when nothing is new.
  QCoro::Task<void> markNoticesRead(std::vector<PanelNotice> notices);
  // Muted for 72 hours from now; a later mute replaces an earlier one.
  QCoro::Task<void> muteNoticePopups();

  // None while nobody is signed in.
  const std::optional<std::string>& key() const { return key_; }

 private:
  QCoro::Task<void> applyNoticeState(NoticeState next);
  std::optional<std::string> key_;
  NoticeStateStore store_;
};

extern const state::AsyncNotifierProvider<NoticeStateNotifier> noticeStateProvider;

// For pages that do not wait: the operation runs on, a failure is logged by its type and shows nothing.
void startMarkNoticeRead(state::ProviderContainer& container, std::int64_t id);
void startMarkNoticesRead(state::ProviderContainer& container, std::vector<PanelNotice> notices);

// The dashboard page state's part of the pop-up check: its two fields, whether it is still shown, and how it shows
// the announcement dialog in pop-up mode (completing when the dialog closes).
struct AnnouncementPopupHost {
  bool popupCheckRunning = false;
  std::set<std::int64_t> shownPopupIds;
  std::function<bool()> mounted;
  std::function<QCoro::Task<void>(PanelNotice due, std::vector<PanelNotice> notices, QString baseUrl)> show;
};

// Offers the next due pop-up of `notices` once per host; failures are logged, never shown.
QCoro::Task<void> checkAnnouncementPopup(state::ProviderContainer& container,
                                         std::shared_ptr<AnnouncementPopupHost> host,
                                         std::vector<PanelNotice> notices);
// The pop-up's actions: mark every notice of the dialog's list, or mute for three days (with its notice); then
// `close` when `shown` still holds. A failure is logged and leaves the dialog open.
QCoro::Task<void> popupMarkAllRead(state::ProviderContainer& container, std::vector<PanelNotice> notices,
                                   std::function<bool()> shown, std::function<void()> close);
QCoro::Task<void> popupMuteForThreeDays(state::ProviderContainer& container, std::function<bool()> shown,
                                        std::function<void()> close);

}  // namespace tarvolen::account
