// The application-wide state object: created on first access and the same for the whole run. It holds the one
// global provider container, made once from the start-up state and the loaded settings; notices and the error
// details dialog are signals that the shell renders; the log-capture flag decides when logged lines join the log
// list.
#pragma once

#include <memory>
#include <optional>

#include <QObject>
#include <QString>

#include "app/models/settings.h"
#include "app/state/providers/view_state_records.h"
#include "app/state/container/container.h"

namespace tarvolen::state {

// The container as start-up makes it: the 22 app-state overrides, then the 12 settings overrides.
std::unique_ptr<ProviderContainer> makeStartupContainer(const models::AppState& appState, const models::Config& config);

class GlobalAppState : public QObject {
  Q_OBJECT

 public:
  static GlobalAppState& instance();

  // Makes the global container; a second call fails (the container is never replaced during a run).
  ProviderContainer& createContainer(const models::AppState& appState, const models::Config& config);
  // Null before createContainer.
  ProviderContainer* container() const { return container_.get(); }

  // A short notice; an empty text shows nothing.
  void showNotice(const QString& text, std::optional<models::MessageActionState> action = std::nullopt);
  void showDetailsDialog(const QString& title, const QString& details);

  bool logCaptureOn() const { return logCapture_; }
  // Switched on once, after the initialisation that follows the first frame.
  void enableLogCapture() { logCapture_ = true; }

 signals:
  void noticeRequested(const QString& text, const tarvolen::models::MessageActionState& action, bool hasAction);
  void detailsDialogRequested(const QString& title, const QString& details);

 private:
  GlobalAppState() = default;
  std::unique_ptr<ProviderContainer> container_;
  bool logCapture_ = false;
};

}  // namespace tarvolen::state
