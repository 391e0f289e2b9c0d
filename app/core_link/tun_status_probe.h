// A shared query of the core's TUN state: concurrent queries share one run, and a forced query makes every
// earlier run stale so that only the newest result is reported.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>

#include <QCoro/QCoroTask>

#include "app/state/utils/one_shot.h"
#include "app/state/utils/clock.h"

namespace tarvolen::corelink {

class TunStatusProbe {
 public:
  struct Config {
    std::function<bool()> isEnabled;            // the core endpoint is connected
    std::function<bool()> fallback;             // the last known state
    std::function<void(bool)> onResult;         // a fresh result
    std::function<void(std::exception_ptr)> onError;
    std::function<QCoro::Task<bool>()> query;   // the core's TUN status call
    std::chrono::milliseconds timeLimit = std::chrono::seconds(3);
  };

  TunStatusProbe(state::Clock& clock, Config config);
  ~TunStatusProbe();

  // Never fails: the fallback stands in for a stale or failed query.
  QCoro::Task<bool> query(bool force = false);
  std::int64_t generation() const { return generation_; }

 private:
  QCoro::Task<void> run(std::int64_t generation, std::shared_ptr<state::OneShot<bool>> done);

  state::Clock& clock_;
  Config config_;
  std::shared_ptr<state::OneShot<bool>> inFlight_;
  std::int64_t generation_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tarvolen::corelink
