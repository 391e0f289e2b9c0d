/*
 * Holds the process-wide initialised flag and current configuration, and stops the listeners
 * before the executor.
 */
#include "core/host/state.h"

#include <atomic>

#include "korvel/hub/executor/executor.h"
#include "korvel/listener/legacy/legacy.h"

namespace tarvolen::core {

namespace {
std::atomic<bool> initialised{false};
// The atomic covers swapping the pointer only; changes inside the shared Config still need the
// core-wide lock.
std::atomic<std::shared_ptr<korvel::config::Config>> current;
}  // namespace

bool isInitialised() { return initialised.load(); }
void setInitialised(bool on) { initialised.store(on); }

std::shared_ptr<korvel::config::Config> currentConfig() { return current.load(); }
void setCurrentConfig(std::shared_ptr<korvel::config::Config> config) { current.store(std::move(config)); }

bool handleShutdown() {
  korvel::listener::StopListener();
  korvel::hub::executor::Shutdown();
  setInitialised(false);
  return true;
}

}  // namespace tarvolen::core
