// Records outside the main value rule: the generic tuples VM..VM5 and Result, the pending system-proxy request and
// a segment of the traffic chart.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/models/enums.h"
#include "app/models/record.h"

namespace tarvolen::models {

// The name of a field type in the text form of a generic record.
template <class T>
std::string typeName();

namespace detail {
template <class T>
struct CollectionName;
template <class T>
struct CollectionName<List<T>> {
  static std::string text() { return "List<" + typeName<T>() + ">"; }
};
template <class T>
struct CollectionName<Set<T>> {
  static std::string text() { return "Set<" + typeName<T>() + ">"; }
};
template <class K, class V>
struct CollectionName<Map<K, V>> {
  static std::string text() { return "Map<" + typeName<K>() + ", " + typeName<V>() + ">"; }
};
template <class... T>
std::string typeList() {
  std::string out;
  ((out += out.empty() ? "" : ", ", out += typeName<T>()), ...);
  return out;
}
}  // namespace detail

template <class T>
std::string typeName() {
  if constexpr (std::is_same_v<T, bool>) return "bool";
  else if constexpr (std::is_same_v<T, std::int64_t>) return "int";
  else if constexpr (std::is_same_v<T, double>) return "double";
  else if constexpr (std::is_same_v<T, std::string>) return "String";
  else if constexpr (std::is_same_v<T, json::value>) return "Object";
  else if constexpr (Enumeration<T>) return std::string(enumName<T>());
  else if constexpr (detail::IsOptional<T>::value) return typeName<typename T::value_type>() + "?";
  else if constexpr (requires { T::typeArguments(); }) return std::string(T::recordName()) + "<" + T::typeArguments() + ">";
  else if constexpr (Record<T>) return std::string(T::recordName());
  else return detail::CollectionName<T>::text();
}


template <class A>
struct VM {
  A a{};
  static std::string typeArguments() { return detail::typeList<A>(); }
  TV_RECORD(VM, TV_FIELD(a))
};

template <class A, class B>
struct VM2 {
  A a{};
  B b{};
  static std::string typeArguments() { return detail::typeList<A, B>(); }
  TV_RECORD(VM2, TV_FIELD(a), TV_FIELD(b))
};

template <class A, class B, class C>
struct VM3 {
  A a{};
  B b{};
  C c{};
  static std::string typeArguments() { return detail::typeList<A, B, C>(); }
  TV_RECORD(VM3, TV_FIELD(a), TV_FIELD(b), TV_FIELD(c))
};

template <class A, class B, class C, class D>
struct VM4 {
  A a{};
  B b{};
  C c{};
  D d{};
  static std::string typeArguments() { return detail::typeList<A, B, C, D>(); }
  TV_RECORD(VM4, TV_FIELD(a), TV_FIELD(b), TV_FIELD(c), TV_FIELD(d))
};

template <class A, class B, class C, class D, class E>
struct VM5 {
  A a{};
  B b{};
  C c{};
  D d{};
  E e{};
  static std::string typeArguments() { return detail::typeList<A, B, C, D, E>(); }
  TV_RECORD(VM5, TV_FIELD(a), TV_FIELD(b), TV_FIELD(c), TV_FIELD(d), TV_FIELD(e))
};

// The outcome of an application operation: a success with its data (which may be none), or a failure with its
// message and no data.
template <class T>
struct Result {
  std::optional<T> data;
  ResultType type = ResultType::success;
  std::string message;

  static Result success(std::optional<T> data = std::nullopt) { return Result{std::move(data), ResultType::success, {}}; }
  static Result error(std::string message) { return Result{std::nullopt, ResultType::error, std::move(message)}; }
  bool isSuccess() const { return type == ResultType::success; }

  static std::string typeArguments() { return detail::typeList<T>(); }
  TV_RECORD(Result, TV_FIELD(data), TV_FIELD(type), TV_FIELD(message))
};

// What the system-proxy switch last asked of the native setter; an equal request is not sent again. The bypass
// list compares in order, both absent being equal.
struct SystemProxyRequest {
  bool enable = false;
  std::int64_t port = 0;
  std::optional<List<std::string>> bypass;

  friend bool operator==(const SystemProxyRequest& x, const SystemProxyRequest& y) {
    return x.enable == y.enable && x.port == y.port && ValueOps<std::optional<List<std::string>>>::equal(x.bypass, y.bypass);
  }
  std::size_t hash() const {
    std::size_t seed = ValueOps<bool>::hash(enable);
    detail::combine(seed, ValueOps<std::int64_t>::hash(port));
    detail::combine(seed, ValueOps<std::optional<List<std::string>>>::hash(bypass));
    return seed;
  }
};

// One segment of the dashboard's traffic chart. Its value compares numerically: a NaN segment equals nothing.
struct DonutChartData {
  double value = 0.0;
  std::int64_t color = 0;  // ARGB

  friend bool operator==(const DonutChartData& x, const DonutChartData& y) {
    return x.value == y.value && x.color == y.color;
  }
  std::size_t hash() const { return std::hash<double>{}(value) ^ std::hash<std::int64_t>{}(color); }
  std::string toString() const { return "DonutChartData{_value: " + detail::realText(value) + "}"; }
};

}  // namespace tarvolen::models
