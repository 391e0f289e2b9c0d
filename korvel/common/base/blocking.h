// The kernel's one pool for blocking work (file I/O, locks on files, big parses): a few threads of their own,
// apart from the io threads, awaited from a coroutine that resumes on its own executor.
//
// The wait is cancellable (a first-of race, WithTimeout, WithContext): a cancelled waiter resumes at once with
// ErrCanceled; a job already running finishes on its thread and its result is dropped, one still queued is
// skipped. A lane bounds how many of its jobs run at once (a parse that must not take the whole pool); jobs
// past the bound wait in the lane, in order.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "korvel/common/base/error.h"
#include "korvel/common/base/runtime.h"

namespace korvel::runtime {

class BlockingLane;

namespace detail {
// Runs job on the blocking pool (through lane when given) and resumes once it has run: the empty error, or
// ErrCanceled when the wait was cancelled first. The job must not throw.
Task<Error> RunBlocking(BlockingLane* lane, std::function<void()> job);
}  // namespace detail

class BlockingLane {
 public:
  // At most `limit` (at least 1) of this lane's jobs run at once.
  BlockingLane(std::string name, unsigned limit);
  ~BlockingLane();
  BlockingLane(const BlockingLane&) = delete;
  BlockingLane& operator=(const BlockingLane&) = delete;

  const std::string& Name() const;
  unsigned Limit() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  friend Task<Error> detail::RunBlocking(BlockingLane*, std::function<void()>);
};

// Number of threads of the blocking pool.
unsigned BlockingThreads();

namespace detail {
template <class R>
struct BlockingOut {
  using Type = Result<R>;
};
template <class U>
struct BlockingOut<Result<U>> {
  using Type = Result<U>;
};
}  // namespace detail

// Runs fn on the blocking pool and gives its result: a function returning Result<U> gives that Result<U>, any
// other R gives Result<R>. A thrown exception becomes the error (ErrorFromException).
template <class F, class R = std::invoke_result_t<F&>>
Task<typename detail::BlockingOut<R>::Type> Blocking(BlockingLane* lane, F fn) {
  using Out = typename detail::BlockingOut<R>::Type;
  auto out = std::make_shared<std::optional<Out>>();
  // Named, not a temporary of the co_await expression: g++ 12 may destroy such temporaries twice.
  std::function<void()> job = [out, fn = std::move(fn)]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        out->emplace();
      } else {
        out->emplace(fn());
      }
    } catch (...) {
      out->emplace(std::unexpected<Error>(ErrorFromException(std::current_exception())));
    }
  };
  Error e = co_await detail::RunBlocking(lane, std::move(job));
  if (e) co_return std::unexpected<Error>(std::move(e));
  co_return std::move(**out);
}

template <class F, class R = std::invoke_result_t<F&>>
Task<typename detail::BlockingOut<R>::Type> Blocking(F fn) {
  return Blocking(static_cast<BlockingLane*>(nullptr), std::move(fn));
}

template <class F, class R = std::invoke_result_t<F&>>
Task<typename detail::BlockingOut<R>::Type> Blocking(BlockingLane& lane, F fn) {
  return Blocking(&lane, std::move(fn));
}

}  // namespace korvel::runtime
