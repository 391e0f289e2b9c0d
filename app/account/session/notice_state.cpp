/*
 * Keeps which notices a signed-in user has read and until when popups are muted, and decides
 * whether an announcement pops up. NoticeStateNotifier loads the state from the preferences under
 * a key made of the service's scope and the user's e-mail. Each mark waits for that load, changes
 * a copy, publishes it and then saves it. The free functions at the end run those marks for the UI
 * and log failures by type, while checkAnnouncementPopup() combines the saved state with the ids
 * its host has already shown.
 */
#include "app/account/session/notice_state.h"

#include <charconv>
#include <stdexcept>

#include <QCoro/QCoroTimer>

#include "app/account/api/notice_markdown.h"
#include "app/account/panel_ops.h"
#include "app/account/panel_providers.h"
#include "app/account/session/panel_session.h"
#include "app/account/session/session_store.h"
#include "app/account/session/snapshot_store.h"
#include "app/l10n/app_localizations.h"
#include "app/state/global/global_app_state.h"
#include "app/state/logger/app_logger.h"
#include "app/state/preferences/preferences_service.h"
#include "app/state/utils/clock.h"

namespace tarvolen::account {

namespace {

void noticeLog(const std::string& line, models::LogLevel level) {
  state::AppLogger::instance().logAppMessage(QString::fromStdString(line), level);
}

// Takes the text only as a whole: "12" and "-3" pass, while "12a", "+5", " 7", an empty text and a
// number beyond 64 bits give none.
std::optional<std::int64_t> decimalId(const std::string& text) {
  std::int64_t n = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, n);
  if (ec != std::errc() || ptr != end || text.empty()) return std::nullopt;
  return n;
}

// Dates hold whole milliseconds, so the stored mute time needs no rounding.
std::int64_t msOf(const QDateTime& t) { return t.toMSecsSinceEpoch(); }

// The signed-in user's e-mail in lower case, none when nobody is signed in; `ready` false while the session has no
// value yet; the session's failure is carried.
struct SessionUser {
  bool ready = false;
  std::optional<std::string> email;
  std::exception_ptr error;
  // Exception pointers are equal only when they refer to the same exception object, so a second
  // failure of the same kind still counts as a change.
  friend bool operator==(const SessionUser& a, const SessionUser& b) {
    return a.ready == b.ready && a.email == b.email && a.error == b.error;
  }
};

SessionUser sessionUserOf(const state::AsyncValue<PanelState>& v) {
  SessionUser out;
  // An error counts as final only once loading is over. While a retry runs, an older value is used
  // if there is one, else the user stays not ready.
  if (v.hasError() && !v.isLoading()) {
    out.error = v.error();
    out.ready = true;
    return out;
  }
  const PanelState* s = v.valueOrNull();
  if (!s) return out;
  out.ready = true;
  if (s->authenticated && s->user) out.email = QString::fromStdString(s->user->email).toLower().toStdString();
  return out;
}

}  // namespace

std::string noticeStateKey(const ServiceConfig& config, const std::string& email) {
  return panelStorageScope(config) + "_" + QString::fromStdString(email).toLower().toStdString();
}

bool isNoticeRead(const std::optional<NoticeState>& state, std::int64_t id) {
  return state && state->readIds.contains(id);
}

bool isPopupMuted(const NoticeState& state, const QDateTime& now) {
  return state.popupMutedUntil && now < *state.popupMutedUntil;
}

std::optional<PanelNotice> nextPopupNotice(const std::vector<PanelNotice>& notices,
                                           const std::set<std::int64_t>& shownPopupIds, const NoticeState& state) {
  if (isPopupMuted(state, state::appClock().now())) return std::nullopt;
  // The first match in list order wins. With 7 already read, 9 shown before and 12 untouched, all
  // marked as popups, the result is 12.
  for (const auto& n : notices)
    if (n.popup && !state.readIds.contains(n.id) && !shownPopupIds.contains(n.id)) return n;
  return std::nullopt;
}

NoticeState noticeStateFromStored(const StoredNoticeValues& stored) {
  NoticeState out;
  if (stored.readIds)
    for (const auto& text : *stored.readIds)
      if (auto id = decimalId(text)) out.readIds.insert(*id);
  // A mute time outside the limits is dropped, which leaves the popups unmuted; the read ids are
  // kept.
  if (stored.mutedUntilMs && *stored.mutedUntilMs >= -kMaxNoticeMuteMs && *stored.mutedUntilMs <= kMaxNoticeMuteMs)
    out.popupMutedUntil = QDateTime::fromMSecsSinceEpoch(*stored.mutedUntilMs);
  return out;
}

StoredNoticeValues readStoredNoticeValues(const state::PreferenceStore& store, const std::string& key) {
  StoredNoticeValues stored;
  // A value of another type once failed every later load and mark; it now reads as absent and the next save
  // replaces it.
  if (auto ids = store.getStringList(noticeReadIdsKey(key))) stored.readIds = std::move(*ids);
  else stored.unreadable = true;
  // Two optionals are nested here: an empty outer one means the value could not be read, an empty
  // inner one that no mute is stored. Only the first, or a time out of range, marks the state
  // unreadable.
  if (auto muted = store.getInt(noticePopupMutedUntilKey(key))) {
    stored.mutedUntilMs = *muted;
    if (*muted && (**muted < -kMaxNoticeMuteMs || **muted > kMaxNoticeMuteMs)) stored.unreadable = true;
  } else {
    stored.unreadable = true;
  }
  return stored;
}

NoticeState NoticeStateStore::loadNoticeState(const std::string& key) const {
  if (!preferences_) return {};
  state::PreferenceStore* store = preferences_->tryGetPreferences();
  if (!store) return {};
  const StoredNoticeValues stored = readStoredNoticeValues(*store, key);
  // Named by type only: the keys hold the user's e-mail.
  if (stored.unreadable)
    noticeLog("Panel notice state unreadable, loaded as absent: FormatException", models::LogLevel::warning);
  return noticeStateFromStored(stored);
}

QCoro::Task<void> NoticeStateStore::saveNoticeState(std::string key, NoticeState state) const {
  if (!preferences_) co_return;
  std::vector<std::string> ids;
  for (std::int64_t id : state.readIds) ids.push_back(std::to_string(id));  // a set: ascending
  std::optional<std::int64_t> muted;
  if (state.popupMutedUntil) muted = msOf(*state.popupMutedUntil);
  // Captures copies, since the task is queued and may run after this call has suspended.
  std::function<bool(state::PreferenceStore&)> task = [key, ids, muted](state::PreferenceStore& p) {
    if (!p.setStringList(noticeReadIdsKey(key), ids)) return false;
    // Without a mute the key is removed, so an earlier mute does not come back at the next load.
    return muted ? p.setInt(noticePopupMutedUntilKey(key), *muted) : p.remove(noticePopupMutedUntilKey(key));
  };
  auto queued = preferences_->enqueuePreferencesTask<bool>(std::move(task));
  const std::optional<bool> stored = co_await std::move(queued);
  // No store: nothing written, no error.
  if (stored && !*stored) throw std::runtime_error("Notice state write failed");
}

const state::Provider<NoticeStateStore> noticeStateStoreProvider(
    "noticeStateStoreProvider", state::Lifetime::kept,
    [](state::Ref& ref) { return NoticeStateStore(ref.watch(panelPreferencesProvider)); });

QCoro::Task<NoticeState> NoticeStateNotifier::buildAsync(state::Ref& ref) {
  const ServiceConfig config = ref.watch(serviceConfigProvider);
  store_ = ref.watch(noticeStateStoreProvider);
  SessionUser user = ref.watch(panelSessionProvider.select(sessionUserOf));
  // Cleared before the wait below, so that a change made meanwhile, or with nobody signed in, is
  // not saved under the previous user's key.
  key_.reset();
  if (!user.ready) {
    auto session = ref.notifier(panelSessionProvider);
    const PanelState s = co_await session->future();
    if (s.authenticated && s.user) user.email = QString::fromStdString(s.user->email).toLower().toStdString();
  }
  if (user.error) std::rethrow_exception(user.error);
  // Signed out, the state starts empty and key_ stays unset: marks then live in memory only.
  if (!user.email) co_return NoticeState{};
  key_ = noticeStateKey(config, *user.email);
  co_return store_.loadNoticeState(*key_);
}

QCoro::Task<void> NoticeStateNotifier::applyNoticeState(NoticeState next) {
  if (!isLive()) co_return;
  // Published before the save, so listeners see the change at once. When the save fails, the
  // exception reaches the caller but the new value stays in memory.
  setValue(next);
  if (!key_) co_return;
  // A copy, because buildAsync() can replace store_ while the save is awaited.
  const NoticeStateStore store = store_;
  co_await store.saveNoticeState(*key_, std::move(next));
}

QCoro::Task<void> NoticeStateNotifier::markNoticeRead(std::int64_t id) {
  if (id <= 0) co_return;
  auto keep = self<NoticeStateNotifier>(this);
  // Waiting for the loaded state makes the new id join the stored ones; starting from an empty
  // state would overwrite them at the save.
  NoticeState s = co_await future();
  if (s.readIds.contains(id)) co_return;
  s.readIds.insert(id);
  co_await applyNoticeState(std::move(s));
}

QCoro::Task<void> NoticeStateNotifier::markNoticesRead(std::vector<PanelNotice> notices) {
  auto keep = self<NoticeStateNotifier>(this);
  NoticeState s = co_await future();
  // One save covers the whole list, and it happens even when no id is new.
  for (const auto& n : notices)
    if (n.id > 0) s.readIds.insert(n.id);
  co_await applyNoticeState(std::move(s));
}

QCoro::Task<void> NoticeStateNotifier::muteNoticePopups() {
  auto keep = self<NoticeStateNotifier>(this);
  NoticeState s = co_await future();
  s.popupMutedUntil = state::appClock().now().addMSecs(kPopupMuteMs);
  co_await applyNoticeState(std::move(s));
}

const state::AsyncNotifierProvider<NoticeStateNotifier> noticeStateProvider("noticeStateProvider",
                                                                            state::Lifetime::kept);

namespace {

// Takes run by value because the callers pass a lambda that is itself a coroutine: its captures
// live in the lambda object, not in its frame. The copy held here outlives the callers' local one
// and keeps the captures valid until the awaited work ends.
QCoro::Task<void> logFailure(std::function<QCoro::Task<void>()> run) {
  try {
    co_await run();
  } catch (...) {
    noticeLog("Panel notice mark failed: " + errorTypeName(std::current_exception()), models::LogLevel::warning);
  }
}

}  // namespace

void startMarkNoticeRead(state::ProviderContainer& container, std::int64_t id) {
  auto run = [&container, id]() -> QCoro::Task<void> {
    auto notifier = container.notifier(noticeStateProvider);
    co_await notifier->markNoticeRead(id);
  };
  auto task = logFailure(run);
}

void startMarkNoticesRead(state::ProviderContainer& container, std::vector<PanelNotice> notices) {
  auto run = [&container, notices = std::move(notices)]() -> QCoro::Task<void> {
    auto notifier = container.notifier(noticeStateProvider);
    co_await notifier->markNoticesRead(notices);
  };
  auto task = logFailure(run);
}

QCoro::Task<void> checkAnnouncementPopup(state::ProviderContainer& container,
                                         std::shared_ptr<AnnouncementPopupHost> host,
                                         std::vector<PanelNotice> notices) {
  if (host->popupCheckRunning || notices.empty()) co_return;
  host->popupCheckRunning = true;
  auto mounted = [&host] { return host->mounted && host->mounted(); };
  try {
    const std::optional<PanelState> panel = container.read(panelSessionProvider).value();
    bool go = true;
    // The saved state is keyed by the user's e-mail, so a signed-in session without its user
    // section fetches that first. A signed-out session skips this and goes on with the empty
    // state.
    if (panel && panel->authenticated && !isPanelSectionReady(*panel, PanelAccountData::user)) {
      auto session = container.notifier(panelSessionProvider);
      const PanelState fresh = co_await session->ensurePanelSection(PanelAccountData::user);
      go = mounted() && fresh.authenticated && fresh.user.has_value();
    }
    // The end of the current frame.
    if (go) co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    // The page can go away during any of the waits, hence a new mounted() test after each one.
    if (go && mounted()) {
      auto settled = state::settledValue<NoticeState>(container, noticeStateProvider);
      const NoticeState state = co_await std::move(settled);
      if (mounted()) {
        if (auto due = nextPopupNotice(notices, host->shownPopupIds, state)) {
          // Noted before the popup opens, so a later check passes over this notice even if show()
          // fails. The running flag stays set until show() completes, which keeps a second check
          // from opening another popup meanwhile.
          host->shownPopupIds.insert(due->id);
          const QString base = noticeBaseAddress(container.read(serviceConfigProvider));
          co_await host->show(*due, notices, base);
        }
      }
    }
  } catch (...) {
    noticeLog("Panel announcement state unavailable: " + errorTypeName(std::current_exception()),
              models::LogLevel::warning);
  }
  // Reached after success and failure alike; left set, it would block every later check for this
  // host.
  host->popupCheckRunning = false;
}

QCoro::Task<void> popupMarkAllRead(state::ProviderContainer& container, std::vector<PanelNotice> notices,
                                   std::function<bool()> shown, std::function<void()> close) {
  try {
    auto notifier = container.notifier(noticeStateProvider);
    co_await notifier->markNoticesRead(std::move(notices));
  } catch (...) {
    noticeLog("Panel announcement state unavailable: " + errorTypeName(std::current_exception()),
              models::LogLevel::warning);
    // A failed mark leaves the popup open, although the ids may already count as read in memory
    // when only the save failed.
    co_return;
  }
  if (shown()) close();
}

QCoro::Task<void> popupMuteForThreeDays(state::ProviderContainer& container, std::function<bool()> shown,
                                        std::function<void()> close) {
  try {
    auto notifier = container.notifier(noticeStateProvider);
    co_await notifier->muteNoticePopups();
  } catch (...) {
    noticeLog("Panel announcement state unavailable: " + errorTypeName(std::current_exception()),
              models::LogLevel::warning);
    co_return;
  }
  // The mute holds even if the popup was closed during the save; only the closing and the
  // confirmation are skipped.
  if (!shown()) co_return;
  close();
  state::GlobalAppState::instance().showNotice(l10n::AppLocalizations().announcementPopupMuted());
}

}  // namespace tarvolen::account
