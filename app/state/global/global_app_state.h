// The application-wide state object: created on first access and the same for the whole run. It holds the one
// global provider container, made once from the start-up state and the loaded settings; notices and the error
// details dialog are signals that the shell renders; the log-capture flag decides when logged lines join the log
// list.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QCoro/QCoroTask>

#include "app/models/settings.h"
#include "app/state/global/guarded_run.h"
#include "app/state/providers/view_state_records.h"
#include "app/state/container/container.h"

namespace tarvolen::state {

class Clock;
class LoadingCells;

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

  // Runs a user action that may fail: a failure not accepted by the filter is logged at warning level
  // ("<title or null> ===> <error>, <trace>") and shown as a notice or in the dialog; it is handed back with
  // `rethrow`, else dropped. `after` runs once on every path. True once the action succeeded.
  QCoro::Task<bool> runWithErrorReport(std::function<QCoro::Task<void>()> action, ErrorReport report);
  // The same with the loading cell of `loadingTag` on while it runs (nothing for none).
  QCoro::Task<bool> guardedRun(std::function<QCoro::Task<void>()> action,
                               std::optional<models::LoadingTag> loadingTag, GuardedRunOptions options = {});
  // The busy cells guarded runs switch, written into the global container (or the one given to
  // setLoadingTarget), on the application clock.
  LoadingCells& loadingCells();
  // Loading cells of another container and clock (a test's); null for both goes back to the global ones.
  void setLoadingTarget(ProviderContainer* container, Clock* clock);

  // The running application's package version and package name, set at start.
  std::string appVersion;
  std::string appPackageName;
  // The About page's "Check for updates"; the start-up installs it.
  std::function<QCoro::Task<void>()> manualUpdateCheck;
  // The change key of the configuration text last sent to the core for a set-up, or none.
  std::optional<std::string> lastSetupDigest;
  // Cleared when the user starts the connection by hand before the start-up has resumed it.
  bool startupResume = true;

  // The item the application's dialogs and sheets are shown over (the root view's navigator); null before the
  // root view is built.
  QObject* rootNavigator() const { return rootNavigator_; }
  void setRootNavigator(QObject* navigator) { rootNavigator_ = navigator; }

  bool logCaptureOn() const { return logCapture_; }
  // Switched on once, after the initialisation that follows the first frame.
  void enableLogCapture() { logCapture_ = true; }

 signals:
  void noticeRequested(const QString& text, const tarvolen::models::MessageActionState& action, bool hasAction);
  void detailsDialogRequested(const QString& title, const QString& details);

 private:
  GlobalAppState();
  ~GlobalAppState() override;
  std::unique_ptr<ProviderContainer> container_;
  ProviderContainer* loadingContainer_ = nullptr;
  Clock* loadingClock_ = nullptr;
  std::unique_ptr<LoadingCells> loadingCells_;
  bool logCapture_ = false;
  QPointer<QObject> rootNavigator_;
};

}  // namespace tarvolen::state
