// Setting the operating system's wall clock.
#pragma once

#include <chrono>

#include "korvel/common/base/error.h"

namespace platform::clock {

// Sets the system's real-time clock to t. Fails with the system's message, for example when the process may
// not change the clock.
korvel::Error SetSystemTime(std::chrono::system_clock::time_point t);

}  // namespace platform::clock
