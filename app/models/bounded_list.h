// A list with a maximum length that drops its oldest items (a maximum of 0 keeps everything). A value record like
// the other state records (equality, hash, text form), so that the state holding one announces a change only when
// the list differs; its items are immutable storage shared by copies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "app/models/record.h"

namespace tarvolen::models {

template <class T>
class BoundedList {
 public:
  // The initial items are trimmed at once.
  explicit BoundedList(std::int64_t maxLength = 0, std::vector<T> items = {})
      : maxLength_(maxLength), items_(trimmed(std::move(items))) {}

  std::int64_t maxLength() const { return maxLength_; }
  // Oldest first.
  const List<T>& items() const { return items_; }
  std::size_t size() const { return items_.size(); }
  bool isEmpty() const { return items_.isEmpty(); }
  const T& operator[](std::size_t i) const { return items_[i]; }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

  // Appends the item, then drops the oldest beyond the maximum.
  void add(T item) {
    std::vector<T> next = items_.items();
    next.push_back(std::move(item));
    items_ = trimmed(std::move(next));
  }
  // A new list with the same maximum length and the same items: state is replaced, never changed in place.
  BoundedList copy() const { return *this; }
  // copy() with the item added.
  BoundedList added(T item) const {
    BoundedList next = copy();
    next.add(std::move(item));
    return next;
  }

  TV_RECORD(BoundedList, ::tarvolen::models::field("maxLength", &Self::maxLength_),
            ::tarvolen::models::field("items", &Self::items_))

 private:
  std::vector<T> trimmed(std::vector<T> items) const {
    if (maxLength_ > 0 && static_cast<std::int64_t>(items.size()) > maxLength_)
      items.erase(items.begin(), items.end() - maxLength_);
    return items;
  }

  std::int64_t maxLength_;
  List<T> items_;
};

}  // namespace tarvolen::models
