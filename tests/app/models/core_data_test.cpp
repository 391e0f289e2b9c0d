/*
 * Reads JSON texts into groups, proxy listings, delays, providers, tracked connections, traffic
 * and log events, then checks the values, the error paths and the JSON written back. A reader
 * returns either a value or an error, and the error's path leads to the offending key. Absent and
 * null keys get as much attention as wrong ones, because some fall back to a default, some stay
 * unset and others fail the read. The last test checks the date and duration texts on their own.
 */
#include "app/models/core_data.h"

#include <gtest/gtest.h>

#include "tests/app/models/test_support.h"

namespace tarvolen::models {
namespace {

TEST(CoreData, GroupsReadAnyKernelSpellingOfTheirType) {
  for (const char* type : {"Selector", "select", "URLTest", "url-test", "LOADBALANCE", "relay"}) {
    // The spelling is spliced into the JSON, so it passes through the whole group reader and not
    // just the type parser.
    auto g = groupFromJson(json::parse(std::string(R"({"name":"G","type":")") + type + R"("})"));
    ASSERT_TRUE(g.has_value()) << type << ": " << g.error().text();
    EXPECT_TRUE(g->all.isEmpty());
    EXPECT_EQ(g->icon, "");
    // An absent "hidden" stays unset instead of becoming false, while an absent "icon" becomes an
    // empty text.
    EXPECT_EQ(g->hidden, std::nullopt);
  }
  // Explicit nulls act like absent keys here: "all" is written back as an empty list and "icon" as
  // "". The type is written in its hyphenated form, whatever spelling was read.
  auto g = groupFromJson(json::parse(R"({"name":"G","type":"URLTest","all":null,"icon":null})"));
  EXPECT_EQ(json::serialize(groupToJson(*g)),
            R"({"type":"url-test","all":[],"now":null,"hidden":null,"testUrl":null,"icon":"","name":"G"})");

  struct Bad {
    const char* json;
    const char* path;
  };
  // A list index is a path segment of its own in brackets, so the entry without a type gives
  // "all.[0].type". The text "yes" is not converted to a bool.
  for (const Bad& b : {Bad{R"({"name":"G","type":"chain"})", "type"}, Bad{R"({"type":"select"})", "name"},
                       Bad{R"({"name":"G","type":"select","all":[{"name":"x"}]})", "all.[0].type"},
                       Bad{R"({"name":"G","type":"select","hidden":"yes"})", "hidden"}}) {
    auto bad = groupFromJson(json::parse(b.json));
    ASSERT_FALSE(bad.has_value()) << b.json;
    EXPECT_EQ(bad.error().path, b.path);
  }
  // A listing needs both keys, and every entry is an object.
  EXPECT_FALSE(proxiesDataFromJson(json::parse(R"({"proxies":{}})")).has_value());
  // "all" is present here, so the failure can only come from the entry "a", which is a number.
  auto notObject = proxiesDataFromJson(json::parse(R"({"proxies":{"a":1},"all":[]})"));
  ASSERT_FALSE(notObject.has_value());
  EXPECT_EQ(notObject.error().path, "proxies.a");
}

TEST(CoreData, DelaysProvidersConnections) {
  auto d = delayFromJson(json::parse(R"({"name":"HK","url":"u","value":87.9})"));
  ASSERT_TRUE(d.has_value());
  // The fraction is cut off, not rounded: 87.9 gives 87, where rounding would give 88.
  EXPECT_EQ(d->value, 87);
  EXPECT_EQ(delayFromJson(json::parse(R"({"name":"HK","url":"u"})"))->value, std::nullopt);
  EXPECT_FALSE(delayFromJson(json::parse(R"({"name":"HK"})")).has_value());

  // The count arrives as 3.0 and is written back as 3. The counters come with capital keys and
  // leave in lower case; the two that are absent read as 0.
  auto p = externalProviderFromJson(json::parse(R"({"name":"sub","type":"Proxy","count":3.0,
      "subscription-info":{"Upload":1,"Total":9},"vehicle-type":"HTTP","update-at":"2024-05-01T12:00:00.5+02:00"})"));
  ASSERT_TRUE(p.has_value()) << p.error().text();
  EXPECT_EQ(p->subscriptionInfo, (SubscriptionInfo{1, 0, 9, 0}));
  // The +02:00 offset is taken off, so 12:00 becomes 10:00 UTC, and the fraction .5 becomes 500000
  // microseconds.
  EXPECT_EQ(p->updateAt, DateTime::utc(2024, 5, 1, 10, 0, 0, 500000));
  EXPECT_EQ(json::serialize(externalProviderToJson(*p)),
            R"({"name":"sub","type":"Proxy","path":null,"count":3,)"
            R"("subscription-info":{"upload":1,"download":0,"total":9,"expire":0},)"
            R"("vehicle-type":"HTTP","update-at":"2024-05-01T10:00:00.500Z"})");
  EXPECT_FALSE(externalProviderFromJson(json::parse(
                   R"({"name":"s","type":"Rule","count":1,"vehicle-type":"File","update-at":"yesterday"})"))
                   .has_value());

  auto t = trackerInfoFromJson(json::parse(R"({"id":"c1","start":"2024-05-01T10:00:00Z",
      "metadata":{"network":"tcp","host":null,"dnsMode":"fake-ip","sourceGeoIP":null},
      "chains":["HK","Proxy"],"rule":"MATCH","rulePayload":"","downloadSpeed":10})"));
  ASSERT_TRUE(t.has_value()) << t.error().text();
  // The byte total falls back to 0, but the speed below stays unset, so a missing speed can be
  // told from a speed of zero.
  EXPECT_EQ(t->upload, 0);
  EXPECT_EQ(t->metadata.host, "");
  EXPECT_EQ(t->metadata.dnsMode, DnsMode::fakeIp);
  EXPECT_EQ(t->downloadSpeed, 10);
  EXPECT_EQ(t->uploadSpeed, std::nullopt);
  // A default Metadata still writes its 17 keys, with null for a DNS mode that is not set.
  const auto meta = metadataToJson(Metadata{});
  EXPECT_EQ(meta.size(), 17u);
  EXPECT_EQ(json::serialize(meta.at("dnsMode")), "null");
  for (const char* missing : {"start", "metadata", "chains", "rule", "rulePayload", "id"}) {
    auto o = json::parse(R"({"id":"c","start":"2024-05-01","metadata":{},"chains":[],"rule":"","rulePayload":""})");
    // The complete object must read first; only then does the failure after the erase prove that
    // the erased key is required. It is parsed anew each round, so one key is missing at a time.
    ASSERT_TRUE(trackerInfoFromJson(o).has_value());
    o.as_object().erase(missing);
    EXPECT_FALSE(trackerInfoFromJson(o).has_value()) << missing;
  }
  EXPECT_EQ(trafficFromJson(json::parse(R"({"up":5})"))->toString(), "Traffic(up: 5, down: 0)");
}

TEST(CoreData, TrafficShowBoundaries) {
  struct Case {
    double bytes;
    const char* value;
    const char* unit;
  };
  const double tb = 1024.0 * 1024 * 1024 * 1024;
  // Units step by 1024 and end at TB, so 1024 TB stays as it is. A whole number loses its ".0".
  // The tie 2.25 goes up to 2.3, where half-to-even formatting would give 2.2; 1.15 gives 1.1
  // because its nearest double lies just below 1.15.
  for (const Case& c : {Case{1023, "1023", "B"}, Case{1536, "1.5", "KB"}, Case{1048576, "1", "MB"},
                        Case{1024 * tb, "1024", "TB"}, Case{0, "0", "B"},
                        Case{2.25 * 1024 * 1024 * 1024, "2.3", "GB"}, Case{1.15 * 1024, "1.1", "KB"}}) {
    EXPECT_EQ(trafficShowOf(c.bytes), (TrafficShow{c.value, c.unit})) << c.bytes;
  }
  EXPECT_EQ(trafficShowText(trafficShowOf(1536)), "1.5KB");
}

TEST(CoreData, LogEventsTakeTheArrivalTime) {
  const DateTime arrival = DateTime::local(2024, 3, 5, 14, 7, 9, 999000);
  // The event's own "dateTime" is ignored, even with a wrong type, and a missing level reads as
  // info. The arrival's 999 milliseconds are dropped, so the second stays 09.
  auto log = logFromEvent(json::parse(R"({"Payload":"hello","dateTime":7})"), arrival);
  ASSERT_TRUE(log.has_value()) << log.error().text();
  EXPECT_EQ(*log, (Log{LogLevel::info, "hello", "2024-03-05 14:07:09"}));
  EXPECT_EQ(logFromEvent(json::parse(R"({"LogLevel":"warning"})"), arrival)->logLevel, LogLevel::warning);
  EXPECT_FALSE(logFromEvent(json::parse(R"({"LogLevel":"loud"})"), arrival).has_value());
  EXPECT_EQ(json::serialize(logToJson(*log)), R"({"LogLevel":"info","Payload":"hello","dateTime":"2024-03-05 14:07:09"})");
}

TEST(TimeValues, Iso8601Texts) {
  struct Case {
    const char* text;
    DateTime expected;
    const char* written;
  };
  for (const Case& c : {
           // Offsets are removed to reach UTC: 03:04 at +08:00 is 19:04 the day before, and 03:04
           // at -0130 is 04:34. Digits past the sixth are cut. Texts without an offset are local
           // and are written without "Z". The writer uses three fraction digits, or six when three
           // cannot hold the value.
           Case{"2024-01-02T03:04:05Z", DateTime::utc(2024, 1, 2, 3, 4, 5), "2024-01-02T03:04:05.000Z"},
           Case{"2024-01-02T03:04:05.123456789+08:00", DateTime::utc(2024, 1, 1, 19, 4, 5, 123456),
                "2024-01-01T19:04:05.123456Z"},
           Case{"2024-01-02 03:04:05.5-0130", DateTime::utc(2024, 1, 2, 4, 34, 5, 500000), "2024-01-02T04:34:05.500Z"},
           Case{"20240102T0304Z", DateTime::utc(2024, 1, 2, 3, 4), "2024-01-02T03:04:00.000Z"},
           Case{"2024-02-29", DateTime::local(2024, 2, 29), "2024-02-29T00:00:00.000"},
           Case{"1969-12-31T23:59:59.999999", DateTime::local(1969, 12, 31, 23, 59, 59, 999999),
                "1969-12-31T23:59:59.999999"},
       }) {
    auto t = parseIso8601(c.text);
    ASSERT_TRUE(t.has_value()) << c.text;
    EXPECT_EQ(*t, c.expected) << c.text;
    EXPECT_EQ(toIso8601(*t), c.written);
    // The written text must read back to the same value, including its UTC flag.
    EXPECT_EQ(parseIso8601(toIso8601(*t)), *t);
  }
  // These cover an impossible month, day and hour, a "T" or point with nothing after it, a stray
  // letter and fields without leading zeros.
  for (const char* bad : {"", "2024-13-01", "2023-02-29", "2024-01-02T", "2024-01-02T25:00", "2024-01-02X",
                          "2024-01-02T03:04:05.", "yesterday", "2024-1-2"}) {
    EXPECT_FALSE(parseIso8601(bad).has_value()) << bad;
  }
  // The same instant with another UTC flag is another value.
  const DateTime utc = DateTime::utc(2024, 1, 1);
  EXPECT_NE(utc, (DateTime{utc.microsecondsSinceEpoch, false}));
  // Durations count microseconds, and the hours do not roll over into days.
  EXPECT_EQ(toString(Duration(86400000000 + 1)), "24:00:00.000001");
}

}  // namespace
}  // namespace tarvolen::models
