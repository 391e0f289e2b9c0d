// What the added-rules page does with the rules added to every profile: edit or add one in the rule dialog, delete
// the selected ones, move one; every change is applied to the current profile at once, and a failed apply puts the
// stored rule back. Failures are shown: a core failure as the core's notice, any other as a notice of its text.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <vector>

#include <QString>
#include <QCoro/QCoroTask>

#include "app/editors/profile_form/profile_apply.h"
#include "app/models/profile.h"

namespace tarvolen::corelink {
class CoreFailure;
}  // namespace tarvolen::corelink

namespace tarvolen::state {
class ProviderContainer;
}  // namespace tarvolen::state

namespace tarvolen::editors {

class RuleDialogState;

struct GlobalRuleServices {
  // Shows the rule dialog over its state; completes once it has closed.
  std::function<QCoro::Task<void>(RuleDialogState&)> showRuleDialog;
  std::function<QCoro::Task<bool>(QString title, QString message)> confirm;
  std::function<void(QString)> showNotice;
  std::function<void(const corelink::CoreFailure&)> showCoreFailure;
  std::function<void(QString)> logWarning;
  ProfileApplyServices apply;
};

class GlobalRuleActions {
 public:
  GlobalRuleActions(state::ProviderContainer& container, GlobalRuleServices services = {});

  // The dialog for `rule` (none: a new one) with the current profile's choices; the returned rule stored (keeping
  // the edited one's place) and applied. A failure restores the stored rules and is shown while `shown` holds.
  QCoro::Task<void> editGlobalRule(std::optional<models::Rule> rule, std::function<bool()> shown);
  // After "Are you sure you want to delete the selected Rule?": the rules deleted, the selection cleared, the
  // profile applied; false when not confirmed. Failures go on.
  QCoro::Task<bool> deleteSelectedGlobalRules(std::vector<std::int64_t> ids, std::function<void()> clearSelection);
  QCoro::Task<void> moveGlobalRule(int oldIndex, int newIndex);

  void showFailure(const std::exception_ptr& failure);

 private:
  state::ProviderContainer& container_;
  GlobalRuleServices services_;
};

}  // namespace tarvolen::editors
