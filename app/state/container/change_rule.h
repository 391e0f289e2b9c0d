// When the container announces a new state: value inequality of the state type, except that lists, sets, maps and
// bounded lists compare as objects (a new collection is always a change, the same one never is), and a real that is
// not a number always counts as changed. A few providers compare lists element by element instead.
#pragma once

#include <optional>
#include <type_traits>

#include "app/state/container/async_value.h"

namespace tarvolen::models {
template <class T>
class List;
template <class T>
class Set;
template <class K, class V>
class Map;
template <class T>
class BoundedList;
}  // namespace tarvolen::models

namespace tarvolen::state {

enum class ChangeRule { byValue, elementWise };

// The storage a collection shows, as its object identity; null for an empty one. An empty collection has no
// storage, so two of them are told apart by the container's cell (an assignment always makes a new object).
template <class T>
struct CollectionIdentity {
  static constexpr bool isCollection = false;
};
template <class T>
struct CollectionIdentity<models::List<T>> {
  static constexpr bool isCollection = true;
  static const void* of(const models::List<T>& c) { return c.isEmpty() ? nullptr : c.items().data(); }
};
template <class T>
struct CollectionIdentity<models::Set<T>> {
  static constexpr bool isCollection = true;
  static const void* of(const models::Set<T>& c) { return c.isEmpty() ? nullptr : c.items().data(); }
};
template <class K, class V>
struct CollectionIdentity<models::Map<K, V>> {
  static constexpr bool isCollection = true;
  static const void* of(const models::Map<K, V>& c) { return c.isEmpty() ? nullptr : c.entries().data(); }
};
template <class T>
struct CollectionIdentity<models::BoundedList<T>> {
  static constexpr bool isCollection = true;
  static const void* of(const models::BoundedList<T>& c) { return c.isEmpty() ? nullptr : c.items().items().data(); }
};

// Whether two successive states count as the same (nothing announced) under the value rule.
template <class T>
struct SameState {
  static bool same(const T& a, const T& b) {
    if constexpr (CollectionIdentity<T>::isCollection) {
      const void* id = CollectionIdentity<T>::of(a);
      return id != nullptr && id == CollectionIdentity<T>::of(b);
    } else {
      return a == b;  // a NaN never equals itself, so it always counts as changed
    }
  }
};

template <class T>
struct SameState<std::optional<T>> {
  static bool same(const std::optional<T>& a, const std::optional<T>& b) {
    if (!a || !b) return !a && !b;
    return SameState<T>::same(*a, *b);
  }
};

template <class T>
struct SameState<AsyncValue<T>> {
  static bool same(const AsyncValue<T>& a, const AsyncValue<T>& b) {
    return a.kind() == b.kind() && a.error() == b.error() && SameState<std::optional<T>>::same(a.value(), b.value());
  }
};

// Element-wise: lists of the same length whose elements are pairwise equal by value; for asynchronous lists the
// current values compare so (two without a value are equal), whatever the loading or error state around them.
template <class T>
struct SameElements {
  static bool same(const T& a, const T& b) {
    if constexpr (requires { a == b; })
      return a == b;
    else
      return SameState<T>::same(a, b);
  }
};
template <class T>
struct SameElements<AsyncValue<T>> {
  static bool same(const AsyncValue<T>& a, const AsyncValue<T>& b) {
    const T* x = a.valueOrNull();
    const T* y = b.valueOrNull();
    if (!x || !y) return !x && !y;
    return *x == *y;
  }
};

template <class T>
bool sameState(ChangeRule rule, const T& a, const T& b) {
  return rule == ChangeRule::elementWise ? SameElements<T>::same(a, b) : SameState<T>::same(a, b);
}

}  // namespace tarvolen::state
