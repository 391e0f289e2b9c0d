/*
 * Passes the core link's notices and confirm dialogs on to GlobalAppState, rebuilding a notice's
 * optional action in the models' own types; the sink holds no data, so one static object serves
 * every install.
 */
#include "app/state/global/core_notice_bridge.h"

#include "app/core_link/core_notices.h"
#include "app/state/global/global_app_state.h"

namespace tarvolen::state {
namespace {

class GlobalNoticeSink final : public corelink::NoticeSink {
 public:
  // corelink::NoticeSink
  void showNotice(const QString& text, std::optional<corelink::NoticeAction> action) override {
    std::optional<models::MessageActionState> state;
    if (action) {
      state = models::MessageActionState{action->label.toStdString(),
                                         models::Callback<void()>(std::move(action->onPressed))};
    }
    // Without an action the optional stays empty, and showNotice signals hasAction as false.
    GlobalAppState::instance().showNotice(text, std::move(state));
  }
  void showConfirmDialog(const QString& title, const QString& message) override {
    GlobalAppState::instance().showDetailsDialog(title, message);
  }
};

}  // namespace

void installCoreNoticeSink() {
  static GlobalNoticeSink sink;  // outlives every caller: the core link keeps a plain pointer
  corelink::setNoticeSink(&sink);
}

}  // namespace tarvolen::state
