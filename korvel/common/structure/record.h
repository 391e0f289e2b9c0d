// Records described once: a record lists its members (declared name, key, how the decoder and the JSON form
// treat it) in a `Members()` tuple, and from that list come both the option decoder's field table and the JSON
// forms:
//
//   struct HttpOption {
//     BasicOption Basic;
//     std::string Server;
//     std::optional<bool> TLS;
//     using Self = HttpOption;
//     static constexpr auto Members() {
//       return std::make_tuple(record::Embed(&Self::Basic, "Basic"),
//                              record::Field(&Self::Server, "Server", "server").Required(),
//                              record::Field(&Self::TLS, "TLS", "tls"));
//     }
//     KORVEL_RECORD_FIELDS(HttpOption, "proxy")
//   };
//
// A key is optional unless marked Required; Squash flattens a record member into the outer record, Remain
// collects the unused keys in a map member, Skip leaves the member to the decoder's caller. Unread members take
// part in the JSON forms only (the caller reads them itself).
#pragma once

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <concepts>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "korvel/common/base/addr.h"
#include "korvel/common/base/utf8.h"
#include "korvel/common/structure/json.h"
#include "korvel/common/structure/structure.h"

namespace korvel::structure::record {

enum MemberOption : uint8_t {
  kRequired = 1,  // no ",omitempty": an absent key is an "unset field"
  kSquash = 2,    // ",squash"
  kRemain = 4,    // ",remain"
  kSkip = 8,      // key "-"
  kUnread = 16,   // not in the decoder's table
};

template <class C, class F>
struct Member {
  F C::*ptr;
  std::string_view name;     // the declared name: the JSON key of ToJSON
  std::string_view key;      // the configuration key (and of ToKeyedJSON unless jsonKey is set)
  bool embedded = false;     // flattened into the outer record
  bool omitEmpty = false;    // left out of the keyed JSON form when it holds its zero value
  std::string_view jsonKey;  // the key of ToKeyedJSON when it differs from the configuration key
  uint8_t options = 0;

  constexpr Member Required() const { return with(kRequired); }
  constexpr Member Squash() const { return with(kSquash); }
  constexpr Member Remain() const { return with(kRemain); }
  constexpr Member Skip() const { return with(kSkip); }
  constexpr Member Unread() const { return with(kUnread); }
  constexpr Member OmitEmpty() const {
    Member m = *this;
    m.omitEmpty = true;
    return m;
  }
  constexpr Member JSONKey(std::string_view k) const {
    Member m = *this;
    m.jsonKey = k;
    return m;
  }
  constexpr std::string_view KeyedJSONKey() const { return jsonKey.empty() ? key : jsonKey; }

 private:
  constexpr Member with(uint8_t o) const {
    Member m = *this;
    m.options |= o;
    return m;
  }
};

template <class C, class F>
constexpr Member<C, F> Field(F C::*ptr, std::string_view name, std::string_view key, bool omitEmpty = false) {
  return {ptr, name, key, false, omitEmpty, {}, 0};
}
template <class C, class F>
constexpr Member<C, F> Embed(F C::*ptr, std::string_view name) {
  return {ptr, name, "", true, false, {}, 0};
}

template <class T>
concept Described = requires { T::Members(); };

template <class T>
constexpr size_t MemberCount() {
  return std::tuple_size_v<decltype(T::Members())>;
}

namespace detail {

// The Go-style tag of one member for each of the space-separated tag keys.
inline std::string tagOf(std::string_view tagKeys, std::string_view key, uint8_t options) {
  std::string value;
  if (options & kSkip)
    value = "-";
  else if (options & kSquash)
    value = ",squash";
  else if (options & kRemain)
    value = ",remain";
  else
    value = std::string(key) + ((options & kRequired) ? "" : ",omitempty");
  std::string tag;
  while (!tagKeys.empty()) {
    size_t sp = tagKeys.find(' ');
    std::string_view k = tagKeys.substr(0, sp);
    if (!k.empty()) {
      if (!tag.empty()) tag += ' ';
      tag += std::string(k) + ":\"" + value + "\"";
    }
    tagKeys = sp == std::string_view::npos ? std::string_view() : tagKeys.substr(sp + 1);
  }
  return tag;
}

template <class T, size_t I>
void addField(std::vector<structure::FieldInfo>& out, std::string_view tagKeys, std::deque<std::string>& tags) {
  constexpr auto m = std::get<I>(T::Members());
  if constexpr (!(m.options & kUnread)) {
    std::string_view tag;
    if (!m.embedded) {
      tags.push_back(tagOf(tagKeys, m.key, m.options));
      tag = tags.back();
    }
    out.push_back(structure::detail::makeField<[] { return std::get<I>(T::Members()).ptr; }>(m.ptr, m.name, tag,
                                                                                            m.embedded));
  }
}

template <class T, size_t... I>
std::vector<structure::FieldInfo> fieldInfos(std::string_view tagKeys, std::deque<std::string>& tags,
                                             std::index_sequence<I...>) {
  std::vector<structure::FieldInfo> out;
  (addField<T, I>(out, tagKeys, tags), ...);
  return out;
}

}  // namespace detail

// The decoder's field table of T under its tag keys ("inbound", "yaml", "proxy group", ...): use in
// StructureFields().
template <class T>
std::span<const structure::FieldInfo> Fields(std::string_view tagKeys) {
  static std::deque<std::string> tags;
  static const std::vector<structure::FieldInfo> fields =
      detail::fieldInfos<T>(tagKeys, tags, std::make_index_sequence<MemberCount<T>()>{});
  return fields;
}

// A template, so that its table is instantiated only in the files that decode the record, not in every file
// that includes its header.
#define KORVEL_RECORD_FIELDS(Type, tagKeys)                                   \
  template <class Self = Type>                                                \
  static std::span<const ::korvel::structure::FieldInfo> StructureFields() {  \
    return ::korvel::structure::record::Fields<Self>(tagKeys);                \
  }

template <class T>
struct isOptional : std::false_type {};
template <class E>
struct isOptional<std::optional<E>> : std::true_type {};
template <class T>
using isVector = structure::detail::IsVector<T>;
template <class T>
struct isStringMap : std::false_type {};
template <class V, class C, class A>
struct isStringMap<std::map<std::string, V, C, A>> : std::true_type {};

// A type with its own JSON form provides `boost::json::value RecordJSON(const T&)` beside it.
template <class T>
concept OwnJSON = requires(const T& v) {
  { RecordJSON(v) } -> std::convertible_to<boost::json::value>;
};
template <class T>
concept NamedEnum = std::is_enum_v<T> && requires(T v) {
  { String(v) } -> std::convertible_to<std::string_view>;
};
template <class T>
concept TextValue = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};

template <class T>
boost::json::value ToJSON(const T& v);
template <class T>
boost::json::value ToKeyedJSON(const T& v);

namespace detail {

template <class T>
bool isZero(const T& v) {
  if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>) {
    return v == T{};
  } else if constexpr (isOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    return false;
  }
}

// A member's value; ByKey picks the keyed form for records and names for enumerations that have one.
template <bool ByKey, class T>
boost::json::value valueJSON(const T& v) {
  if constexpr (Described<T>) {
    return ByKey ? ToKeyedJSON(v) : ToJSON(v);
  } else if constexpr (OwnJSON<T>) {
    return RecordJSON(v);
  } else if constexpr (std::is_same_v<T, structure::Value>) {
    return structure::ToJSON(v);
  } else if constexpr (isOptional<T>::value) {
    if (!v) return nullptr;
    return valueJSON<ByKey>(*v);
  } else if constexpr (isVector<T>::value) {
    boost::json::array a;
    a.reserve(v.size());
    for (const auto& e : v) a.push_back(valueJSON<ByKey>(e));
    return a;
  } else if constexpr (isStringMap<T>::value) {
    boost::json::object o;
    for (const auto& [k, e] : v) o[k] = valueJSON<ByKey>(e);
    return o;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return boost::json::value(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    return boost::json::value(v);
  } else if constexpr (std::is_enum_v<T>) {
    if constexpr (ByKey && NamedEnum<T>) {
      return boost::json::value(std::string(String(v)));
    } else {
      return boost::json::value(static_cast<int64_t>(v));
    }
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return boost::json::value(static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    return boost::json::value(static_cast<uint64_t>(v));
  } else if constexpr (TextValue<T>) {
    return boost::json::value(v.String());
  } else {
    static_assert(std::is_same_v<T, bool>, "no JSON form for this member type");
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
              o[ByKey ? m.KeyedJSONKey() : m.name] = valueJSON<ByKey>(f);
            }(),
            ...);
      },
      T::Members());
}

}  // namespace detail

// Records as objects keyed by declared names in declaration order (embedded members flattened in place),
// lists as arrays, an absent optional as null, enumerations as numbers, addresses and prefixes as their text.
template <class T>
boost::json::value ToJSON(const T& v) {
  if constexpr (Described<T>) {
    boost::json::object o;
    detail::putMembers<false>(o, v);
    return o;
  } else {
    return detail::valueJSON<false>(v);
  }
}

// A record keyed by its configuration keys (or their JSON keys), members marked omitEmpty left out when zero,
// enumerations by name where they have one, nested records keyed alike.
template <class T>
boost::json::value ToKeyedJSON(const T& v) {
  if constexpr (Described<T>) {
    boost::json::object o;
    detail::putMembers<true>(o, v);
    return o;
  } else {
    return detail::valueJSON<true>(v);
  }
}

// The compact text of ToJSON.
template <class T>
std::string EncodeJSON(const T& v) {
  return boost::json::serialize(ToJSON(v));
}

// The compact text of ToKeyedJSON for a reader that needs valid UTF-8: a record may hold bytes that are no
// UTF-8, each replaced by U+FFFD.
template <class T>
std::string MarshalKeyedJSON(const T& v) {
  return ToValidUTF8(boost::json::serialize(ToKeyedJSON(v)));
}

}  // namespace korvel::structure::record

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
