// The controller's core start: the guard, the plain child, the helper service and the elevated fallback.
#include <QDir>
#include <QFileInfo>

#include "app/core_link/core_controller.h"
#include "app/core_link/core_log.h"
#include "app/core_link/helper_client.h"
#include "app/core_link/timed_out.h"

namespace tarvolen::corelink {

using namespace std::chrono_literals;
using models::LogLevel;
using S = CoreFailureStage;

namespace {

// Completed with none when `connected` completes first, with the exit code when `exit` does.
std::shared_ptr<state::OneShot<std::optional<std::int64_t>>> firstOf(const std::shared_ptr<state::Signal>& connected,
                                                              const std::shared_ptr<state::OneShot<std::int64_t>>& exit) {
  // The inner optional tells the two apart: none means connected, a value means exited, and an
  // exit code of 0 is still a value. The callback stored in `exit` refers to it weakly, since a
  // strong reference would keep it alive through itself.
  auto first = state::OneShot<std::optional<std::int64_t>>::make();
  connected->onCompleted([first] { first->complete(std::nullopt); });
  exit->onCompleted([first, weak = std::weak_ptr<state::OneShot<std::int64_t>>(exit)] {
    auto e = weak.lock();
    first->complete(e && !e->hasFailed() ? std::optional<std::int64_t>(e->value()) : std::optional<std::int64_t>(-1));
  });
  return first;
}

// A CoreFailure keeps its own kind and message; `otherwise` only labels other exceptions, whose
// text comes from errorText.
CoreFailure asFailure(const std::exception_ptr& error, S otherwise) {
  try {
    std::rethrow_exception(error);
  } catch (const CoreFailure& f) {
    return f;
  } catch (...) {
    return CoreFailure(otherwise, errorText(error));
  }
}

QString exitText(std::int64_t code) { return QStringLiteral("Exit code: ") + QString::number(code); }

}  // namespace

void CoreController::setLaunchSetup(CoreLaunchSetup setup) {
  launch_ = std::move(setup);
  // The callback holds a bare pointer, so the helper must stay alive until a later setLaunchSetup
  // replaces it.
  if (launch_.helper) {
    HelperClient* helper = launch_.helper;
    stopHelperCore = [helper]() -> QCoro::Task<void> { co_await helper->stopCore(); };
  } else {
    stopHelperCore = nullptr;
  }
}

QCoro::Task<void> CoreController::startCoreGuarded(bool requirePrivileged) {
  std::weak_ptr<bool> alive = alive_;
  startingCore = true;
  std::exception_ptr failure;
  try {
    co_await startCore(requirePrivileged);
  } catch (...) {
    failure = std::current_exception();
  }
  if (alive.expired()) co_return;
  // A failed start may leave a process behind. It is stopped before startingCore is cleared, so
  // the flag covers the clean-up too.
  if (failure && hasCore()) {
    try {
      co_await stopCore();
    } catch (...) {
      // The start's failure is what the caller needs to see.
    }
    if (alive.expired()) co_return;
  }
  startingCore = false;
  if (failure) throw asFailure(failure, S::coreStart);
}

// Clears the way before launching: the endpoint must be ready, a running stop finished, an
// expected disconnect seen and an old core stopped, in that order, so that the new core does not
// meet an old one on the endpoint.
QCoro::Task<void> CoreController::startCore(bool requirePrivileged) {
  std::weak_ptr<bool> alive = alive_;
  if (!QFileInfo(launch_.corePath).isFile()) throw CoreFailure(S::coreMissing, QString());
  try {
    auto ready = co_await endpointStart_->waitWithin(clock_, kEndpointStepLimit);
    if (!ready) throw TimedOut("IPC endpoint not ready within 5 s");
  } catch (...) {
    const auto error = std::current_exception();
    QString text = errorText(error);
    try {
      std::rethrow_exception(error);
    } catch (const CoreFailure& f) {
      text = f.message();
    } catch (...) {
    }
    throw CoreFailure(S::ipcStart, text);
  }
  if (alive.expired()) co_return;
  // The local copy keeps the signal alive, because runStop resets stopInFlight_ before it wakes
  // the waiters.
  if (auto stop = stopInFlight_) {
    try {
      co_await stop->wait();
    } catch (...) {
      // What it left behind is stopped again below.
    }
    if (alive.expired()) co_return;
  }
  // A stop that gave up waiting for the disconnect leaves this set.
  if (expectingDisconnect) {
    auto ended = co_await stoppedSignal_->waitWithin(clock_, kDisconnectWait);
    if (!ended) throw TimedOut("the previous core did not disconnect within 3 s");
    if (alive.expired()) co_return;
  }
  if (hasCore()) {
    try {
      co_await stopCore();
    } catch (...) {
      // A core that could not be stopped is never joined by a second one.
      const CoreFailure f = asFailure(std::current_exception(), S::coreStop);
      throw f.kind() == S::coreStop ? f : CoreFailure(S::coreStop, f.text());
    }
    if (alive.expired()) co_return;
  }
  helperMode = false;
  elevated = false;
  if (requirePrivileged) co_await startCorePrivileged();
  else co_await startCorePlain();
}

QCoro::Task<void> CoreController::startCorePlain() {
  std::weak_ptr<bool> alive = alive_;
  auto child = CoreChildProcess::create();
  child->onStderr([](const QString& text) { logCore(text, LogLevel::warning); });  // the logger redacts
  if (auto error = child->start(launch_.corePath, coreArgument(endpoint_->pipeName()))) {
    logCore(QStringLiteral("Failed to start core process: ") + *error, LogLevel::error);
    throw CoreFailure(S::coreStart, *error);
  }
  // Stored before the wait, so that a stop during the start finds the child and kills it.
  coreProcess_ = child;
  child->exitSignal()->onCompleted([this, alive, weak = std::weak_ptr<CoreChildProcess>(child)] {
    if (alive.expired()) return;
    auto c = weak.lock();
    // A later start may already have stored another child, which this exit must not remove. The
    // weak reference avoids a cycle through the child's own exit signal.
    if (c && coreProcess_ == c) coreProcess_.reset();
  });
  std::exception_ptr failure;
  try {
    // Three outcomes: nothing within the limit, an exit code, or an empty inner optional for a
    // connection. A core that exits with 0 before connecting is therefore still a coreExited
    // failure.
    auto first = co_await firstOf(endpoint_->connectedSignal(), child->exitSignal())->waitWithin(clock_, kConnectWait);
    if (!first) throw TimedOut("the core did not connect within 10 s");
    if (*first) throw CoreFailure(S::coreExited, exitText(**first));
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  // If a stop has taken the child meanwhile, coreProcess_ no longer matches and is left alone; the
  // kill below does nothing to a child that has already exited.
  if (!alive.expired() && coreProcess_ == child) coreProcess_.reset();
  child->kill();
  logCore(QStringLiteral("Core startup failed: ") + errorText(failure), LogLevel::error);
  throw asFailure(failure, S::ipcTimeout);
}

QCoro::Task<void> CoreController::startCorePrivileged() {
  std::optional<CoreFailure> helperFailure;
  // startCoreViaHelper turns each exception into a CoreFailure, so whatever goes wrong there leads
  // to the fallback.
  try {
    co_await startCoreViaHelper();
    co_return;
  } catch (const CoreFailure& h) {
    helperFailure = h;
  }
  std::optional<CoreFailure> fallbackFailure;
  try {
    // startCoreElevated reads the pipe name after this, so the elevated core is given the address
    // of the recreated endpoint.
    co_await recreateEndpoint();
    co_await startCoreElevated();
  } catch (const CoreFailure& f) {
    fallbackFailure = f;
  }
  // When both ways fail, the fallback's failure is thrown together with the helper's; a fallback
  // that works drops the helper's failure.
  if (fallbackFailure) throw withCause(*fallbackFailure, *helperFailure);
}

QCoro::Task<void> CoreController::startCoreViaHelper() {
  std::weak_ptr<bool> alive = alive_;
  using service::WindowsHelperServiceStatus;
  auto query = [this]() -> QCoro::Task<WindowsHelperServiceStatus> {
    if (!launch_.helperStatus) co_return WindowsHelperServiceStatus::none;
    co_return co_await launch_.helperStatus();
  };
  std::exception_ptr failure;
  try {
    const QDateTime begun = clock_.now();
    WindowsHelperServiceStatus status = co_await query();
    if (alive.expired()) co_return;
    bool running = status == WindowsHelperServiceStatus::running;
    // Asked again every 250 ms, so a service that is still starting can be used: one found running
    // at the third query costs about 500 ms plus the queries. Without helperStatus the answer
    // stays none until the limit.
    while (!running && begun.msecsTo(clock_.now()) < kHelperFindLimit.count()) {
      co_await clock_.sleep(250ms);
      if (alive.expired()) co_return;
      status = co_await query();
      if (alive.expired()) co_return;
      running = status == WindowsHelperServiceStatus::running;
    }
    HelperClient* helper = launch_.helper;
    if (running && helper) {
      // Set before the request, so that a later stop also asks the helper to end its core when the
      // /start answer was bad or lost.
      helperMode = true;
      const bool started = co_await helper->startCore(launch_.corePath, coreArgument(endpoint_->pipeName()));
      if (alive.expired()) co_return;
      if (!started)
        throw CoreFailure(S::helperStart, helper->lastError().value_or(QStringLiteral("No successful /start response")));
      // A successful start reply is not enough: the core must also connect.
      auto connected = co_await endpoint_->connectedSignal()->waitWithin(clock_, kHelperConnectWait);
      if (!connected) throw CoreFailure(S::ipcTimeout, QStringLiteral("Launch mode: Windows helper"));
      co_return;
    }
    const auto last = helper && helper->lastError() ? *helper->lastError() : QString();
    throw CoreFailure(S::helperUnavailable,
                      QStringLiteral("SCM: ") + service::statusText(status) + QStringLiteral("; ") + last);
  } catch (...) {
    failure = std::current_exception();
  }
  throw asFailure(failure, S::helperStart);
}

QCoro::Task<void> CoreController::startCoreElevated() {
  std::weak_ptr<bool> alive = alive_;
  const QString pipeName = endpoint_->pipeName();
  const QString argument = coreArgument(pipeName);
  if (!QDir::isAbsolutePath(launch_.corePath) || pipeName.contains(u'"') || argument.contains(u'"'))
    throw CoreFailure(S::coreStart, QStringLiteral("Invalid core path or IPC address"));
  if (!launch_.launcher) throw CoreFailure(S::elevationFailed, QStringLiteral("no elevated launcher"));
  auto launched = launch_.launcher->launch(launch_.corePath, argument);
  if (!launched) throw elevationFailure(launched.error());
  auto process = ElevatedProcess::create(std::move(*launched), clock_);
  // Stored before the wait, so that stopCoreGracefully can still find a core that misses the limit
  // or a check below.
  elevatedProcess_ = process;
  auto first = co_await firstOf(endpoint_->connectedSignal(), process->exitSignal())->waitWithin(clock_,
                                                                                                 launch_.promptLimit);
  if (alive.expired()) co_return;
  if (!first) throw CoreFailure(S::ipcTimeout, QStringLiteral("Launch mode: administrator fallback"));
  if (*first) {
    // An early exit can stand for a launch failure, such as a denied or cancelled elevation,
    // rather than for the core's own end.
    if (auto meaning = process->child().earlyExitMeaning(**first)) throw elevationFailure(*meaning);
    throw CoreFailure(S::coreExited, exitText(**first));
  }
  // The pipe's peer is the core: root is what elevation means here.
  const auto uid = transport_.peerUid();
  if (!uid) throw CoreFailure(S::elevationUnverified, QStringLiteral("peer credentials unavailable"));
  if (*uid != 0) throw CoreFailure(S::elevationUnverified, QStringLiteral("TokenElevation = 0"));
  // Reached only after the connected peer was seen to run as uid 0; a successful launch alone does
  // not set it.
  elevated = true;
  process->exitSignal()->onCompleted([this, alive, weak = std::weak_ptr<ElevatedProcess>(process)] {
    // The exit of an old process must not clear the flag of a newer one. Without the middle test
    // two null pointers would compare equal.
    if (!alive.expired() && elevatedProcess_ && elevatedProcess_ == weak.lock()) elevated = false;
  });
}

}  // namespace tarvolen::corelink
