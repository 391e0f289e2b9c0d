// The quick connection test the connection switch runs first, and the connection tick's run time and traffic poll.
#pragma once

#include <QCoro/QCoroTask>

#include "app/core_link/actions/action_context.h"
#include "app/state/providers/simple_notifiers.h"

namespace tarvolen::state {

inline constexpr std::string_view kCoreStillConnecting = "Core is still connecting";
inline constexpr std::string_view kCoreNotConnected = "Core did not become connected";

class CommonActionNotifier : public ActionNotifier {
 public:
  // Returns when the core is connected, starting it when it is disconnected; a quickConnection failure otherwise.
  QCoro::Task<void> ensureCoreConnected(ActionContext ctx = {});
  // runTimeProvider from the run's start time (none when not started).
  void updateRunTime();
  // One traffic poll; none while another runs. A failure is passed on.
  QCoro::Task<void> pollTraffic();
  bool trafficPollBusy() const { return trafficPollBusy_; }

 private:
  bool trafficPollBusy_ = false;
};

extern const NotifierProvider<CommonActionNotifier> commonActionProvider;

}  // namespace tarvolen::state
