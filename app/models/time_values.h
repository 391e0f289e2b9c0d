// Date-times and durations as record fields. A date-time is an instant (microseconds since the epoch) with a UTC
// flag; its JSON form is ISO-8601 text. A duration is written as an integer count of microseconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/models/read_error.h"
#include "app/models/record.h"

namespace tarvolen::models {

using Duration = std::chrono::microseconds;

struct DateTime {
  std::int64_t microsecondsSinceEpoch = 0;
  bool isUtc = false;

  static DateTime now();
  static DateTime fromMilliseconds(std::int64_t ms, bool utc = false) { return {ms * 1000, utc}; }
  // A wall-clock time in UTC or in the local time zone (month 1-12).
  static DateTime utc(int year, int month, int day, int hour = 0, int minute = 0, int second = 0, int micros = 0);
  static DateTime local(int year, int month, int day, int hour = 0, int minute = 0, int second = 0, int micros = 0);

  std::int64_t millisecondsSinceEpoch() const;
  DateTime toUtc() const { return {microsecondsSinceEpoch, true}; }

  // Same instant and same UTC flag.
  friend bool operator==(const DateTime&, const DateTime&) = default;
};

// "2024-01-02T03:04:05.000" for a local time, "...Z" for UTC; microseconds appear only when not zero.
std::string toIso8601(const DateTime& t);
// ISO-8601 date or date-time: "YYYY-MM-DD", then 'T' or ' ' and "HH", ":MM", ":SS" and a fraction (any number of
// digits, cut to microseconds), then "Z" or an offset "+HH:MM", "+HHMM", "+HH" (both give a UTC time). Without a
// zone the time is local. Colons of the time may be left out ("20240102T030405").
Expected<DateTime> parseIso8601(std::string_view text);
// The local wall-clock time to the second: "YYYY-MM-DD HH:MM:SS".
std::string localSecondsText(const DateTime& t);

template <>
struct ValueOps<DateTime> {
  static bool equal(const DateTime& a, const DateTime& b) { return a == b; }
  static std::size_t hash(const DateTime& v) {
    return std::hash<std::int64_t>{}(v.microsecondsSinceEpoch) ^ (v.isUtc ? 0x55544300 : 0);
  }
  static void print(std::string& out, const DateTime& v) { out += toIso8601(v); }
  static json::value toJson(const DateTime& v, const JsonContext&) { return json::value(toIso8601(v)); }
  static DateTime fromJson(const json::value& v, const JsonContext&);
};

template <>
struct ValueOps<Duration> {
  static bool equal(Duration a, Duration b) { return a == b; }
  static std::size_t hash(Duration v) { return std::hash<std::int64_t>{}(v.count()) ^ 0x6475726e; }
  // "H:MM:SS.ffffff", negative spans with a leading '-'.
  static void print(std::string& out, Duration v);
  static json::value toJson(Duration v, const JsonContext&) { return static_cast<std::int64_t>(v.count()); }
  static Duration fromJson(const json::value& v, const JsonContext& ctx) {
    return Duration(ValueOps<std::int64_t>::fromJson(v, ctx));
  }
};

}  // namespace tarvolen::models
