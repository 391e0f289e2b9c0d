/*
 * Picks the notice to pop up and keeps the read marks and the mute. The queries work on a state
 * passed in and touch no container. The three mutators copy the state out of noticeStateProvider
 * through current(), edit the copy and set it back whole through apply().
 */
#include "app/account/notice_state_ops.h"

#include "app/account/panel_providers.h"

namespace tarvolen::account {

bool isNoticeRead(const std::optional<NoticeState>& state, std::int64_t id) {
  return state && state->readIds.contains(id);
}

bool isPopupMuted(const NoticeState& state, const QDateTime& now) {
  // The end is exclusive: at exactly popupMutedUntil the mute is over.
  return state.popupMutedUntil && now < *state.popupMutedUntil;
}

std::optional<PanelNotice> nextPopupNotice(const std::vector<PanelNotice>& notices,
                                           const std::set<std::int64_t>& shownPopupIds, const NoticeState& state,
                                           const QDateTime& now) {
  if (isPopupMuted(state, now)) return std::nullopt;
  for (const auto& n : notices)
    if (n.popup && !state.readIds.contains(n.id) && !shownPopupIds.contains(n.id)) return n;
  return std::nullopt;
}

namespace {

NoticeState current(state::ProviderContainer& container) {
  // An absent state counts as an empty one, so the first mark or mute starts from no read ids.
  return container.read(noticeStateProvider).value_or(NoticeState{});
}

void apply(state::ProviderContainer& container, NoticeState next) {
  container.notifier(noticeStateProvider)->setState(std::optional<NoticeState>(std::move(next)));
}

}  // namespace

void markNoticeRead(state::ProviderContainer& container, std::int64_t id) {
  if (id <= 0) return;
  NoticeState s = current(container);
  // An id already marked leaves the provider untouched, so no state is set for it.
  if (s.readIds.contains(id)) return;
  s.readIds.insert(id);
  apply(container, std::move(s));
}

void markNoticesRead(state::ProviderContainer& container, const std::vector<PanelNotice>& notices) {
  NoticeState s = current(container);
  for (const auto& n : notices)
    if (n.id > 0) s.readIds.insert(n.id);
  apply(container, std::move(s));
}

void muteNoticePopups(state::ProviderContainer& container, const QDateTime& now) {
  NoticeState s = current(container);
  s.popupMutedUntil = now.addMSecs(kPopupMuteMs);
  apply(container, std::move(s));
}

}  // namespace tarvolen::account
