// A growable ring of values: the slot count doubles when a push finds it full, keeping the order.
#pragma once

#include <cstddef>
#include <vector>

namespace korvel::tuic::congestion_v2 {

// Stops the process on a container misuse (a pop from an empty queue and the like).
[[noreturn]] void containerMisuse(const char* what);

template <class T>
class RingBuffer {
 public:
  void Init(size_t n) {
    ring_.assign(n, T{});
    head_ = tail_ = 0;
    full_ = false;
  }
  size_t Len() const {
    if (full_) return ring_.size();
    if (tail_ >= head_) return tail_ - head_;
    return tail_ + ring_.size() - head_;
  }
  bool Empty() const { return !full_ && head_ == tail_; }
  size_t Slots() const { return ring_.size(); }

  void PushBack(const T& x) {
    if (full_ || ring_.empty()) grow();
    ring_[tail_] = x;
    tail_ = wrap(tail_ + 1);
    full_ = tail_ == head_;
  }
  T PopFront() {
    if (Empty()) containerMisuse("pop from an empty queue");
    full_ = false;
    T x = ring_[head_];
    ring_[head_] = T{};
    head_ = wrap(head_ + 1);
    return x;
  }
  T& Front() {
    if (Empty()) containerMisuse("front from an empty queue");
    return ring_[head_];
  }
  T& Back() {
    if (Empty()) containerMisuse("back from an empty queue");
    return ring_[wrap(head_ + Len() - 1)];
  }
  T& Offset(size_t i) {
    if (i >= Len()) containerMisuse("offset from invalid index");
    return ring_[wrap(head_ + i)];
  }
  void Clear() {
    for (auto& s : ring_) s = T{};
    head_ = tail_ = 0;
    full_ = false;
  }

 private:
  void grow() {
    size_t n = ring_.size(), len = Len();
    std::vector<T> next(n == 0 ? 1 : 2 * n);
    for (size_t i = 0; i < len; ++i) next[i] = ring_[(head_ + i) % n];
    ring_.swap(next);
    head_ = 0;
    tail_ = n;
    full_ = false;
  }
  // i below twice the slot count (a position plus an offset within the ring): no division on the packet path.
  size_t wrap(size_t i) const { return i >= ring_.size() ? i - ring_.size() : i; }
  std::vector<T> ring_;
  size_t head_ = 0, tail_ = 0;
  bool full_ = false;
};

}  // namespace korvel::tuic::congestion_v2
