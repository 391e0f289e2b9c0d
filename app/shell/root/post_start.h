// What the root's first frame finishes of the start: the error report, the tray, launch at login, the window's
// first visibility, the preference-store check, the core's initialisation, then the start tasks (the cold-start
// subscription sync and, 10 s later, the due profile updates and the update check). The profile auto-update
// timer and the deep links are armed after it whatever the core did.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QString>
#include <qcoro/qcorotask.h>

#include "app/account/cold_start_panel.h"
#include "app/models/enums.h"
#include "app/state/container/container.h"

namespace tarvolen::state {
class Clock;
}

namespace tarvolen::shell {

struct PostStartServices {
  // After the first frame: whether the root view holds its navigator. Without one nothing can be shown, and the
  // process ends through `exitProcess` (code 0) before any start work.
  std::function<bool()> rootNavigatorBuilt;
  std::function<void(int code)> exitProcess;
  // Step 1: errors the view toolkit reports are logged from then on.
  std::function<void()> installErrorHandler;
  std::function<void()> refreshTrayMenu;
  std::function<void(bool enabled)> setAutoLaunch;
  std::function<void()> showMainWindow;
  // Hidden and off the taskbar: only the tray icon remains.
  std::function<void()> hideMainWindow;
  std::function<bool()> canOpenPreferences;
  // The preference file ("shared_preferences.json" in the home).
  QString preferencesPath;
  // The confirmation dialog: true for Confirm.
  std::function<QCoro::Task<bool>(QString title, QString message)> confirm;
  std::function<QCoro::Task<void>(bool prepare)> exitApp;
  // Queued behind the pending core operations; throws its failure.
  std::function<QCoro::Task<void>()> initCoreQueued;
  std::function<void(std::exception_ptr)> showInitFailure;
  std::function<void()> refreshBatteryOptimizationState;
  std::function<void()> flushPendingLogs;
  account::ColdStartPanel* panel = nullptr;  // coldStartPanel()
  // The panel's subscription as a profile, reason "cold-start".
  std::function<QCoro::Task<void>(account::PanelState)> syncPanelSubscription;
  std::function<QCoro::Task<void>()> autoUpdateDueProfiles;
  // The update manifest handed to the update dialog (not a manual check).
  std::function<QCoro::Task<void>()> checkForUpdate;
  std::function<void()> scheduleProfileAutoUpdate;
  std::function<void()> listenDeepLinks;
  std::function<void(QString)> showNotice;
  std::function<void(const QString&, models::LogLevel)> log;
  state::Clock* clock = nullptr;  // appClock()
};

class PostStart {
 public:
  static constexpr std::chrono::seconds kDeferredDelay{10};

  PostStart(state::ProviderContainer& container, PostStartServices services);
  ~PostStart();
  PostStart(const PostStart&) = delete;
  PostStart& operator=(const PostStart&) = delete;

  // The root's first-frame hook: the routine once (a failed core start is shown), then the auto-update timer
  // and the deep links; a root without its navigator ends the process instead.
  QCoro::Task<void> onRootFirstFrame();
  // The routine unless it has completed; its failure is thrown.
  QCoro::Task<void> runPostStartOnce();

  bool postStartDone() const { return postStartDone_; }
  bool startupTasksStarted() const { return startupTasksStarted_; }
  int coldStartAttempts() const { return coldStartAttempts_; }

 private:
  QCoro::Task<void> postStart();
  QCoro::Task<void> checkPreferencesOrOfferReset();
  // After the core is initialised: initProvider, the battery state, the start tasks.
  void finishStart();
  void runStartupTasksOnce();
  QCoro::Task<void> coldStartSubscriptionSync();
  QCoro::Task<account::PanelState> loadColdStartPanelState();
  // Armed on the clock, not a suspended coroutine: a run that ends first leaves no waiting frame behind.
  void runDeferredStartTasks();
  QCoro::Task<void> runDeferredStartTasksNow();
  // After a failed core start: the next connected core is initialised and the start finishes then.
  void awaitLaterCoreStart();
  QCoro::Task<void> retryCoreInit();
  state::Clock& clock() const;
  void log(const QString& line, models::LogLevel level = models::LogLevel::info) const;

  state::ProviderContainer& container_;
  PostStartServices services_;
  bool postStartDone_ = false;
  bool startupTasksStarted_ = false;
  bool finished_ = false;
  bool retrying_ = false;
  bool quitting_ = false;
  bool unconfiguredLogged_ = false;
  int coldStartAttempts_ = 0;
  state::Subscription initWatch_;
  state::Subscription coreWatch_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::vector<std::uint64_t> deferredTimers_;  // the clock's pending timer ids
};

// Where a preference file that cannot be read is set aside: "<file>.corrupt-<epoch s>.bak".
QString corruptPreferencesBackupPath(const QString& file, std::int64_t epochSeconds);

}  // namespace tarvolen::shell
