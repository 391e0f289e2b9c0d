// Applying a profile to the core (assembly, config.yaml, setupConfig, skipped when unchanged), the core's inbound
// listener, the TUN state and privilege, and the run state of the connection: start and stop in run generations
// and the 1 s tick.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QDateTime>
#include <QCoro/QCoroTask>

#include "app/core_link/actions/action_context.h"
#include "app/state/utils/one_shot.h"
#include "app/models/core_link.h"
#include "app/models/enum.h"
#include "app/models/profile.h"
#include "app/models/proxy_selection.h"
#include "app/state/providers/simple_notifiers.h"
#include "app/state/utils/clock.h"

namespace tarvolen::corelink {
class TunStatusProbe;
}  // namespace tarvolen::corelink

namespace tarvolen::state {

TV_ENUM(TunAuthorizationResult, ready, coreRestarted, denied);

inline constexpr std::string_view kListenerSuspended = "Core listener is unavailable while suspended";
inline constexpr std::chrono::milliseconds kConnectionTick = std::chrono::seconds(1);

struct ApplyOptions {
  std::optional<models::Profile> profile;  // none: the current profile
  bool force = false;                       // send even an unchanged configuration
  bool silent = false;                      // no loading indicator
  bool propagateErrors = false;             // failures go to the caller instead of being reported
  ContextAction onSuccess;                  // after the core accepted the configuration
};

// The chain proxy's password masked in a configuration text shown to the user.
std::string maskChainProxyPassword(std::string text, const std::string& password);
// `text` into `path` (folders created), replacing the file atomically, readable by the user alone.
void writeConfigFile(const QString& path, const std::string& text);

class SetupActionNotifier : public ActionNotifier {
 public:
  NoState build(Ref& ref) override;
  ~SetupActionNotifier() override;

  QCoro::Task<void> applyProfile(ApplyOptions options = {}, ActionContext ctx = {});
  // Returns at once; once the current frame's events are handled, applyProfile starts with its defaults, not
  // awaited (a closing page's edits reach the core after the page is gone). Nothing runs once disposed.
  void scheduleApplyProfile();
  QCoro::Task<void> setupProfileWithRecovery(bool propagateErrors, std::optional<models::Profile> profile = {},
                                             ContextAction onSuccess = {}, bool silent = false,
                                             ActionContext ctx = {});
  QCoro::Task<bool> completeSetupUnchanged(ContextAction onSuccess, bool propagateErrors, ActionContext ctx = {});
  QCoro::Task<void> ensureListenerStarted(ActionContext ctx = {});
  QCoro::Task<void> stopTrafficPolling(bool keepListener = false);
  QCoro::Task<bool> refreshTunStatus(bool force = false);
  QCoro::Task<TunAuthorizationResult> ensureTunPrivilege(bool tunWanted, ActionContext ctx = {});

  // Starts or stops the connection in a new run generation (a start inside a run keeps its generation).
  QCoro::Task<void> updateRunStatus(bool isStart, bool applyProfile = false, ActionContext ctx = {});
  QCoro::Task<void> startTrafficPolling(ActionContext ctx = {});
  // The connection switch: the tick on, or off with the listener kept open and the counters reset.
  QCoro::Task<void> syncTrafficPolling(bool running, ActionContext ctx = {});
  // True while the caller's run is current.
  std::function<bool()> makeRunGuard(const ActionContext& ctx = {});
  void markInitialized();
  // Settles the TUN flag of the patch for a start: the stored on-connect choice (or the patch's flag), kept on only
  // when resuming with the system proxy on.
  void restoreTunOnConnect(bool resume);

  // The configuration text for display, the chain proxy's password masked; "" after a failure (shown).
  QCoro::Task<std::string> previewSetupConfig(std::optional<std::int64_t> profileId);
  // The TUN switch (the shell's setTunEnabled; false without it) and the system-proxy switch (its
  // applySystemProxy; a failure is shown as a quickConnection failure).
  QCoro::Task<bool> switchTun(bool enable);
  QCoro::Task<void> switchSystemProxy(bool enable);

  bool listenerStarted() const { return listenerStarted_; }
  void setListenerStarted(bool started) { listenerStarted_ = started; }
  bool setupOutdated() const { return setupOutdated_; }
  std::int64_t generation() const { return generation_; }
  const std::optional<QDateTime>& runStartedAt() const { return runStartedAt_; }
  // The connection started at a time before now.
  bool isConnectionStarted() const;

 private:
  QCoro::Task<void> applyProfileOnce(ApplyOptions options, ActionContext ctx);
  QCoro::Task<void> setupBody(std::string text, std::string changeKey, models::SetupParams params,
                              bool propagateErrors, ContextAction onSuccess, ActionContext ctx);
  QCoro::Task<void> postSetupRefresh(bool requireNodes);
  QCoro::Task<void> runBody(bool isStart, bool applyProfile, ActionContext ctx);
  std::optional<models::ChainProxyTarget> activeChainTarget();
  corelink::TunStatusProbe& tunStatusProbe();
  void tick();

  std::int64_t generation_ = 0;
  Clock::TimerId tickTimer_ = 0;
  KeyedOnce privilegeRestarts_;
  bool listenerStarted_ = false;
  bool setupOutdated_ = false;
  std::optional<QDateTime> runStartedAt_;
  std::unique_ptr<corelink::TunStatusProbe> tunStatusProbe_;
};

extern const NotifierProvider<SetupActionNotifier> setupActionProvider;

}  // namespace tarvolen::state
