// The notifier of the system actions: the one exit of the application, with its preference save first and its
// ordered, time-limited teardown steps. Every caller (tray, close box, termination request, a second click)
// joins the exit that is already running.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <QString>
#include <QCoro/QCoroTask>

#include "app/models/enums.h"
#include "app/state/providers/simple_notifiers.h"

namespace tarvolen::state {

class Clock;

// What the exit tears down; each step is optional (a missing one is skipped).
struct ExitServices {
  enum class Save { saved, storageFailure };
  // The verified save; a StorageFailure has already shown its notice. Other failures are thrown.
  std::function<QCoro::Task<Save>()> saveConfigNow;
  // "Settings could not be saved. ..." with its Retry action (the save ran past its limit).
  std::function<void()> showSaveFailedNotice;
  std::function<void()> cancelPendingPreferencesSave;
  std::function<QCoro::Task<void>()> hideMainWindow;
  // "StopProxy" on the proxy channel; false when the desktop refused.
  std::function<QCoro::Task<bool>()> stopSystemProxy;
  std::function<void()> destroyTray;
  std::function<QCoro::Task<bool>()> shutdownCore;
  // Ends the window and with it the application.
  std::function<void()> destroyMainWindow;
  std::function<void(const QString&, models::LogLevel)> log;
  Clock* clock = nullptr;  // appClock()
};

class SystemActionNotifier : public ActionNotifier {
 public:
  static constexpr std::chrono::milliseconds kSaveLimit{8000};
  static constexpr std::chrono::milliseconds kHideLimit{1000};
  static constexpr std::chrono::milliseconds kReleaseLimit{8000};
  static constexpr std::chrono::milliseconds kCoreLimit{8000};

  void setExitServices(ExitServices services) { exit_ = std::move(services); }

  // The exit: `prepare` saves the settings first (8 s); a failed save keeps the application running and lets a
  // later exit start afresh. Otherwise the exit sequence runs once for every caller.
  QCoro::Task<void> exitApp(bool prepare = true);
  // Whether an exit is running or has run.
  bool exitBegun() const { return running_ != nullptr; }

 private:
  struct Run;
  QCoro::Task<void> runExit(std::shared_ptr<Run> run, bool prepare);
  QCoro::Task<void> runExitSequence();
  Clock& clock() const;
  void log(const QString& line, models::LogLevel level = models::LogLevel::info) const;

  ExitServices exit_;
  std::shared_ptr<Run> running_;
};

}  // namespace tarvolen::state
