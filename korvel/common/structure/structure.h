// The option decoder: fills an option record from a configuration map. Records describe their members once with
// `Members()` (korvel/common/structure/record.h), from which come their field tables of Go-style tag entries
// naming each key per decoder ("proxy", "obfs", "group", ...).
//
// Options of a tag entry: "omitempty" (optional), "squash" (flatten a record field into the outer record),
// "remain" (a map field that collects the unused keys). Key name "-" leaves the field out.
#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "korvel/common/base/error.h"
#include "korvel/common/structure/value.h"

namespace korvel::structure {

// A non-owning reference to a callable, for the decoder's callbacks into typed code.
template <class Sig>
class FnRef;
template <class R, class... A>
class FnRef<R(A...)> {
 public:
  template <class F>
  FnRef(F& f) : obj_(&f), call_([](void* o, A... a) -> R { return (*static_cast<F*>(o))(a...); }) {}
  R operator()(A... a) const { return call_(obj_, a...); }

 private:
  void* obj_;
  R (*call_)(void*, A...);
};

enum class Kind : uint8_t { Bool, Int, Uint, Float, String, Slice, Map, Ptr, Interface, Struct, Unsupported };

struct TypeInfo;

struct FieldInfo {
  std::string_view name;  // declared name
  std::string_view tag;   // Go-style tag entries: key:"name,opt" key2:"..."
  bool embedded;
  const TypeInfo* (*type)();
  void* (*get)(void* record);
};

// What the decoder knows of a destination type; built once per type by TypeOf.
struct TypeInfo {
  Kind kind = Kind::Unsupported;
  int bits = 0;
  std::string name;  // type name used in messages
  // Scalars.
  void (*setBool)(void*, bool) = nullptr;
  void (*setInt)(void*, int64_t) = nullptr;
  void (*setUint)(void*, uint64_t) = nullptr;
  void (*setFloat)(void*, double) = nullptr;
  void (*setString)(void*, std::string&&) = nullptr;
  // A type that parses itself from text.
  Error (*unmarshalText)(void*, std::string_view) = nullptr;
  // Lists: a fresh list of n zero elements, filled by fill and stored only when every element succeeded.
  const TypeInfo* (*elem)() = nullptr;
  bool bytes = false;
  Error (*fillSlice)(void* place, size_t n, FnRef<Error(void* elem, size_t i)> fill) = nullptr;
  void (*setBytes)(void*, std::string&&) = nullptr;
  // Maps: decode writes a fresh key and value; the pair is stored when it succeeds.
  const TypeInfo* (*key)() = nullptr;
  Error (*mapInsert)(void* place, FnRef<Error(void* key, void* value)> decode) = nullptr;
  // References: the referenced value, made when absent and make is true.
  void* (*deref)(void* place, bool make) = nullptr;
  // Any-value.
  void (*setAny)(void*, const Value&) = nullptr;
  // Records.
  std::span<const FieldInfo> (*fields)() = nullptr;
};

namespace detail {

std::string TypeNameFromSignature(std::string_view pretty);

template <class T>
std::string typeName() {
  return TypeNameFromSignature(__PRETTY_FUNCTION__);
}

template <class T>
concept MemberTextParser = requires(T& v, std::string_view s) {
  { v.UnmarshalText(s) } -> std::convertible_to<Error>;
};
template <class T>
concept FreeTextParser = requires(T& v, std::string_view s) {
  { UnmarshalText(v, s) } -> std::convertible_to<Error>;
};
template <class T>
concept Record = requires { T::StructureFields(); };

template <class T>
struct IsVector : std::false_type {};
template <class E, class A>
struct IsVector<std::vector<E, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class K, class V, class H, class E, class A>
struct IsMap<std::unordered_map<K, V, H, E, A>> : std::true_type {};
template <class T>
struct PtrElem {
  using type = void;
};
template <class E>
struct PtrElem<std::optional<E>> {
  using type = E;
};
template <class E>
struct PtrElem<std::shared_ptr<E>> {
  using type = E;
};
template <class E>
struct PtrElem<std::unique_ptr<E>> {
  using type = E;
};
template <class T>
struct Refused : std::false_type {};
template <class E, size_t N>
struct Refused<std::array<E, N>> : std::true_type {
  static constexpr const char* word = "array";
};
template <class E>
struct Refused<std::complex<E>> : std::true_type {
  static constexpr const char* word = "complex128";
};
template <class F>
struct Refused<std::function<F>> : std::true_type {
  static constexpr const char* word = "func";
};

}  // namespace detail

template <class T>
const TypeInfo* TypeOf();

namespace detail {

template <class T>
TypeInfo makeTypeInfo() {
  TypeInfo t;
  t.kind = Kind::Unsupported;
  if constexpr (std::is_same_v<T, bool>) {
    t.kind = Kind::Bool;
    t.name = "bool";
    t.setBool = [](void* p, bool v) { *static_cast<T*>(p) = v; };
  } else if constexpr (std::is_enum_v<T>) {
    using U = std::underlying_type_t<T>;
    t.kind = std::is_signed_v<U> ? Kind::Int : Kind::Uint;
    t.bits = sizeof(U) * 8;
    t.name = typeName<T>();
    t.setInt = [](void* p, int64_t v) { *static_cast<T*>(p) = static_cast<T>(v); };
    t.setUint = [](void* p, uint64_t v) { *static_cast<T*>(p) = static_cast<T>(v); };
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    t.kind = Kind::Int;
    t.bits = sizeof(T) * 8;
    t.name = "int" + std::to_string(t.bits);
    t.setInt = [](void* p, int64_t v) { *static_cast<T*>(p) = static_cast<T>(v); };
  } else if constexpr (std::is_integral_v<T>) {
    t.kind = Kind::Uint;
    t.bits = sizeof(T) * 8;
    t.name = "uint" + std::to_string(t.bits);
    t.setUint = [](void* p, uint64_t v) { *static_cast<T*>(p) = static_cast<T>(v); };
  } else if constexpr (std::is_floating_point_v<T>) {
    static_assert(sizeof(T) == 4 || sizeof(T) == 8, "float32 or float64 places only");
    t.kind = Kind::Float;
    t.bits = sizeof(T) * 8;
    t.name = "float" + std::to_string(t.bits);
    t.setFloat = [](void* p, double v) { *static_cast<T*>(p) = static_cast<T>(v); };
  } else if constexpr (std::is_same_v<T, std::string>) {
    t.kind = Kind::String;
    t.name = "string";
    t.setString = [](void* p, std::string&& v) { *static_cast<T*>(p) = std::move(v); };
  } else if constexpr (std::is_same_v<T, Value>) {
    t.kind = Kind::Interface;
    t.name = "interface {}";
    t.setAny = [](void* p, const Value& v) { *static_cast<Value*>(p) = v; };
  } else if constexpr (IsVector<T>::value) {
    using E = typename T::value_type;
    t.kind = Kind::Slice;
    t.elem = &TypeOf<E>;
    t.name = "[]" + TypeOf<E>()->name;
    t.fillSlice = [](void* p, size_t n, FnRef<Error(void*, size_t)> fill) -> Error {
      T fresh(n);
      for (size_t i = 0; i < n; ++i) {
        if constexpr (std::is_same_v<E, bool>) {  // packed: no element to point at
          bool b = false;
          if (auto e = fill(static_cast<void*>(&b), i)) return e;
          fresh[i] = b;
        } else {
          if (auto e = fill(static_cast<void*>(&fresh[i]), i)) return e;
        }
      }
      *static_cast<T*>(p) = std::move(fresh);
      return {};
    };
    if constexpr (std::is_same_v<E, uint8_t>) {
      t.bytes = true;
      t.setBytes = [](void* p, std::string&& v) { *static_cast<T*>(p) = T(v.begin(), v.end()); };
    }
  } else if constexpr (IsMap<T>::value) {
    using K = typename T::key_type;
    using V = typename T::mapped_type;
    t.kind = Kind::Map;
    t.key = &TypeOf<K>;
    t.elem = &TypeOf<V>;
    t.name = "map[" + TypeOf<K>()->name + "]" + TypeOf<V>()->name;
    t.mapInsert = [](void* p, FnRef<Error(void*, void*)> decode) -> Error {
      K k{};
      V v{};
      if (auto e = decode(static_cast<void*>(&k), static_cast<void*>(&v))) return e;
      (*static_cast<T*>(p))[std::move(k)] = std::move(v);
      return {};
    };
  } else if constexpr (!std::is_void_v<typename PtrElem<T>::type>) {
    using E = typename PtrElem<T>::type;
    t.kind = Kind::Ptr;
    t.elem = &TypeOf<E>;
    t.name = "*" + TypeOf<E>()->name;
    t.deref = [](void* p, bool make) -> void* {
      auto& ref = *static_cast<T*>(p);
      if (!ref) {
        if (!make) return nullptr;
        if constexpr (std::is_same_v<T, std::optional<E>>)
          ref.emplace();
        else if constexpr (std::is_same_v<T, std::shared_ptr<E>>)
          ref = std::make_shared<E>();
        else
          ref = std::make_unique<E>();
      }
      return static_cast<void*>(&*ref);
    };
  } else if constexpr (Record<T>) {
    t.kind = Kind::Struct;
    t.name = typeName<T>();
    t.fields = [] { return std::span<const FieldInfo>(T::StructureFields()); };
  } else if constexpr (Refused<T>::value) {
    t.kind = Kind::Unsupported;
    t.name = Refused<T>::word;
  } else if constexpr (MemberTextParser<T> || FreeTextParser<T>) {
    // Read from text only (an address, a prefix): a value that is no text is refused as unsupported.
    t.kind = Kind::Unsupported;
    t.name = typeName<T>();
  } else {
    static_assert(Refused<T>::value, "this type cannot be decoded from a configuration map");
  }
  if constexpr (MemberTextParser<T>) {
    t.unmarshalText = [](void* p, std::string_view s) -> Error { return static_cast<T*>(p)->UnmarshalText(s); };
  } else if constexpr (FreeTextParser<T>) {
    t.unmarshalText = [](void* p, std::string_view s) -> Error { return UnmarshalText(*static_cast<T*>(p), s); };
  }
  return t;
}

// The field reached by the member pointer that Ptr() returns at compile time (a function rather than a template
// argument, so that a member of a base class, converted to the record's own class, serves too).
template <auto Ptr, class C, class F>
FieldInfo makeField(F C::*, std::string_view name, std::string_view tag, bool embedded) {
  return FieldInfo{name, tag, embedded, &TypeOf<F>, [](void* r) -> void* {
                     constexpr F C::*m = Ptr();
                     return static_cast<void*>(&(static_cast<C*>(r)->*m));
                   }};
}

}  // namespace detail

template <class T>
const TypeInfo* TypeOf() {
  static const TypeInfo t = detail::makeTypeInfo<T>();
  return &t;
}

// A text replacer applied to key names in the loose key search.
class Replacer {
 public:
  explicit Replacer(std::vector<std::pair<std::string, std::string>> pairs) : pairs_(std::move(pairs)) {}
  std::string Replace(std::string_view s) const;

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// Replaces every "_" by "-".
const Replacer& DefaultKeyRewriter();

struct DecoderSettings {
  std::string TagKey;
  bool LooseTypes = false;
  const Replacer* KeyRewriter = nullptr;
};

class Decoder {
 public:
  explicit Decoder(const DecoderSettings& settings) : settings_(settings) {}

  // Fills *dst from src (a map). Fields without a key keep their values; errors name their keys.
  template <class T>
  Error Decode(const Value& src, T* dst) const {
    return decodeRoot(src, TypeOf<T>(), dst);
  }

 private:
  Error decodeRoot(const Value& src, const TypeInfo* t, void* dst) const;
  const DecoderSettings& settings_;
};

}  // namespace korvel::structure
