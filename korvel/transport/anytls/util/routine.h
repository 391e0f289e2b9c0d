// Background work of the session layer: a one-shot watcher that acts after a delay unless stopped, and a
// periodic routine that lives as long as its context.
#pragma once

#include <chrono>
#include <exception>
#include <functional>

#include "korvel/common/base/context.h"

namespace korvel::anytls::util {

// Runs action once after d unless the returned stop action runs first; stopping again does nothing.
std::function<void()> NewDeadlineWatcher(std::chrono::steady_clock::duration d, std::function<void()> action);

// Repeats: sleep for period, run action, end once ctx is done. A context that ends during a sleep wakes it, so
// the action runs once more at once and the task ends. A fault in the action ends the task and is logged as
// "[BUG] %v %s".
void StartRoutine(ContextPtr ctx, std::chrono::steady_clock::duration period, std::function<void()> action);

// Logs a caught fault as an error "[BUG] %v %s" with the stack where it was caught.
void LogBug(std::exception_ptr fault);

}  // namespace korvel::anytls::util
