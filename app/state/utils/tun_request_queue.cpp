/*
 * Runs the applies one after another in a single drain coroutine until the last requested state is
 * the one applied, then answers the callers together. enqueue() records its request and waits on
 * its own OneShot; the first caller also starts the drain. The shared Impl carries the state
 * between them.
 */
#include "app/state/utils/tun_request_queue.h"

#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "app/state/utils/one_shot.h"

namespace tarvolen::state {

struct TunRequestQueue::Impl {
  struct Waiter {
    bool state;
    std::shared_ptr<OneShot<bool>> answer;
  };
  std::optional<bool> requested;
  bool draining = false;
  std::vector<Waiter> waiters;

  // Held by the drain itself, so a queue dropped mid-apply still answers its waiters.
  static QCoro::Task<void> drain(std::shared_ptr<Impl> self, Apply apply) {
    self->draining = true;
    bool applied = false;
    bool result = false;
    std::exception_ptr failure;
    do {
      // Read again each round, as requests made during the co_await overwrite it. With on running,
      // off then on ends the loop without a second apply, and the off caller gets false.
      applied = *self->requested;
      failure = nullptr;
      result = false;
      try {
        result = co_await apply(applied);
      } catch (...) {
        failure = std::current_exception();
      }
    } while (*self->requested != applied);
    // The queue is reset before any answer, because completing an answer resumes its caller at
    // once, and that caller may enqueue again and start a new drain.
    auto waiters = std::exchange(self->waiters, {});
    self->requested.reset();
    self->draining = false;
    for (auto& w : waiters) {
      if (w.state != applied) {
        w.answer->complete(false);
      } else if (failure) {
        w.answer->fail(failure);
      } else {
        w.answer->complete(result);
      }
    }
  }
};

TunRequestQueue::TunRequestQueue() : impl_(std::make_shared<Impl>()) {}
TunRequestQueue::~TunRequestQueue() = default;

bool TunRequestQueue::idle() const { return !impl_->draining && impl_->waiters.empty(); }

QCoro::Task<bool> TunRequestQueue::enqueue(bool state, Apply apply) {
  std::shared_ptr<Impl> impl = impl_;
  auto mine = OneShot<bool>::make();
  impl->requested = state;
  impl->waiters.push_back({state, mine});
  // The request is stored first because the drain starts running inside this call and reads it
  // immediately.
  if (!impl->draining) Impl::drain(impl, std::move(apply));
  auto got = co_await mine->wait();
  co_return got.value_or(false);
}

}  // namespace tarvolen::state
