/*
 * Reads the headers and URLs of a subscription and builds the texts that go out with its requests.
 * Header parsing yields the quota numbers and the file name. URL parsing finds the subscription
 * token in the query, in an encoded address or in the path, and buildHostCandidates puts the
 * resulting query on each API host. The rest makes the User-Agent text and cuts URLs down for
 * logs. The functions keep no state between calls, and bad input comes back as an empty or error
 * result.
 */
#include "app/profiles/subscription_headers.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <regex>

#include <boost/url.hpp>

#include "app/models/core_data.h"
#include "app/models/int_text.h"

namespace tarvolen::profiles {

namespace urls = boost::urls;

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trimView(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string trimWhitespace(std::string_view s) { return std::string(trimView(s)); }

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Removes all slashes at the end, so "/v2//" becomes "/v2" and "/" becomes empty.
std::string stripTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Takes the sequence length from the lead byte and gathers six bits from each following byte. E2
// 82 AC gives 2, then 2 * 64 + 2 = 130, then 130 * 64 + 44 = 8364, which is U+20AC. A stray
// continuation byte or a lead byte above F7 fails.
bool validUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    }
    if ((c & 0xE0) == 0xC0) n = 1, cp = c & 0x1F;
    else if ((c & 0xF0) == 0xE0) n = 2, cp = c & 0x0F;
    else if ((c & 0xF8) == 0xF0) n = 3, cp = c & 0x07;
    else return false;
    // The last byte of the sequence is at i + n, so that index must exist before the loop reads
    // it.
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Refuses code points written longer than needed, such as C0 AF for "/", as well as surrogates
    // and values above U+10FFFF.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

// Percent-decoding of a URI component; none for a bad escape.
std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both digits are checked before std::stoi, which would throw on other letters and accept a
    // sign or a leading space. "a%20b" becomes "a b", while "%2" at the end fails. A "+" stays as
    // it is, which the Base64 caller needs.
    if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(s[i + 2])))
      return std::nullopt;
    out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

// Strict decoding of the standard alphabet; the caller has to add the padding first. "TWE=" gives
// the values 19, 22, 4 and a padded 0, together 0x4D6100. One "=" drops the last byte and leaves
// 4D 61, "Ma".
std::optional<std::string> base64Decode(std::string_view s) {
  if (s.size() % 4 != 0) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < s.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s[i + k];
      if (c == '=') {
        // Padding only at the end of the last group, at most two.
        if (i + 4 != s.size() || k < 2) return std::nullopt;
        v[k] = 0;
        ++pad;
        continue;
      }
      // A normal character after "=" in the same group is an error.
      if (pad) return std::nullopt;
      v[k] = value(c);
      if (v[k] < 0) return std::nullopt;
    }
    const std::uint32_t bits = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<char>((bits >> 16) & 0xFF));
    if (pad < 2) out.push_back(static_cast<char>((bits >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(bits & 0xFF));
  }
  return out;
}

// The returned view points into `text`, so the text must live as long as the result. A text
// without a scheme fails, since parse_uri requires one.
std::optional<urls::url_view> parseAbsolute(std::string_view text) {
  // A URI holds only the characters of RFC 3986; others are refused before the parser (Boost 1.81 asserts on
  // some such inputs instead of failing).
  static constexpr std::string_view kUriChars = "-._~:/?#[]@!$&'()*+,;=%";
  for (char c : text)
    if (!std::isalnum(static_cast<unsigned char>(c)) && kUriChars.find(c) == std::string_view::npos)
      return std::nullopt;
  auto r = urls::parse_uri(text);
  if (!r) return std::nullopt;
  return *r;
}

// All query parameters of a URL, decoded, in order (a name without "=" has the value "").
QueryParams queryParams(const urls::url_view& u) {
  QueryParams out;
  // An empty query ("?" alone) has no parameters.
  if (!u.has_query() || u.encoded_query().empty()) return out;
  for (const auto& p : u.params()) out.emplace_back(p.key, p.has_value ? p.value : std::string());
  return out;
}

std::string tokenOf(const urls::url_view& u) {
  // The first parameter of that name decides, in any letter case, even if its value is blank.
  for (const auto& [name, value] : queryParams(u))
    if (lower(name) == "token") return trimWhitespace(value);
  return {};
}

// The placeholder base for a relative address; the ".invalid" name never resolves.
constexpr std::string_view kPlaceholderBase = "https://subscription.invalid/";

std::optional<urls::url> resolveSubscriptionAddress(const std::string& text) {
  // Copied into an owning url, because the caller's text may go away before the result does.
  if (auto u = parseAbsolute(text); u && u->has_scheme()) return urls::url(*u);
  // Leading slashes are dropped so that "//x/y" becomes a path under the placeholder and cannot
  // name a host.
  std::string_view rest = text;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  // The view points into `joined`: copy it into a url before `joined` goes.
  const std::string joined = std::string(kPlaceholderBase) + std::string(rest);
  if (auto u = parseAbsolute(joined)) return urls::url(*u);
  return std::nullopt;
}

// Takes the last path segment as the token: "/s/abc123" gives "abc123". One segment alone is not
// enough, and a path that ends in "subscribe", "client" or "api" is an endpoint without a token.
std::string tokenFromPath(const urls::url_view& u) {
  std::vector<std::string> segments;
  for (const auto& s : u.segments()) {
    std::string t = trimWhitespace(s);
    if (!t.empty()) segments.push_back(std::move(t));
  }
  if (segments.size() < 2) return {};
  const std::string last = lower(segments.back());
  if (last == "subscribe" || last == "client" || last == "api") return {};
  return segments.back();
}

// The path is compared in lower case and without trailing slashes, so "/Client/Subscribe/"
// matches.
bool hasSubscribePath(const urls::url_view& u) {
  const std::string path = stripTrailingSlashes(lower(u.path()));
  return endsWith(path, "/api/v1/client/subscribe") || endsWith(path, "/client/subscribe");
}

// Looks for the token in three places in turn: the URL's own query, an address encoded in that
// query, and the path. For "/s/abc123?x=1" the query has no token and "x=1" does not decode, so
// the path gives "abc123" and the result is token=abc123, x=1.
std::optional<QueryParams> extractQuery(const urls::url_view& given) {
  urls::url source(given);
  std::string token = tokenOf(given);
  bool fromOwnQuery = !token.empty();
  if (token.empty() && given.has_query()) {
    if (auto text = decodeEmbeddedSubscriptionAddress(given.encoded_query()))
      if (auto resolved = resolveSubscriptionAddress(*text)) {
        // From here on the embedded address replaces the given one, so the path token and the
        // other parameters are taken from it too.
        source = *resolved;
        token = tokenOf(source);
      }
  }
  if (token.empty()) token = tokenFromPath(source);
  // A token parameter in the URL's own query counts only on a subscribe path; many other URLs may
  // carry a parameter of that name. Tokens from the other two places are not held to this.
  if (fromOwnQuery && !hasSubscribePath(source)) return std::nullopt;
  if (!isValidSubscriptionToken(token)) return std::nullopt;
  QueryParams query{{"token", token}};
  for (auto& [name, value] : queryParams(source)) {
    const std::string l = lower(name);
    // The token already stands first under its plain name, so other spellings of it are left out,
    // as is "flag". The rest keeps its order.
    if (l != "token" && l != "flag") query.emplace_back(std::move(name), std::move(value));
  }
  return query;
}

// The byte length of the first `count` code points of `s`.
std::size_t prefixBytes(std::string_view s, std::size_t count) {
  std::size_t i = 0;
  while (i < s.size() && count > 0) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    --count;
  }
  return i;
}

std::size_t codePoints(std::string_view s) {
  // Counts the bytes that are not of the form 10xxxxxx, which is one for each character of valid
  // UTF-8.
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string rstrip(std::string s) {
  while (!s.empty() && isSpace(s.back())) s.pop_back();
  return s;
}

std::string cleanPlatformText(std::string_view text) {
  std::string spaced;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    // Brackets, semicolons and backslashes have a meaning inside a User-Agent comment, so they
    // become spaces, as does everything outside printable ASCII. "Windows (11)" ends as "Windows
    // 11" once runs of spaces are joined and the ends trimmed.
    spaced.push_back(u < 0x20 || u > 0x7E || c == '(' || c == ')' || c == ';' || c == '\\' ? ' ' : c);
  }
  std::string collapsed;
  for (char c : spaced) {
    if (isSpace(c)) {
      if (collapsed.empty() || collapsed.back() != ' ') collapsed.push_back(' ');
    } else {
      collapsed.push_back(c);
    }
  }
  std::string out = trimWhitespace(collapsed);
  // Only ASCII is left here, so a cut by bytes is a cut by characters. It may fall behind a space,
  // which is why the end is trimmed again.
  if (out.size() > 96) out = rstrip(out.substr(0, 96));
  return out;
}

}  // namespace

// Reads parts such as "upload=1; download=2; total=10". A field that is missing or not a number
// ends as 0, as does the whole result without a header. Names are matched exactly, letter case
// included.
models::SubscriptionInfo parseSubscriptionUserInfo(const std::optional<std::string>& headerValue) {
  models::SubscriptionInfo info;
  if (!headerValue) return info;
  std::map<std::string, std::optional<std::int64_t>> values;
  std::string_view rest = *headerValue;
  while (true) {
    const auto semi = rest.find(';');
    const std::string_view part = trimView(rest.substr(0, semi));
    if (const auto eq = part.find('='); eq != std::string_view::npos) {
      const std::string_view after = part.substr(eq + 1);
      // The value ends at a second "=", so "total=5=6" gives 5. A repeated name overwrites the
      // earlier one, and a number that fails to parse is stored as none.
      values[std::string(part.substr(0, eq))] = models::parseInt64(after.substr(0, after.find('=')));
    }
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  auto get = [&](const char* key) -> std::int64_t {
    const auto it = values.find(key);
    return it != values.end() && it->second ? *it->second : 0;
  };
  info.upload = get("upload");
  info.download = get("download");
  info.total = get("total");
  info.expire = get("expire");
  return info;
}

// Walks the parameters behind the first ";" and ignores the disposition type before it. A header
// without parameters has no file name, which is not an error. A parameter without a name or "=",
// or a quote left open, fails the whole header.
std::expected<std::optional<std::string>, std::string> contentDispositionFileName(
    const std::optional<std::string>& headerValue) {
  if (!headerValue) return std::optional<std::string>();
  const std::string& v = *headerValue;
  const auto invalid = [] { return std::unexpected(std::string("Invalid content-disposition header value")); };
  std::map<std::string, std::string> params;
  std::size_t i = v.find(';');
  while (i != std::string::npos && i < v.size()) {
    ++i;  // past ";"
    while (i < v.size() && isSpace(v[i])) ++i;
    // A ";" at the very end is accepted.
    if (i >= v.size()) break;
    const std::size_t nameStart = i;
    while (i < v.size() && v[i] != '=' && v[i] != ';') ++i;
    const std::string name = lower(trimView(std::string_view(v).substr(nameStart, i - nameStart)));
    if (i >= v.size() || v[i] != '=' || name.empty()) return invalid();
    ++i;  // past "="
    while (i < v.size() && isSpace(v[i])) ++i;
    std::string value;
    if (i < v.size() && v[i] == '"') {
      ++i;
      bool closed = false;
      while (i < v.size()) {
        // A backslash makes the next character literal, so "a\"b" in quotes gives a"b and the
        // inner quote does not close the value.
        if (v[i] == '\\' && i + 1 < v.size()) {
          value.push_back(v[i + 1]);
          i += 2;
        } else if (v[i] == '"') {
          closed = true;
          ++i;
          break;
        } else {
          value.push_back(v[i++]);
        }
      }
      if (!closed) return invalid();
      while (i < v.size() && isSpace(v[i])) ++i;
      // After the closing quote nothing but the next ";" or the end may follow.
      if (i < v.size() && v[i] != ';') return invalid();
    } else {
      const std::size_t start = i;
      while (i < v.size() && v[i] != ';') ++i;
      value = trimWhitespace(std::string_view(v).substr(start, i - start));
    }
    // emplace keeps the first value when a name is repeated.
    params.emplace(name, std::move(value));
    if (i >= v.size()) break;
  }
  // The extended form wins over the plain one. UTF-8''na%20me is cut behind the two quotes and
  // decoded to "na me". The charset name is not looked at; the bytes must be valid UTF-8. Without
  // the two quotes the plain "filename" is used.
  if (const auto it = params.find("filename*"); it != params.end()) {
    const auto sep = it->second.find("''");
    if (sep != std::string::npos) {
      std::string encoded = it->second.substr(sep + 2);
      if (const auto next = encoded.find("''"); next != std::string::npos) encoded.resize(next);
      auto decoded = percentDecode(encoded);
      if (!decoded || !validUtf8(*decoded)) return std::unexpected(std::string("Invalid percent-encoding in filename*"));
      return std::optional<std::string>(std::move(*decoded));
    }
  }
  if (const auto it = params.find("filename"); it != params.end()) return std::optional<std::string>(it->second);
  return std::optional<std::string>();
}

std::string repeatedHeaderMessage(std::string_view name) {
  return "\"" + std::string(name) + "\" header has more than one value, please use Headers[name]";
}

std::string tokenQueryValue(std::string_view url) {
  auto u = parseAbsolute(url);
  return u ? tokenOf(*u) : std::string();
}

// Decodes a query that is itself an address in Base64: "L3MvYWJj" gives "/s/abc", in which
// extractQuery then finds the token "abc". A text with "&" is taken for an ordinary query and
// refused at once.
std::optional<std::string> decodeEmbeddedSubscriptionAddress(std::string_view text) {
  if (text.empty() || text.find('&') != std::string_view::npos) return std::nullopt;
  // Escapes are decoded first, since the padding may arrive as "%3D".
  auto decoded = percentDecode(text);
  if (!decoded) return std::nullopt;
  std::string s = std::move(*decoded);
  for (char& c : s) {
    // Maps the URL variant of the alphabet onto the standard one, the only one base64Decode knows.
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
  }
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/' && c != '=') return std::nullopt;
  while (s.size() % 4 != 0) s.push_back('=');
  // The padding added above makes the length fit, so "YQ" arrives as "YQ==". A length that Base64
  // cannot have, such as 5, would get three signs and is refused by the decoder.
  auto bytes = base64Decode(s);
  if (!bytes || !validUtf8(*bytes)) return std::nullopt;
  std::string out = trimWhitespace(*bytes);
  if (out.empty() || codePoints(out) > 2048) return std::nullopt;
  // The explicit length of 3 is needed, as the literal holds a NUL that would otherwise end it.
  // Line breaks at the ends were already trimmed, so this concerns those inside.
  if (out.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) return std::nullopt;
  return out;
}

std::optional<QueryParams> extractSubscriptionQuery(std::string_view url) {
  auto u = parseAbsolute(url);
  if (!u) return std::nullopt;
  return extractQuery(*u);
}

// Accepts 1 to 256 characters from the set that a URL carries without escaping.
bool isValidSubscriptionToken(std::string_view token) {
  if (token.empty() || token.size() > 256) return false;
  return std::all_of(token.begin(), token.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '~' || c == '-';
  });
}

bool hasSchemeAndHost(std::string_view url) {
  auto u = parseAbsolute(url);
  return u && u->has_scheme() && !u->host().empty();
}

std::vector<std::string> normaliseHosts(const std::vector<std::string>& hosts) {
  std::vector<std::string> out;
  for (const auto& h : hosts) {
    // Trimmed before the comparison, so entries that differ in outer spaces or trailing slashes
    // count as duplicates. The first one keeps its place.
    std::string t = stripTrailingSlashes(trimWhitespace(h));
    if (!t.empty() && std::find(out.begin(), out.end(), t) == out.end()) out.push_back(std::move(t));
  }
  return out;
}

// Builds one URL for each usable host, all with the same extracted query, and puts the given URL
// behind them. A URL without subscription data comes back alone, and a blank one gives an empty
// list.
std::vector<std::string> buildHostCandidates(const std::vector<std::string>& hosts, std::string_view url) {
  const std::string trimmed = trimWhitespace(url);
  if (trimmed.empty()) return {};
  auto u = parseAbsolute(trimmed);
  std::optional<QueryParams> query;
  if (u && !u->host().empty() && (u->scheme() == "http" || u->scheme() == "https")) query = extractQuery(*u);
  if (!query) return {trimmed};
  std::vector<std::string> out;
  for (const auto& raw : hosts) {
    const std::string h = stripTrailingSlashes(trimWhitespace(raw));
    auto hu = parseAbsolute(h);
    // A host entry without an http or https scheme is passed over and does not spoil the rest.
    if (!hu || hu->host().empty() || (hu->scheme() != "http" && hu->scheme() != "https")) continue;
    urls::url candidate(*hu);
    std::string path = stripTrailingSlashes(std::string(hu->encoded_path()));
    // A host path of "/v2" becomes "/v2/api/v1/client/subscribe", while one that ends in
    // "/appconnect" gets the short form "/appconnect/client/subscribe".
    path += endsWith(lower(path), "/appconnect") ? "/client/subscribe" : "/api/v1/client/subscribe";
    candidate.set_encoded_path(path);
    // The host entry's own query has to go before the parameters are appended, or both would end
    // up in the candidate.
    candidate.remove_query();
    candidate.remove_fragment();
    for (const auto& [name, value] : *query) candidate.params().append({name, value});
    std::string text(candidate.buffer());
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
  }
  // The given URL stays as the last resort. Its place matters, because fetchSubscriptionContent
  // gives the last candidate longer time limits and lets it follow redirects.
  if (std::find(out.begin(), out.end(), trimmed) == out.end()) out.push_back(trimmed);
  return out;
}

bool isRemoteUrl(std::string_view text) {
  auto u = parseAbsolute(text);
  if (!u) return false;
  const std::string scheme = lower(u->scheme());
  return (scheme == "http" || scheme == "https" || scheme == "ftp") && !u->host().empty();
}

// Keeps the scheme, host and port and leaves out user info, path and query. Text that does not
// parse yields a fixed word, so none of it reaches the label.
std::string urlTargetLabel(std::string_view url) {
  auto u = parseAbsolute(trimView(url));
  if (!u) return "invalid-uri";
  std::string label = std::string(u->scheme()) + "://" + std::string(u->encoded_host_address());
  if (u->has_port()) label += ":" + std::string(u->port());
  return label;
}

std::string stripUrlSecrets(std::string_view text) {
  auto isSchemeChar = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  };
  auto endsUrl = [](char c) {
    return isSpace(c) || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`';
  };
  std::string out;
  std::size_t copied = 0;
  std::size_t pos = 0;
  while ((pos = text.find("://", pos)) != std::string_view::npos) {
    // Walks back over the scheme but not past `copied`, so nothing is written twice, then forward
    // to the first letter, with which a scheme has to begin.
    std::size_t start = pos;
    while (start > copied && isSchemeChar(text[start - 1])) --start;
    while (start < pos && !std::isalpha(static_cast<unsigned char>(text[start]))) ++start;
    std::size_t end = pos + 3;
    while (end < text.size() && !endsUrl(text[end])) ++end;
    if (start == pos) {
      pos = end;
      continue;
    }
    std::string_view rest = text.substr(pos + 3, end - pos - 3);
    // The authority is cut off before the search for "@", so one in the path or query plays no
    // part. The last "@" is taken, which also removes a password that contains one.
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    out.append(text.substr(copied, start - copied));
    out.append(text.substr(start, pos + 3 - start));
    out.append(authority);
    copied = end;
    pos = end;
  }
  out.append(text.substr(copied));
  return out;
}

std::optional<std::string> clientVersionOf(const std::optional<std::string>& appVersion) {
  if (!appVersion) return std::nullopt;
  std::string v = trimWhitespace(*appVersion);
  // The length is checked before the pattern, which keeps its input short. "1.2.3" and
  // "1.2.3-beta+5" pass, while "1.2" and "v1.2.3" give none.
  if (v.size() > 64) return std::nullopt;
  static const std::regex kVersion(R"(^\d+\.\d+\.\d+(?:[-+][0-9A-Za-z.-]+)*$)");
  if (!std::regex_match(v, kVersion)) return std::nullopt;
  return v;
}

// Joins name, version and platform, as in "Foo/1.2.3 (linux; x64)". A missing or refused part is
// left out together with its separators.
std::string buildUserAgentText(const std::optional<std::string>& label, const std::optional<std::string>& appVersion,
                               const std::optional<PlatformText>& platform) {
  std::string name = label ? trimWhitespace(*label) : std::string();
  // A blank or overlong name, or one with a line break or NUL that could break the header, is
  // replaced by the default.
  if (name.empty() || codePoints(name) > 512 || name.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
    name = "dravonet";
  std::string versionPart;
  if (auto v = clientVersionOf(appVersion))
    versionPart = (name.find('/') != std::string::npos ? " Dravo/" : "/") + *v;
  std::string platformPart;
  if (platform) {
    std::vector<std::string> parts;
    for (const auto* text : {&platform->os, &platform->arch}) {
      std::string cleaned = cleanPlatformText(*text);
      if (!cleaned.empty()) parts.push_back(std::move(cleaned));
    }
    if (!parts.empty()) {
      platformPart = " (" + parts[0];
      for (std::size_t i = 1; i < parts.size(); ++i) platformPart += "; " + parts[i];
      platformPart += ")";
    }
  }
  // Only the name gives way to the limit of 512. " (linux; x64)" takes 13 and "/1.2.3" takes 6, so
  // 493 characters remain for it. The platform part is at most 197 and the version part at most
  // 71, which leaves the name 244 or more. Both parts are ASCII, so their bytes equal their
  // characters.
  const auto budget = static_cast<std::ptrdiff_t>(512) - static_cast<std::ptrdiff_t>(platformPart.size()) -
                      static_cast<std::ptrdiff_t>(versionPart.size());
  if (budget >= 0 && codePoints(name) > static_cast<std::size_t>(budget))
    name = rstrip(name.substr(0, prefixBytes(name, static_cast<std::size_t>(budget))));
  return name + versionPart + platformPart;
}

}  // namespace tarvolen::profiles
