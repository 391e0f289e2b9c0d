// The one source of time for the schedules of providers: the fetcher's pulls and the health check's ticks.
// Tests hand in a clock that moves only when they let it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>

#include "korvel/common/base/context.h"

namespace korvel::resource {

using TimePoint = std::chrono::system_clock::time_point;

struct Clock {
  std::function<TimePoint()> Now;
  // Waits d (a zero or negative d at once); false when ctx ended first.
  std::function<boost::asio::awaitable<bool>(ContextPtr ctx, std::chrono::nanoseconds d)> Wait;
};

// Wall time and the runtime's timers.
Clock SystemClock();

}  // namespace korvel::resource
