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

// Deferred freeing of superseded TypedValue copies (epochs). A reader marks its own thread as reading for the
// span of one load and copy; a writer retires the copy it replaced, and a retired copy is freed once every
// thread that might still be copying it has left its read. Readers take no lock and touch no shared count.
struct Retired {
  Retired* next = nullptr;
  uint64_t epoch = 0;
  void (*free)(Retired*) = nullptr;
};
// Frees r once no reader can still hold it.
void Retire(Retired* r);
// The calling thread's reader slot, made on its first read.
std::atomic<uint64_t>* registerReader();
extern std::atomic<uint64_t> globalEpoch;
inline constinit thread_local std::atomic<uint64_t>* tlsReader = nullptr;
inline constinit thread_local unsigned tlsReadDepth = 0;

class ReadSection {
 public:
  ReadSection() {
    if (tlsReadDepth++ != 0) return;
    auto* slot = tlsReader ? tlsReader : registerReader();
    // A store that orders itself before the load of the cell: a reclaimer that scans later sees this thread.
    slot->store(globalEpoch.load(), std::memory_order_seq_cst);
  }
  ~ReadSection() {
    if (--tlsReadDepth == 0) tlsReader->store(0, std::memory_order_release);
  }
  ReadSection(const ReadSection&) = delete;
  ReadSection& operator=(const ReadSection&) = delete;
};
}  // namespace detail

// An atomic pointer to an immutable copy of a T, or to nothing (absent). Writes install a fresh copy; reads copy
// the value out with one atomic load. Absent reads as T{} everywhere but LoadOk.
template <class T>
class TypedValue {
 public:
  TypedValue() = default;
  explicit TypedValue(T v) : value_(new box(std::move(v))) {}
  TypedValue(const TypedValue&) = delete;
  TypedValue& operator=(const TypedValue&) = delete;
  ~TypedValue() {
    if (auto* p = value_.load()) detail::Retire(p);
  }

  T Load() const { return LoadOk().first; }
  // The value and whether it is present.
  std::pair<T, bool> LoadOk() const {
    detail::ReadSection r;
    auto* p = value_.load();
    if (!p) return {T{}, false};
    return {p->value, true};
  }
  void Store(T v) { retire(value_.exchange(new box(std::move(v)))); }
  // The previous value, T{} when absent.
  T Swap(T v) {
    auto* old = value_.exchange(new box(std::move(v)));
    if (!old) return T{};
    T prev = old->value;  // readers may still be copying it: copy, never move
    retire(old);
    return prev;
  }
  // Installs v when the current value (T{} when absent) equals old.
  bool CompareAndSwap(const T& old, T v)
    requires std::equality_comparable<T>
  {
    auto* fresh = new box(std::move(v));
    box* cur = nullptr;
    bool swapped = false;
    {
      // Another writer may retire the current copy while it is compared.
      detail::ReadSection r;
      cur = value_.load();
      for (;;) {
        const T& now = cur ? cur->value : zero();
        if (!(now == old)) break;
        if (value_.compare_exchange_weak(cur, fresh)) {
          swapped = true;
          break;
        }
      }
    }
    if (!swapped) {
      delete fresh;
      return false;
    }
    retire(cur);
    return true;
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
  struct box : detail::Retired {
    explicit box(T v) : value(std::move(v)) {
      free = [](detail::Retired* r) { delete static_cast<box*>(r); };
    }
    const T value;
  };

  static void retire(box* p) {
    if (p) detail::Retire(p);
  }
  static const T& zero() {
    static const T z{};
    return z;
  }

  std::atomic<box*> value_{nullptr};
};

template <class T>
TypedValue<T> NewTypedValue(T v) {
  return TypedValue<T>(std::move(v));
}

}  // namespace korvel::atomic
