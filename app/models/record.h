// Immutable value records of the application and their JSON forms.
//
// A record is a struct with default member initialisers and one TV_RECORD line listing its fields in declaration
// order. Equality, hashOf(), toString(), copyWith(), toJson() and fromJson<R>() all come from that list:
//
//   struct Traffic {
//     std::int64_t up = 0;
//     std::int64_t down = 0;
//     TV_RECORD(Traffic, TV_FIELD(up), TV_FIELD(down))
//   };
//
// Field options chain on TV_FIELD:
//   .key("mixed-port")   JSON key other than the field name (the default key is the name)
//   .required()          absent or null is a read error instead of keeping the default
//   .reader(fn)          own reading of a present, non-null value: T fn(const boost::json::value&, const JsonContext&)
//                        (fallbacks and guards live here; throw through readValue<T>() or detail::failRead())
//   .writer(fn)          own JSON form: boost::json::value fn(const T&, const JsonContext&)
// A field whose name contains "password" or "secret" prints as "***" and, written or read with a JsonContext that
// has a protector (the stored settings), is kept as protected text.
//
// Values: a record copied is independent of the source; its collections (List, Set, Map) are shared, immutable
// storage, so copies are cheap and need no locks. Sets and maps keep insertion order for JSON and text but ignore it
// for equality and hash. Reals compare equal when bit-identical or numerically equal (NaN equals itself, 0.0 equals
// -0.0). Open JSON payloads (boost::json::value) compare deeply, an integer 1 equal to a real 1.0.
//
// A generic record (variants.h) also gives static typeArguments(): its text form reads "VM2<int, String>(a: ..."
// and its hash includes the type arguments.
//
// Field types: bool, std::int64_t, double, std::string, TV_ENUM enumerations, records, std::optional of these,
// List<T>, Set<T>, Map<K, V> (K a string or enumeration), Callback<Sig>, boost::json::value. Another type joins by
// specialising ValueOps<T> (equal, hash, print, toJson, fromJson).
#pragma once

#include <bit>
#include <boost/json.hpp>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "app/models/enum.h"
#include "app/models/read_error.h"

namespace tarvolen::secret {
class Protector;
}

namespace tarvolen::models {

namespace json = boost::json;

// How a record is written and read. Without a protector the form is the plain one (the core link); with one it is
// the stored form, where secret fields are protected text.
struct JsonContext {
  const secret::Protector* protector = nullptr;
  // Where reading reports what it kept as stored instead of reading it (a password that no longer decrypts).
  std::function<void(const std::string&)> log;
};

template <class T>
struct ValueOps;

template <class T>
concept Value = requires { sizeof(ValueOps<T>); };

namespace detail {

inline std::size_t mix(std::size_t h) {
  // splitmix64 finaliser: spreads element hashes before they are summed for sets and maps.
  std::uint64_t x = h + 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return static_cast<std::size_t>(x ^ (x >> 31));
}
inline void combine(std::size_t& seed, std::size_t h) { seed ^= mix(h) + (seed << 6) + (seed >> 2); }

[[noreturn]] void wrongType(std::string_view expected, const json::value& got);
std::string realText(double d);
std::size_t realHash(double d);
bool jsonEqual(const json::value& a, const json::value& b);
std::size_t jsonHash(const json::value& v);
std::string protectText(const JsonContext& ctx, const std::string& plain);
std::string unprotectText(const JsonContext& ctx, const std::string& stored);

template <class T>
struct PtrHash {
  std::size_t operator()(const T* p) const { return ValueOps<T>::hash(*p); }
};
template <class T>
struct PtrEq {
  bool operator()(const T* a, const T* b) const { return ValueOps<T>::equal(*a, *b); }
};

}  // namespace detail

// Reads one value, throwing detail::ReadFailure; for use inside custom readers.
template <class T>
T readValue(const json::value& v, const JsonContext& ctx = {}) {
  return ValueOps<T>::fromJson(v, ctx);
}

// ---------------------------------------------------------------------------------------------------------------
// Collections: immutable storage shared by every copy of the record that holds it.

template <class T>
class List {
 public:
  using value_type = T;
  using const_iterator = typename std::vector<T>::const_iterator;

  // Every list made, empty ones too, is an object of its own (its copies share it): a family keyed by a list
  // tells two empty lists apart.
  List() : data_(std::make_shared<const std::vector<T>>()) {}
  List(std::initializer_list<T> items) : data_(std::make_shared<const std::vector<T>>(items)) {}
  List(std::vector<T> items)  // NOLINT(google-explicit-constructor): a list is given as a vector
      : data_(std::make_shared<const std::vector<T>>(std::move(items))) {}

  const std::vector<T>& items() const { return data_ ? *data_ : empty(); }
  // The list as an object: the same for copies, different for lists made apart (also when both are empty).
  const void* objectId() const { return data_.get(); }
  const_iterator begin() const { return items().begin(); }
  const_iterator end() const { return items().end(); }
  std::size_t size() const { return items().size(); }
  bool isEmpty() const { return size() == 0; }
  const T& operator[](std::size_t i) const { return items()[i]; }
  bool sharesStorage(const List& o) const { return data_ == o.data_; }
  friend bool operator==(const List& a, const List& b) { return ValueOps<List>::equal(a, b); }

 private:
  static const std::vector<T>& empty() {
    static const std::vector<T> e;
    return e;
  }
  std::shared_ptr<const std::vector<T>> data_;
};

// Insertion-ordered set; a repeated element keeps its first place.
template <class T>
class Set {
 public:
  using value_type = T;
  using const_iterator = typename std::vector<T>::const_iterator;

  Set() = default;
  Set(std::initializer_list<T> items) : Set(std::vector<T>(items)) {}
  Set(std::vector<T> items) {  // NOLINT(google-explicit-constructor)
    if (items.empty()) return;
    auto s = std::make_shared<Storage>();
    s->items.reserve(items.size());  // no reallocation: the index points into the vector
    for (auto& item : items) {
      if (s->index.contains(&item)) continue;
      s->items.push_back(std::move(item));
      s->index.insert(&s->items.back());
    }
    data_ = std::move(s);
  }

  const std::vector<T>& items() const { return data_ ? data_->items : empty(); }
  const_iterator begin() const { return items().begin(); }
  const_iterator end() const { return items().end(); }
  std::size_t size() const { return items().size(); }
  bool isEmpty() const { return size() == 0; }
  bool contains(const T& v) const { return data_ && data_->index.contains(&v); }
  bool sharesStorage(const Set& o) const { return data_ == o.data_; }
  friend bool operator==(const Set& a, const Set& b) { return ValueOps<Set>::equal(a, b); }

 private:
  struct Storage {
    Storage() = default;
    Storage(const Storage&) = delete;  // the index points into this very vector
    Storage& operator=(const Storage&) = delete;
    std::vector<T> items;
    std::unordered_set<const T*, detail::PtrHash<T>, detail::PtrEq<T>> index;
  };
  static const std::vector<T>& empty() {
    static const std::vector<T> e;
    return e;
  }
  std::shared_ptr<const Storage> data_;
};

// Insertion-ordered map; a repeated key keeps its first place and takes the last value.
template <class K, class V>
class Map {
 public:
  using Entry = std::pair<K, V>;
  using const_iterator = typename std::vector<Entry>::const_iterator;

  Map() = default;
  Map(std::initializer_list<Entry> entries) : Map(std::vector<Entry>(entries)) {}
  Map(std::vector<Entry> entries) {  // NOLINT(google-explicit-constructor)
    if (entries.empty()) return;
    auto s = std::make_shared<Storage>();
    s->items.reserve(entries.size());
    for (auto& e : entries) {
      if (auto it = s->index.find(&e.first); it != s->index.end()) {
        s->items[it->second].second = std::move(e.second);
        continue;
      }
      s->items.push_back(std::move(e));
      s->index.emplace(&s->items.back().first, s->items.size() - 1);
    }
    data_ = std::move(s);
  }

  const std::vector<Entry>& entries() const { return data_ ? data_->items : empty(); }
  const_iterator begin() const { return entries().begin(); }
  const_iterator end() const { return entries().end(); }
  std::size_t size() const { return entries().size(); }
  bool isEmpty() const { return size() == 0; }
  // The value of `key`, or null.
  const V* find(const K& key) const {
    if (!data_) return nullptr;
    auto it = data_->index.find(&key);
    return it == data_->index.end() ? nullptr : &data_->items[it->second].second;
  }
  bool contains(const K& key) const { return find(key) != nullptr; }
  bool sharesStorage(const Map& o) const { return data_ == o.data_; }
  friend bool operator==(const Map& a, const Map& b) { return ValueOps<Map>::equal(a, b); }

 private:
  struct Storage {
    Storage() = default;
    Storage(const Storage&) = delete;  // the index points into this very vector
    Storage& operator=(const Storage&) = delete;
    std::vector<Entry> items;
    std::unordered_map<const K*, std::size_t, detail::PtrHash<K>, detail::PtrEq<K>> index;
  };
  static const std::vector<Entry>& empty() {
    static const std::vector<Entry> e;
    return e;
  }
  std::shared_ptr<const Storage> data_;
};

// A function value compared by identity: copies of one Callback are equal, two separately made ones are not.
template <class Sig>
class Callback {
 public:
  Callback() = default;
  template <class F>
    requires std::constructible_from<std::function<Sig>, F>
  explicit Callback(F f) : fn_(std::make_shared<const std::function<Sig>>(std::move(f))) {}

  template <class... A>
  decltype(auto) operator()(A&&... args) const {
    return (*fn_)(std::forward<A>(args)...);
  }
  explicit operator bool() const { return fn_ != nullptr; }
  const void* identity() const { return fn_.get(); }

 private:
  std::shared_ptr<const std::function<Sig>> fn_;
};

// ---------------------------------------------------------------------------------------------------------------
// Fields and records.

constexpr bool looksSecret(std::string_view name) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  auto contains = [&](std::string_view word) {
    for (std::size_t i = 0; i + word.size() <= name.size(); ++i) {
      bool hit = true;
      for (std::size_t j = 0; j < word.size() && hit; ++j) hit = lower(name[i + j]) == word[j];
      if (hit) return true;
    }
    return false;
  };
  return contains("password") || contains("secret");
}

template <class R, class T>
struct Field {
  using Record = R;
  using Type = T;
  using Reader = T (*)(const json::value&, const JsonContext&);
  using Writer = json::value (*)(const T&, const JsonContext&);

  std::string_view name;
  T R::*member;
  std::string_view jsonKey;
  bool isRequired = false;
  bool isSecret = false;
  Reader readFn = nullptr;
  Writer writeFn = nullptr;

  constexpr Field key(std::string_view k) const {
    Field f = *this;
    f.jsonKey = k;
    return f;
  }
  constexpr Field required() const {
    Field f = *this;
    f.isRequired = true;
    return f;
  }
  constexpr Field reader(Reader fn) const {
    Field f = *this;
    f.readFn = fn;
    return f;
  }
  constexpr Field writer(Writer fn) const {
    Field f = *this;
    f.writeFn = fn;
    return f;
  }
};

template <class R, class T>
constexpr Field<R, T> field(std::string_view name, T R::*member) {
  return Field<R, T>{name, member, name, false, looksSecret(name), nullptr, nullptr};
}

template <class R>
concept Record = requires {
  R::recordName();
  R::fields();
};

#define TV_FIELD(name) ::tarvolen::models::field(#name, &Self::name)

#define TV_RECORD(Type, ...)                                                                            \
  static constexpr std::string_view recordName() { return #Type; }                                     \
  static constexpr auto fields() {                                                                      \
    using Self = Type;                                                                                  \
    return std::make_tuple(__VA_ARGS__);                                                                \
  }                                                                                                     \
  friend bool operator==(const Type& a, const Type& b) { return ::tarvolen::models::recordEqual(a, b); } \
  std::string toString() const { return ::tarvolen::models::toString(*this); }                         \
  /* copyWith(): an equal copy; copyWith(fn): fn edits a copy (nested fields included); */             \
  /* copyWith(&Type::field, v): one field, where none clears an optional field and leaves another. */   \
  Type copyWith() const { return *this; }                                                               \
  template <class F>                                                                                    \
    requires std::invocable<F&, Type&>                                                                  \
  Type copyWith(F&& change) const {                                                                     \
    Type copy = *this;                                                                                  \
    change(copy);                                                                                       \
    return copy;                                                                                        \
  }                                                                                                     \
  template <class T_, class U_>                                                                         \
  Type copyWith(T_ Type::*member, U_&& value) const {                                                   \
    Type copy = *this;                                                                                  \
    ::tarvolen::models::detail::assignField(copy.*member, std::forward<U_>(value));                     \
    return copy;                                                                                        \
  }

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// copyWith of one field: none clears an optional field; for a field that cannot hold none an empty optional (or
// none) means "not given" and the field keeps its value.
template <class T, class U>
void assignField(T& target, U&& value) {
  using A = std::remove_cvref_t<U>;
  if constexpr (std::is_same_v<A, std::nullopt_t>) {
    if constexpr (IsOptional<T>::value) target = std::nullopt;
  } else if constexpr (IsOptional<A>::value && !IsOptional<T>::value) {
    if (value) target = *std::forward<U>(value);
  } else {
    target = std::forward<U>(value);
  }
}

template <class F>
using FieldType = typename std::remove_cvref_t<F>::Type;

template <class F, class R>
void printField(std::string& out, const F& f, const R& r) {
  out += f.name;
  out += ": ";
  const auto& v = r.*(f.member);
  if constexpr (IsOptional<FieldType<F>>::value) {
    if (!v) {
      out += "null";
      return;
    }
  }
  if (f.isSecret) {
    out += "***";
    return;
  }
  ValueOps<FieldType<F>>::print(out, v);
}

template <class F, class R>
json::value writeField(const F& f, const R& r, const JsonContext& ctx) {
  using T = FieldType<F>;
  const T& v = r.*(f.member);
  if (f.writeFn) return f.writeFn(v, ctx);
  if constexpr (std::is_same_v<T, std::string>) {
    if (f.isSecret && ctx.protector) return json::value(protectText(ctx, v));
  }
  return ValueOps<T>::toJson(v, ctx);
}

template <class F, class R>
void readField(const F& f, R& r, const json::object& obj, const JsonContext& ctx) {
  using T = FieldType<F>;
  const json::value* v = obj.if_contains(f.jsonKey);
  try {
    if (!v || v->is_null()) {
      if (f.isRequired) failRead(ReadError::Kind::missing, "required key is missing");
      return;  // the default member initialiser stands
    }
    if (f.readFn) {
      r.*(f.member) = f.readFn(*v, ctx);
      return;
    }
    T value = ValueOps<T>::fromJson(*v, ctx);
    if constexpr (std::is_same_v<T, std::string>) {
      if (f.isSecret) value = unprotectText(ctx, value);
    }
    r.*(f.member) = std::move(value);
  } catch (ReadFailure& failure) {
    auto& path = failure.error.path;
    path = path.empty() ? std::string(f.jsonKey) : std::string(f.jsonKey) + "." + path;
    throw;
  }
}

}  // namespace detail

template <Record R>
bool recordEqual(const R& a, const R& b) {
  if (&a == &b) return true;
  return std::apply(
      [&](const auto&... f) {
        return (ValueOps<detail::FieldType<decltype(f)>>::equal(a.*(f.member), b.*(f.member)) && ...);
      },
      R::fields());
}

template <Value T>
std::size_t hashOf(const T& v) {
  return ValueOps<T>::hash(v);
}

template <Value T>
std::string toString(const T& v) {
  std::string out;
  ValueOps<T>::print(out, v);
  return out;
}

template <Record R>
json::object toJson(const R& r, const JsonContext& ctx = {}) {
  json::object obj;
  std::apply([&](const auto&... f) { (obj.emplace(f.jsonKey, detail::writeField(f, r, ctx)), ...); }, R::fields());
  return obj;
}

// The record from a JSON object: absent and null keys keep their defaults; any read error fails the whole record.
template <Record R>
Expected<R> fromJson(const json::value& v, const JsonContext& ctx = {}) {
  try {
    return ValueOps<R>::fromJson(v, ctx);
  } catch (detail::ReadFailure& failure) {
    return std::unexpected(std::move(failure.error));
  }
}

// Hash functor for standard containers keyed by records or other values.
struct ValueHash {
  template <Value T>
  std::size_t operator()(const T& v) const {
    return ValueOps<T>::hash(v);
  }
};

// ---------------------------------------------------------------------------------------------------------------
// Value operations per field type.

template <>
struct ValueOps<bool> {
  static bool equal(bool a, bool b) { return a == b; }
  static std::size_t hash(bool v) { return v ? 1231 : 1237; }
  static void print(std::string& out, bool v) { out += v ? "true" : "false"; }
  static json::value toJson(bool v, const JsonContext&) { return v; }
  static bool fromJson(const json::value& v, const JsonContext&) {
    if (!v.is_bool()) detail::wrongType("a boolean", v);
    return v.get_bool();
  }
};

template <>
struct ValueOps<std::int64_t> {
  static bool equal(std::int64_t a, std::int64_t b) { return a == b; }
  static std::size_t hash(std::int64_t v) { return std::hash<std::int64_t>{}(v); }
  static void print(std::string& out, std::int64_t v) { out += std::to_string(v); }
  static json::value toJson(std::int64_t v, const JsonContext&) { return v; }
  // Any JSON number; a fraction is cut toward zero.
  static std::int64_t fromJson(const json::value& v, const JsonContext&);
};

template <>
struct ValueOps<double> {
  static bool equal(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b) || a == b; }
  static std::size_t hash(double v) { return detail::realHash(v); }
  static void print(std::string& out, double v) { out += detail::realText(v); }
  static json::value toJson(double v, const JsonContext&) { return v; }
  static double fromJson(const json::value& v, const JsonContext&) {
    if (!v.is_number()) detail::wrongType("a number", v);
    return v.to_number<double>();
  }
};

template <>
struct ValueOps<std::string> {
  static bool equal(const std::string& a, const std::string& b) { return a == b; }
  static std::size_t hash(const std::string& v) { return std::hash<std::string>{}(v); }
  static void print(std::string& out, const std::string& v) { out += v; }
  static json::value toJson(const std::string& v, const JsonContext&) { return json::value(v); }
  static std::string fromJson(const json::value& v, const JsonContext&) {
    if (!v.is_string()) detail::wrongType("a string", v);
    return std::string(v.get_string());
  }
};

template <Enumeration E>
struct ValueOps<E> {
  static bool equal(E a, E b) { return a == b; }
  static std::size_t hash(E v) { return std::hash<std::string_view>{}(enumName<E>()) ^ static_cast<std::size_t>(v); }
  static void print(std::string& out, E v) { out += enumText(v); }
  static json::value toJson(E v, const JsonContext&) { return json::value(jsonText(v)); }
  static E fromJson(const json::value& v, const JsonContext&) {
    if (!v.is_string()) detail::wrongType("a string", v);
    auto e = enumFromJsonText<E>(v.get_string());
    if (!e) throw detail::ReadFailure{std::move(e.error())};
    return *e;
  }
};

template <class T>
struct ValueOps<std::optional<T>> {
  static bool equal(const std::optional<T>& a, const std::optional<T>& b) {
    if (!a || !b) return !a && !b;
    return ValueOps<T>::equal(*a, *b);
  }
  static std::size_t hash(const std::optional<T>& v) { return v ? ValueOps<T>::hash(*v) : 0x6e6f6e65; }
  static void print(std::string& out, const std::optional<T>& v) {
    if (v)
      ValueOps<T>::print(out, *v);
    else
      out += "null";
  }
  static json::value toJson(const std::optional<T>& v, const JsonContext& ctx) {
    return v ? json::value(ValueOps<T>::toJson(*v, ctx)) : json::value(nullptr);
  }
  static std::optional<T> fromJson(const json::value& v, const JsonContext& ctx) {
    if (v.is_null()) return std::nullopt;
    return ValueOps<T>::fromJson(v, ctx);
  }
};

template <class T>
struct ValueOps<List<T>> {
  static bool equal(const List<T>& a, const List<T>& b) {
    if (a.sharesStorage(b)) return true;
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!ValueOps<T>::equal(a[i], b[i])) return false;
    return true;
  }
  static std::size_t hash(const List<T>& v) {
    std::size_t seed = 0x6c697374;
    for (const auto& e : v) detail::combine(seed, ValueOps<T>::hash(e));
    return seed;
  }
  static void print(std::string& out, const List<T>& v) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out += ", ";
      ValueOps<T>::print(out, v[i]);
    }
    out += ']';
  }
  static json::value toJson(const List<T>& v, const JsonContext& ctx) {
    json::array a;
    a.reserve(v.size());
    for (const auto& e : v) a.push_back(ValueOps<T>::toJson(e, ctx));
    return a;
  }
  static List<T> fromJson(const json::value& v, const JsonContext& ctx) {
    if (!v.is_array()) detail::wrongType("a list", v);
    std::vector<T> out;
    out.reserve(v.get_array().size());
    std::size_t i = 0;
    for (const auto& e : v.get_array()) {
      try {
        out.push_back(ValueOps<T>::fromJson(e, ctx));
      } catch (detail::ReadFailure& failure) {
        auto& path = failure.error.path;
        path = "[" + std::to_string(i) + "]" + (path.empty() ? "" : "." + path);
        throw;
      }
      ++i;
    }
    return List<T>(std::move(out));
  }
};

template <class T>
struct ValueOps<Set<T>> {
  static bool equal(const Set<T>& a, const Set<T>& b) {
    if (a.sharesStorage(b)) return true;
    if (a.size() != b.size()) return false;
    for (const auto& e : a)
      if (!b.contains(e)) return false;
    return true;
  }
  static std::size_t hash(const Set<T>& v) {
    std::size_t sum = 0;
    for (const auto& e : v) sum += detail::mix(ValueOps<T>::hash(e));
    return detail::mix(sum ^ 0x736574);
  }
  static void print(std::string& out, const Set<T>& v) {
    out += '{';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ", ";
      first = false;
      ValueOps<T>::print(out, e);
    }
    out += '}';
  }
  static json::value toJson(const Set<T>& v, const JsonContext& ctx) {
    json::array a;
    for (const auto& e : v) a.push_back(ValueOps<T>::toJson(e, ctx));
    return a;
  }
  static Set<T> fromJson(const json::value& v, const JsonContext& ctx) {
    return Set<T>(ValueOps<List<T>>::fromJson(v, ctx).items());
  }
};

namespace detail {
template <class K>
std::string mapKeyText(const K& k) {
  if constexpr (Enumeration<K>)
    return std::string(jsonText(k));
  else
    return k;
}
template <class K>
K mapKeyFrom(std::string_view text) {
  if constexpr (Enumeration<K>) {
    auto e = enumFromJsonText<K>(text);
    if (!e) throw ReadFailure{std::move(e.error())};
    return *e;
  } else {
    return K(text);
  }
}
}  // namespace detail

template <class K, class V>
struct ValueOps<Map<K, V>> {
  static_assert(Enumeration<K> || std::is_same_v<K, std::string>, "map keys are texts or enumeration values");
  static bool equal(const Map<K, V>& a, const Map<K, V>& b) {
    if (a.sharesStorage(b)) return true;
    if (a.size() != b.size()) return false;
    for (const auto& [k, v] : a) {
      const V* other = b.find(k);
      if (!other || !ValueOps<V>::equal(v, *other)) return false;
    }
    return true;
  }
  static std::size_t hash(const Map<K, V>& m) {
    std::size_t sum = 0;
    for (const auto& [k, v] : m) {
      std::size_t h = ValueOps<K>::hash(k);
      detail::combine(h, ValueOps<V>::hash(v));
      sum += detail::mix(h);
    }
    return detail::mix(sum ^ 0x6d6170);
  }
  static void print(std::string& out, const Map<K, V>& m) {
    out += '{';
    bool first = true;
    for (const auto& [k, v] : m) {
      if (!first) out += ", ";
      first = false;
      ValueOps<K>::print(out, k);
      out += ": ";
      ValueOps<V>::print(out, v);
    }
    out += '}';
  }
  static json::value toJson(const Map<K, V>& m, const JsonContext& ctx) {
    json::object o;
    for (const auto& [k, v] : m) o.emplace(detail::mapKeyText(k), ValueOps<V>::toJson(v, ctx));
    return o;
  }
  static Map<K, V> fromJson(const json::value& v, const JsonContext& ctx) {
    if (!v.is_object()) detail::wrongType("an object", v);
    std::vector<std::pair<K, V>> out;
    for (const auto& kv : v.get_object()) {
      try {
        out.emplace_back(detail::mapKeyFrom<K>(kv.key()), ValueOps<V>::fromJson(kv.value(), ctx));
      } catch (detail::ReadFailure& failure) {
        auto& path = failure.error.path;
        path = std::string(kv.key()) + (path.empty() ? "" : "." + path);
        throw;
      }
    }
    return Map<K, V>(std::move(out));
  }
};

template <>
struct ValueOps<json::value> {
  static bool equal(const json::value& a, const json::value& b) { return detail::jsonEqual(a, b); }
  static std::size_t hash(const json::value& v) { return detail::jsonHash(v); }
  static void print(std::string& out, const json::value& v) { out += json::serialize(v); }
  static json::value toJson(const json::value& v, const JsonContext&) { return v; }
  static json::value fromJson(const json::value& v, const JsonContext&) { return v; }
};

template <class Sig>
struct ValueOps<Callback<Sig>> {
  static bool equal(const Callback<Sig>& a, const Callback<Sig>& b) { return a.identity() == b.identity(); }
  static std::size_t hash(const Callback<Sig>& v) { return std::hash<const void*>{}(v.identity()); }
  static void print(std::string& out, const Callback<Sig>& v) { out += v ? "Closure" : "null"; }
};

template <Record R>
struct ValueOps<R> {
  static bool equal(const R& a, const R& b) { return recordEqual(a, b); }
  static std::size_t hash(const R& r) {
    std::size_t seed = std::hash<std::string_view>{}(R::recordName());
    if constexpr (requires { R::typeArguments(); }) detail::combine(seed, std::hash<std::string>{}(R::typeArguments()));
    std::apply([&](const auto&... f) { (detail::combine(seed, ValueOps<detail::FieldType<decltype(f)>>::hash(r.*(f.member))), ...); },
               R::fields());
    return seed;
  }
  static void print(std::string& out, const R& r) {
    out += R::recordName();
    if constexpr (requires { R::typeArguments(); }) {
      out += '<';
      out += R::typeArguments();
      out += '>';
    }
    out += '(';
    bool first = true;
    std::apply(
        [&](const auto&... f) {
          ((out += first ? "" : ", ", first = false, detail::printField(out, f, r)), ...);
        },
        R::fields());
    out += ')';
  }
  static json::value toJson(const R& r, const JsonContext& ctx) { return models::toJson(r, ctx); }
  static R fromJson(const json::value& v, const JsonContext& ctx) {
    if (!v.is_object()) detail::wrongType("an object", v);
    R r{};
    std::apply([&](const auto&... f) { (detail::readField(f, r, v.get_object(), ctx), ...); }, R::fields());
    return r;
  }
};

}  // namespace tarvolen::models
