// Laying cards out in rows of a column count: chunkIterable cuts a sequence into rows, takeOrFill pads the last
// row with fillers. Both are lazy views over the caller's items, which must outlive them.
#pragma once

#include <cstddef>
#include <iterator>
#include <span>
#include <utility>
#include <vector>

namespace tarvolen::settings {

// Rows of `size` items (a size below 1 counts as 1); the last row holds the rest; no row for no items.
template <class T>
class ChunkView {
 public:
  ChunkView(std::span<const T> items, std::ptrdiff_t size) : items_(items), size_(size < 1 ? 1 : size) {}

  class iterator {
   public:
    using value_type = std::span<const T>;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    iterator(std::span<const T> items, std::size_t at, std::size_t size) : items_(items), at_(at), size_(size) {}
    value_type operator*() const { return items_.subspan(at_, std::min(size_, items_.size() - at_)); }
    iterator& operator++() {
      at_ = std::min(items_.size(), at_ + size_);
      return *this;
    }
    iterator operator++(int) {
      iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const iterator& o) const { return at_ == o.at_; }

   private:
    std::span<const T> items_;
    std::size_t at_ = 0;
    std::size_t size_ = 1;
  };

  iterator begin() const { return {items_, 0, static_cast<std::size_t>(size_)}; }
  iterator end() const { return {items_, items_.size(), static_cast<std::size_t>(size_)}; }

 private:
  std::span<const T> items_;
  std::ptrdiff_t size_;
};

template <class T>
ChunkView<T> chunkIterable(const std::vector<T>& items, std::ptrdiff_t size) {
  return ChunkView<T>(std::span<const T>(items), size);
}
// A view over a temporary would outlive it.
template <class T>
void chunkIterable(std::vector<T>&& items, std::ptrdiff_t size) = delete;

// Exactly `count` elements: the items in order, stopped after `count`, then filler(i) for each missing i.
template <class T, class Filler>
class TakeOrFillView {
 public:
  TakeOrFillView(std::span<const T> items, std::size_t count, Filler filler)
      : items_(items), count_(count), filler_(std::move(filler)) {}

  class iterator {
   public:
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    iterator(const TakeOrFillView* view, std::size_t at) : view_(view), at_(at) {}
    T operator*() const { return at_ < view_->items_.size() ? view_->items_[at_] : view_->filler_(at_); }
    iterator& operator++() {
      ++at_;
      return *this;
    }
    iterator operator++(int) {
      iterator old = *this;
      ++at_;
      return old;
    }
    bool operator==(const iterator& o) const { return at_ == o.at_; }

   private:
    const TakeOrFillView* view_ = nullptr;
    std::size_t at_ = 0;
  };

  iterator begin() const { return {this, 0}; }
  iterator end() const { return {this, count_}; }

 private:
  std::span<const T> items_;
  std::size_t count_;
  Filler filler_;
};

template <class T, class Filler>
TakeOrFillView<T, Filler> takeOrFill(std::span<const T> items, std::ptrdiff_t count, Filler filler) {
  return TakeOrFillView<T, Filler>(items, count < 0 ? 0 : static_cast<std::size_t>(count), std::move(filler));
}

}  // namespace tarvolen::settings
