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

  // Defined below, once Entry is complete: the variant of lists and maps needs it.
  Value();
  Value(std::nullptr_t);
  Value(bool b);
  template <std::signed_integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Value(T i) : Value(static_cast<int64_t>(i), 0) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  Value(T u) : Value(static_cast<uint64_t>(u), 0) {}
  Value(double f);
  Value(std::string s);
  Value(std::string_view s);
  Value(const char* s);
  Value(List l);
  Value(Map m);
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();

  Kind kind() const;
  bool IsNull() const { return kind() == Kind::Null; }
  bool AsBool() const;
  int64_t AsInt() const;
  uint64_t AsUint() const;
  double AsFloat() const;
  const std::string& AsString() const;
  std::string& AsString();
  const List& AsList() const;
  List& AsList();
  const Map& AsMap() const;
  Map& AsMap();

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
  Value(int64_t i, int);
  Value(uint64_t u, int);
  std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, List, Map> v_;
};

struct Value::Entry {
  Value key;
  Value value;
  friend bool operator==(const Entry& a, const Entry& b) { return a.key == b.key && a.value == b.value; }
};

inline Value::Value() = default;
inline Value::Value(std::nullptr_t) {}
inline Value::Value(bool b) : v_(b) {}
inline Value::Value(int64_t i, int) : v_(i) {}
inline Value::Value(uint64_t u, int) : v_(u) {}
inline Value::Value(double f) : v_(f) {}
inline Value::Value(std::string s) : v_(std::move(s)) {}
inline Value::Value(std::string_view s) : v_(std::string(s)) {}
inline Value::Value(const char* s) : v_(std::string(s)) {}
inline Value::Value(List l) : v_(std::move(l)) {}
inline Value::Value(Map m) : v_(std::move(m)) {}
inline Value::Value(const Value&) = default;
inline Value::Value(Value&&) noexcept = default;
inline Value& Value::operator=(const Value&) = default;
inline Value& Value::operator=(Value&&) noexcept = default;
inline Value::~Value() = default;
inline Value::Kind Value::kind() const { return static_cast<Kind>(v_.index()); }
inline bool Value::AsBool() const { return std::get<bool>(v_); }
inline int64_t Value::AsInt() const { return std::get<int64_t>(v_); }
inline uint64_t Value::AsUint() const { return std::get<uint64_t>(v_); }
inline double Value::AsFloat() const { return std::get<double>(v_); }
inline const std::string& Value::AsString() const { return std::get<std::string>(v_); }
inline std::string& Value::AsString() { return std::get<std::string>(v_); }
inline const Value::List& Value::AsList() const { return std::get<List>(v_); }
inline Value::List& Value::AsList() { return std::get<List>(v_); }
inline const Value::Map& Value::AsMap() const { return std::get<Map>(v_); }
inline Value::Map& Value::AsMap() { return std::get<Map>(v_); }
inline bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

}  // namespace korvel::structure
