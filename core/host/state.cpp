#include "core/host/state.h"

#include <atomic>

namespace tarvolen::core {

namespace {
std::atomic<bool> initialised{false};
}  // namespace

bool isInitialised() { return initialised.load(); }
void setInitialised(bool on) { initialised.store(on); }

bool handleShutdown() {
  // The listeners and the executor's shutdown join here once the kernel runs them.
  setInitialised(false);
  return true;
}

}  // namespace tarvolen::core
