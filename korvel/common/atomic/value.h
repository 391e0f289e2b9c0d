// Lock-free cells for shared records and globals: a Boolean, a signed 64-bit integer, an enumeration and a
// generic value. Bool, Int64 and TypedValue also have text, JSON and YAML forms.
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>
#include <boost/json/value_to.hpp>

#include "korvel/common/base/error.h"
#include <boost/json/fwd.hpp>

namespace YAML {
class Node;
}

namespace korvel::atomic {

class Bool {
 public:
  Bool() = default;
  explicit Bool(bool v) : v_(v ? 1 : 0) {}

  bool Load() const { return v_.load() != 0; }
  void Store(bool v) { v_.store(v ? 1 : 0); }
  bool Swap(bool v) { return v_.exchange(v ? 1 : 0) != 0; }
  bool CompareAndSwap(bool old, bool v) {
    uint32_t expected = old ? 1 : 0;
    return v_.compare_exchange_strong(expected, v ? 1 : 0);
  }

  // "true" or "false".
  std::string String() const { return Load() ? "true" : "false"; }
  boost::json::value MarshalJSON() const { return Load(); }
  // A JSON Boolean or null (false); anything else fails and leaves the cell unchanged.
  Error UnmarshalJSONValue(const boost::json::value& v);
  // The same from JSON text.
  Error UnmarshalJSON(std::string_view text);
  YAML::Node MarshalYAML() const;
  Error UnmarshalYAML(const YAML::Node& n);

 private:
  std::atomic<uint32_t> v_{0};
};

inline Bool NewBool(bool v) { return Bool(v); }

class Int64 {
 public:
  Int64() = default;
  explicit Int64(int64_t v) : v_(v) {}

  int64_t Load() const { return v_.load(); }
  void Store(int64_t v) { v_.store(v); }
  int64_t Swap(int64_t v) { return v_.exchange(v); }
  bool CompareAndSwap(int64_t old, int64_t v) { return v_.compare_exchange_strong(old, v); }
  // The new value.
  int64_t Add(int64_t delta) { return v_.fetch_add(delta) + delta; }
  // The previous value.
  int64_t And(int64_t mask) { return v_.fetch_and(mask); }
  int64_t Or(int64_t mask) { return v_.fetch_or(mask); }

  std::string String() const { return std::to_string(Load()); }
  boost::json::value MarshalJSON() const { return Load(); }
  // A JSON integer or null (0); a fraction, a quoted number or anything else fails and leaves the cell unchanged.
  Error UnmarshalJSONValue(const boost::json::value& v);
  // The same from JSON text.
  Error UnmarshalJSON(std::string_view text);
  YAML::Node MarshalYAML() const;
  Error UnmarshalYAML(const YAML::Node& n);

 private:
  std::atomic<int64_t> v_{0};
};

inline Int64 NewInt64(int64_t v) { return Int64(v); }

// An enumeration whose values are 32-bit integers.
template <class E>
  requires std::is_enum_v<E>
class Int32Enum {
 public:
  Int32Enum() = default;
  explicit Int32Enum(E v) : value_(static_cast<int32_t>(v)) {}

  E Load() const { return static_cast<E>(value_.load()); }
  void Store(E v) { value_.store(static_cast<int32_t>(v)); }

 private:
  std::atomic<int32_t> value_{0};
};

template <class E>
Int32Enum<E> NewInt32Enum(E v) {
  return Int32Enum<E>(v);
}

namespace detail {
Result<boost::json::value> parseJSON(std::string_view text);
}  // namespace detail

// An atomic pointer to an immutable copy of a T, or to nothing (absent). Writes install a fresh copy; reads copy
// the value out. Absent reads as T{} everywhere but LoadOk.
template <class T>
class TypedValue {
 public:
  TypedValue() = default;
  explicit TypedValue(T v) : value_(std::make_shared<const T>(std::move(v))) {}

  T Load() const { return LoadOk().first; }
  // The value and whether it is present.
  std::pair<T, bool> LoadOk() const {
    auto p = value_.load();
    if (!p) return {T{}, false};
    return {*p, true};
  }
  void Store(T v) { value_.store(std::make_shared<const T>(std::move(v))); }
  // The previous value, T{} when absent.
  T Swap(T v) {
    auto old = value_.exchange(std::make_shared<const T>(std::move(v)));
    return old ? *old : T{};
  }
  // Installs v when the current value (T{} when absent) equals old.
  bool CompareAndSwap(const T& old, T v)
    requires std::equality_comparable<T>
  {
    auto fresh = std::make_shared<const T>(std::move(v));
    auto cur = value_.load();
    for (;;) {
      const T& now = cur ? *cur : zero();
      if (!(now == old)) return false;
      if (value_.compare_exchange_weak(cur, fresh)) return true;
    }
  }

  boost::json::value MarshalJSON() const { return boost::json::value_from(Load()); }
  // Stores the decoded value (null decodes to T{}); on a decoding error the cell is unchanged.
  Error UnmarshalJSONValue(const boost::json::value& v) {
    if (v.is_null()) {
      Store(T{});
      return {};
    }
    try {
      auto r = boost::json::try_value_to<T>(v);
      if (!r) return Error(r.error().message());
      Store(std::move(*r));
      return {};
    } catch (const std::exception& e) {
      return Error(e.what());
    }
  }
  Error UnmarshalJSON(std::string_view text) {
    auto v = detail::parseJSON(text);
    if (!v) return v.error();
    return UnmarshalJSONValue(*v);
  }

  // The YAML forms take the node type as a template parameter so that this header does not pull in the YAML
  // library; callers include <yaml-cpp/yaml.h>.
  template <class Node = YAML::Node>
  Node MarshalYAML() const {
    return Node(Load());
  }
  template <class Node = YAML::Node>
  Error UnmarshalYAML(const Node& n) {
    if (n.IsNull()) {
      Store(T{});
      return {};
    }
    try {
      Store(n.template as<T>());
      return {};
    } catch (const std::exception& e) {
      return Error(e.what());
    }
  }

 private:
  static const T& zero() {
    static const T z{};
    return z;
  }

  std::atomic<std::shared_ptr<const T>> value_;
};

template <class T>
TypedValue<T> NewTypedValue(T v) {
  return TypedValue<T>(std::move(v));
}

}  // namespace korvel::atomic
