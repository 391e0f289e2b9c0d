/*
 * Reads the parts of the core's JSON whose form differs from the records, and shapes byte counts
 * and log events for display. The detail functions are hooked into the field lists of Group,
 * ProxiesData and ExternalProvider, and report bad input by throwing ReadFailure; logFromEvent
 * returns its error instead.
 */
#include "app/models/core_data.h"

#include <array>
#include <cstdio>

namespace tarvolen::models {
namespace detail {

GroupType readGroupTypeLoosely(const json::value& v, const JsonContext&) {
  if (!v.is_string()) wrongType("a string", v);
  auto t = parseGroupType(v.get_string());
  if (!t) throw ReadFailure{std::move(t.error())};
  return *t;
}

Map<std::string, json::value> readProxyEntries(const json::value& v, const JsonContext& ctx) {
  auto entries = ValueOps<Map<std::string, json::value>>::fromJson(v, ctx);
  for (const auto& [name, entry] : entries) {
    if (entry.is_object()) continue;
    // The type error does not know which entry it concerns, so the name is added before the same
    // exception goes on.
    try {
      wrongType("an object", entry);
    } catch (ReadFailure& failure) {
      failure.error.path = name;
      throw;
    }
  }
  return entries;
}

std::optional<SubscriptionInfo> readProviderSubscriptionInfo(const json::value& v, const JsonContext& ctx) {
  if (!v.is_object()) wrongType("an object", v);
  // The kernel capitalises these keys; the record's own form does not.
  SubscriptionInfo info;
  const auto& o = v.get_object();
  // A missing or null key leaves the field at 0, so {"Total": 100} sets total alone. A value that
  // cannot be read fails under the kernel's spelling of the key.
  auto take = [&](std::string_view key, std::int64_t& out) {
    const json::value* x = o.if_contains(key);
    if (!x || x->is_null()) return;
    try {
      out = readValue<std::int64_t>(*x, ctx);
    } catch (ReadFailure& failure) {
      failure.error.path = std::string(key);
      throw;
    }
  };
  take("Upload", info.upload);
  take("Download", info.download);
  take("Total", info.total);
  take("Expire", info.expire);
  return info;
}

}  // namespace detail

namespace {

// One decimal, a half rounded away from zero on the exact binary value (printf would round it to even).
std::string oneDecimalHalfUp(double v) {
  const bool negative = v < 0;
  // The largest double has 309 digits before the point; with the point, 40 decimals and the
  // terminator it still fits.
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.40f", negative ? -v : v);
  const std::string s(buf);
  const std::size_t dot = s.find('.');
  std::string digits = s.substr(0, dot) + s[dot + 1];  // the value times ten, cut
  // 0.25 is exact in binary and becomes 0.3, while 0.35 is stored slightly below and becomes 0.3
  // too.
  if (s[dot + 2] >= '5') {
    std::size_t i = digits.size();
    while (i > 0 && digits[i - 1] == '9') digits[--i] = '0';
    // The carry ran through all digits: 9.96 is cut to "99", turns into "00" and then "100", which
    // reads 10.0.
    if (i == 0)
      digits.insert(digits.begin(), '1');
    else
      ++digits[i - 1];
  }
  return (negative ? "-" : "") + digits.substr(0, digits.size() - 1) + "." + digits.back();
}

}  // namespace

TrafficShow trafficShowOf(double bytes) {
  static constexpr std::array<TrafficUnit, 5> kUnits{TrafficUnit::B, TrafficUnit::KB, TrafficUnit::MB, TrafficUnit::GB,
                                                     TrafficUnit::TB};
  std::size_t divisions = 0;
  // The unit is fixed before rounding, so 1048575 bytes show as 1024KB, not 1MB.
  while (bytes >= 1024 && divisions + 1 < kUnits.size()) {
    bytes /= 1024;
    ++divisions;
  }
  std::string value = oneDecimalHalfUp(bytes);
  while (value.ends_with('0')) value.pop_back();
  // The point stops the removal of zeros, so 10.0 ends as 10 and not 1.
  if (value.ends_with('.')) value.pop_back();
  return {std::move(value), std::string(valueName(kUnits[divisions]))};
}

std::string trafficShowText(const TrafficShow& show) { return show.value + show.unit; }

Expected<Log> logFromEvent(const json::value& data, const DateTime& arrival) {
  // A copy, because the erase below must not touch the caller's event.
  json::value event = data;
  if (event.is_object()) event.get_object().erase("dateTime");  // the event's own time, if any, is not used
  auto log = fromJson<Log>(event);
  if (!log) return log;
  return log->copyWith(&Log::dateTime, localSecondsText(arrival));
}

}  // namespace tarvolen::models
