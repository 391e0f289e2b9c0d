// The announcement state's operations: read marks and the pop-up mute (kept in memory until the panel's store
// holds them per user), and which notice pops up next.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include <QDateTime>

#include "app/account/panel_records.h"
#include "app/state/container/container.h"

namespace tarvolen::account {

// Pop-ups stay hidden for 72 hours after the mute.
inline constexpr std::int64_t kPopupMuteMs = 72LL * 3600 * 1000;

bool isNoticeRead(const std::optional<NoticeState>& state, std::int64_t id);
bool isPopupMuted(const NoticeState& state, const QDateTime& now);
// The first pop-up notice in list order that is unread and not yet offered; none while muted.
std::optional<PanelNotice> nextPopupNotice(const std::vector<PanelNotice>& notices,
                                           const std::set<std::int64_t>& shownPopupIds, const NoticeState& state,
                                           const QDateTime& now);

void markNoticeRead(state::ProviderContainer& container, std::int64_t id);
void markNoticesRead(state::ProviderContainer& container, const std::vector<PanelNotice>& notices);
void muteNoticePopups(state::ProviderContainer& container, const QDateTime& now);

}  // namespace tarvolen::account
