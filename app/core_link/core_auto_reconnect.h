// What crash recovery builds on: the reset of the connection state after a crash, the gate through which
// reconnect attempts start (one chain at a time, each with a new generation), and which failures are retried.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <variant>

#include <QCoro/QCoroTask>

#include "app/state/utils/one_shot.h"
#include "app/models/enums.h"

namespace tarvolen::corelink {

// The state cells a crash resets.
class CrashResetTargets {
 public:
  virtual ~CrashResetTargets() = default;
  virtual void setListenerStarted(bool started) = 0;
  virtual void setRealTunEnable(bool enabled) = 0;
  virtual void setRealSystemProxyEnable(bool enabled) = 0;
  virtual void setCoreStatus(models::CoreStatus status) = 0;
};

// Listener flag, real TUN, real system proxy off, then the core status disconnected.
void resetConnectionStateAfterCrash(CrashResetTargets& state);

// False for the failures another attempt cannot mend: a declined or denied elevation, a missing core, a refused
// configuration.
bool isRetryableFailure(const std::exception_ptr& failure);

class CoreAutoReconnect {
 public:
  using IsCurrent = std::function<bool()>;
  // The attempt loop of one chain; it asks `isCurrent` before each step.
  using AttemptLoop = std::function<QCoro::Task<void>(IsCurrent isCurrent)>;

  explicit CoreAutoReconnect(AttemptLoop loop);

  // Starts a chain unless one runs (then that one is given); an already finished chain when stopped or no longer
  // wanted.
  std::shared_ptr<state::Signal> startAttempts(std::function<bool()> stillWanted);
  // A running chain winds down at its next check.
  void cancel() { ++generation_; }
  void dispose() {
    stopped_ = true;
    ++generation_;
  }
  std::int64_t generation() const { return generation_; }
  bool isRunning() const { return running_ != nullptr; }

 private:
  AttemptLoop loop_;
  bool stopped_ = false;
  std::int64_t generation_ = 0;
  std::shared_ptr<state::Signal> running_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tarvolen::corelink
