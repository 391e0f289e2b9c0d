/*
 * Looks up a release manifest in the DNS TXT records of the update endpoint's host, decides
 * whether it names a newer version and offers that to the user. The manifest may be wrapped and
 * laid out in several ways, so it is decoded to an object, split into candidate objects and
 * searched for the first usable version, address and notes. A release object comes out only when
 * its version is higher than the running one; the dialog then builds its message and download
 * address from it. The manual check runs the same lookup under an error report and shows the
 * dialog even without a release.
 */
#include "app/profiles/remote/update_check.h"

#include <charconv>
#include <regex>
#include <utility>

#include <boost/json/parse.hpp>

#include "app/account/session/service_config_checks.h"
#include "app/l10n/app_localizations.h"
#include "app/profiles/remote/dns_txt.h"
#include "app/state/container/container.h"
#include "app/state/global/global_app_state.h"
#include "app/state/logger/app_logger.h"
#include "app/state/providers/settings.h"

namespace tarvolen::profiles {

namespace json = boost::json;

namespace {

// The build has to define this macro as a string literal. When it is empty, it gives no address to
// look up.
constexpr const char* kBuiltInUpdateEndpoint = TARVOLEN_UPDATE_ENDPOINT;

// Accepts one to four dotted numbers with an optional leading v and an optional build number:
// "v2", "1.4.0" and "1.4.0+12" match, "1.4-beta" does not. Compiled once, on first use.
const std::regex& versionPattern() {
  static const std::regex p(R"(^[vV]?\d+(?:\.\d+){0,3}(?:\+\d+)?$)");
  return p;
}

std::string trimText(const std::string& s) { return QString::fromStdString(s).trimmed().toStdString(); }

std::string withoutBlanks(const std::string& s) {
  std::string out;
  for (char c : s)
    if (!(c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v')) out.push_back(c);
  return out;
}

// The whole text must be digits: a sign, a blank, a trailing letter or a value beyond 64 bits
// gives nothing.
std::optional<std::uint64_t> number(const std::string& s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0, build = 0;
};

// Missing parts count as 0, so "1.2+7" becomes 1, 2, 0 with build 7. An empty or non-numeric part,
// as in "1..2" or "v1", rejects the whole text; normalizeVersion takes the "v" off beforehand.
std::optional<Version> parseVersion(const std::string& text) {
  const std::size_t plus = text.find('+');
  const std::string main = text.substr(0, plus);
  std::vector<std::uint64_t> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = main.find('.', start);
    auto n = number(main.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (!n) return std::nullopt;
    parts.push_back(*n);
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  Version v;
  v.major = parts[0];
  if (parts.size() > 1) v.minor = parts[1];
  if (parts.size() > 2) v.patch = parts[2];
  if (plus != std::string::npos) {
    // A second "+" ends the build number: "1.2.0+7+abc" has build 7.
    const std::size_t next = text.find('+', plus + 1);
    auto b = number(text.substr(plus + 1, next == std::string::npos ? std::string::npos : next - plus - 1));
    if (!b) return std::nullopt;
    v.build = *b;
  }
  return v;
}

// A plain string becomes an object with one key, so later steps handle objects alone: "1.4.0"
// turns into {"version": "1.4.0"}, other text into {"download_url": ...}. An equal object already
// in the list is not added again, which keeps the earliest position.
void addCandidate(std::vector<json::object>& list, const json::value* value) {
  if (!value) return;
  if (value->is_object()) {
    const json::object& o = value->get_object();
    if (std::find(list.begin(), list.end(), o) == list.end()) list.push_back(o);
    return;
  }
  if (!value->is_string()) return;
  const std::string text = trimText(std::string(value->get_string()));
  if (text.empty()) return;
  json::object one;
  one[std::regex_match(text, versionPattern()) ? "version" : "download_url"] = text;
  if (std::find(list.begin(), list.end(), one) == list.end()) list.push_back(std::move(one));
}

// Doubles are written in their shortest form, so a manifest with the number 1.10 gives "1.1".
// Versions with a trailing zero have to be sent as strings.
std::string numberText(const json::value& v) {
  if (v.is_int64()) return std::to_string(v.get_int64());
  if (v.is_uint64()) return std::to_string(v.get_uint64());
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v.get_double());
  return ec == std::errc() ? std::string(buf, end) : std::string();
}

}  // namespace

const std::string& builtInUpdateEndpoint() {
  static const std::string e = kBuiltInUpdateEndpoint;
  return e;
}

// Calls itself for each layer of JSON quoting or Base64 until an object or a version text is left.
// Each layer makes the text shorter, which ends the recursion.
std::optional<json::object> decodeUpdatePayload(const json::value& value) {
  if (value.is_object()) return value.get_object();
  if (!value.is_string()) return std::nullopt;
  const std::string text = trimText(std::string(value.get_string()));
  if (text.empty()) return std::nullopt;
  boost::system::error_code ec;
  json::value parsed = json::parse(text, ec);
  if (!ec) {
    if (!(parsed.is_string() && std::string(parsed.get_string()) == text)) return decodeUpdatePayload(parsed);
  } else {
    // Blanks go first, so Base64 broken over several lines still matches the pattern.
    const std::string compact = withoutBlanks(text);
    static const std::regex base64(R"(^[a-zA-Z0-9+/_-]+=*$)");
    // The minimum of 16 characters keeps a short word such as "latest" from being tried as Base64.
    if (compact.size() >= 16 && std::regex_match(compact, base64)) {
      auto bytes = decodeLooseBase64(compact);
      if (bytes && isStrictUtf8(*bytes)) {
        // When the decoded bytes lead to nothing, the text still gets the version test below.
        if (auto inner = decodeUpdatePayload(json::value(*bytes))) return inner;
      }
    }
  }
  // A bare "1.2.3" ends here: it is not valid JSON and is too short for the Base64 attempt.
  if (std::regex_match(text, versionPattern())) return json::object{{"version", text}};
  return std::nullopt;
}

// The order is the priority: the Windows entry under "platforms" first, then the named sections,
// and the document itself last, so a value in a section wins over one at the top level.
std::vector<json::object> collectReleaseCandidates(const json::object& document) {
  std::vector<json::object> list;
  if (const json::value* platforms = document.if_contains("platforms"); platforms && platforms->is_object())
    addCandidate(list, platforms->get_object().if_contains("windows"));
  for (const char* key : {"windows", "data", "release", "latest", "update"}) addCandidate(list, document.if_contains(key));
  const json::value self(document);
  addCandidate(list, &self);
  return list;
}

// Candidates are the outer loop, so an earlier candidate wins with any of its keys: {"tagName":
// "1.5.0"} ahead of {"version": "1.6.0"} gives "1.5.0". Blank strings and values that are neither
// text nor number are passed over.
std::optional<std::string> firstReleaseValue(const std::vector<json::object>& candidates,
                                             const std::vector<std::string>& keys) {
  for (const auto& map : candidates) {
    for (const auto& key : keys) {
      const json::value* v = map.if_contains(key);
      if (!v) continue;
      if (v->is_string()) {
        std::string text = trimText(std::string(v->get_string()));
        if (!text.empty()) return text;
      } else if (v->is_number()) {
        return numberText(*v);
      }
    }
  }
  return std::nullopt;
}

// The suffix goes before the leading letter, and its own first blank goes with it: "v1.2.3 tcp
// debug" becomes "1.2.3". The suffix is matched in lower case only.
std::string normalizeVersion(const std::string& input) {
  std::string text = trimText(input);
  const std::string suffix = " tcp debug";
  if (text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0)
    text.erase(text.size() - suffix.size());
  if (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.erase(0, 1);
  return text;
}

// The first differing part decides, from major down to build: "1.10.0" is above "1.9.9", and
// "1.2.0+5" above "1.2.0+4", while "1.2" equals "1.2.0". Nothing is returned when either text
// cannot be read as a version.
std::optional<int> compareVersions(const std::string& a, const std::string& b) {
  auto x = parseVersion(a), y = parseVersion(b);
  if (!x || !y) return std::nullopt;
  const std::uint64_t l[] = {x->major, x->minor, x->patch, x->build};
  const std::uint64_t r[] = {y->major, y->minor, y->patch, y->build};
  for (int i = 0; i < 4; ++i)
    if (l[i] != r[i]) return l[i] < r[i] ? -1 : 1;
  return 0;
}

std::optional<json::object> chooseRelease(const std::string& text, const std::string& currentVersion,
                                          const std::string& endpoint) {
  auto document = decodeUpdatePayload(json::value(text));
  if (!document) return std::nullopt;
  const auto candidates = collectReleaseCandidates(*document);
  // Version, address and notes are each searched over all candidates, so they can come from
  // different objects of the same manifest.
  auto version = firstReleaseValue(candidates, {"version", "version_name", "versionName", "latest_version",
                                                "latestVersion", "tag_name", "tagName"});
  if (!version) return std::nullopt;
  const std::string latest = normalizeVersion(*version);
  auto order = compareVersions(latest, normalizeVersion(currentVersion));
  // An equal, older or unreadable version ends the check here.
  if (!order || *order <= 0) return std::nullopt;
  auto url = firstReleaseValue(candidates, {"download_url", "downloadUrl", "asset_url", "assetUrl", "url", "html_url",
                                            "htmlUrl"});
  auto notes = firstReleaseValue(candidates, {"body", "notes", "release_notes", "releaseNotes", "description"});
  json::object release;
  release["tag_name"] = latest;
  release["version"] = latest;
  release["body"] = notes.value_or("");
  release["download_url"] = url.value_or("");
  // Read from the top level of the document alone, not from the candidates, and copied whatever
  // its type; downloadAddress skips it when it is not a string.
  const json::value* updateUrl = document->if_contains("update_url");
  release["update_url"] = updateUrl ? *updateUrl : json::value(endpoint);
  return release;
}

// Keeps what follows the first "- " of a line, even in mid-line: "-  Faster start" gives "Faster
// start" and "Fixed - crash" gives "crash". Lines without that mark are dropped.
std::vector<std::string> releaseNoteLines(const std::optional<std::string>& body) {
  std::vector<std::string> out;
  if (!body) return out;
  static const std::regex line(R"(- \s*(.*))");
  // One line at a time: "." stops at a line end, as the notes are read line by line.
  std::size_t start = 0;
  const std::string& text = *body;
  // start may equal the size after a final line break; the piece is then empty and the loop ends.
  while (start <= text.size()) {
    const std::size_t end = text.find('\n', start);
    std::string piece = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!piece.empty() && piece.back() == '\r') piece.pop_back();
    for (std::sregex_iterator it(piece.begin(), piece.end(), line), stop; it != stop; ++it) {
      std::string captured = (*it)[1].str();
      if (!captured.empty()) out.push_back(std::move(captured));
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

QCoro::Task<std::optional<json::object>> fetchUpdateManifest(UpdateCheckServices services) {
  static bool noEndpointLogged = false;
  if (services.endpoint.empty() && !std::exchange(noEndpointLogged, true))
    state::AppLogger::instance().logAppMessage(QStringLiteral("update check: no update endpoint is set, no lookup"));
  const std::string normalized = account::normalizeHttpsUrl(services.endpoint, true);
  const QUrl url(QString::fromStdString(normalized));
  if (normalized.empty() || !url.isValid() || url.host().isEmpty() || !services.client) co_return std::nullopt;
  // Only the host of the endpoint matters for the lookup; its path is not asked for. With the
  // default argument any status from 200 to 299 is accepted.
  auto records = co_await dohTxtLookup(*services.client, url.host().toStdString(), services.dohEndpoints);
  std::optional<json::object> release;
  std::string failure;
  if (!records) {
    failure = records.error();
  } else if (auto text = selectTxtConfigText(*records, kTxtConfigMaxBytes); !text) {
    failure = text.error();
  } else {
    release = chooseRelease(*text, services.currentVersion, services.endpoint);
  }
  // A manifest that was read but holds nothing newer leaves failure empty, so it gives no warning.
  if (!failure.empty())
    state::AppLogger::instance().logAppMessage(QStringLiteral("checkForUpdate failed"), models::LogLevel::warning);
  co_return release;
}

QUrl downloadAddress(const json::object& release, const std::string& endpoint) {
  for (const char* key : {"download_url", "url", "update_url"}) {
    const json::value* v = release.if_contains(key);
    if (!v || !v->is_string()) continue;
    const std::string text = trimText(std::string(v->get_string()));
    if (text.empty()) continue;
    // Only a web page over https is opened; anything else ("file:", "http:") stands for the endpoint.
    const QUrl url(QString::fromStdString(text), QUrl::StrictMode);
    if (url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty()) return url;
    // The first non-blank text decides. An "http:" download_url leads to the endpoint even if
    // update_url holds an https address.
    break;
  }
  return QUrl(QString::fromStdString(endpoint));
}

QCoro::Task<void> showUpdateDialog(std::optional<json::object> release, UpdateCheckServices services,
                                   bool manual) {
  const l10n::AppLocalizations tr;
  if (!services.confirm) co_return;
  // Empty covers both a failed lookup and no newer version. An automatic check stays silent about
  // it; a manual one tells the user.
  if (!release) {
    if (manual) (void)co_await services.confirm(tr.checkUpdate(), tr.checkUpdateError(), tr.confirm(), std::nullopt);
    co_return;
  }
  const json::value* tag = release->if_contains("tag_name");
  QString message = QString::fromStdString(tag && tag->is_string() ? std::string(tag->get_string()) : "") +
                    QStringLiteral(" \n\n");
  const json::value* body = release->if_contains("body");
  std::optional<std::string> notes;
  if (body && body->is_string()) notes = std::string(body->get_string());
  for (const auto& line : releaseNoteLines(notes)) message += QStringLiteral("- ") + QString::fromStdString(line) + QStringLiteral(" \n");
  std::optional<QString> cancel;
  // Only the automatic check offers the button that turns later checks off.
  if (!manual) cancel = tr.noLongerRemind();
  const std::optional<bool> answer = co_await services.confirm(tr.discoverNewVersion(), message, tr.goDownload(), cancel);
  // No answer changes nothing, so the automatic check stays switched on.
  if (!answer) co_return;
  if (*answer) {
    if (services.openUrl) services.openUrl(downloadAddress(*release, services.endpoint));
    co_return;
  }
  // From here on the automatic check was declined with its cancel button, and that clears the
  // setting.
  if (manual || !services.container) co_return;
  services.container->notifier(state::appSettingProvider)->updateStateIfChanged([](const models::AppSettingProps& s) {
    return s.copyWith([](models::AppSettingProps& n) { n.autoCheckUpdate = false; });
  });
}

QCoro::Task<void> checkForUpdatesManually(UpdateCheckServices services) {
  // Shared so that the fetch coroutine can hand its result out. It stays empty unless the fetch
  // gets as far as assigning it, and the dialog then shows its error text.
  auto release = std::make_shared<std::optional<json::object>>();
  std::function<QCoro::Task<void>()> fetch = [services, release]() -> QCoro::Task<void> {
    *release = co_await fetchUpdateManifest(services);
  };
  state::ErrorReport report;
  report.title = l10n::AppLocalizations().checkUpdate();
  report.trace = QStringLiteral("checkForUpdatesManually");
  (void)co_await state::GlobalAppState::instance().runWithErrorReport(std::move(fetch), std::move(report));
  co_await showUpdateDialog(*release, services, true);
}

}  // namespace tarvolen::profiles
