/*
 * Saves the current settings along three paths: debounced after changes, at once, or before exit
 * under a time limit. All of them, and the notice's retry, go through saveConfigNow, which drops
 * the pending delayed save first and is the one place that calls the failure callback. The exit
 * path races that save against a clock timer, and the first to end decides the result.
 */
#include "app/state/preferences/store_action.h"

#include <coroutine>
#include <optional>
#include <vector>

#include "app/l10n/app_localizations.h"
#include "app/models/enums.h"
#include "app/models/view_state.h"
#include "app/state/utils/clock.h"
#include "app/state/utils/keyed_debouncer.h"

namespace tarvolen::state {

namespace {

// The exit race: the save's end or the time-out, whichever comes first.
struct ExitRace {
  std::optional<std::expected<void, std::string>> outcome;
  std::coroutine_handle<> waiter;
  void settle(std::expected<void, std::string> r) {
    // Only the first result counts: a save that ends after the time-out leaves the stored error as
    // it is.
    if (outcome) return;
    outcome = std::move(r);
    if (auto h = std::exchange(waiter, {})) h.resume();
  }
  struct Awaiter {
    ExitRace& r;
    // The save may have ended before anyone waits; settle then found no waiter to resume, so
    // suspending here would last until nothing.
    bool await_ready() const noexcept { return r.outcome.has_value(); }
    void await_suspend(std::coroutine_handle<> h) { r.waiter = h; }
    void await_resume() const noexcept {}
  };
};

QCoro::Task<void> runSave(std::shared_ptr<ExitRace> race, QCoro::Task<StoreAction::SaveResult> save) {
  auto r = co_await std::move(save);
  // This asks whether a value is present, not what it is, so a result holding false also settles
  // as success.
  if (r) race->settle({});
  else race->settle(std::unexpected(r.error().text()));
}

}  // namespace

StoreAction::StoreAction(std::function<models::Config()> current, Save save, KeyedDebouncer& debouncer, Clock& clock,
                         std::function<void(const StorageFailure&)> onFailed)
    : current_(std::move(current)), save_(std::move(save)), debouncer_(debouncer), clock_(clock),
      onFailed_(std::move(onFailed)), alive_(std::make_shared<bool>(true)) {}

StoreAction::~StoreAction() {
  *alive_ = false;
  debouncer_.cancel(models::FunctionTag::savePreferences);
}

void StoreAction::cancelPendingPreferencesSave() { debouncer_.cancel(models::FunctionTag::savePreferences); }

void StoreAction::scheduleSavePreferences() {
  // The debouncer is only referenced and may outlive this action, so the callback checks the token
  // before touching `this`.
  std::weak_ptr<bool> alive = alive_;
  debouncer_.call(models::FunctionTag::savePreferences, [this, alive] {
    if (alive.expired()) return;
    // Its failure shows the notice; the delayed run swallows it.
    auto save = saveConfigNow();
  });
}

QCoro::Task<StoreAction::SaveResult> StoreAction::saveConfigNow() {
  // This save covers what the pending delayed one would have written.
  debouncer_.cancel(models::FunctionTag::savePreferences);
  // The settings are read here, so a delayed save writes those in force when it fires, not when it
  // was scheduled.
  auto r = co_await save_(current_());
  if (!r && onFailed_) onFailed_(r.error());
  co_return r;
}

QCoro::Task<std::expected<void, std::string>> StoreAction::saveBeforeExit() {
  auto race = std::make_shared<ExitRace>();
  // Started before the save so that the limit covers all of it; the 8 s in the text must follow
  // kExitSaveLimit.
  const Clock::TimerId timer = clock_.startTimer(kExitSaveLimit, [race] {
    race->settle(std::unexpected(std::string("Saving the settings timed out after 8 s")));
  });
  auto save = saveConfigNow();
  // The dropped task keeps running, and its share of the race keeps the outcome valid after a
  // time-out has ended this coroutine.
  runSave(race, std::move(save));
  ExitRace::Awaiter finished{*race};
  co_await finished;
  clock_.cancelTimer(timer);
  co_return *race->outcome;
}

void showPreferencesSaveFailedNotice(StoreAction& store, const NoticeSink& show) {
  if (!show) return;
  const l10n::LocalizedMessages& messages = l10n::currentLocalizedMessages();
  std::weak_ptr<bool> alive = store.aliveToken();
  StoreAction* target = &store;
  models::MessageActionState retry{messages.retry().toStdString(), models::Callback<void()>([target, alive] {
                                     if (alive.expired()) return;
                                     // A storage failure comes back as a value and has shown its own notice.
                                     auto again = target->saveConfigNow();
                                   })};
  show(messages.preferencesSaveFailed(), retry);
}

}  // namespace tarvolen::state
