/*
 * Reads loosely typed panel JSON into plain C++ values, accepting numbers, flags and times that
 * arrive as text. decodePanelBody() parses a body still held as text; asJsonObject() and entryOf()
 * then step into it and yield shared empty values for a wrong type or a missing key, so lookups
 * can be chained without checks. The coerce functions turn an entry into the wanted type and use
 * the caller's fallback, or nullopt for a date, when it does not fit.
 */
#include "app/account/api/panel_json.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <QRegularExpression>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "app/models/int_text.h"

namespace tarvolen::account {

namespace {

// Returned by reference for missing entries, so it has to outlive the callers, as does the empty
// object below.
const boost::json::value kNull;
const boost::json::object kEmptyObject;

std::string_view trimmed(std::string_view t) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!t.empty() && blank(t.front())) t.remove_prefix(1);
  while (!t.empty() && blank(t.back())) t.remove_suffix(1);
  return t;
}

// 2^63 as a double: every double below it and at or above -2^63 fits a 64-bit integer.
constexpr double kTwo63 = 9223372036854775808.0;

// Drops the fraction. The range is checked first because converting a double outside it to an
// integer is undefined behaviour; NaN and infinity are refused too.
std::optional<std::int64_t> fitted(double d) {
  if (!std::isfinite(d) || d >= kTwo63 || d < -kTwo63) return std::nullopt;
  return static_cast<std::int64_t>(d);
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

// A value that is not a string counts as decoded and is returned unchanged.
std::expected<boost::json::value, FormatError> decodePanelBody(const boost::json::value& value) {
  if (!value.is_string()) return value;
  boost::system::error_code ec;
  auto parsed = boost::json::parse(value.get_string(), ec);
  if (ec) return std::unexpected(FormatError{"FormatException: " + ec.message()});
  return parsed;
}

// The result refers into the argument, which must therefore outlive it.
const boost::json::object& asJsonObject(const boost::json::value& value) {
  return value.is_object() ? value.get_object() : kEmptyObject;
}

std::optional<double> parseFiniteDouble(std::string_view text) {
  std::string_view t = trimmed(text);
  if (t.empty()) return std::nullopt;
  bool negative = false;
  // The sign is taken off here because from_chars accepts no plus. A second sign is refused by
  // hand, or "+-5" would pass as -5.
  if (t.front() == '+' || t.front() == '-') {
    negative = t.front() == '-';
    t.remove_prefix(1);
    if (t.empty() || t.front() == '+' || t.front() == '-') return std::nullopt;
  }
  double d = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), d, std::chars_format::general);
  // The whole text must be a number, so "12px" is refused; "inf" and "nan" parse but fail the
  // finite check.
  if (ec != std::errc() || end != t.data() + t.size() || !std::isfinite(d)) return std::nullopt;
  return negative ? -d : d;
}

std::int64_t coerceInt(const boost::json::value& value, std::int64_t fallback) {
  if (value.is_int64()) return value.get_int64();
  if (value.is_uint64()) {
    const std::uint64_t u = value.get_uint64();
    return u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? static_cast<std::int64_t>(u)
                                                                                     : fallback;
  }
  // A JSON number is rounded, halves away from zero, while text is cut: 2.9 gives 3 but "2.9"
  // gives 2.
  if (value.is_double()) return fitted(std::round(value.get_double())).value_or(fallback);
  if (value.is_string()) {
    const std::string_view t = trimmed(value.get_string());
    // Whole numbers are tried first, since going through a double would lose digits beyond 2^53.
    if (auto n = models::parseInt64(t)) return *n;
    if (auto d = parseFiniteDouble(t)) return fitted(std::trunc(*d)).value_or(fallback);
  }
  return fallback;
}

bool coerceBool(const boost::json::value& value, bool fallback) {
  if (value.is_bool()) return value.get_bool();
  if (value.is_int64()) return value.get_int64() != 0;
  if (value.is_uint64()) return value.get_uint64() != 0;
  if (value.is_double()) return value.get_double() != 0;
  if (value.is_string()) {
    // The text is not trimmed, and words other than these, such as "yes", give the fallback.
    const std::string_view t = value.get_string();
    if (t == "1" || equalsIgnoringCase(t, "true")) return true;
    if (t == "0" || equalsIgnoringCase(t, "false")) return false;
  }
  return fallback;
}

double coerceDouble(const boost::json::value& value, double fallback) {
  if (value.is_int64()) return static_cast<double>(value.get_int64());
  if (value.is_uint64()) return static_cast<double>(value.get_uint64());
  if (value.is_double()) return value.get_double();
  if (value.is_string()) return parseFiniteDouble(value.get_string()).value_or(fallback);
  return fallback;
}

std::optional<QDateTime> coerceDateTime(const boost::json::value& value) {
  if (value.is_string()) {
    QString text = QString::fromUtf8(value.get_string().data(), static_cast<qsizetype>(value.get_string().size()))
                       .trimmed();
    // A date, optionally a time after "T" or a blank, optionally a zone.
    static const QRegularExpression iso(QStringLiteral(
        R"(^\d{4}-\d{2}-\d{2}(?:[T ]\d{2}:\d{2}(?::\d{2}(?:[.,]\d+)?)?(?:Z|[+-]\d{2}(?::?\d{2})?)?)?$)"));
    // The pattern keeps bare digits such as "1700000000" away from the date parser, so they are
    // read as a timestamp below. A matching but impossible date like "2024-02-30" is not valid and
    // falls through as well.
    if (iso.match(text).hasMatch()) {
      // Index 10 is the place right after "2024-01-31", where a blank may stand for the "T".
      if (text.size() > 10 && text[10] == u' ') text[10] = u'T';
      const QDateTime parsed = QDateTime::fromString(text, Qt::ISODateWithMs);
      if (parsed.isValid()) return parsed.toLocalTime();
    }
  }
  const std::int64_t n = coerceInt(value);
  if (n < 1) return std::nullopt;
  // Values up to this bound are seconds and larger ones milliseconds, so 1700000000 and
  // 1700000000000 name the same instant.
  constexpr std::int64_t kSecondsUpTo = 100'000'000'000;
  if (n <= kSecondsUpTo) return QDateTime::fromSecsSinceEpoch(n).toLocalTime();
  const QDateTime ms = QDateTime::fromMSecsSinceEpoch(n);
  if (!ms.isValid()) return std::nullopt;
  return ms.toLocalTime();
}

std::string textOf(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null:
      return "";
    case boost::json::kind::string:
      return std::string(value.get_string());
    case boost::json::kind::bool_:
      return value.get_bool() ? "true" : "false";
    case boost::json::kind::int64:
      return std::to_string(value.get_int64());
    case boost::json::kind::uint64:
      return std::to_string(value.get_uint64());
    case boost::json::kind::double_: {
      const double d = value.get_double();
      // 3.0 becomes "3.0". The bound of 1e15 keeps the cast well within 64 bits; larger numbers
      // and fractions go to the serializer.
      if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e15) {
        // A whole number keeps one decimal, as a floating-point number prints.
        return std::to_string(static_cast<std::int64_t>(d)) + ".0";
      }
      return boost::json::serialize(value);
    }
    default:
      return boost::json::serialize(value);
  }
}

// An absent key and a present null look the same to the caller. The reference is valid only as
// long as the object is unchanged and alive.
const boost::json::value& entryOf(const boost::json::object& object, std::string_view key) {
  const auto* v = object.if_contains(key);
  return v ? *v : kNull;
}

}  // namespace tarvolen::account
