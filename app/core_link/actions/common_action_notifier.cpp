/*
 * Makes sure the core is connected before a connection switch, and refreshes the run time and
 * traffic figures. The start goes through the core action notifier's queue, while the poll guards
 * itself with a busy flag. After each suspension the notifier checks that it is still live before
 * using its ref.
 */
#include "app/core_link/actions/common_action_notifier.h"

#include "app/core_link/actions/core_action_notifier.h"
#include "app/core_link/actions/setup_action_notifier.h"
#include "app/core_link/core_client.h"
#include "app/core_link/core_failure.h"
#include "app/state/providers/app_state.h"
#include "app/state/providers/settings.h"
#include "app/state/utils/clock.h"

namespace tarvolen::state {

using corelink::CoreFailure;
using models::CoreFailureStage;
using models::CoreStatus;

const NotifierProvider<CommonActionNotifier> commonActionProvider("commonActionProvider", Lifetime::kept);

QCoro::Task<void> CommonActionNotifier::ensureCoreConnected(ActionContext ctx) {
  auto me = self(this);
  const CoreStatus status = ref().read(coreStatusProvider);
  if (status == CoreStatus::connected) co_return;
  // A start already under way is reported as a failure instead of being waited for.
  if (status == CoreStatus::connecting)
    throw CoreFailure(CoreFailureStage::quickConnection, QString::fromUtf8(kCoreStillConnecting));
  auto core = ref().notifier(coreActionProvider);
  // Passing ctx on lets a caller already inside the core action chain run the start inline instead
  // of queuing behind itself.
  co_await core->startCoreIfDisconnected(ctx);
  if (!isLive() || ref().read(coreStatusProvider) != CoreStatus::connected)
    throw CoreFailure(CoreFailureStage::quickConnection, QString::fromUtf8(kCoreNotConnected));
}

void CommonActionNotifier::updateRunTime() {
  Ref r = ref();
  const auto& started = r.notifier(setupActionProvider)->runStartedAt();
  auto runTime = r.notifier(runTimeProvider);
  if (!started) {
    runTime->setState(std::nullopt);
    return;
  }
  // The result is in milliseconds: a start at 1000 and a clock at 4500 give 3500.
  runTime->setState(serviceClock().now().toMSecsSinceEpoch() - started->toMSecsSinceEpoch());
}

QCoro::Task<void> CommonActionNotifier::pollTraffic() {
  if (trafficPollBusy_) co_return;
  auto me = self(this);
  trafficPollBusy_ = true;
  // The destructor clears the flag on every way out, a throw from the core included. It is
  // declared after me, so it runs while the notifier is still held.
  struct Free {
    bool* flag;
    ~Free() { *flag = false; }
  } free{&trafficPollBusy_};
  // The counts follow the "only statistics proxy" switch: off, the core counts direct traffic too.
  const bool onlyProxy = ref().read(appSettingProvider).onlyStatisticsProxy;
  const corelink::TrafficSnapshot snapshot = co_await serviceCore().getTrafficSnapshot(onlyProxy);
  if (!isLive()) co_return;
  Ref r = ref();
  auto traffics = r.notifier(trafficsProvider);
  traffics->setState(traffics->state().added(snapshot.current));
  r.notifier(totalTrafficProvider)->setState(snapshot.total);
}

}  // namespace tarvolen::state
