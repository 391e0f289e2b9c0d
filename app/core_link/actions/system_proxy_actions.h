// Explicit changes of the system-proxy setting: the setting is stored, the desktop follows through the one
// native applier within 8 s per step, and a failed change puts the previous setting back. A newer change makes
// every older one stop at its next check.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoro/QCoroTask>

#include "app/models/enums.h"
#include "app/state/container/container.h"
#include "app/state/listeners/system_proxy_listener.h"
#include "app/state/utils/clock.h"

namespace tarvolen::state {

class AppLogger;

class SystemProxyActions {
 public:
  // The TUN switch (the setup notifier's queue); true when the wanted state is in force.
  using RequestTun = std::function<QCoro::Task<bool>(bool enable)>;
  // Whether TUN is active now, asked of the core again.
  using RefreshTun = std::function<QCoro::Task<bool>()>;

  struct ApplyOptions {
    std::function<bool()> precondition;  // none passes
    bool syncTun = true;
    bool rollback = true;
    bool force = false;  // the native step runs even after this call has given up on it
  };

  SystemProxyActions(ProviderContainer& container, NativeProxyApplier& applier, Clock& clock, AppLogger& logger,
                     RequestTun requestTun, RefreshTun refreshTun);
  ~SystemProxyActions();
  SystemProxyActions(const SystemProxyActions&) = delete;
  SystemProxyActions& operator=(const SystemProxyActions&) = delete;

  // True when the setting is `enable` and the desktop confirmed it (off while no connection runs). False when
  // refused, overtaken or not confirmed (the previous setting is back); a CoreFailure quickConnection when a
  // native step failed or took over 8 s, or the CoreFailure of the TUN follow-up.
  QCoro::Task<bool> applySystemProxy(bool enable, ApplyOptions options);
  QCoro::Task<bool> applySystemProxy(bool enable) { return applySystemProxy(enable, ApplyOptions{}); }
  // TUN comes back once the system proxy is on, when it is wanted on connect; a CoreFailure tunNotActive when it
  // does not.
  QCoro::Task<void> ensureTunAfterProxy(std::function<bool()> isCurrent);

  // What switching the connection needs of the core link.
  struct ConnectionHooks {
    std::function<QCoro::Task<void>()> ensureCoreConnected;
    // Starts or stops the connection's listener and traffic polling.
    std::function<QCoro::Task<void>(bool running)> syncTrafficPolling;
    std::function<bool()> exitBegun;
  };
  void setConnectionHooks(ConnectionHooks hooks) { hooks_ = std::move(hooks); }
  void setTunHooks(RequestTun requestTun, RefreshTun refreshTun) {
    requestTun_ = std::move(requestTun);
    refreshTun_ = std::move(refreshTun);
  }

  // The connection on or off together with the system proxy: off clears the proxy before the connection stops,
  // on starts the connection before the proxy. A failure puts the connection, the setting and TUN back as they
  // were and is thrown as a CoreFailure (quickConnection unless it was one); a newer call makes this one stop.
  QCoro::Task<void> applyQuickConnection(bool enable, bool syncTun = true);

  std::int64_t revision() const { return *revision_; }

 private:
  // Runs `op`, waiting for it at most `limit`: false when the limit passed first; its error is thrown.
  QCoro::Task<bool> within(std::function<QCoro::Task<void>()> op, std::chrono::milliseconds limit);
  // The state the desktop should have for `enable`, sent through the applier, limited to 8 s.
  QCoro::Task<NativeProxyAnswer> sendWithin(bool enable, ProxyPrecondition precondition);
  void storeSetting(bool enable);

  ProviderContainer& container_;
  NativeProxyApplier& applier_;
  Clock& clock_;
  AppLogger& logger_;
  RequestTun requestTun_;
  RefreshTun refreshTun_;
  ConnectionHooks hooks_;
  std::shared_ptr<std::int64_t> revision_;
  std::shared_ptr<std::int64_t> connectionRevision_ = std::make_shared<std::int64_t>(0);
  std::shared_ptr<bool> alive_;
};

// Copying a shell command that points a terminal's proxy variables at the mixed port.
struct ProxyEnvCopy {
  // Shows the shells (titled "Copying environment variables") and gives the one tapped, or none when dismissed.
  std::function<QCoro::Task<std::optional<models::ProxyEnvironmentType>>(
      QString title, std::vector<models::ProxyEnvironmentType> shells)>
      chooseShell;
  // Puts plain text on the system clipboard.
  std::function<QCoro::Task<void>(QString text)> setClipboard;
  // The view that asked is still there.
  std::function<bool()> mounted;
};

// The command for `port` and `shell` on the clipboard.
QCoro::Task<void> copyProxyEnvironment(std::int64_t port, models::ProxyEnvironmentType shell,
                                       const ProxyEnvCopy& copy);
// The network card's copy action: the chosen shell's command for the tray's port, then "Copy success" while the
// view is still there.
QCoro::Task<void> copyProxyEnvCommand(ProviderContainer& container, ProxyEnvCopy copy);

}  // namespace tarvolen::state
