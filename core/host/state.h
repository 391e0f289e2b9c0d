// The core's own state: whether the kernel was initialised, and the stop steps shared by "shutdown" and the
// end of the link.
#pragma once

#include <memory>

namespace korvel::config {
struct Config;
}

namespace tarvolen::core {

bool isInitialised();
void setInitialised(bool on);

// The configuration last applied by a set-up, patched in place by live updates; none before the first set-up.
// Read and changed under the core-wide lock.
std::shared_ptr<korvel::config::Config> currentConfig();
void setCurrentConfig(std::shared_ptr<korvel::config::Config> config);

// Stops every legacy listener and the TUN device, runs the executor's shutdown and clears the initialised flag;
// takes no lock and leaves the running flag alone; true.
bool handleShutdown();

}  // namespace tarvolen::core
