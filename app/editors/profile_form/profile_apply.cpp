/*
 * Stores a changed profile, refreshes the state derived from it and runs the set-up, going back to
 * the previous profile when that fails. Each path first invalidates providers and waits for the
 * data the set-up reads, so it does not work from old values. The actual set-up calls come in as
 * ProfileApplyServices, and setupNotifierApply supplies the ones backed by the container.
 */
#include "app/editors/profile_form/profile_apply.h"

#include <chrono>
#include <stdexcept>

#include <QCoro/QCoroTimer>

#include "app/core_link/actions/setup_action_notifier.h"
#include "app/state/providers/override_state.h"
#include "app/state/providers/run_state.h"
#include "app/state/utils/clock.h"
#include "app/state/utils/one_shot.h"

namespace tarvolen::editors {

using namespace std::chrono_literals;

// The container is captured by reference and must outlive the returned services. The lambdas are
// coroutines whose captures live in the function objects, so those must outlive the running tasks
// too; the functions below take the services by value for that.
ProfileApplyServices setupNotifierApply(state::ProviderContainer& container) {
  ProfileApplyServices s;
  s.setupProfile = [&container](models::Profile p) -> QCoro::Task<void> {
    auto setup = container.notifier(state::setupActionProvider)->setupProfileWithRecovery(true, p, {}, true);
    co_await std::move(setup);
  };
  s.restoreProfile = [&container](models::Profile p) -> QCoro::Task<void> {
    state::ApplyOptions options;
    options.profile = std::move(p);
    options.force = true;
    options.silent = true;
    options.propagateErrors = true;
    auto apply = container.notifier(state::setupActionProvider)->applyProfile(std::move(options));
    co_await std::move(apply);
  };
  return s;
}

QCoro::Task<models::Profile> replaceProfileById(state::ProviderContainer& container, std::int64_t id,
                                                state::ProfileTransform transform) {
  auto write = container.notifier(state::profilesProvider)->updateProfileWithAsync(id, std::move(transform));
  auto result = co_await std::move(write);
  if (!result) throw std::runtime_error(result.error().message);
  // The write itself succeeded but gave back no profile, which is reported separately from a
  // database error.
  if (!*result) throw std::runtime_error(kProfileUnavailable);
  co_return **result;
}

QCoro::Task<void> invalidateProfileState(state::ProviderContainer& container, const models::Profile& profile) {
  // Declared outside the if, so the subscription lasts through the wait below.
  std::optional<state::Subscription> scriptRead;
  auto scriptLoaded = state::OneShot<bool>::make();
  if (profile.scriptId) {
    container.invalidate(state::scriptProvider(profile.scriptId));
    // The set-up reads the script once: it must be there before, or the profile is set up without it.
    scriptRead.emplace(container.listen<state::AsyncValue<std::optional<models::Script>>>(
        state::scriptProvider(profile.scriptId), [scriptLoaded](const auto&, const auto& next) {
          if (!next.isLoading()) scriptLoaded->complete(true);
        }));
    // The listener reports later changes only as they come; this read covers a script that is
    // already loaded, which might otherwise hold the wait until its limit.
    if (!container.read(state::scriptProvider(profile.scriptId)).isLoading()) scriptLoaded->complete(true);
  }
  container.invalidate(state::profileProvider(std::optional<std::int64_t>(profile.id)));
  container.invalidate(state::currentProfileProvider);
  container.invalidate(state::setupStateProvider(std::optional<std::int64_t>(profile.id)));
  if (scriptRead) {
    // A script that stays in loading holds the set-up back for five seconds at most.
    const std::chrono::milliseconds limit = 5000ms;
    co_await scriptLoaded->waitWithin(state::appClock(), limit);
  }
  // Gives the event loop a turn before the caller starts the set-up.
  co_await QCoro::sleepFor(0ms);
}

QCoro::Task<void> saveProfileAndApply(state::ProviderContainer& container, ProfileApplyServices apply,
                                      models::Profile changed, models::Profile previous, RollbackStep rollback) {
  auto replace = replaceProfileById(container, changed.id, [changed](const models::Profile&) { return changed; });
  // Outside the try: if this first write fails, the exception goes straight to the caller and no
  // rollback runs.
  const models::Profile stored = co_await std::move(replace);
  std::exception_ptr failure;
  try {
    co_await invalidateProfileState(container, stored);
    auto setup = apply.setupProfile(stored);
    co_await std::move(setup);
  } catch (...) {
    // The exception is kept for later because co_await is not allowed inside a catch handler.
    failure = std::current_exception();
  }
  if (!failure) co_return;
  // Runs before the previous profile is set up again, so that set-up sees what the step put back.
  // A failure in it does not stop the restore.
  if (rollback) {
    try {
      co_await rollback();
    } catch (...) {
    }
  }
  try {
    auto back = replaceProfileById(container, previous.id, [previous](const models::Profile&) { return previous; });
    const models::Profile restored = co_await std::move(back);
    co_await invalidateProfileState(container, restored);
    auto again = apply.restoreProfile(restored);
    co_await std::move(again);
  } catch (...) {
  }
  // The caller learns why the change failed, not how the restore went: if the set-up throws A and
  // the restore throws B, A arrives here.
  std::rethrow_exception(failure);
}

QCoro::Task<void> refreshProfileSetup(state::ProviderContainer& container, ProfileApplyServices apply) {
  const std::optional<models::Profile> current = container.read(state::currentProfileProvider);
  if (!current) co_return;
  // The set-up takes the added rules as streamed: they are read afresh before it, or it gets the ones from before.
  auto rulesRead = state::OneShot<bool>::make();
  container.invalidate(state::addedRulesStreamProvider(current->id));
  // Held until the coroutine ends, so the listener is still there during the wait.
  const state::Subscription listening = container.listen<state::AsyncValue<models::List<models::Rule>>>(
      state::addedRulesStreamProvider(current->id), [rulesRead](const auto&, const auto& next) {
        if (!next.isLoading()) rulesRead->complete(true);
      });
  if (!container.read(state::addedRulesStreamProvider(current->id)).isLoading()) rulesRead->complete(true);
  const std::chrono::milliseconds limit = 5000ms;
  co_await rulesRead->waitWithin(state::appClock(), limit);
  // Invalidated only after the wait for the rules, so that a rebuilt set-up state can pick up the
  // fresh ones.
  container.invalidate(state::setupStateProvider(std::optional<std::int64_t>(current->id)));
  co_await QCoro::sleepFor(0ms);
  // Uses the profile read at the start, even if another became current during the waits. A failure
  // goes to the caller, with no rollback.
  auto setup = apply.setupProfile(*current);
  co_await std::move(setup);
}

}  // namespace tarvolen::editors
