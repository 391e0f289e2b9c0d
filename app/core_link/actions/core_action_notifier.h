// The core's life cycle as the application sees it: one chain of operations (start-up, restarts, the start of a
// disconnected core), the kernel's initialisation with the first copy of the geodata files, and the two start
// operations that track the core status.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include <QString>
#include <QCoro/QCoroTask>

#include "app/core_link/actions/action_context.h"
#include "app/core_link/core_recovery.h"
#include "app/state/providers/simple_notifiers.h"

namespace tarvolen::state {

// The geodata files seeded into the home directory, in order.
inline constexpr const char* kGeoSeedFiles[] = {"GEOIP.orbdb", "GEOIP.dat", "GEOSITE.dat", "ASN.mmdb"};

// Copies each seed file from `seedRoot` into `homeDir` unless it exists there (whatever its size); creates the
// home directory. The first failure stops the loop, is logged and thrown.
void prepareGeoData(const QString& homeDir, const QString& seedRoot);

struct RestartOptions {
  bool privileged = false;
  bool start = false;
  // Given by crash recovery: the restart gives up quietly at its next step once this is false.
  std::function<bool()> shouldContinue;
};

class CoreActionNotifier : public ActionNotifier, public corelink::CoreStartTargets {
 public:
  NoState build(Ref& ref) override;

  // Runs `action` after every operation queued before it (at once inside the chain); its outcome is the action's.
  QCoro::Task<void> runCoreActionSerially(ContextAction action, ActionContext ctx = {});
  // Queued: stops the core, starts it again, initialises the kernel and applies the profile.
  QCoro::Task<void> restartCore(RestartOptions options = {}, ActionContext ctx = {});
  // The dashboard's restart: none while one runs; "Core restarted" after it, else the restart's own message or
  // "Core restart failed. Please try again.".
  QCoro::Task<void> restartCoreWithNotice();
  bool restartWithNoticeBusy() const { return restartWithNoticeBusy_; }
  // Queued: start-up's start, kernel initialisation and resume.
  QCoro::Task<void> initCoreQueued();
  // getIsInit; when not initialised the seeding and initVexlo, else the groups refreshed.
  QCoro::Task<void> initCoreIfNeeded(ActionContext ctx = {});
  // False while the pipe is connected; otherwise a restart that starts the connection, and true.
  QCoro::Task<bool> startCoreIfDisconnected(ActionContext ctx = {});

  QCoro::Task<void> startCoreProcess(bool requirePrivileged);
  QCoro::Task<void> startCoreChecked(bool requirePrivileged);

  std::size_t pendingCount() const { return pendingCount_; }

  // corelink::CoreStartTargets
  models::CoreStatus coreStatus() const override;
  void setCoreStatus(models::CoreStatus status) override;
  void clearLastSetupDigest() override;
  void setListenerStarted(bool started) override;

 private:
  QCoro::Task<void> runQueued(ContextAction action, ActionContext ctx, std::shared_ptr<state::Signal> previous,
                              std::shared_ptr<state::Signal> mine);
  QCoro::Task<void> restartBody(RestartOptions options, ActionContext ctx);
  QCoro::Task<void> startupCoreInit(ActionContext ctx);
  QCoro::Task<bool> startCoreForStartup(ActionContext ctx);
  QCoro::Task<void> resumeAfterStartup(ActionContext ctx);
  bool computeResume();
  corelink::CoreStartActions& startActions();

  std::shared_ptr<state::Signal> chainTail_;
  std::size_t pendingCount_ = 0;
  bool restartWithNoticeBusy_ = false;
  std::unique_ptr<corelink::CoreStartActions> startActions_;
};

extern const NotifierProvider<CoreActionNotifier> coreActionProvider;

}  // namespace tarvolen::state
