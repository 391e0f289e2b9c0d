// The argument of a family member: when two arguments select the same member (equality and hash) and how the
// member prints. Integers, texts, enumerations and records compare by value; a tuple component by component; a
// collection as an object: the same stored collection, and a read-only view never equals the collection itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "app/models/enum.h"
#include "app/state/container/change_rule.h"

namespace tarvolen::state {

// A collection handed out by a record as a read-only view; as a family argument it differs from the collection.
template <class C>
struct ReadOnlyView {
  C collection;
};
template <class C>
ReadOnlyView<C> readOnlyView(C collection) {
  return {std::move(collection)};
}

// A collection argument compared as an object; made from the collection itself or from a read-only view of it.
template <class C>
class ObjectArg {
 public:
  ObjectArg(C collection) : value_(std::move(collection)) {}  // NOLINT(google-explicit-constructor)
  ObjectArg(ReadOnlyView<C> view) : value_(std::move(view.collection)), view_(true) {}  // NOLINT
  const C& value() const { return value_; }
  bool isView() const { return view_; }

 private:
  C value_;
  bool view_ = false;
};

template <class A>
struct FamilyArg {
  static bool equal(const A& a, const A& b) {
    if constexpr (CollectionIdentity<A>::isCollection)
      return CollectionIdentity<A>::of(a) == CollectionIdentity<A>::of(b);
    else
      return a == b;
  }
  static std::size_t hash(const A& a) {
    if constexpr (CollectionIdentity<A>::isCollection)
      return std::hash<const void*>{}(CollectionIdentity<A>::of(a));
    else if constexpr (models::Enumeration<A>)
      return std::hash<int>{}(static_cast<int>(a));
    else if constexpr (requires { A::recordName(); })
      return hashOf(a);  // the record's value hash (found by argument-dependent lookup)
    else
      return std::hash<A>{}(a);
  }
  static std::string text(const A& a) {
    if constexpr (models::Enumeration<A>)
      return models::enumText(a);
    else if constexpr (std::is_same_v<A, std::string>)
      return a;
    else if constexpr (std::is_same_v<A, bool>)
      return a ? "true" : "false";
    else if constexpr (std::is_arithmetic_v<A>)
      return std::to_string(a);
    else
      return a.toString();
  }
};

template <class A>
struct FamilyArg<std::optional<A>> {
  static bool equal(const std::optional<A>& a, const std::optional<A>& b) {
    if (!a || !b) return !a && !b;
    return FamilyArg<A>::equal(*a, *b);
  }
  static std::size_t hash(const std::optional<A>& a) { return a ? FamilyArg<A>::hash(*a) : 0x6e6f6e65; }
  static std::string text(const std::optional<A>& a) { return a ? FamilyArg<A>::text(*a) : "null"; }
};

template <class C>
struct FamilyArg<ObjectArg<C>> {
  static bool equal(const ObjectArg<C>& a, const ObjectArg<C>& b) {
    return a.isView() == b.isView() && objectOf(a.value()) == objectOf(b.value());
  }
  static std::size_t hash(const ObjectArg<C>& a) {
    return std::hash<const void*>{}(objectOf(a.value())) ^ (a.isView() ? 0x76696577 : 0);
  }
  // A list is an object even when empty; other collections by their storage.
  static const void* objectOf(const C& c) {
    if constexpr (requires { c.objectId(); }) return c.objectId();
    else return CollectionIdentity<C>::of(c);
  }
  static std::string text(const ObjectArg<C>& a) {
    std::string out = "[";
    for (const auto& e : a.value()) {
      if (out.size() > 1) out += ", ";
      out += FamilyArg<std::decay_t<decltype(e)>>::text(e);
    }
    return out + "]";
  }
};

template <class... A>
struct FamilyArg<std::tuple<A...>> {
  using Tuple = std::tuple<A...>;
  static bool equal(const Tuple& a, const Tuple& b) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      return (FamilyArg<A>::equal(std::get<I>(a), std::get<I>(b)) && ...);
    }(std::index_sequence_for<A...>{});
  }
  static std::size_t hash(const Tuple& a) {
    std::size_t seed = sizeof...(A);
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((seed ^= FamilyArg<A>::hash(std::get<I>(a)) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2)), ...);
    }(std::index_sequence_for<A...>{});
    return seed;
  }
  // "(a, b)": a tuple brings its own parentheses.
  static std::string text(const Tuple& a) {
    std::string out = "(";
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((out += (I == 0 ? "" : ", "), out += FamilyArg<A>::text(std::get<I>(a))), ...);
    }(std::index_sequence_for<A...>{});
    return out + ")";
  }
};

template <class A>
inline constexpr bool kIsTupleArg = false;
template <class... A>
inline constexpr bool kIsTupleArg<std::tuple<A...>> = true;

}  // namespace tarvolen::state
