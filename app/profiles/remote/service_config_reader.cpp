/*
 * Turns a configuration text into a ServiceConfig laid over a fallback. The text is first
 * unwrapped to a JSON object, whose keys are then read one by one, with most missing or unusable
 * values taken from the fallback. Fresh documents go through parseServiceConfigText, which also
 * tests the API base URL, while the cached document is read back by the same decoding and mapping
 * without that test.
 */
#include "app/profiles/remote/service_config_reader.h"

#include <algorithm>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <QString>

#include "app/account/session/service_config_checks.h"
#include "app/profiles/remote/dns_txt.h"
#include "app/state/preferences/preference_store.h"

namespace tarvolen::profiles {

namespace json = boost::json;
using account::ServiceConfig;

namespace {

std::string urlOf(const json::object& o, const char* key) {
  const json::value* v = o.if_contains(key);
  return v ? account::normalizeHttpsUrl(account::readConfigString(*v)) : "";
}

std::string textOf(const json::object& o, const char* key, std::size_t maxLength) {
  const json::value* v = o.if_contains(key);
  return v ? account::readConfigString(*v, maxLength) : "";
}

std::string lower(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())).toLower().toStdString(); }

// Counts UTF-16 units, not bytes: "é" counts as 1 though it takes two bytes, and an emoji outside
// the basic plane counts as 2.
std::size_t charCount(const std::string& s) { return static_cast<std::size_t>(QString::fromStdString(s).size()); }

}  // namespace

// A null `value` stands for an absent key. Strings are not trimmed, so " 1" or "yes" gives the
// fallback.
bool parseConfigFlag(const json::value* value, bool fallback) {
  if (!value) return fallback;
  if (value->is_bool()) return value->get_bool();
  if (value->is_int64()) return value->get_int64() != 0;
  if (value->is_uint64()) return value->get_uint64() != 0;
  if (value->is_double()) return value->get_double() != 0;
  if (value->is_string()) {
    const std::string s(value->get_string());
    if (s == "1" || lower(s) == "true") return true;
    if (s == "0" || lower(s) == "false") return false;
  }
  return fallback;
}

ServiceConfig serviceConfigFromJson(const json::object& o, const ServiceConfig& fallback) {
  ServiceConfig c;
  std::vector<std::string> hosts;
  // Only the document's first eight entries are looked at.
  if (const json::value* h = o.if_contains("hosts"); h && h->is_array()) {
    const json::array& all = h->get_array();
    json::array first(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(all.size(), 8)));
    hosts = account::parseHostList(first);
  }
  // Both fields come from the same source: either the document's hosts with the first as base URL,
  // or the fallback's pair. The two are not mixed.
  c.apiHosts = hosts.empty() ? fallback.apiHosts : hosts;
  c.apiBaseUrl = !hosts.empty() ? hosts.front() : fallback.apiBaseUrl;
  const std::string name = textOf(o, "Authentication", 80);
  c.appName = name.empty() ? fallback.appName : name;
  c.currencySymbol = "¥";
  c.serviceLocale = "zh-CN";
  c.remoteConfigUrl = fallback.remoteConfigUrl;
  c.dnsTxtDomain = fallback.dnsTxtDomain;
  const std::string web = urlOf(o, "host_source");
  c.webBaseUrl = web.empty() ? fallback.webBaseUrl : web;
  // Unlike the other addresses, these two have no fallback: a document without them leaves them
  // empty.
  c.customerServiceUrl = urlOf(o, "Customer");
  c.inviteLink = urlOf(o, "InviteLink");
  const std::string agent = account::sanitizeHeaderText(textOf(o, "userAgent", 512));
  c.userAgent = agent.empty() ? fallback.userAgent : agent;
  c.noticeEnabled = parseConfigFlag(o.if_contains("notice"), fallback.noticeEnabled);
  c.exchangeEnabled = parseConfigFlag(o.if_contains("exchange"), fallback.exchangeEnabled);
  c.trafficDetailsEnabled = parseConfigFlag(o.if_contains("TrafficDetails"), fallback.trafficDetailsEnabled);
  c.onlineTicketEnabled = parseConfigFlag(o.if_contains("OnlineTicket"), fallback.onlineTicketEnabled);
  return c;
}

// Each unwrapping calls this again with depth + 1, and depth 5 is refused. Base64 of {"data":
// "{...}"} is decoded at depth 0, gives up its "data" string at depth 1 and returns the inner
// object at depth 2.
std::optional<json::object> decodeConfigPayload(const std::optional<std::string>& input, int depth) {
  if (!input || input->empty() || depth > kConfigPayloadMaxDepth || charCount(*input) > kConfigPayloadMaxChars)
    return std::nullopt;
  std::string text = *input;
  // The JSON parser does not accept a byte order mark, so it goes before the parse.
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
  text = QString::fromStdString(text).trimmed().toStdString();
  boost::system::error_code ec;
  json::value parsed = json::parse(text, ec);
  if (!ec) {
    if (parsed.is_object()) {
      json::object& o = parsed.get_object();
      if (json::value* data = o.if_contains("data")) {
        // An object under "data" is the result as it stands, and a "data" of its own is not
        // opened. A number, null or array there leaves the outer object as the result.
        if (data->is_object()) return std::move(data->get_object());
        if (data->is_string()) return decodeConfigPayload(std::string(data->get_string()), depth + 1);
      }
      return std::move(o);
    }
    if (parsed.is_string()) return decodeConfigPayload(std::string(parsed.get_string()), depth + 1);
  }
  // Reached by text that is not JSON, and also by JSON that is neither object nor string: "1234"
  // parses as a number but is tried as Base64 too.
  auto bytes = decodeLooseBase64(text);
  if (!bytes || bytes->empty() || bytes->size() > kTxtConfigMaxBytes || !isStrictUtf8(*bytes)) return std::nullopt;
  return decodeConfigPayload(*bytes, depth + 1);
}

std::optional<ResolvedServiceConfig> parseServiceConfigText(const std::optional<std::string>& text,
                                                            const ServiceConfig& fallback, std::string sourceLabel) {
  auto payload = decodeConfigPayload(text);
  if (!payload) return std::nullopt;
  ServiceConfig config = serviceConfigFromJson(*payload, fallback);
  // Tested after the merge, so a document without hosts is judged by the fallback's base URL.
  if (!account::hasValidApiBaseUrl(config)) return std::nullopt;
  return ResolvedServiceConfig{std::move(config), std::move(*payload), std::move(sourceLabel)};
}

ServiceConfig loadCachedServiceConfig(const state::PreferenceStore& store, const ServiceConfig& fallback) {
  auto stored = store.getString(kRemoteConfigCacheKey);
  if (!stored || !*stored) return fallback;
  auto object = decodeConfigPayload(**stored);
  return object ? serviceConfigFromJson(*object, fallback) : fallback;
}

}  // namespace tarvolen::profiles
