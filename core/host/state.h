// The core's own state: whether the kernel was initialised, and the stop steps shared by "shutdown" and the
// end of the link.
#pragma once

namespace tarvolen::core {

bool isInitialised();
void setInitialised(bool on);

// Stops what the kernel runs and clears the initialised flag; takes no lock; true.
bool handleShutdown();

}  // namespace tarvolen::core
