/*
 * Converts between instants, held as microseconds since the Unix epoch plus a UTC flag, and their
 * text forms. Civil is the halfway point: parsing fills one from the Scanner, checks its ranges
 * and then turns it into microseconds, while printing splits the microseconds back into one. UTC
 * values go through std::chrono and local ones through Qt, which knows the zone's rules. The flag
 * selects how an instant is shown and does not shift it.
 */
#include "app/models/time_values.h"

#include <cstdio>
#include <optional>

#include <QDateTime>

namespace tarvolen::models {
namespace {

using namespace std::chrono;

struct Civil {
  int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0, micros = 0;
};

// Rounds towards negative infinity, where plain division rounds towards zero: floorDiv(-1, 1000)
// is -1, not 0.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Time fields beyond their range carry over, so hour 24 becomes midnight of the next day;
// parseIso8601 therefore checks ranges before calling this.
std::int64_t utcMicros(const Civil& c) {
  const sys_days days{year{c.year} / c.month / c.day};
  return (duration_cast<microseconds>(days.time_since_epoch()) + hours{c.hour} + minutes{c.minute} + seconds{c.second})
             .count() +
         c.micros;
}

std::int64_t localMicros(const Civil& c) {
  // Qt resolves the zone's offset (daylight saving included) for the wall-clock time.
  const QDateTime t(QDate(c.year, c.month, c.day), QTime(c.hour, c.minute, c.second), Qt::LocalTime);
  // Qt gets whole seconds, and the microseconds are added afterwards because QTime stops at
  // milliseconds.
  return t.toMSecsSinceEpoch() * 1000 + c.micros;
}

Civil civilOf(const DateTime& t) {
  const std::int64_t ms = floorDiv(t.microsecondsSinceEpoch, 1000);
  // Flooring keeps this within 0 to 999 before 1970 too: -1 microsecond gives ms -1 and subMs 999.
  const int subMs = static_cast<int>(t.microsecondsSinceEpoch - ms * 1000);
  Civil c;
  if (t.isUtc) {
    const sys_time<milliseconds> tp{milliseconds{ms}};
    const auto days = floor<std::chrono::days>(tp);
    const year_month_day ymd{days};
    const hh_mm_ss hms{tp - days};
    c = {int(ymd.year()), int(unsigned(ymd.month())), int(unsigned(ymd.day())), int(hms.hours().count()),
         int(hms.minutes().count()), int(hms.seconds().count()), int(hms.subseconds().count()) * 1000 + subMs};
  } else {
    const QDateTime q = QDateTime::fromMSecsSinceEpoch(ms, Qt::LocalTime);
    c = {q.date().year(), q.date().month(), q.date().day(), q.time().hour(), q.time().minute(), q.time().second(),
         q.time().msec() * 1000 + subMs};
  }
  return c;
}

// Years outside 0 to 9999 take a sign and six digits, the form parseIso8601 expects after a sign:
// 12024 becomes +012024.
std::string yearText(int y) {
  char buf[16];
  if (y >= 0 && y <= 9999)
    std::snprintf(buf, sizeof buf, "%04d", y);
  else
    std::snprintf(buf, sizeof buf, "%c%06d", y < 0 ? '-' : '+', y < 0 ? -y : y);
  return buf;
}

class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}
  bool done() const { return i_ == s_.size(); }
  bool peek(char c) const { return i_ < s_.size() && s_[i_] == c; }
  bool eat(char c) {
    if (!peek(c)) return false;
    ++i_;
    return true;
  }
  bool digitNext() const { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; }
  // Reads exactly n digits or moves nothing, so a caller can treat a failed read as an absent
  // optional part and go on from the same position.
  std::optional<int> digits(std::size_t n) {
    if (i_ + n > s_.size()) return std::nullopt;
    int v = 0;
    for (std::size_t k = 0; k < n; ++k) {
      char c = s_[i_ + k];
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    i_ += n;
    return v;
  }
  // A fraction after the point: at least one digit, scaled to microseconds, further digits dropped.
  std::optional<int> fraction() {
    if (!digitNext()) return std::nullopt;
    int v = 0, scale = 100000;
    while (digitNext()) {
      v += (s_[i_] - '0') * scale;
      // After six digits the scale reaches 0, so later digits are consumed without effect: "5"
      // gives 500000 and "1234567" gives 123456.
      scale /= 10;
      ++i_;
    }
    return v;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

Expected<DateTime> invalid(std::string_view text) {
  return std::unexpected(ReadError{ReadError::Kind::invalidArgument, "Invalid date format: " + std::string(text), {}});
}

}  // namespace

DateTime DateTime::now() {
  return {duration_cast<microseconds>(system_clock::now().time_since_epoch()).count(), false};
}

DateTime DateTime::utc(int y, int mo, int d, int h, int mi, int s, int us) {
  return {utcMicros({y, mo, d, h, mi, s, us}), true};
}

DateTime DateTime::local(int y, int mo, int d, int h, int mi, int s, int us) {
  return {localMicros({y, mo, d, h, mi, s, us}), false};
}

std::int64_t DateTime::millisecondsSinceEpoch() const { return floorDiv(microsecondsSinceEpoch, 1000); }

std::string toIso8601(const DateTime& t) {
  const Civil c = civilOf(t);
  char buf[48];
  std::snprintf(buf, sizeof buf, "-%02d-%02dT%02d:%02d:%02d.%03d", c.month, c.day, c.hour, c.minute, c.second,
                c.micros / 1000);
  std::string out = yearText(c.year) + buf;
  // Three more digits appear just when needed: 1000 microseconds print as .001 and 1500 as
  // .001500.
  if (c.micros % 1000 != 0) {
    std::snprintf(buf, sizeof buf, "%03d", c.micros % 1000);
    out += buf;
  }
  if (t.isUtc) out += 'Z';
  return out;
}

Expected<DateTime> parseIso8601(std::string_view text) {
  Scanner s(text);
  Civil c;
  int sign = 1;
  std::optional<int> yearDigits;
  if (s.peek('+') || s.peek('-')) {
    sign = s.eat('-') ? -1 : (s.eat('+'), 1);
    yearDigits = s.digits(6);
  } else {
    yearDigits = s.digits(4);
  }
  if (!yearDigits) return invalid(text);
  c.year = sign * *yearDigits;
  // The first separator fixes the style for the date: 2024-01-05 and 20240105 pass, 2024-0105 does
  // not.
  const bool dashes = s.eat('-');
  auto month = s.digits(2);
  if (!month || (dashes && !s.eat('-'))) return invalid(text);
  auto day = s.digits(2);
  if (!day) return invalid(text);
  c.month = *month;
  c.day = *day;
  std::optional<int> offsetMinutes;
  bool utc = false;
  // The time is optional, and a zone is looked for only after one; a date alone means local
  // midnight.
  if (s.eat('T') || s.eat('t') || s.eat(' ')) {
    auto hour = s.digits(2);
    if (!hour) return invalid(text);
    c.hour = *hour;
    const bool colons = s.eat(':');
    // Minutes may be missing after a bare hour, but not after a colon. Mixed styles such as
    // 10:3045 leave digits behind and fail at the final done() check.
    if (auto minute = s.digits(2)) {
      c.minute = *minute;
      if ((colons && s.eat(':')) || (!colons && s.digitNext())) {
        auto second = s.digits(2);
        if (!second) return invalid(text);
        c.second = *second;
        if (s.eat('.') || s.eat(',')) {
          auto frac = s.fraction();
          if (!frac) return invalid(text);
          c.micros = *frac;
        }
      }
    } else if (colons) {
      return invalid(text);
    }
    if (s.eat('Z') || s.eat('z')) {
      utc = true;
    } else if (s.peek('+') || s.peek('-')) {
      const int offSign = s.eat('-') ? -1 : (s.eat('+'), 1);
      auto oh = s.digits(2);
      if (!oh) return invalid(text);
      int om = 0;
      const bool colon = s.eat(':');
      if (colon || s.digitNext()) {
        auto m = s.digits(2);
        if (!m) return invalid(text);
        om = *m;
      }
      // An offset makes the result UTC and is not kept: 10:00+08:30 gives 510 minutes, which are
      // subtracted below to reach 01:30Z.
      offsetMinutes = offSign * (*oh * 60 + om);
      utc = true;
    }
  }
  if (!s.done()) return invalid(text);
  if (c.month < 1 || c.month > 12 || c.hour > 23 || c.minute > 59 || c.second > 59) return invalid(text);
  // Catches days the month lacks, such as 30 February or 29 February in a common year.
  const year_month_day ymd{year{c.year} / c.month / c.day};
  if (!ymd.ok()) return invalid(text);
  if (utc) {
    std::int64_t us = utcMicros(c) - std::int64_t(offsetMinutes.value_or(0)) * 60'000'000;
    return DateTime{us, true};
  }
  return DateTime{localMicros(c), false};
}

std::string localSecondsText(const DateTime& t) {
  // Clearing the UTC flag makes civilOf use the local zone whatever the value's own flag says;
  // fractions of a second are dropped.
  const Civil c = civilOf(DateTime{t.microsecondsSinceEpoch, false});
  char buf[32];
  std::snprintf(buf, sizeof buf, "-%02d-%02d %02d:%02d:%02d", c.month, c.day, c.hour, c.minute, c.second);
  return yearText(c.year) + buf;
}

DateTime ValueOps<DateTime>::fromJson(const json::value& v, const JsonContext&) {
  if (!v.is_string()) detail::wrongType("a string", v);
  auto t = parseIso8601(v.get_string());
  // Rethrown as ReadFailure so that a bad date fails the enclosing read like other bad values.
  if (!t) throw detail::ReadFailure{std::move(t.error())};
  return *t;
}

void ValueOps<Duration>::print(std::string& out, Duration v) {
  std::int64_t us = v.count();
  // The sign is written once and removed first, since division and remainder would otherwise put a
  // minus in several parts. Hours are not wrapped into days: 90061.5 seconds print as
  // 25:01:01.500000.
  if (us < 0) {
    out += '-';
    us = -us;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld.%06lld", static_cast<long long>(us / 3'600'000'000),
                static_cast<long long>(us / 60'000'000 % 60), static_cast<long long>(us / 1'000'000 % 60),
                static_cast<long long>(us % 1'000'000));
  out += buf;
}

}  // namespace tarvolen::models
