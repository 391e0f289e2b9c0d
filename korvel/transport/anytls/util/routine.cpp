/*
 * Runs delayed and periodic actions on the runtime's executor and logs faults thrown by the
 * periodic ones. The watcher's timer handler and its stop function share one state object, whose
 * atomic flag settles which of them acts. The periodic routine is a coroutine that looks at its
 * context before each sleep and after each action.
 */
#include "korvel/transport/anytls/util/routine.h"

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <execinfo.h>

#include <cstdlib>

#include "korvel/common/base/first_of.h"
#include "korvel/common/base/runtime.h"
#include "korvel/log/log.h"

namespace korvel::anytls::util {

// Frame 0 is this function, so the listing starts at 1. Without symbol names each frame prints as
// "?", and free accepts the null pointer.
void LogBug(std::exception_ptr fault) {
  void* frames[64];
  int n = backtrace(frames, 64);
  char** names = backtrace_symbols(frames, n);
  std::string st;
  for (int i = 1; i < n; i++) {
    st += names ? names[i] : "?";
    st += '\n';
  }
  std::free(names);
  log::Errorln("[BUG] %v %s", ErrorFromException(fault), st);
}

std::function<void()> NewDeadlineWatcher(std::chrono::steady_clock::duration d, std::function<void()> action) {
  struct state {
    boost::asio::steady_timer timer{runtime::Executor()};
    std::atomic<bool> stopped{false};
  };
  auto s = std::make_shared<state>();
  s->timer.expires_after(d);
  s->timer.async_wait([s, action = std::move(action)](const boost::system::error_code& ec) {
    // The exchange lets one side win: whoever sets the flag first sees false, the other returns.
    if (ec || s->stopped.exchange(true)) return;
    action();
  });
  return [s] {
    if (s->stopped.exchange(true)) return;
    // The timer's cancel is not safe against its own completion on another thread: post it to the pool,
    // where it runs after the stop flag has already made the handler a no-op.
    boost::asio::post(runtime::Executor(), [s] { s->timer.cancel(); });
  };
}

namespace {

runtime::Task<void> routine(ContextPtr ctx, std::chrono::steady_clock::duration period,
                            std::function<void()> action) {
  for (;;) {
    // A context already done skips the sleep, yet the action still runs once before the check
    // below ends the task.
    if (!ctx->Done()) (void)co_await FirstOf(Sleep(period), ctx->Wait());
    try {
      action();
    } catch (...) {
      LogBug(std::current_exception());
      co_return;
    }
    if (ctx->Done()) co_return;
  }
}

}  // namespace

void StartRoutine(ContextPtr ctx, std::chrono::steady_clock::duration period, std::function<void()> action) {
  runtime::Spawn(routine(std::move(ctx), period, std::move(action)));
}

}  // namespace korvel::anytls::util
