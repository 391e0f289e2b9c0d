/*
 * Switches the system proxy, and on top of it the quick connection, so that a newer request always
 * overrides an older one. applySystemProxy stores the setting, sends it through the native applier
 * with a time limit and can roll both back; applyQuickConnection combines it with the traffic
 * polling and TUN and restores the earlier state after a failure. Each takes a number from its own
 * counter and compares it after awaits, together with the shared alive_ flag, before touching
 * members. The last two functions copy a shell command with the proxy variables to the clipboard.
 */
#include "app/core_link/actions/system_proxy_actions.h"

#include <chrono>
#include <exception>
#include <stdexcept>
#include <utility>

#include "app/core_link/core_failure.h"
#include "app/l10n/app_localizations.h"
#include "app/state/global/global_app_state.h"
#include "app/state/listeners/tray_listener.h"
#include "app/state/logger/app_logger.h"
#include "app/state/providers/app_state.h"
#include "app/state/providers/run_state.h"
#include "app/state/providers/settings.h"
#include "app/state/utils/one_shot.h"

namespace tarvolen::state {

namespace {

using namespace std::chrono_literals;
using corelink::CoreFailure;

// The messages "no answer within 8 s" spell this limit out in two places and have to change with
// it.
constexpr auto kNativeLimit = 8s;

// Moves the applier's answer into a shared one-shot, so that the waiting side can give up while
// the call goes on and still has a place for its answer.
QCoro::Task<void> submitInto(NativeProxyApplier& applier, SystemProxyRequest request,
                             ProxyPrecondition precondition, std::shared_ptr<OneShot<NativeProxyAnswer>> out) {
  NativeProxyAnswer answer = co_await applier.submit(std::move(request), std::move(precondition));
  out->complete(std::move(answer));
}

std::string boolText(bool b) { return b ? "true" : "false"; }

// op is a parameter so that it lives in this frame until it has finished. The operations passed in
// are coroutine lambdas, whose captures would be gone if the function object died at the first
// suspension.
QCoro::Task<void> runInto(std::function<QCoro::Task<void>()> op, std::shared_ptr<OneShot<bool>> out) {
  try {
    co_await op();
    out->complete(true);
  } catch (...) {
    out->fail(std::current_exception());
  }
}

constexpr const char* kProxyUpdateFailed = "System proxy update failed";

}  // namespace

SystemProxyActions::SystemProxyActions(ProviderContainer& container, NativeProxyApplier& applier, Clock& clock,
                                       AppLogger& logger, RequestTun requestTun, RefreshTun refreshTun)
    : container_(container), applier_(applier), clock_(clock), logger_(logger), requestTun_(std::move(requestTun)),
      refreshTun_(std::move(refreshTun)), revision_(std::make_shared<std::int64_t>(0)),
      alive_(std::make_shared<bool>(true)) {}

// Coroutines and guards hold the flag itself, not this object, so they can still read it after the
// destruction and stop before using a member.
SystemProxyActions::~SystemProxyActions() { *alive_ = false; }

void SystemProxyActions::storeSetting(bool enable) {
  container_.notifier(networkSettingProvider)->updateStateIfChanged([enable](const models::NetworkProps& n) {
    return n.copyWith([enable](models::NetworkProps& c) { c.systemProxy = enable; });
  });
}

QCoro::Task<NativeProxyAnswer> SystemProxyActions::sendWithin(bool enable, ProxyPrecondition precondition) {
  // The desktop's proxy is only ever set while the connection runs.
  SystemProxyRequest request;
  // Enabling while no connection runs thus sends a request with enable = false; the wish itself
  // stays in the stored setting.
  request.enable = enable && container_.read(isStartProvider);
  request.port = container_.read(patchVexloConfigProvider).mixedPort;
  const auto& bypass = container_.read(networkSettingProvider).bypassDomain;
  request.bypassDomain.assign(bypass.begin(), bypass.end());
  auto answer = OneShot<NativeProxyAnswer>::make();
  // The native call is not cancelled by the limit: it stays in the applier's chain.
  submitInto(applier_, std::move(request), std::move(precondition), answer);
  auto got = co_await answer->waitWithin(clock_, kNativeLimit);
  // Returned as an error value, not thrown, so the caller treats a timeout like an error reported
  // by the applier.
  if (!got) co_return std::unexpected(std::string("no answer within 8 s"));
  co_return std::move(*got);
}

QCoro::Task<bool> SystemProxyActions::applySystemProxy(bool enable, ApplyOptions options) {
  std::function<bool()> passes = [pre = options.precondition] { return !pre || pre(); };
  if (!passes()) co_return false;
  std::shared_ptr<bool> alive = alive_;
  // Raised before the first await. If call A got 1 and call B then gets 2, A finds 2 instead of 1
  // at its next check and gives up without a rollback, leaving the state to B.
  const std::int64_t revision = ++*revision_;
  std::function<bool()> isCurrent = [alive, counter = revision_, revision, passes] {
    return *alive && *counter == revision && passes();
  };
  const bool previous = container_.read(networkSettingProvider).systemProxy;

  // Turning the system proxy off turns TUN off first.
  if (!enable && options.syncTun &&
      (container_.read(patchVexloConfigProvider).tun.enable || container_.read(realTunEnableProvider))) {
    // A missing requestTun_, an exception and a refusal all leave this false; the call then ends
    // before the setting or the native proxy is touched.
    bool off = false;
    try {
      if (requestTun_) off = co_await requestTun_(false);
    } catch (...) {
      off = false;
    }
    if (!isCurrent() || !off) co_return false;
  }
  if (previous != enable) storeSetting(enable);

  // Part of the native call's precondition. Once this wait is over it turns false, so a request
  // still queued no longer passes, unless force keeps it valid.
  auto inProgress = std::make_shared<bool>(true);
  const QDateTime started = clock_.now();
  ProxyPrecondition native = makeProxyPrecondition(
      [isCurrent, inProgress, force = options.force] { return isCurrent() && (*inProgress || force); });
  std::exception_ptr coreFailure;
  std::optional<std::string> error;
  try {
    NativeProxyAnswer answer = co_await sendWithin(enable, native);
    if (!isCurrent()) co_return false;
    if (!answer) {
      // Three outcomes: an error is logged and thrown further down, true is success, and false or
      // no value falls through to the rollback and ends as a plain false.
      error = answer.error();
    } else if (answer->value_or(false)) {
      // A CoreFailure thrown in here lands in the handler below, so the proxy just set is rolled
      // back as well if the options ask for it.
      if (enable && options.syncTun && container_.read(isStartProvider)) co_await ensureTunAfterProxy(isCurrent);
      co_return isCurrent();
    }
  } catch (const CoreFailure&) {
    coreFailure = std::current_exception();
  } catch (...) {
    error = corelink::errorText(std::current_exception()).toStdString();
  }
  *inProgress = false;
  // From here on members are used, among them the logger, so a destroyed object has to leave
  // first.
  if (!*alive) co_return false;

  if (coreFailure) {
    if (options.rollback && isCurrent() && previous != enable) {
      storeSetting(previous);
      (void)co_await sendWithin(previous, makeProxyPrecondition(isCurrent));
    }
    std::rethrow_exception(coreFailure);
  }
  if (error) {
    const auto elapsed = started.msecsTo(clock_.now());
    logger_.logAppMessage(QString::fromStdString("system-proxy.apply.error: enabled=" + boolText(enable) +
                                                 " elapsedMs=" + std::to_string(elapsed) +
                                                 " revision=" + std::to_string(revision) + " error=" + *error),
                          models::LogLevel::warning);
  }
  if (options.rollback && isCurrent()) {
    // The setting is rewritten only if it was changed, but the native request below is sent in
    // either case, since a failed call leaves the desktop's state uncertain.
    if (previous != enable) storeSetting(previous);
    NativeProxyAnswer back = co_await sendWithin(previous, makeProxyPrecondition(isCurrent));
    if (!*alive) co_return false;
    if (!back) {
      logger_.logAppMessage(QString::fromStdString("system-proxy.rollback.error: enabled=" + boolText(previous) +
                                                   " revision=" + std::to_string(revision) +
                                                   " error=" + back.error()),
                            models::LogLevel::warning);
    }
  }
  if (error) {
    throw CoreFailure(models::CoreFailureStage::quickConnection,
                      QString::fromStdString("System proxy update failed: " + *error));
  }
  co_return false;
}

QCoro::Task<void> SystemProxyActions::ensureTunAfterProxy(std::function<bool()> isCurrent) {
  if (!isCurrent()) co_return;
  const auto& network = container_.read(networkSettingProvider);
  const bool patchTun = container_.read(patchVexloConfigProvider).tun.enable;
  // The stored on-connect choice wins over the patch's flag: stored false with the patch on means
  // no TUN.
  const bool wanted = network.tunEnabledOnConnect.value_or(patchTun);
  if (!wanted) co_return;
  // With the patch's flag already on, the real state is asked first, and TUN is requested only if
  // it turns out not to be active.
  if (patchTun && refreshTun_) {
    const bool active = co_await refreshTun_();
    if (active) co_return;
  }
  if (!isCurrent()) co_return;
  bool on = false;
  if (requestTun_) on = co_await requestTun_(true);
  // Also reached without a requestTun_: TUN that is wanted but cannot be requested counts as a
  // failure.
  if (!on) throw CoreFailure(models::CoreFailureStage::tunNotActive);
}

// False says only that the limit passed; op is not cancelled and may still take effect later.
QCoro::Task<bool> SystemProxyActions::within(std::function<QCoro::Task<void>()> op, std::chrono::milliseconds limit) {
  auto done = OneShot<bool>::make();
  runInto(std::move(op), done);
  auto got = co_await done->waitWithin(clock_, limit);
  co_return got.has_value();
}

QCoro::Task<void> SystemProxyActions::applyQuickConnection(bool enable, bool syncTun) {
  std::shared_ptr<bool> alive = alive_;
  // A counter of its own, because the applySystemProxy calls below raise revision_ themselves and
  // would make this run look outdated.
  const std::int64_t revision = ++*connectionRevision_;
  std::function<bool()> isCurrent = [alive, counter = connectionRevision_, revision, exit = hooks_.exitBegun] {
    return *alive && *counter == revision && !(exit && exit());
  };
  auto inProgress = std::make_shared<bool>(true);
  std::function<bool()> stillRunning = [inProgress, isCurrent] { return *inProgress && isCurrent(); };
  // The three values are taken before the first await; the restoring steps after a failure go back
  // to them.
  const bool wasStarted = container_.read(isStartProvider);
  const bool wasProxy = container_.read(networkSettingProvider).systemProxy;
  const bool wasTun = container_.read(realTunEnableProvider);
  auto syncPolling = [this](bool running) -> std::function<QCoro::Task<void>()> {
    // The hook is copied into the closure, so a sync that outlasts its limit does not need this
    // object.
    auto sync = hooks_.syncTrafficPolling;
    return [sync, running]() -> QCoro::Task<void> {
      if (sync) co_await sync(running);
    };
  };

  std::exception_ptr failure;
  try {
    if (enable && hooks_.ensureCoreConnected) co_await hooks_.ensureCoreConnected();
    if (!stillRunning()) {
      *inProgress = false;
      co_return;
    }
    if (!enable) {
      ApplyOptions off;
      off.precondition = stillRunning;
      // Rollback is off in the inner calls, since the restoring part below puts proxy, polling and
      // TUN back together.
      off.rollback = false;
      if (!co_await applySystemProxy(false, off)) throw std::runtime_error(kProxyUpdateFailed);
      if (!stillRunning()) {
        *inProgress = false;
        co_return;
      }
    }
    // When connecting, the polling has to come before the proxy: sendWithin asks for an enabled
    // proxy only while isStartProvider is true. When disconnecting, the proxy has already been
    // taken off above.
    if (enable != container_.read(isStartProvider)) {
      std::function<QCoro::Task<void>()> sync = syncPolling(enable);
      if (!co_await within(std::move(sync), kNativeLimit)) throw std::runtime_error("no answer within 8 s");
      if (!stillRunning()) {
        *inProgress = false;
        co_return;
      }
    }
    if (enable) {
      ApplyOptions on;
      on.precondition = stillRunning;
      on.syncTun = syncTun;
      on.rollback = false;
      if (!co_await applySystemProxy(true, on)) throw std::runtime_error(kProxyUpdateFailed);
    }
    *inProgress = false;
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  *inProgress = false;
  // A newer connection request, an exit or the destruction ends the run without restoring anything
  // and without an error.
  if (!isCurrent()) co_return;
  // Put back what was, as far as it goes; each step's own failure is dropped.
  try {
    if (container_.read(isStartProvider) != wasStarted) {
      std::function<QCoro::Task<void>()> sync = syncPolling(wasStarted);
      (void)co_await within(std::move(sync), 3s);
    }
  } catch (...) {
  }
  if (isCurrent()) {
    ApplyOptions back;
    back.precondition = isCurrent;
    // TUN is left out here because the next step restores it with its own limit.
    back.syncTun = false;
    back.rollback = false;
    // Keeps the restoring request valid even after the wait for its answer has run out.
    back.force = true;
    try {
      (void)co_await applySystemProxy(wasProxy, back);
    } catch (...) {
    }
  }
  if (isCurrent() && wasTun && !container_.read(realTunEnableProvider) && requestTun_) {
    auto request = requestTun_;
    std::function<QCoro::Task<void>()> tunOn = [request]() -> QCoro::Task<void> { (void)co_await request(true); };
    try {
      (void)co_await within(std::move(tunOn), 12s);
    } catch (...) {
    }
  }
  try {
    std::rethrow_exception(failure);
  } catch (const CoreFailure&) {
    throw;
  } catch (...) {
    // Callers thus get a CoreFailure in either case; one that already is a CoreFailure keeps its
    // stage.
    throw CoreFailure(models::CoreFailureStage::quickConnection, corelink::errorText(std::current_exception()));
  }
}

QCoro::Task<void> copyProxyEnvironment(std::int64_t port, models::ProxyEnvironmentType shell,
                                       const ProxyEnvCopy& copy) {
  if (copy.setClipboard) co_await copy.setClipboard(proxyEnvCommand(port, shell));
}

QCoro::Task<void> copyProxyEnvCommand(ProviderContainer& container, ProxyEnvCopy copy) {
  using models::ProxyEnvironmentType;
  if (!copy.chooseShell) co_return;
  std::vector<ProxyEnvironmentType> shells{ProxyEnvironmentType::bash, ProxyEnvironmentType::fish,
                                           ProxyEnvironmentType::nushell, ProxyEnvironmentType::cmd,
                                           ProxyEnvironmentType::powershell};
  const l10n::AppLocalizations messages;
  const std::optional<ProxyEnvironmentType> shell = co_await copy.chooseShell(messages.copyEnvVar(), std::move(shells));
  // A page without a mounted check counts as present. Asked after each await, since the page can
  // close while the choice or the clipboard is pending.
  auto mounted = [&copy] { return !copy.mounted || copy.mounted(); };
  if (!shell || !mounted()) co_return;
  // Read after the choice, so the command carries the port in force now, not the one from when the
  // dialog opened.
  const std::int64_t port = container.read(trayStateProvider).port;
  co_await copyProxyEnvironment(port, *shell, copy);
  if (mounted()) GlobalAppState::instance().showNotice(messages.copySuccess());
}

}  // namespace tarvolen::state
