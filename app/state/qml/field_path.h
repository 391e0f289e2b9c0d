// One field of a state by its path: names over the records' field lists ("dns.enable" is the field enable of the
// record in the field dns). Reading gives the field's QML form, comparing tells whether two states differ in that
// field alone, writing replaces it in a copy from its QML form. An empty path is the whole state.
#pragma once

#include <concepts>
#include <optional>
#include <tuple>
#include <type_traits>

#include <QString>
#include <QStringList>
#include <QVariant>

#include "app/models/record.h"
#include "app/state/qml/variant_form.h"

namespace tarvolen::state::qml {

namespace detail {

inline bool fieldNamed(std::string_view name, const QString& wanted) {
  return wanted == QLatin1String(name.data(), qsizetype(name.size()));
}

// States without an equality (asynchronous values) always count as changed.
template <class T>
bool pathEqual(const T& a, const T& b) {
  if constexpr (models::Value<T>) {
    return models::ValueOps<T>::equal(a, b);
  } else if constexpr (std::equality_comparable<T>) {
    return a == b;
  } else {
    return false;
  }
}

}  // namespace detail

// The field's QML form, or none when the path names no field (or passes through an empty optional).
template <class T>
std::optional<QVariant> readFieldPath(const T& v, const QStringList& path, qsizetype at = 0) {
  if (at == path.size()) return toVariant(v);
  if constexpr (detail::IsOptional<T>::value) {
    if (!v) return std::nullopt;
    return readFieldPath(*v, path, at);
  } else if constexpr (models::Record<T>) {
    std::optional<QVariant> out;
    bool found = false;
    std::apply([&](const auto&... f) {
      ((!found && detail::fieldNamed(f.name, path[at]) ? void((found = true, out = readFieldPath(v.*(f.member), path, at + 1)))
                                                       : void()),
       ...);
    }, T::fields());
    return out;
  } else {
    return std::nullopt;
  }
}

// Whether `a` and `b` hold equal values at the path; a path that names no field compares the whole states.
template <class T>
bool sameAtFieldPath(const T& a, const T& b, const QStringList& path, qsizetype at = 0) {
  if (at == path.size()) return detail::pathEqual(a, b);
  if constexpr (detail::IsOptional<T>::value) {
    if (!a || !b) return bool(a) == bool(b);
    return sameAtFieldPath(*a, *b, path, at);
  } else if constexpr (models::Record<T>) {
    bool found = false;
    bool same = true;
    std::apply([&](const auto&... f) {
      ((!found && detail::fieldNamed(f.name, path[at])
            ? void((found = true, same = sameAtFieldPath(a.*(f.member), b.*(f.member), path, at + 1)))
            : void()),
       ...);
    }, T::fields());
    return found ? same : detail::pathEqual(a, b);
  } else {
    return detail::pathEqual(a, b);
  }
}

// Replaces the field at the path with `value` converted to the field's type; false (nothing changed) when the
// path names no field or the value does not fit it.
template <class T>
bool writeFieldPath(T& v, const QStringList& path, const QVariant& value, qsizetype at = 0) {
  if (at == path.size()) {
    auto converted = fromVariant<T>(value);
    if (!converted) return false;
    v = std::move(*converted);
    return true;
  }
  if constexpr (detail::IsOptional<T>::value) {
    if (!v) return false;
    return writeFieldPath(*v, path, value, at);
  } else if constexpr (models::Record<T>) {
    bool found = false;
    bool written = false;
    std::apply([&](const auto&... f) {
      ((!found && detail::fieldNamed(f.name, path[at])
            ? void((found = true, written = writeFieldPath(v.*(f.member), path, value, at + 1)))
            : void()),
       ...);
    }, T::fields());
    return written;
  } else {
    return false;
  }
}

// "a.b" → [a, b]; "" → [].
inline QStringList splitFieldPath(const QString& path) {
  return path.isEmpty() ? QStringList() : path.split(QLatin1Char('.'));
}

}  // namespace tarvolen::state::qml
