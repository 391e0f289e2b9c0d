// The QML form of the states and arguments: a record becomes a map of its fields (from its TV_RECORD list), an
// enumeration its value name, lists and sets arrays, maps objects, none null, an asynchronous value
// {loading, error, value}. Types without a QML form (callbacks, opaque tokens) read as undefined.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <QJsonDocument>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include "app/models/record.h"
#include "app/state/container/async_value.h"
#include "app/state/container/family_arg.h"
#include "app/models/bounded_list.h"

namespace tarvolen::state::qml {

namespace detail {

// These traits steer the `if constexpr` chains below. Each is false by default and true for one
// exact template, without stripping const or references, so they must be asked about plain types.
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsTuple : std::false_type {};
template <class... T>
struct IsTuple<std::tuple<T...>> : std::true_type {};
// A pair counts as a tuple because std::apply, tuple_size and tuple_element work on both.
template <class A, class B>
struct IsTuple<std::pair<A, B>> : std::true_type {};
template <class T>
struct IsSeq : std::false_type {};
// List and Set share one trait since both are iterated the same way and built from a vector of
// items.
template <class T>
struct IsSeq<models::List<T>> : std::true_type {};
template <class T>
struct IsSeq<models::Set<T>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V>
struct IsMap<models::Map<K, V>> : std::true_type {};
template <class T>
struct IsBounded : std::false_type {};
template <class T>
struct IsBounded<models::BoundedList<T>> : std::true_type {};
template <class T>
struct IsAsync : std::false_type {};
template <class T>
struct IsAsync<AsyncValue<T>> : std::true_type {};

template <class T>
struct IsObjectArg : std::false_type {};
// Collection names the wrapped type, so that fromVariant can parse the collection first and wrap
// it afterwards.
template <class C>
struct IsObjectArg<ObjectArg<C>> : std::true_type {
  using Collection = C;
};

// Used in both directions: toVariant writes enumeration names with it and fromVariant compares
// against it, so the two always agree. A key that is not an enumeration must convert to
// std::string, otherwise the code does not compile.
template <class K>
QString keyText(const K& k) {
  if constexpr (models::Enumeration<K>) {
    auto n = models::valueName(k);
    return QString::fromUtf8(n.data(), qsizetype(n.size()));
  } else {
    return QString::fromStdString(k);
  }
}

}  // namespace detail

// Declared ahead because recordMap and toVariant call each other. For a field of a standard type
// such as std::string, argument-dependent lookup would not find the later definition.
template <class T>
QVariant toVariant(const T& v);

// The fields of record `r` by name.
template <models::Record R>
QVariantMap recordMap(const R& r) {
  QVariantMap map;
  // The fold inserts one entry per field, reading it through its member pointer. QVariantMap sorts
  // by key, so QML does not see the declaration order.
  std::apply([&](const auto&... f) { (map.insert(QString::fromUtf8(f.name.data(), qsizetype(f.name.size())),
                                                  toVariant(r.*(f.member))), ...); },
             R::fields());
  return map;
}

// The order of the branches matters: bool is also an integral type, so it must come first or QML
// would get 0 and 1 instead of false and true.
template <class T>
QVariant toVariant(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return QVariant(v);
  } else if constexpr (models::Enumeration<T>) {
    return QVariant(detail::keyText(v));
  } else if constexpr (std::is_integral_v<T>) {
    return QVariant(qlonglong(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    return QVariant(double(v));
  } else if constexpr (std::is_same_v<T, std::string>) {
    return QVariant(QString::fromStdString(v));
  } else if constexpr (detail::IsOptional<T>::value) {
    // An empty optional becomes a valid variant holding nullptr, which QML reads as null. That
    // keeps "no value" apart from the undefined of the last branch.
    return v ? toVariant(*v) : QVariant::fromValue(nullptr);
  } else if constexpr (models::Record<T>) {
    return QVariant(recordMap(v));
  } else if constexpr (detail::IsSeq<T>::value) {
    QVariantList out;
    out.reserve(qsizetype(v.size()));
    for (const auto& e : v) out.push_back(toVariant(e));
    return QVariant(out);
  } else if constexpr (detail::IsBounded<T>::value) {
    return toVariant(v.items());
  } else if constexpr (detail::IsMap<T>::value) {
    // The result is sorted by key text, so the order of the source map is lost. Where order
    // matters for an argument, fromVariant also takes a list of pairs.
    QVariantMap out;
    for (const auto& [k, e] : v) out.insert(detail::keyText(k), toVariant(e));
    return QVariant(out);
  } else if constexpr (detail::IsTuple<T>::value) {
    QVariantList out;
    std::apply([&](const auto&... e) { (out.push_back(toVariant(e)), ...); }, v);
    return QVariant(out);
  } else if constexpr (detail::IsAsync<T>::value) {
    // The entries are filled independently: `value` is set whenever the state has one, whatever
    // `loading` and `error` say.
    QVariantMap out;
    out.insert(QStringLiteral("loading"), v.isLoading());
    out.insert(QStringLiteral("error"), v.hasError());
    out.insert(QStringLiteral("value"), v.hasValue() ? toVariant(*v.value()) : QVariant::fromValue(nullptr));
    return QVariant(out);
  } else if constexpr (std::is_same_v<T, models::json::value>) {
    // Wrapped in an array so that a scalar payload parses too.
    const std::string text = "[" + models::json::serialize(v) + "]";
    // QJsonDocument takes only an array or object at the top, so 5 is parsed as [5] and then
    // unpacked. If parsing fails the list is empty and value(0) gives undefined.
    return QJsonDocument::fromJson(QByteArray::fromStdString(text)).toVariant().toList().value(0);
  } else {
    return QVariant();
  }
}

// The argument from its QML form; none when the value does not fit the type.
template <class T>
std::optional<T> fromVariant(const QVariant& v) {
  // There are two levels here: the outer optional says whether `v` fits, the inner one is the
  // value. For an optional int, undefined gives a filled outer with an empty inner, 5 gives 5, and
  // "x" gives an empty outer.
  if constexpr (detail::IsOptional<T>::value) {
    if (!v.isValid() || v.isNull()) {
      // An empty inner value; g++ 12 warns of T(std::nullopt) here as maybe uninitialised.
      std::optional<T> none;
      none.emplace();
      return none;
    }
    auto inner = fromVariant<typename T::value_type>(v);
    if (!inner) return std::nullopt;
    return T(std::move(*inner));
  } else if constexpr (detail::IsObjectArg<T>::value) {
    auto c = fromVariant<typename detail::IsObjectArg<T>::Collection>(v);
    if (!c) return std::nullopt;
    return T(std::move(*c));
  } else if constexpr (std::is_same_v<T, bool>) {
    // The type is checked first because toBool would also accept numbers and strings.
    if (v.typeId() != QMetaType::Bool) return std::nullopt;
    return v.toBool();
  } else if constexpr (models::Enumeration<T>) {
    const QString name = v.toString();
    for (T e : models::enumValues<T>())
      if (detail::keyText(e) == name) return e;
    return std::nullopt;
  } else if constexpr (std::is_integral_v<T>) {
    bool ok = false;
    // QML numbers may arrive as int or double, so both go through double. The round trip refuses
    // fractions: 3.0 becomes 3, but 2.5 becomes 2 and no longer matches. Numeric text such as "5"
    // passes too, which lets the text keys of an object fill an integer key type.
    const double d = v.toDouble(&ok);
    if (!ok || d != double(static_cast<T>(d))) return std::nullopt;
    return static_cast<T>(d);
  } else if constexpr (std::is_floating_point_v<T>) {
    bool ok = false;
    const double d = v.toDouble(&ok);
    if (!ok) return std::nullopt;
    return d;
  } else if constexpr (std::is_same_v<T, std::string>) {
    // Strict, so the number 5 does not silently become the text "5".
    if (v.typeId() != QMetaType::QString) return std::nullopt;
    return v.toString().toStdString();
  } else if constexpr (detail::IsTuple<T>::value) {
    const QVariantList list = v.toList();
    if (list.size() != qsizetype(std::tuple_size_v<T>)) return std::nullopt;
    return [&]<std::size_t... I>(std::index_sequence<I...>) -> std::optional<T> {
      // All parts are converted into optionals before T is built, so one bad element refuses the
      // whole tuple.
      auto parts = std::make_tuple(fromVariant<std::tuple_element_t<I, T>>(list[qsizetype(I)])...);
      if (!(std::get<I>(parts).has_value() && ...)) return std::nullopt;
      return T(std::move(*std::get<I>(parts))...);
    }(std::make_index_sequence<std::tuple_size_v<T>>());
  } else if constexpr (detail::IsSeq<T>::value) {
    // toList gives an empty list for something that is no list, so without this check a wrong type
    // would pass as an empty collection.
    if (!v.canConvert<QVariantList>()) return std::nullopt;
    std::vector<typename T::value_type> items;
    for (const QVariant& e : v.toList()) {
      auto one = fromVariant<typename T::value_type>(e);
      if (!one) return std::nullopt;
      items.push_back(std::move(*one));
    }
    return T(std::move(items));
  } else if constexpr (detail::IsMap<T>::value) {
    // An object, or, keeping the order, a list of {key, value}.
    using K = std::decay_t<decltype(std::declval<typename T::Entry>().first)>;
    using V = std::decay_t<decltype(std::declval<typename T::Entry>().second)>;
    std::vector<typename T::Entry> entries;
    auto put = [&](const QVariant& key, const QVariant& value) {
      auto k = fromVariant<K>(key);
      auto e = fromVariant<V>(value);
      if (!k || !e) return false;
      entries.emplace_back(std::move(*k), std::move(*e));
      return true;
    };
    // QVariantMap iterates in key order, so {b: 1, a: 2} yields a before b. The list [{key: "b",
    // value: 1}, {key: "a", value: 2}] keeps b first.
    if (v.typeId() == QMetaType::QVariantMap) {
      const QVariantMap map = v.toMap();
      for (auto it = map.begin(); it != map.end(); ++it)
        if (!put(QVariant(it.key()), it.value())) return std::nullopt;
    } else {
      if (!v.canConvert<QVariantList>()) return std::nullopt;
      for (const QVariant& e : v.toList()) {
        const QVariantMap entry = e.toMap();
        // An element that is no object turns into an empty map and fails for want of "key". A
        // missing "value" is passed on as undefined, which fits only a type that accepts it, such
        // as an optional.
        if (!entry.contains(QStringLiteral("key")) || !put(entry.value(QStringLiteral("key")), entry.value(QStringLiteral("value"))))
          return std::nullopt;
      }
    }
    return T(std::move(entries));
  } else if constexpr (models::Record<T>) {
    // Fields missing from the map keep their defaults, as in the records' JSON form.
    if (v.typeId() != QMetaType::QVariantMap) return std::nullopt;
    const QVariantMap map = v.toMap();
    T out;
    bool ok = true;
    std::apply([&](const auto&... f) {
      ((ok = ok && [&] {
         const QString key = QString::fromUtf8(f.name.data(), qsizetype(f.name.size()));
         if (!map.contains(key)) return true;
         // A key that is present must fit, even when it holds null or undefined; only an absent
         // key keeps the default. After the first misfit `ok` is false and the remaining fields
         // are skipped.
         auto e = fromVariant<std::decay_t<decltype(out.*(f.member))>>(map.value(key));
         if (e) out.*(f.member) = std::move(*e);
         return e.has_value();
       }()),
       ...);
    }, T::fields());
    if (!ok) return std::nullopt;
    return out;
  } else {
    return std::nullopt;
  }
}

}  // namespace tarvolen::state::qml
