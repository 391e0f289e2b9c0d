// Records of what the core reports: proxy groups and their members, delay results, providers, connections, traffic
// and log lines, with their JSON forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/models/enums.h"
#include "app/models/record.h"
#include "app/models/time_values.h"

namespace tarvolen::models {

// Quota and expiry of a subscription ("subscription-userinfo"); all 0 when the subscription reports none.
struct SubscriptionInfo {
  std::int64_t upload = 0;
  std::int64_t download = 0;
  std::int64_t total = 0;
  std::int64_t expire = 0;

  TV_RECORD(SubscriptionInfo, TV_FIELD(upload), TV_FIELD(download), TV_FIELD(total), TV_FIELD(expire))
};

inline Expected<SubscriptionInfo> subscriptionInfoFromJson(const json::value& v) { return fromJson<SubscriptionInfo>(v); }
inline json::object subscriptionInfoToJson(const SubscriptionInfo& i) { return toJson(i); }

// One member of a group: a proxy, or a nested group with its own selection.
struct Proxy {
  std::string name;
  std::string type;  // the kernel's type name: "Shadowsocks", "Selector", ...
  std::optional<std::string> now;

  TV_RECORD(Proxy, TV_FIELD(name).required(), TV_FIELD(type).required(), TV_FIELD(now))
};

namespace detail {
GroupType readGroupTypeLoosely(const json::value& v, const JsonContext& ctx);
Map<std::string, json::value> readProxyEntries(const json::value& v, const JsonContext& ctx);
std::optional<SubscriptionInfo> readProviderSubscriptionInfo(const json::value& v, const JsonContext& ctx);
}  // namespace detail

// A proxy group as displayed.
struct Group {
  GroupType type = GroupType::Selector;  // any spelling the kernel uses; written as "select", "url-test", ...
  List<Proxy> all;
  std::optional<std::string> now;
  std::optional<bool> hidden;
  std::optional<std::string> testUrl;
  std::string icon;
  std::string name;

  TV_RECORD(Group, TV_FIELD(type).required().reader(&detail::readGroupTypeLoosely),
            TV_FIELD(all), TV_FIELD(now), TV_FIELD(hidden), TV_FIELD(testUrl),
            TV_FIELD(icon), TV_FIELD(name).required())
};

// The core's proxy listing: every proxy and group by name (the kernel's own objects), and the group names in
// configuration order.
struct ProxiesData {
  Map<std::string, json::value> proxies;
  List<std::string> all;

  TV_RECORD(ProxiesData, TV_FIELD(proxies).required().reader(&detail::readProxyEntries), TV_FIELD(all).required())
};

// One delay-test result: milliseconds, none when the core gave no value.
struct Delay {
  std::string name;
  std::string url;
  std::optional<std::int64_t> value;

  TV_RECORD(Delay, TV_FIELD(name).required(), TV_FIELD(url).required(), TV_FIELD(value))
};

// A proxy or rule provider of the kernel.
struct ExternalProvider {
  std::string name;
  std::string type;
  std::optional<std::string> path;
  std::int64_t count = 0;
  std::optional<SubscriptionInfo> subscriptionInfo;
  std::string vehicleType;
  DateTime updateAt;

  TV_RECORD(ExternalProvider, TV_FIELD(name).required(), TV_FIELD(type).required(), TV_FIELD(path),
            TV_FIELD(count).required(),
            TV_FIELD(subscriptionInfo).key("subscription-info").reader(&detail::readProviderSubscriptionInfo),
            TV_FIELD(vehicleType).key("vehicle-type").required(), TV_FIELD(updateAt).key("update-at").required())
};

// The description of one connection; ports are texts, as the core sends them.
struct Metadata {
  std::int64_t uid = 0;
  std::string network;
  std::string sourceIP;
  std::string sourcePort;
  std::string destinationIP;
  std::string destinationPort;
  std::string host;
  std::optional<DnsMode> dnsMode;
  std::string process;
  std::string processPath;
  std::string remoteDestination;
  List<std::string> sourceGeoIP;
  List<std::string> destinationGeoIP;
  std::string destinationIPASN;
  std::string sourceIPASN;
  std::string specialRules;
  std::string specialProxy;

  TV_RECORD(Metadata, TV_FIELD(uid), TV_FIELD(network), TV_FIELD(sourceIP), TV_FIELD(sourcePort),
            TV_FIELD(destinationIP), TV_FIELD(destinationPort), TV_FIELD(host), TV_FIELD(dnsMode), TV_FIELD(process),
            TV_FIELD(processPath), TV_FIELD(remoteDestination), TV_FIELD(sourceGeoIP), TV_FIELD(destinationGeoIP),
            TV_FIELD(destinationIPASN), TV_FIELD(sourceIPASN), TV_FIELD(specialRules), TV_FIELD(specialProxy))
};

// One connection or request.
struct TrackerInfo {
  std::string id;
  std::int64_t upload = 0;
  std::int64_t download = 0;
  DateTime start;
  Metadata metadata;
  List<std::string> chains;
  std::string rule;
  std::string rulePayload;
  std::optional<std::int64_t> downloadSpeed;
  std::optional<std::int64_t> uploadSpeed;

  TV_RECORD(TrackerInfo, TV_FIELD(id).required(), TV_FIELD(upload), TV_FIELD(download), TV_FIELD(start).required(),
            TV_FIELD(metadata).required(), TV_FIELD(chains).required(), TV_FIELD(rule).required(),
            TV_FIELD(rulePayload).required(), TV_FIELD(downloadSpeed), TV_FIELD(uploadSpeed))
};

// A traffic sample or total, in bytes.
struct Traffic {
  std::int64_t up = 0;
  std::int64_t down = 0;

  TV_RECORD(Traffic, TV_FIELD(up), TV_FIELD(down))
};

// A byte count as the screens show it: a short number and its unit.
struct TrafficShow {
  std::string value;
  std::string unit;

  TV_RECORD(TrafficShow, TV_FIELD(value), TV_FIELD(unit))
};

// Divides by 1024 while the count is 1024 or more, at most four times (so 1024 TB and more stay in TB), and writes
// the result with one decimal, without trailing zeros or point.
TrafficShow trafficShowOf(double bytes);
// Value and unit without a space: "1.5KB".
std::string trafficShowText(const TrafficShow& show);

// One log line of the kernel or of the application.
struct Log {
  LogLevel logLevel = LogLevel::info;
  std::string payload;
  std::string dateTime;  // local time of arrival, "YYYY-MM-DD HH:MM:SS"

  TV_RECORD(Log, TV_FIELD(logLevel).key("LogLevel"), TV_FIELD(payload).key("Payload"), TV_FIELD(dateTime))
};

// The result of the public-address lookup.
struct IpInfo {
  std::string ip;
  std::string countryCode;

  TV_RECORD(IpInfo, TV_FIELD(ip), TV_FIELD(countryCode))
};

inline Expected<Proxy> proxyFromJson(const json::value& v) { return fromJson<Proxy>(v); }
inline json::object proxyToJson(const Proxy& p) { return toJson(p); }
inline Expected<Group> groupFromJson(const json::value& v) { return fromJson<Group>(v); }
inline json::object groupToJson(const Group& g) { return toJson(g); }
inline Expected<ProxiesData> proxiesDataFromJson(const json::value& v) { return fromJson<ProxiesData>(v); }
inline json::object proxiesDataToJson(const ProxiesData& d) { return toJson(d); }
inline Expected<Delay> delayFromJson(const json::value& v) { return fromJson<Delay>(v); }
inline json::object delayToJson(const Delay& d) { return toJson(d); }
inline Expected<ExternalProvider> externalProviderFromJson(const json::value& v) {
  return fromJson<ExternalProvider>(v);
}
inline json::object externalProviderToJson(const ExternalProvider& p) { return toJson(p); }
inline Expected<Metadata> metadataFromJson(const json::value& v) { return fromJson<Metadata>(v); }
inline json::object metadataToJson(const Metadata& m) { return toJson(m); }
inline Expected<TrackerInfo> trackerInfoFromJson(const json::value& v) { return fromJson<TrackerInfo>(v); }
inline json::object trackerInfoToJson(const TrackerInfo& t) { return toJson(t); }
inline Expected<Traffic> trafficFromJson(const json::value& v) { return fromJson<Traffic>(v); }
inline json::object trafficToJson(const Traffic& t) { return toJson(t); }
// A log event's data ("LogLevel", "Payload"); any time in the event is ignored, `arrival` is the entry's time.
Expected<Log> logFromEvent(const json::value& data, const DateTime& arrival = DateTime::now());
inline json::object logToJson(const Log& l) { return toJson(l); }

}  // namespace tarvolen::models
