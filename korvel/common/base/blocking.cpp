#include "korvel/common/base/blocking.h"
#include "korvel/common/base/release_blocking.h"

#include <algorithm>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <mutex>

#include "korvel/common/base/waiter.h"

namespace korvel::runtime {
namespace {

namespace asio = boost::asio;
using jobWaiter = korvel::detail::Waiter<Error>;

unsigned threadCount() { return std::clamp(NumCPU(), 2u, 4u); }

// Never destroyed: a job stuck in a system call must not hold up the process's exit.
asio::thread_pool& threads() {
  static auto* pool = new asio::thread_pool(threadCount());
  return *pool;
}

struct job {
  jobWaiter::Ptr w;
  std::function<void()> fn;
};

}  // namespace

struct BlockingLane::State : std::enable_shared_from_this<BlockingLane::State> {
  std::string name;
  unsigned limit = 1;
  std::mutex mu;
  unsigned running = 0;
  std::deque<job> queued;

  void Submit(job j) {
    {
      std::lock_guard lk(mu);
      if (running >= limit) {
        queued.push_back(std::move(j));
        return;
      }
      ++running;
    }
    start(std::move(j));
  }

 private:
  void start(job j) {
    asio::post(threads(), [self = shared_from_this(), j = std::move(j)] {
      if (j.w->Pending()) {  // given up before it started: skip it
        j.fn();
        j.w->Complete(Error());
      }
      self->finished();
    });
  }
  void finished() {
    job next;
    {
      std::lock_guard lk(mu);
      while (!queued.empty() && !queued.front().w->Pending()) queued.pop_front();
      if (queued.empty()) {
        --running;
        return;
      }
      next = std::move(queued.front());
      queued.pop_front();
    }
    start(std::move(next));
  }
};

BlockingLane::BlockingLane(std::string name, unsigned limit) : state_(std::make_shared<State>()) {
  state_->name = std::move(name);
  state_->limit = std::max(1u, limit);
}

// Jobs in flight keep the state alive.
BlockingLane::~BlockingLane() = default;

const std::string& BlockingLane::Name() const { return state_->name; }
unsigned BlockingLane::Limit() const { return state_->limit; }

unsigned BlockingThreads() { return threadCount(); }

void ReleaseBlocking(std::shared_ptr<const void> big) {
  if (!big) return;
  asio::post(threads(), [b = std::move(big)]() mutable { b.reset(); });
}

namespace detail {

Task<Error> RunBlocking(BlockingLane* lane, std::function<void()> fn) {
  std::shared_ptr<BlockingLane::State> state = lane ? lane->state_ : nullptr;
  // Named, not a temporary of the co_await expression: g++ 12 may destroy such temporaries twice.
  auto init = [state0 = std::move(state), fn0 = std::move(fn)](auto handler) mutable {
    // Once the waiter can complete, the awaiting frame (and this lambda with it) may be gone: use locals.
    auto state = std::move(state0);
    job j{jobWaiter::Make(std::move(handler), [](const jobWaiter::Ptr& w) { w->Complete(ErrCanceled()); }),
          std::move(fn0)};
    if (state) {
      state->Submit(std::move(j));
      return;
    }
    asio::post(threads(), [j = std::move(j)] {
      if (!j.w->Pending()) return;
      j.fn();
      j.w->Complete(Error());
    });
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Error)>(std::move(init),
                                                                                      asio::use_awaitable);
}

}  // namespace detail
}  // namespace korvel::runtime
