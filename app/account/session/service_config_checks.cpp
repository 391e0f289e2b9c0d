/*
 * Validates and normalises service configuration text, and builds the default configuration from
 * build settings and environment variables. Text is trimmed, measured and parsed as a URL, host
 * name or header value; what fails comes back as an empty string, or is left out of a list,
 * instead of raising an error. The built-in host setting is first turned into a JSON array so that
 * it passes through the same parser as any JSON host list. Callers therefore have to treat an
 * empty string as "not set".
 */
#include "app/account/session/service_config_checks.h"

#include <cstdlib>
#include <algorithm>
#include <regex>

#include <QString>
#include <QUrl>
#include <QtGlobal>

namespace tarvolen::account {

namespace {

// Build settings: the deployment names its own; names under .invalid never resolve.
constexpr const char* kBuiltInRemoteConfigUrl = TARVOLEN_REMOTE_CONFIG_URL;
constexpr const char* kBuiltInDnsTxtDomain = TARVOLEN_CONFIG_TXT_DOMAIN;
constexpr const char* kRemoteConfigUrlVariable = "TARVOLEN_REMOTE_CONFIG_URL";
constexpr const char* kBuiltInHosts = TARVOLEN_PANEL_HOSTS;

// A fixed ASCII set, independent of the locale and well defined for the negative char values that
// UTF-8 bytes can have, unlike std::isspace.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string trimmed(const std::string& text) {
  std::size_t b = 0, e = text.size();
  while (b < e && isBlank(text[b])) ++b;
  while (e > b && isBlank(text[e - 1])) --e;
  return text.substr(b, e - b);
}

std::string withoutTrailingSlashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// Characters, not bytes: the limits count what a user would count.
std::size_t lengthOf(const std::string& text) { return static_cast<std::size_t>(QString::fromStdString(text).size()); }

QUrl parsedUrl(const std::string& text) { return QUrl(QString::fromStdString(text), QUrl::StrictMode); }

bool isLoopbackHost(const QString& host) {
  if (host == QLatin1String("localhost") || host == QLatin1String("::1")) return true;
  const QStringList parts = host.split(u'.');
  if (parts.size() != 4 || parts[0] != QLatin1String("127")) return false;
  for (const QString& p : parts) {
    bool ok = false;
    const int n = p.toInt(&ok);
    if (!ok || n < 0 || n > 255) return false;
  }
  return true;
}

// The value of the start-up variable, read once.
const std::string& builtInApiBaseText() {
  static const std::string text = [] {
    const char* v = std::getenv(kPanelApiBaseVariable);
    // getenv returns null for an unset variable, and a std::string must not be built from null.
    return std::string(v ? v : "");
  }();
  return text;
}

}  // namespace

// Text over the limit is rejected whole, not cut, since a shortened URL or name would be a
// different value. The length is taken after trimming.
std::string readConfigString(const boost::json::value& value, std::size_t maxLength) {
  if (!value.is_string()) return "";
  std::string text = trimmed(std::string(value.get_string()));
  return lengthOf(text) <= maxLength ? text : "";
}

std::string normalizeHttpsUrl(const std::string& input, bool addScheme) {
  std::string text = trimmed(input);
  if (text.empty() || lengthOf(text) > kMaxConfigString) return "";
  if (addScheme && text.find("://") == std::string::npos) text = "https://" + text;
  const QUrl url = parsedUrl(text);
  if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty()) return "";
  // The scheme is case-blind ("HTTPS://"); callers compare the text, so it leaves here in lower case.
  text.replace(0, 5, "https");
  return withoutTrailingSlashes(std::move(text));
}

std::string trimTrailingSlashes(const std::string& text) { return withoutTrailingSlashes(trimmed(text)); }

std::vector<std::string> parseHostList(const boost::json::value& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  const auto& list = value.get_array();
  for (std::size_t i = 0; i < list.size() && i < kMaxBuiltInHosts; ++i) {
    std::string url = normalizeHttpsUrl(readConfigString(list[i]));
    if (url.empty() || std::find(out.begin(), out.end(), url) != out.end()) continue;
    out.push_back(std::move(url));
  }
  return out;
}

// Trimming comes first, so a line break at the end is dropped while one inside rejects the text,
// as it would split the header.
std::string sanitizeHeaderText(const std::string& input) {
  std::string text = trimmed(input);
  const std::size_t n = lengthOf(text);
  // The explicit length 3 keeps the NUL in the search set; without it the literal would end before
  // that character.
  if (n < 1 || n > 512 || text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) return "";
  return text;
}

// Lower-cases the name and removes one final dot, so "Cfg.Example.COM." gives "cfg.example.com". A
// second final dot leaves an empty label, which is rejected. Labels hold 1 to 63 letters, digits
// or hyphens, with no hyphen at either end.
std::string defaultDnsTxtDomain() {
  std::string d = QString::fromStdString(trimmed(kBuiltInDnsTxtDomain)).toLower().toStdString();
  if (!d.empty() && d.back() == '.') d.pop_back();
  if (d.empty() || d.size() > 253 || d.find("://") != std::string::npos) return "";
  static const std::regex label("^[a-z0-9](?:[a-z0-9-]*[a-z0-9])?$");
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = d.find('.', start);
    const std::string part = d.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (part.empty() || part.size() > 63 || !std::regex_match(part, label)) return "";
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return d;
}

// Plain http passes here for every host; the loopback restriction belongs to
// `acceptedBuiltInApiBase`.
bool hasValidApiBaseUrl(const ServiceConfig& config) {
  const QUrl url = parsedUrl(config.apiBaseUrl);
  return url.isValid() && (url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("http")) &&
         !url.host().isEmpty();
}

std::string acceptedBuiltInApiBase(const std::string& text) {
  const std::string base = trimTrailingSlashes(text);
  const QUrl url = parsedUrl(base);
  if (!url.isValid() || url.host().isEmpty()) return "";
  if (url.scheme() == QLatin1String("https")) return base;
  if (url.scheme() == QLatin1String("http") && isLoopbackHost(url.host())) return base;
  return "";
}

// Splits at commas without trimming or dropping anything: "a,,b" gives three entries and empty
// text gives one empty entry. `parseHostList` discards the empty ones.
boost::json::value builtInHostList(const std::string& text) {
  boost::json::array list;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    list.emplace_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return list;
}

ServiceConfig defaultServiceConfig() {
  ServiceConfig c;
  c.apiHosts = parseHostList(builtInHostList(kBuiltInHosts));
  // The first valid built-in host wins; the start-up variable is consulted only when the list is
  // empty. `apiHosts` must therefore be filled first.
  c.apiBaseUrl = !c.apiHosts.empty() ? c.apiHosts.front() : acceptedBuiltInApiBase(builtInApiBaseText());
  c.appName = "Tarvolen";
  c.currencySymbol = "¥";
  c.serviceLocale = "zh-CN";
  // The variable, when set (even empty), stands in for the build's document URL: tests ask nobody outside loopback.
  c.remoteConfigUrl = normalizeHttpsUrl(qEnvironmentVariableIsSet(kRemoteConfigUrlVariable)
                                            ? qEnvironmentVariable(kRemoteConfigUrlVariable).toStdString()
                                            : std::string(kBuiltInRemoteConfigUrl));
  c.dnsTxtDomain = defaultDnsTxtDomain();
  c.webBaseUrl = normalizeHttpsUrl("");
  c.userAgent = sanitizeHeaderText("dravonet");
  c.noticeEnabled = true;
  c.exchangeEnabled = false;
  c.trafficDetailsEnabled = true;
  c.onlineTicketEnabled = true;
  return c;
}

}  // namespace tarvolen::account
