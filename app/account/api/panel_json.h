// The lenient readers of panel records: a missing key, a null and a value of the wrong type all give the
// field's default. Numbers beyond 64 bits give the default too.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <QDateTime>
#include <QString>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace tarvolen::account {

// A body that should be JSON and is not.
struct FormatError {
  std::string message;
};

// A text is decoded as JSON; any other value is already decoded and given unchanged.
std::expected<boost::json::value, FormatError> decodePanelBody(const boost::json::value& value);
// The object, or an empty one.
const boost::json::object& asJsonObject(const boost::json::value& value);
std::int64_t coerceInt(const boost::json::value& value, std::int64_t fallback = 0);
bool coerceBool(const boost::json::value& value, bool fallback = false);
double coerceDouble(const boost::json::value& value, double fallback = 0.0);
std::optional<QDateTime> coerceDateTime(const boost::json::value& value);

// The text form of a value: a text itself, a number in digits, null "" (and a missing key "").
std::string textOf(const boost::json::value& value);
// The entry under `key`, or null.
const boost::json::value& entryOf(const boost::json::object& object, std::string_view key);
// "none" for a missing or null key.
inline bool isAbsent(const boost::json::object& object, std::string_view key) {
  const auto* v = object.if_contains(key);
  return !v || v->is_null();
}

// A UTF-8 text as Qt's.
inline QString qtText(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// A text parsed as a finite number (surrounding white space allowed), else none.
std::optional<double> parseFiniteDouble(std::string_view text);

}  // namespace tarvolen::account
