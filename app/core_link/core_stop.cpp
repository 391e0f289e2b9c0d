// The controller's core stop: one at a time, the graceful shutdown action first, then whatever process runs.
#include "app/core_link/core_controller.h"
#include "app/core_link/core_log.h"
#include "app/core_link/helper_client.h"
#include "app/core_link/timed_out.h"

namespace tarvolen::corelink {

using namespace std::chrono_literals;
using S = CoreFailureStage;

namespace {

constexpr auto kShutdownActionLimit = 2s;

}  // namespace

QCoro::Task<bool> CoreController::stopCore() {
  // Callers that arrive during a stop share its result or its failure. The local `stop` keeps the
  // signal even when runStop ends without suspending and has already reset stopInFlight_.
  auto stop = stopInFlight_;
  if (!stop) {
    stop = state::OneShot<bool>::make();
    stopInFlight_ = stop;
    runStop(stop);
  }
  auto result = co_await stop->wait();
  co_return *result;
}

QCoro::Task<void> CoreController::runStop(std::shared_ptr<state::OneShot<bool>> done) {
  std::weak_ptr<bool> alive = alive_;
  std::optional<bool> result;
  std::exception_ptr failure;
  try {
    result = co_await stopCoreGracefully();
  } catch (...) {
    failure = std::current_exception();
  }
  // Cleared before the waiters resume, so a start they make sees no stop.
  if (!alive.expired() && stopInFlight_ == done) stopInFlight_.reset();
  if (failure) done->fail(failure);
  else done->complete(*result);
}

QCoro::Task<bool> CoreController::stopCoreGracefully() {
  std::weak_ptr<bool> alive = alive_;
  auto ready = co_await endpointStart_->waitWithin(clock_, kEndpointStepLimit);
  if (!ready) throw TimedOut("IPC endpoint not ready within 5 s");
  if (alive.expired()) co_return false;
  // An earlier stop already went through its steps and gave up waiting; this one waits for that
  // disconnect and sends nothing again.
  if (expectingDisconnect) {
    auto stopped = co_await stoppedSignal_->waitWithin(clock_, kDisconnectWait);
    if (!stopped) throw TimedOut("the core did not disconnect within 3 s");
    co_return *stopped;
  }
  // A fresh signal for this stop, in place before the request that can make the core disconnect.
  stoppedSignal_ = state::OneShot<bool>::make();
  // Taken out of the members before the steps below wait, so the exit callbacks set by the start
  // no longer match and this stop alone holds the processes.
  auto core = std::exchange(coreProcess_, nullptr);
  auto elevatedCore = std::exchange(elevatedProcess_, nullptr);
  const bool viaHelper = std::exchange(helperMode, false);
  elevated = false;
  const bool connected = isConnected();
  expectingDisconnect = connected;
  if (connected) {
    // The answer is not looked at: a core that is still running afterwards is ended by the steps
    // below.
    co_await sendActionRequest(models::ActionMethod::shutdown, kShutdownActionLimit);
    if (alive.expired()) co_return false;
  }
  if (viaHelper && launch_.helper) {
    co_await launch_.helper->stopCore();
    if (alive.expired()) co_return false;
  }
  if (core) core->kill();
  if (elevatedCore) {
    elevatedCore->terminate();
    auto exited = co_await elevatedCore->exitSignal()->waitWithin(clock_, kDisconnectWait);
    if (alive.expired()) co_return false;
    if (!exited) {
      // Ending the pipe ends a core this user may not signal.
      std::exception_ptr fallbackFailure;
      try {
        co_await recreateEndpoint();
      } catch (...) {
        fallbackFailure = std::current_exception();
      }
      if (alive.expired()) co_return false;
      if (!fallbackFailure) exited = co_await elevatedCore->exitSignal()->waitWithin(clock_, kDisconnectWait);
      if (alive.expired()) co_return false;
      if (fallbackFailure || !exited) {
        // Still alive: kept, so that the next stop or the exit ends it and no second core joins it.
        if (!elevatedProcess_) elevatedProcess_ = elevatedCore;
        if (fallbackFailure) std::rethrow_exception(fallbackFailure);
        throw CoreFailure(S::coreStop, QString());
      }
    }
    elevatedCore->close();
  }
  if (core) {
    co_await core->exitSignal()->waitWithin(clock_, kDisconnectWait);  // a late exit is reaped by the child itself
    if (alive.expired()) co_return false;
  }
  // expectingDisconnect may have been cleared while the steps above waited; then there is nothing
  // left to wait for.
  if (connected && expectingDisconnect) {
    auto stopped = co_await stoppedSignal_->waitWithin(clock_, kDisconnectWait);
    if (alive.expired()) co_return false;
    if (!stopped) throw TimedOut("the core did not disconnect within 3 s");
  }
  failAllPending();
  // Without a connection there is no disconnect to wait for, so the signal is completed here and
  // nobody who holds it waits in vain.
  if (!stoppedSignal_->isCompleted()) stoppedSignal_->complete(true);
  co_return true;
}

QCoro::Task<bool> CoreController::shutdownCore() {
  std::weak_ptr<bool> alive = alive_;
  // The order counts: the stop needs the endpoint for its shutdown request, so the endpoint closes
  // only afterwards. A failed stop throws out of here and skips both the closing and endLink().
  co_await stopCore();
  if (alive.expired()) co_return false;
  co_await endpoint_->closeEndpointOnce()->wait();
  if (alive.expired()) co_return false;
  endLink();
  co_return true;
}

}  // namespace tarvolen::corelink
