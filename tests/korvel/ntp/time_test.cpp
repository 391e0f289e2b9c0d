/*
 * Checks that Now() adds the process-wide offset to the system clock, bracketing each call between
 * two direct readings.
 */
#include "korvel/ntp/time.h"

#include <gtest/gtest.h>

namespace korvel::ntp {
namespace {

using namespace std::chrono;

TEST(Now, IsTheSystemTimePlusTheOffset) {
  for (nanoseconds off : {nanoseconds(0), nanoseconds(seconds(2)), -nanoseconds(milliseconds(1500)),
                          nanoseconds(hours(24 * 365))}) {
    SCOPED_TRACE(off.count());
    SetOffset(off);
    auto before = system_clock::now();
    auto now = Now();
    auto after = system_clock::now();
    // The system time Now() read lies between the two readings.
    EXPECT_LE(duration_cast<nanoseconds>(now - after), off);
    EXPECT_GE(duration_cast<nanoseconds>(now - before), off);
  }
  // The offset outlives the test, so it goes back to zero for whatever runs next.
  SetOffset(nanoseconds(0));
}

}  // namespace
}  // namespace korvel::ntp
