// The desktop's proxy calls as the system-proxy tests see them: each call is recorded (and again in `finished`
// once it has answered) and answers `answer` after `delay` on the virtual clock, or never with `hang`.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "app/state/listeners/system_proxy_listener.h"
#include "app/state/utils/clock.h"

namespace tarvolen::state::testing {

struct FakeNativeProxy {
  explicit FakeNativeProxy(VirtualClock& c) : clock(c) {}
  QCoro::Task<NativeProxyAnswer> call(std::string what) {
    using namespace std::chrono_literals;
    calls.push_back(what);
    if (hang) co_await clock.sleep(24h);
    if (delay.count() > 0) co_await clock.sleep(delay);
    finished.push_back(what);
    co_return answer;
  }
  NativeProxyApplier::Start start() {
    return [this](std::int64_t port, std::vector<std::string> bypass) {
      std::string text = "start " + std::to_string(port);
      for (const auto& b : bypass) text += " " + b;
      return call(text);
    };
  }
  NativeProxyApplier::Stop stop() {
    return [this] { return call("stop"); };
  }
  VirtualClock& clock;
  std::chrono::milliseconds delay{0};
  bool hang = false;
  NativeProxyAnswer answer = std::optional<bool>(true);
  std::vector<std::string> calls, finished;
};

}  // namespace tarvolen::state::testing
