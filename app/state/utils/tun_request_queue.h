// The latest-wins queue of TUN on/off requests: one apply runs at a time, a request for the state being applied
// shares that apply, and every waiter learns the outcome once the queue has drained.
#pragma once

#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

namespace tarvolen::state {

class TunRequestQueue {
 public:
  using Apply = std::function<QCoro::Task<bool>(bool enable)>;

  TunRequestQueue();
  ~TunRequestQueue();
  TunRequestQueue(const TunRequestQueue&) = delete;
  TunRequestQueue& operator=(const TunRequestQueue&) = delete;

  // This request's outcome: false when another state was applied last; otherwise the last apply's error (thrown)
  // or result. A running drain keeps the apply it was started with.
  QCoro::Task<bool> enqueue(bool state, Apply apply);

  bool idle() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tarvolen::state
