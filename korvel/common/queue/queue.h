// Queue: a lock-guarded list with appending at the back and removal at the front. Unbounded; users bound it.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace korvel::queue {

template <class T>
class Queue {
 public:
  // The capacity is a hint only.
  explicit Queue(int64_t capacityHint = 0) { (void)capacityHint; }

  template <class... Ts>
  void Put(Ts&&... items) {
    if constexpr (sizeof...(items) > 0) {
      std::unique_lock lk(lock_);
      (items_.push_back(std::forward<Ts>(items)), ...);
    }
  }

  // The oldest item, removed; T{} when empty.
  T Pop() {
    std::unique_lock lk(lock_);
    if (items_.empty()) return T{};
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }

  // The newest item; T{} when empty.
  T Last() const {
    std::shared_lock lk(lock_);
    if (items_.empty()) return T{};
    return items_.back();
  }

  std::vector<T> Copy() const {
    std::shared_lock lk(lock_);
    return std::vector<T>(items_.begin(), items_.end());
  }

  int64_t Len() const {
    std::shared_lock lk(lock_);
    return static_cast<int64_t>(items_.size());
  }

 private:
  std::deque<T> items_;
  mutable std::shared_mutex lock_;
};

}  // namespace korvel::queue
