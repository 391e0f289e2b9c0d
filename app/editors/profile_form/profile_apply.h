// Storing a profile change and applying it to the core with a way back: the profile is put in place of the one
// with its id, its state invalidated and set up again; when the set-up fails, the previous profile comes back and
// is applied again. Also the re-apply of the current profile after a change of the global rules.
#pragma once

#include <cstdint>
#include <functional>

#include <QCoro/QCoroTask>

#include "app/models/profile.h"
#include "app/state/providers/profiles.h"

namespace tarvolen::state {
class ProviderContainer;
}  // namespace tarvolen::state

namespace tarvolen::editors {

inline constexpr const char* kProfileUnavailable = "Profile is unavailable";

struct ProfileApplyServices {
  // setupProfileWithRecovery for the profile, errors propagated, silent.
  std::function<QCoro::Task<void>(models::Profile)> setupProfile;
  // applyProfile with the profile, forced, silent, errors propagated.
  std::function<QCoro::Task<void>(models::Profile)> restoreProfile;
};
// The set-up notifier's, in `container`.
ProfileApplyServices setupNotifierApply(state::ProviderContainer& container);

// The stored result of putting `transform`'s profile in place of the profile `id`; fails with "Profile is
// unavailable" when there is none, or with the database's text when the write fails (the list is back then).
QCoro::Task<models::Profile> replaceProfileById(state::ProviderContainer& container, std::int64_t id,
                                                state::ProfileTransform transform);
// The profile's script, record and set-up state made again on next use; then one turn of the event loop.
QCoro::Task<void> invalidateProfileState(state::ProviderContainer& container, const models::Profile& profile);

// A rollback step: its own failure is ignored.
using RollbackStep = std::function<QCoro::Task<void>()>;
QCoro::Task<void> saveProfileAndApply(state::ProviderContainer& container, ProfileApplyServices apply,
                                      models::Profile changed, models::Profile previous, RollbackStep rollback = {});

// The current profile set up again (nothing without one), its added rules and set-up state read afresh; a failure
// goes to the caller.
QCoro::Task<void> refreshProfileSetup(state::ProviderContainer& container, ProfileApplyServices apply);

}  // namespace tarvolen::editors
