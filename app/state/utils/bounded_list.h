// A list with a maximum length that drops its oldest items (a maximum of 0 keeps everything).
#pragma once

#include <QList>

namespace tarvolen::state {

template <class T>
class BoundedList {
 public:
  explicit BoundedList(qsizetype maxLength = 0, QList<T> items = {}) : maxLength_(maxLength), items_(std::move(items)) {
    trim();
  }

  qsizetype maxLength() const { return maxLength_; }
  // Oldest first.
  const QList<T>& items() const { return items_; }
  qsizetype size() const { return items_.size(); }
  bool isEmpty() const { return items_.isEmpty(); }
  auto begin() const { return items_.cbegin(); }
  auto end() const { return items_.cend(); }

  void add(T item) {
    items_.append(std::move(item));
    trim();
  }
  // A new list with the same maximum length and the same items; state is replaced, never changed in place.
  BoundedList copy() const { return BoundedList(maxLength_, items_); }

 private:
  void trim() {
    if (maxLength_ > 0 && items_.size() > maxLength_) items_.remove(0, items_.size() - maxLength_);
  }

  qsizetype maxLength_;
  QList<T> items_;
};

}  // namespace tarvolen::state
