// A screen handler's guard against running twice at once: a plain flag of the screen's state, set before the first
// await and cleared when the work ends, however it ends. A second trigger while it is set does nothing.
#pragma once

#include <functional>

#include <QCoro/QCoroTask>

namespace tarvolen::settings {

// Runs `work` unless `busy` is set; true when it ran. `busy` must outlive the run (the screen's state holds it).
inline QCoro::Task<bool> runGuarded(bool& busy, std::function<QCoro::Task<>()> work) {
  if (busy) co_return false;
  busy = true;
  struct Clear {
    bool& flag;
    ~Clear() { flag = false; }
  } clear{busy};
  try {
    co_await work();
  } catch (...) {
    // A failed run ends like a finished one: the flag is cleared and the trigger works again.
  }
  co_return true;
}

}  // namespace tarvolen::settings
