// A task group that runs at most a given number of tasks at once and waits for all of them, on an awaitable
// counting semaphore: adding a task while the group is full suspends the adder until a place frees.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "korvel/common/base/waiter.h"
#include "korvel/common/xsync/wait_group.h"

namespace korvel::provider {

class Semaphore {
 public:
  explicit Semaphore(int64_t places);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // True with a place taken; false when the wait was cancelled first (nothing taken).
  boost::asio::awaitable<bool> Acquire();
  // Gives a place back, to the longest waiter first.
  void Release();

 private:
  using W = detail::Waiter<bool>;
  struct State {
    std::mutex mu;
    int64_t free = 0;
    std::deque<W::Ptr> waiters;
  };
  std::shared_ptr<State> s_;
};

class TaskGroup {
 public:
  explicit TaskGroup(int64_t limit) : sem_(std::make_shared<Semaphore>(limit)) {}
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Waits for a free place, then starts task on a strand of its own; false (task not started) when the wait
  // was cancelled.
  boost::asio::awaitable<bool> Go(boost::asio::awaitable<void> task);
  // Until every started task has ended.
  boost::asio::awaitable<void> Wait();

 private:
  std::shared_ptr<Semaphore> sem_;
  std::shared_ptr<xsync::WaitGroup> wg_ = std::make_shared<xsync::WaitGroup>();
};

}  // namespace korvel::provider
