// Option records described once: a record lists its members (declared name, key, embedded or not) in a
// `Members()` tuple, and from that list come both the option decoder's field table and a deterministic JSON
// form, whose byte equality is what "same settings" means for listener entries.
#pragma once

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <concepts>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "korvel/common/base/addr.h"
#include "korvel/common/structure/structure.h"

namespace korvel::listener::record {

template <class C, class F>
struct Member {
  F C::*ptr;
  std::string_view name;  // the declared name: the JSON key
  std::string_view key;   // the configuration key
  bool embedded = false;  // flattened into the outer record
  bool omitEmpty = false; // left out of the JSON form when it holds its zero value
};

template <class C, class F>
constexpr Member<C, F> Field(F C::*ptr, std::string_view name, std::string_view key, bool omitEmpty = false) {
  return {ptr, name, key, false, omitEmpty};
}
template <class C, class F>
constexpr Member<C, F> Embed(F C::*ptr, std::string_view name) {
  return {ptr, name, "", true, false};
}

template <class T>
concept Described = requires { T::Members(); };

namespace detail {

template <class T, size_t I>
structure::FieldInfo fieldInfo(std::string_view tagKey, std::deque<std::string>& tags) {
  constexpr auto m = std::get<I>(T::Members());
  std::string_view tag;
  if (!m.embedded) {
    // Every key is optional: an entry gives only the keys it changes.
    tags.push_back(std::string(tagKey) + ":\"" + std::string(m.key) + ",omitempty\"");
    tag = tags.back();
  }
  return structure::detail::makeField<m.ptr>(m.ptr, m.name, tag, m.embedded);
}

template <class T, size_t... I>
std::vector<structure::FieldInfo> fieldInfos(std::string_view tagKey, std::deque<std::string>& tags,
                                             std::index_sequence<I...>) {
  return {fieldInfo<T, I>(tagKey, tags)...};
}

}  // namespace detail

// The decoder's field table of T under one tag name ("inbound", "yaml", ...): use in StructureFields().
template <class T>
std::span<const structure::FieldInfo> Fields(std::string_view tagKey) {
  static std::deque<std::string> tags;
  static const std::vector<structure::FieldInfo> fields = detail::fieldInfos<T>(
      tagKey, tags, std::make_index_sequence<std::tuple_size_v<decltype(T::Members())>>{});
  return fields;
}

#define KORVEL_RECORD_FIELDS(Type, tagKey)                                        \
  static std::span<const ::korvel::structure::FieldInfo> StructureFields() {      \
    return ::korvel::listener::record::Fields<Type>(tagKey);                      \
  }

template <class T>
struct isOptional : std::false_type {};
template <class E>
struct isOptional<std::optional<E>> : std::true_type {};
template <class T>
struct isVector : std::false_type {};
template <class E, class A>
struct isVector<std::vector<E, A>> : std::true_type {};

template <class T>
boost::json::value ToJSON(const T& v);

namespace detail {

template <class T>
bool isZero(const T& v) {
  if constexpr (isVector<T>::value || std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (isOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>) {
    return v == T{};
  } else {
    return false;
  }
}

template <bool ByKey, class T>
void putMembers(boost::json::object& o, const T& rec) {
  std::apply(
      [&](const auto&... m) {
        (
            [&] {
              const auto& f = rec.*(m.ptr);
              using F = std::remove_cvref_t<decltype(f)>;
              if constexpr (Described<F>) {
                if (m.embedded) {
                  putMembers<ByKey>(o, f);
                  return;
                }
              }
              if (ByKey && m.omitEmpty && isZero(f)) return;
              o[ByKey ? m.key : m.name] = ToJSON(f);
            }(),
            ...);
      },
      T::Members());
}

}  // namespace detail

// Records as objects keyed by declared names in declaration order (embedded members flattened in place),
// lists as arrays, an absent optional as null, addresses and prefixes as their text.
template <class T>
boost::json::value ToJSON(const T& v) {
  if constexpr (Described<T>) {
    boost::json::object o;
    detail::putMembers<false>(o, v);
    return o;
  } else if constexpr (isOptional<T>::value) {
    if (!v) return nullptr;
    return ToJSON(*v);
  } else if constexpr (isVector<T>::value) {
    boost::json::array a;
    for (const auto& e : v) a.push_back(ToJSON(e));
    return a;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return boost::json::value(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    return boost::json::value(v);
  } else if constexpr (std::is_enum_v<T>) {
    return boost::json::value(static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return boost::json::value(static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    return boost::json::value(static_cast<uint64_t>(v));
  } else if constexpr (std::is_same_v<T, IP> || std::is_same_v<T, Prefix>) {
    return boost::json::value(v.String());
  } else {
    static_assert(std::is_same_v<T, bool>, "no JSON form for this member type");
  }
}

// A record keyed by its configuration keys, members marked omitEmpty left out when zero.
template <Described T>
boost::json::value ToKeyedJSON(const T& v) {
  boost::json::object o;
  detail::putMembers<true>(o, v);
  return o;
}

// The compact text of ToJSON.
template <class T>
std::string EncodeJSON(const T& v) {
  return boost::json::serialize(ToJSON(v));
}

}  // namespace korvel::listener::record

namespace korvel {
// IP addresses and prefixes as option members, read from their text.
inline Error UnmarshalText(IP& out, std::string_view s) {
  auto ip = IP::Parse(s);
  if (!ip) return Error("invalid IP address: " + std::string(s));
  out = *ip;
  return {};
}
inline Error UnmarshalText(Prefix& out, std::string_view s) {
  auto p = Prefix::Parse(s);
  if (!p || !p->IsValid()) return Error("invalid IP prefix: " + std::string(s));
  out = *p;
  return {};
}
}  // namespace korvel
