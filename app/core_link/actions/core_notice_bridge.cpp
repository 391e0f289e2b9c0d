/*
 * Passes the core link's notices and confirm dialogs on to the application-wide state, through a
 * single sink that is installed together with the failure display of guarded runs.
 */
#include "app/core_link/actions/core_notice_bridge.h"

#include "app/core_link/core_notices.h"
#include "app/state/global/global_app_state.h"

namespace tarvolen::corelink {
namespace {

using state::GlobalAppState;

class GlobalNoticeSink final : public NoticeSink {
 public:
  // NoticeSink
  void showNotice(const QString& text, std::optional<NoticeAction> action) override {
    // Stays empty for a notice without an action; otherwise it carries the action's label and
    // takes over its callback.
    std::optional<models::MessageActionState> state;
    if (action) {
      state = models::MessageActionState{action->label.toStdString(),
                                         models::Callback<void()>(std::move(action->onPressed))};
    }
    GlobalAppState::instance().showNotice(text, std::move(state));
  }
  void showConfirmDialog(const QString& title, const QString& message) override {
    GlobalAppState::instance().showDetailsDialog(title, message);
  }
};

}  // namespace

void installCoreNoticeSink() {
  static GlobalNoticeSink sink;  // outlives every caller: the core link keeps a plain pointer
  setNoticeSink(&sink);
  installRunFailureDisplay();
}

}  // namespace tarvolen::corelink
