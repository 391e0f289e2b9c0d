// Deque: a double-ended queue on a power-of-two ring buffer that doubles when full and halves when it falls to
// a quarter. Not safe for concurrent use: owners that share one lock around it. Misuse (popping an empty
// deque, an index out of range) throws UsageFault, a programming fault that callers never catch.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace korvel::deque {

class UsageFault : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// head_ is the slot of the first element and tail_ the slot after the last, both wrapped by a
// mask, which is why the capacity must be a power of two. head_ equals tail_ both when the ring is
// empty and when it is full, so count_ tells the two apart. T must be default constructible,
// because vacated slots are reset to T{}.
template <class T>
class Deque {
 public:
  int Cap() const { return static_cast<int>(buf_.size()); }
  int Len() const { return count_; }

  void PushBack(T v) {
    growIfFull();
    buf_[tail_] = std::move(v);
    tail_ = next(tail_);
    count_++;
  }
  void PushFront(T v) {
    growIfFull();
    head_ = prev(head_);
    buf_[head_] = std::move(v);
    count_++;
  }

  T PopFront() {
    if (count_ <= 0) throw UsageFault("deque: PopFront() called on empty queue");
    // Resetting the slot releases what the element held now, not when the slot is next
    // overwritten.
    T v = std::exchange(buf_[head_], T{});
    head_ = next(head_);
    count_--;
    shrinkIfExcess();
    return v;
  }
  T PopBack() {
    if (count_ <= 0) throw UsageFault("deque: PopBack() called on empty queue");
    tail_ = prev(tail_);
    T v = std::exchange(buf_[tail_], T{});
    count_--;
    shrinkIfExcess();
    return v;
  }

  const T& Front() const {
    if (count_ <= 0) throw UsageFault("deque: Front() called when empty");
    return buf_[head_];
  }
  const T& Back() const {
    if (count_ <= 0) throw UsageFault("deque: Back() called when empty");
    return buf_[prev(tail_)];
  }

  // The reference points into the ring, so a later push, pop or other call that moves elements or
  // storage can invalidate it.
  const T& At(int i) const {
    checkRange(i);
    return buf_[pos(i)];
  }
  void Set(int i, T v) {
    checkRange(i);
    buf_[pos(i)] = std::move(v);
  }
  void Swap(int i, int j) {
    checkRange(i);
    checkRange(j);
    if (i == j) return;
    std::swap(buf_[pos(i)], buf_[pos(j)]);
  }

  // Puts v at index i; i at or below 0 means the front, at or above Len the back.
  void Insert(int i, T v) {
    if (i <= 0) return PushFront(std::move(v));
    if (i >= count_) return PushBack(std::move(v));
    // Pushes at the nearer end and swaps the new element inward, keeping the others in order. With
    // 6 elements, index 1 takes one swap from the front and index 4 takes two from the back.
    if (i * 2 < count_) {
      PushFront(std::move(v));
      int p = head_;
      for (int k = 0; k < i; k++) {
        int n = next(p);
        std::swap(buf_[p], buf_[n]);
        p = n;
      }
    } else {
      // The old count is saved because PushBack raises count_. The slot is looked up after the
      // push, which may have moved the elements to a new buffer.
      int c = count_;
      PushBack(std::move(v));
      int p = prev(tail_);
      for (int k = 0; k < c - i; k++) {
        int q = prev(p);
        std::swap(buf_[p], buf_[q]);
        p = q;
      }
    }
  }

  T Remove(int i) {
    checkRange(i);
    int p = pos(i);
    // The mirror of Insert: the element is swapped out to the nearer end and popped there, so the
    // rest keep their order and the pop handles shrinking.
    if (i * 2 < count_) {
      for (int k = 0; k < i; k++) {
        int q = prev(p);
        std::swap(buf_[p], buf_[q]);
        p = q;
      }
      return PopFront();
    }
    for (int k = 0; k < count_ - i - 1; k++) {
      int n = next(p);
      std::swap(buf_[p], buf_[n]);
      p = n;
    }
    return PopBack();
  }

  // Moves n elements from the front to the back (n > 0) or from the back to the front (n < 0).
  void Rotate(int n) {
    if (count_ <= 1) return;
    // The remainder keeps the sign of n, so the direction survives: with 5 elements, -7 becomes
    // -2.
    n %= count_;
    if (n == 0) return;
    int mask = Cap() - 1;
    // With more than one element, equal ends mean a full ring. Every slot is in use, so moving
    // both ends rotates it without touching an element: capacity 8, head_ 3 and n -5 give slot 6.
    if (head_ == tail_) {
      head_ = (head_ + n) & mask;
      tail_ = (tail_ + n) & mask;
      return;
    }
    for (; n > 0; n--) {
      buf_[tail_] = std::exchange(buf_[head_], T{});
      head_ = next(head_);
      tail_ = next(tail_);
    }
    for (; n < 0; n++) {
      head_ = prev(head_);
      tail_ = prev(tail_);
      buf_[head_] = std::exchange(buf_[tail_], T{});
    }
  }

  // Returns a position counted from the front, as At takes it, not a buffer slot; -1 when nothing
  // matches.
  template <class P>
  int Index(P&& pred) const {
    for (int i = 0; i < count_; i++)
      if (pred(buf_[pos(i)])) return i;
    return -1;
  }
  template <class P>
  int RIndex(P&& pred) const {
    for (int i = count_ - 1; i >= 0; i--)
      if (pred(buf_[pos(i)])) return i;
    return -1;
  }

  // Keeps the capacity; only the elements are released.
  void Clear() {
    if (count_ == 0) return;
    for (int i = 0; i < count_; i++) buf_[pos(i)] = T{};
    count_ = head_ = tail_ = 0;
  }

  // Makes room for n more elements without further growth. Does not set the minimum capacity.
  void Grow(int n) {
    if (n < 0) throw UsageFault("deque.Grow: negative count");
    if (Cap() - count_ >= n) return;
    // Doubling keeps the capacity a power of two: 5 elements in 8 slots with n = 10 need 15, so c
    // becomes 16.
    int c = Cap() == 0 ? 8 : Cap();
    while (c < count_ + n) c *= 2;
    if (count_ == 0) {
      buf_.assign(c, T{});
      head_ = tail_ = 0;
    } else {
      resize(c);
    }
  }

  // Rounds up to a power of two of at least 8, so 20 gives 32. The buffer is not touched here; the
  // value sets the size of the first allocation on a push and the floor for shrinking.
  void SetBaseCap(int base) {
    int c = 8;
    while (c < base) c *= 2;
    minCap_ = c;
  }

  void CopyInSlice(const std::vector<T>& in) {
    int k = static_cast<int>(in.size());
    if (Cap() < k) {
      int c = Cap();
      if (c == 0) {
        c = 8;
        minCap_ = 8;
      }
      while (c < k) c *= 2;
      // The old contents are being replaced, so nothing is carried over to the larger buffer.
      buf_.assign(c, T{});
    } else if (Cap() > k) {
      Clear();
    }
    for (int i = 0; i < k; i++) buf_[i] = in[i];
    count_ = k;
    head_ = 0;
    // When k fills the buffer exactly, the mask wraps tail_ to 0, the full state with equal ends.
    tail_ = Cap() == 0 ? 0 : k & (Cap() - 1);
  }

  // Copies front first into out, as many as fit; returns the number copied.
  int CopyOutSlice(std::vector<T>& out) const {
    int n = std::min<int>(count_, static_cast<int>(out.size()));
    for (int i = 0; i < n; i++) out[i] = buf_[pos(i)];
    return n;
  }

  std::vector<T> AppendToSlice(std::vector<T> out) const {
    for (int i = 0; i < count_; i++) out.push_back(buf_[pos(i)]);
    return out;
  }

  int Copy(const Deque& src) {
    Clear();
    Grow(src.count_);
    for (int i = 0; i < src.count_; i++) buf_[i] = src.buf_[src.pos(i)];
    count_ = src.count_;
    head_ = 0;
    tail_ = Cap() == 0 ? 0 : count_ & (Cap() - 1);
    return count_;
  }

  // Sequences: call with a visitor (element -> continue).
  auto Iter() const {
    return [this](auto&& visit) {
      // Remembers both ends and compares them before each element, so a visitor that pushes or
      // pops one element is caught when the next is due. Set leaves the ends alone and is allowed.
      int h = head_, t = tail_;
      int p = head_;
      for (int i = 0; i < Len(); i++) {
        if (head_ != h || tail_ != t) throw UsageFault("deque: modified during iteration");
        if (!visit(buf_[p])) return;
        p = next(p);
      }
    };
  }
  auto RIter() const {
    return [this](auto&& visit) {
      int h = head_, t = tail_;
      int p = tail_;
      for (int i = 0; i < Len(); i++) {
        if (head_ != h || tail_ != t) throw UsageFault("deque: modified during iteration");
        p = prev(p);
        if (!visit(buf_[p])) return;
      }
    };
  }
  // Each element has left the deque before the visitor sees it, so the one on which the visitor
  // stops is gone too. Shrinking waits until the loop ends, which saves repeated reallocation.
  auto IterPopFront() {
    return [this](auto&& visit) {
      if (count_ == 0) return;
      while (count_ > 0) {
        T v = std::exchange(buf_[head_], T{});
        head_ = next(head_);
        count_--;
        if (!visit(std::move(v))) break;
      }
      shrinkToFit();
    };
  }
  auto IterPopBack() {
    return [this](auto&& visit) {
      if (count_ == 0) return;
      while (count_ > 0) {
        tail_ = prev(tail_);
        T v = std::exchange(buf_[tail_], T{});
        count_--;
        if (!visit(std::move(v))) break;
      }
      shrinkToFit();
    };
  }

 private:
  int next(int i) const { return (i + 1) & (Cap() - 1); }
  // Masking also wraps below zero: with capacity 8, -1 & 7 is 7.
  int prev(int i) const { return (i - 1) & (Cap() - 1); }
  int pos(int i) const { return (head_ + i) & (Cap() - 1); }

  void checkRange(int i) const {
    if (i < 0 || i >= count_)
      throw UsageFault("deque: index out of range " + std::to_string(i) + " with length " + std::to_string(count_));
  }

  void growIfFull() {
    if (count_ != Cap()) return;
    if (Cap() == 0) {
      if (minCap_ == 0) minCap_ = 8;
      buf_.assign(minCap_, T{});
      head_ = tail_ = 0;
      return;
    }
    resize(count_ * 2);
  }

  // Testing for exactly a quarter is enough when elements leave one at a time. With 16 slots, the
  // pop that leaves 4 elements moves them to 8, half full, so the next push or pop does not resize
  // again.
  void shrinkIfExcess() {
    if (minCap_ < Cap() && count_ * 4 == Cap()) resize(count_ * 2);
  }

  // Uses "at most a quarter", since a run of pops may have gone far past that point.
  void shrinkToFit() {
    if (!(minCap_ < Cap() && count_ * 4 <= Cap())) return;
    if (count_ == 0) {
      buf_.assign(minCap_, T{});
      head_ = tail_ = 0;
      return;
    }
    int c = minCap_ == 0 ? 8 : minCap_;
    while (c < count_) c *= 2;
    resize(c);
  }

  // size must be a power of two no smaller than count_. Elements are laid out from slot 0, and the
  // mask gives tail_ 0 when they fill the new buffer.
  void resize(int size) {
    std::vector<T> nb(size);
    for (int i = 0; i < count_; i++) nb[i] = std::move(buf_[pos(i)]);
    buf_.swap(nb);
    head_ = 0;
    tail_ = count_ & (size - 1);
  }

  std::vector<T> buf_;
  int head_ = 0;
  int tail_ = 0;
  int count_ = 0;
  int minCap_ = 0;
};

}  // namespace korvel::deque
