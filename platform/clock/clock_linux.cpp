/*
 * Splits a time point into whole seconds and nanoseconds for clock_settime and returns the errno
 * of a failed call as an error.
 */
#include <cerrno>
#include <ctime>

#include "korvel/common/base/format.h"
#include "platform/clock/clock.h"

namespace platform::clock {

korvel::Error SetSystemTime(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  // Division truncates toward zero, so times before 1970 leave a negative remainder, which
  // clock_settime rejects: -1.5 s gives -1 and -500000000, corrected to -2 and 500000000.
  if (ts.tv_nsec < 0) {
    ts.tv_nsec += 1'000'000'000;
    --ts.tv_sec;
  }
  if (clock_settime(CLOCK_REALTIME, &ts) != 0) return korvel::Errorf("clock_settime: %w", korvel::ErrorFromErrno(errno));
  return {};
}

}  // namespace platform::clock
