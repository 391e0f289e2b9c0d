// The value tree that configuration maps are decoded from: what a YAML or JSON reader produces, in document
// order. Maps keep their entries in order; their keys are normally texts.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace korvel::structure {

// Nesting deeper than this is refused by the readers and by the decoder.
inline constexpr int kMaxDepth = 64;

class Value {
 public:
  enum class Kind : uint8_t { Null, Bool, Int, Uint, Float, String, List, Map };
  struct Entry;
  using List = std::vector<Value>;
  using Map = std::vector<Entry>;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  template <std::signed_integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Value(T i) : v_(static_cast<int64_t>(i)) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  Value(T u) : v_(static_cast<uint64_t>(u)) {}
  Value(double f) : v_(f) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(List l) : v_(std::move(l)) {}
  Value(Map m) : v_(std::move(m)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool IsNull() const { return kind() == Kind::Null; }
  bool AsBool() const { return std::get<bool>(v_); }
  int64_t AsInt() const { return std::get<int64_t>(v_); }
  uint64_t AsUint() const { return std::get<uint64_t>(v_); }
  double AsFloat() const { return std::get<double>(v_); }
  const std::string& AsString() const { return std::get<std::string>(v_); }
  const List& AsList() const { return std::get<List>(v_); }
  List& AsList() { return std::get<List>(v_); }
  const Map& AsMap() const { return std::get<Map>(v_); }
  Map& AsMap() { return std::get<Map>(v_); }

  // The value under a text key of a map; null when absent or when this is no map.
  const Value* Find(std::string_view key) const;
  // Adds (or replaces) a text key of a map, keeping the first place of a repeated key.
  void Set(std::string key, Value v);

  // "bool", "int", "uint64", "float64", "string", "slice", "map"; "nil" for null.
  std::string_view KindWord() const;
  // The text of a scalar as used in element paths and messages ("%v").
  std::string Text() const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, List, Map> v_;
};

struct Value::Entry {
  Value key;
  Value value;
  friend bool operator==(const Entry& a, const Entry& b) { return a.key == b.key && a.value == b.value; }
};

inline bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

}  // namespace korvel::structure
