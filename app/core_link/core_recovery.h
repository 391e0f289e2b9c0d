// Recovery after the core went away unasked: the crash handler of the application's root state, the attempt loop
// of its reconnects (at once, then after 1, 2 and 4 s), and the start operations that restarts use.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>

#include <QString>
#include <QCoro/QCoroTask>

#include "app/core_link/core_auto_reconnect.h"
#include "app/models/enums.h"
#include "app/state/utils/clock.h"

namespace tarvolen::corelink {

// The state cells the start operations read and set.
class CoreStartTargets {
 public:
  virtual ~CoreStartTargets() = default;
  virtual models::CoreStatus coreStatus() const = 0;
  virtual void setCoreStatus(models::CoreStatus status) = 0;
  virtual void clearLastSetupDigest() = 0;
  virtual void setListenerStarted(bool started) = 0;
};

// The core action notifier's two start operations.
class CoreStartActions {
 public:
  // `startCore` is the core client's start: "" on success, else an error text; may throw a CoreFailure.
  using StartCore = std::function<QCoro::Task<QString>(bool requirePrivileged)>;
  CoreStartActions(CoreStartTargets& targets, StartCore startCore);

  QCoro::Task<void> startCoreProcess(bool requirePrivileged);
  // The same, but a start that leaves no connected core is a CoreUserError (a CoreFailure or a
  // CoreUserError passes unchanged).
  QCoro::Task<void> startCoreChecked(bool requirePrivileged);

 private:
  CoreStartTargets& targets_;
  StartCore startCore_;
};

// What the crash handler reads of the application and asks it to do.
class CoreManagerHost : public CrashResetTargets {
 public:
  virtual bool exitBegun() const = 0;
  virtual models::CoreStatus coreStatus() const = 0;
  virtual bool isStart() const = 0;
  virtual bool initialised() const = 0;
  // Operations queued in the core action notifier.
  virtual std::size_t pendingCoreActions() const = 0;
  virtual bool mounted() const = 0;
  virtual bool inForeground() const = 0;
  // A notice in the owner's context.
  virtual void showNoticeIn(const QString& text) = 0;
  // A notice of the global app state.
  virtual void showNotice(const QString& text) = 0;
  // Stops, starts and initialises the core and applies the profile again; gives up once `isCurrent` is false.
  virtual QCoro::Task<void> restartCore(bool start, std::function<bool()> isCurrent) = 0;
  virtual QCoro::Task<bool> stopCore() = 0;
};

inline constexpr std::array<std::chrono::milliseconds, 3> kReconnectDelays = {
    std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(4)};
inline constexpr std::chrono::milliseconds kCrashCleanupLimit = std::chrono::seconds(5);

class CoreManagerState {
 public:
  CoreManagerState(CoreManagerHost& host, state::Clock& clock);
  ~CoreManagerState();

  // Called for every "crash" event; one crash is handled at a time.
  QCoro::Task<void> recoverFromCoreCrash(QString reason);
  // A change of the connection switch: anything but on abandons a running chain.
  void onIsStartChanged(bool isStart);
  void dispose() { reconnect_.dispose(); }
  bool recovering() const { return recovering_; }
  CoreAutoReconnect& autoReconnect() { return reconnect_; }

 private:
  QCoro::Task<void> runAttempts(CoreAutoReconnect::IsCurrent isCurrent);
  bool stillWanted() const;
  void onExhausted();

  CoreManagerHost& host_;
  state::Clock& clock_;
  CoreAutoReconnect reconnect_;
  bool recovering_ = false;
  bool wasStarted_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tarvolen::corelink
