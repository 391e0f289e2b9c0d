// The process-wide offset between the system clock and NTP time, and the corrected clock that protocols with
// timestamps on the wire read instead of the system clock.
#pragma once

#include <chrono>

namespace korvel::ntp {

// Positive when the system clock is behind the NTP server.
void SetOffset(std::chrono::nanoseconds offset);
// The system time plus the offset.
std::chrono::system_clock::time_point Now();

}  // namespace korvel::ntp
