/*
 * Carries out the edits of the global rules: each one writes through the rules' notifier and then
 * refreshes the profile setup so that the change takes effect. An edit of a single rule is undone
 * when the write or the refresh fails, and its failure is shown here; deleting and moving let
 * exceptions pass to the caller, which can hand them to showFailure. Dialogs, notices, logging and
 * the apply step come from a set of services, so a caller can replace any of them.
 */
#include "app/editors/rules/global_rule_actions.h"

#include <QUrl>
#include <QVariantMap>

#include "app/core_link/core_failure.h"
#include "app/core_link/core_notices.h"
#include "app/editors/rules/rule_dialog_state.h"
#include "app/l10n/app_localizations.h"
#include "app/state/global/global_app_state.h"
#include "app/state/logger/app_logger.h"
#include "app/state/providers/families.h"
#include "app/state/providers/run_state.h"
#include "app/state/utils/run_failure.h"
#include "app/ui_kit/app_routes.h"

namespace tarvolen::editors {

namespace {

const l10n::LocalizedMessages& actionTexts() { return l10n::currentAppLocalizations(); }

// Fills only the entries left empty, so a caller may supply a few and keep the defaults for the
// rest. For the apply step `setupProfile` alone decides: without it the whole group is replaced.
GlobalRuleServices withDefaults(GlobalRuleServices s, state::ProviderContainer& container) {
  if (!s.showRuleDialog)
    s.showRuleDialog = [](RuleDialogState& dialog) -> QCoro::Task<void> {
      // Only a pointer goes to the view; the dialog state lives in the coroutine that awaits this
      // one.
      QVariantMap props{{QStringLiteral("dialogState"), QVariant::fromValue<QObject*>(&dialog)}};
      QUrl view(QStringLiteral("qrc:/qt/qml/Tarvolen/Editors/Rules/RuleDialog.qml"));
      co_await ui_kit::showAppDialog(std::move(view), std::move(props));
    };
  if (!s.confirm)
    s.confirm = [](QString title, QString message) -> QCoro::Task<bool> {
      // The two functions take title and message in opposite order, so the swap is intended.
      co_return co_await ui_kit::showConfirmDialog(std::move(message), std::move(title));
    };
  if (!s.showNotice) s.showNotice = [](QString text) { state::GlobalAppState::instance().showNotice(text); };
  if (!s.showCoreFailure) s.showCoreFailure = [](const corelink::CoreFailure& f) { corelink::showCoreFailure(f); };
  if (!s.logWarning)
    s.logWarning = [](QString text) { state::AppLogger::instance().logAppMessage(text, models::LogLevel::warning); };
  if (!s.apply.setupProfile) s.apply = setupNotifierApply(container);
  return s;
}

}  // namespace

GlobalRuleActions::GlobalRuleActions(state::ProviderContainer& container, GlobalRuleServices services)
    : container_(container), services_(withDefaults(std::move(services), container)) {}

void GlobalRuleActions::showFailure(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const corelink::CoreFailure& f) {
    services_.showCoreFailure(f);
    // A core failure has its own display, so it skips the log line and the notice below.
    return;
  } catch (...) {
  }
  const QString text = state::exceptionText(failure);
  services_.logWarning(QStringLiteral("Rule apply failed: ") + text + QLatin1Char('\n'));
  services_.showNotice(text);
}

QCoro::Task<void> GlobalRuleActions::editGlobalRule(std::optional<models::Rule> rule, std::function<bool()> shown) {
  const auto current = container_.read(state::currentProfileProvider);
  const std::optional<std::int64_t> profileId = current ? std::optional<std::int64_t>(current->id) : std::nullopt;
  RuleDialogState dialog(container_, rule, profileId);
  auto shownDialog = services_.showRuleDialog(dialog);
  co_await std::move(shownDialog);
  // No result means nothing was accepted, so nothing is written or refreshed.
  if (!dialog.result()) co_return;
  models::Rule result = *dialog.result();
  auto notifier = container_.notifier(state::globalRulesProvider);
  // Looked up before the write, as it is both the source of the order and what a failed edit is
  // put back to.
  std::optional<models::Rule> previous;
  for (const auto& r : notifier->rulesOrEmpty())
    if (r.id == result.id) previous = r;
  // The list may not be read yet (the first write after start): the rule the dialog was opened with stands in.
  if (!previous && rule && rule->id == result.id) previous = rule;
  // An edited rule keeps its place.
  if (previous) result.order = previous->order;
  std::exception_ptr failure;
  try {
    auto store = notifier->upsertGlobalRule(result);
    co_await std::move(store);
    auto apply = refreshProfileSetup(container_, services_.apply);
    co_await std::move(apply);
  } catch (...) {
    // C++ forbids co_await inside a handler, so the exception is kept and the undo runs after the
    // block.
    failure = std::current_exception();
  }
  if (!failure) co_return;
  try {
    auto again = container_.notifier(state::globalRulesProvider);
    // An edited rule gets its old content back; a new one, with no previous version, is deleted by
    // its id. An error in the undo itself is swallowed, so the first failure is the one reported.
    if (previous) {
      auto back = again->upsertGlobalRule(*previous);
      co_await std::move(back);
    } else {
      std::vector<std::int64_t> ids{result.id};
      auto drop = again->deleteGlobalRules(std::move(ids));
      co_await std::move(drop);
    }
  } catch (...) {
  }
  // Only the message depends on the page still being shown; the undo above has run either way.
  // Without a `shown` function the failure is always shown.
  if (shown && !shown()) co_return;
  showFailure(failure);
}

QCoro::Task<bool> GlobalRuleActions::deleteSelectedGlobalRules(std::vector<std::int64_t> ids,
                                                             std::function<void()> clearSelection) {
  auto ask = services_.confirm(actionTexts().tip(), actionTexts().deleteMultipTip(actionTexts().rule()));
  // A refusal returns false with the rules and the selection untouched.
  if (!co_await std::move(ask)) co_return false;
  auto drop = container_.notifier(state::globalRulesProvider)->deleteGlobalRules(std::move(ids));
  co_await std::move(drop);
  // Cleared once the rules are deleted but before the refresh, so a failing refresh does not leave
  // deleted rules selected.
  if (clearSelection) clearSelection();
  auto apply = refreshProfileSetup(container_, services_.apply);
  co_await std::move(apply);
  co_return true;
}

QCoro::Task<void> GlobalRuleActions::moveGlobalRule(int oldIndex, int newIndex) {
  // The new order is stored first; if the refresh then throws, the order stays as moved.
  auto move = container_.notifier(state::globalRulesProvider)->moveGlobalRuleInList(oldIndex, newIndex);
  co_await std::move(move);
  auto apply = refreshProfileSetup(container_, services_.apply);
  co_await std::move(apply);
}

}  // namespace tarvolen::editors
