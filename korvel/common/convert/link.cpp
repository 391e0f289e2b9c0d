/*
 * Reads share links and query text into their parts and writes queries back. ParseLink and
 * ParseReference escape the raw text, let Boost.URL parse it, and copy the parts into a Link; the
 * query goes through ParseQuery, which decodes with Unescape. Hostname and Port cut hostText only
 * when called, so a caller may replace hostText first and both follow. Nothing here keeps state
 * between calls.
 */
#include "korvel/common/convert/link.h"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace korvel::convert {
namespace {

// The -1 for a non-hex character is what escapeLoose and Unescape test to recognise a malformed
// escape.
int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Link producers leave raw UTF-8 names, spaces and stray "%" or "#" in their links; escape them so that an
// RFC 3986 parser reads what they meant.
std::string escapeLoose(std::string_view in) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(in.size() + 16);
  bool inFragment = false;
  for (size_t i = 0; i < in.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    bool escape = c >= 0x80 || c <= 0x20 || c == 0x7f || c == '"' || c == '<' || c == '>' || c == '\\' ||
                  c == '^' || c == '`' || c == '{' || c == '|' || c == '}';
    // A "%" before two hex digits stays, so text that is already encoded is not encoded twice; any
    // other becomes "%25", as "100%" turns into "100%25".
    if (c == '%') escape = i + 2 >= in.size() || hexVal(in[i + 1]) < 0 || hexVal(in[i + 2]) < 0;
    // Only the first "#" opens the fragment; later ones are escaped: "a#b#c" becomes "a#b%23c".
    if (c == '#') {
      escape = inFragment;
      inFragment = true;
    }
    if (escape) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// The view points into the caller's escaped string, so every part is copied out here before that
// string goes away.
Link fromView(const boost::urls::url_view& u) {
  Link l;
  l.scheme = std::string(u.scheme());
  if (u.has_userinfo()) {
    l.hasUser = true;
    l.userinfo = std::string(u.encoded_userinfo());
    l.user = u.user();
    l.hasPassword = u.has_password();
    if (l.hasPassword) l.password = u.password();
  }
  if (u.has_authority()) {
    // The brackets are put back because Hostname and Port search for the last colon: a bare "::1"
    // would read as port 1.
    std::string host = u.host_address();
    if (u.host_type() == boost::urls::host_type::ipv6 || u.host_type() == boost::urls::host_type::ipvfuture)
      host = "[" + host + "]";
    l.hostText = std::move(host);
    if (u.has_port()) l.hostText += ":" + std::string(u.port());
  }
  l.path = std::string(u.encoded_path());
  if (u.has_query()) l.query = ParseQuery(u.encoded_query());
  if (u.has_fragment()) l.fragment = u.fragment();
  return l;
}

}  // namespace

// On false, out holds only what was decoded before the bad escape. With plusSpace, "%41+b" gives
// "A b".
bool Unescape(std::string_view in, bool plusSpace, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      if (i + 2 >= in.size() || hexVal(in[i + 1]) < 0 || hexVal(in[i + 2]) < 0) return false;
      out.push_back(static_cast<char>(hexVal(in[i + 1]) << 4 | hexVal(in[i + 2])));
      i += 2;
    } else if (c == '+' && plusSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return true;
}

std::string Link::Hostname() const {
  std::string_view h = hostText;
  if (auto colon = h.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = h.substr(colon + 1);
    // An empty port also passes, so "host:" loses its colon, while "[::1]" keeps its colons
    // because "1]" is not all digits.
    if (std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) h = h.substr(0, colon);
  }
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return std::string(h);
}

std::string Link::Port() const {
  std::string_view h = hostText;
  auto colon = h.rfind(':');
  if (colon == std::string_view::npos) return {};
  std::string_view port = h.substr(colon + 1);
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return {};
  return std::string(port);
}

// A missing key and a key with an empty value look the same to the caller.
std::string Link::Get(std::string_view key) const {
  for (const auto& [k, v] : query)
    if (k == key) return v;
  return {};
}

std::vector<std::string> Link::All(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : query)
    if (k == key) out.push_back(v);
  return out;
}

std::optional<Link> ParseLink(std::string_view text) {
  std::string escaped = escapeLoose(text);
  auto u = boost::urls::parse_uri(escaped);
  if (!u) return std::nullopt;
  return fromView(*u);
}

std::optional<Link> ParseReference(std::string_view text) {
  std::string escaped = escapeLoose(text);
  auto u = boost::urls::parse_uri_reference(escaped);
  if (!u) return std::nullopt;
  return fromView(*u);
}

Query ParseQuery(std::string_view raw, bool* bad) {
  Query q;
  std::string k, v;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    // Pairs are split before decoding, so an encoded "%26" stays inside its value. Empty pairs are
    // skipped.
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty()) continue;
    // Only the first "=" separates: "k=a=b" gives "a=b" for k, and a pair without "=" gets an
    // empty value.
    size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq), val = eq == std::string_view::npos ? "" : pair.substr(eq + 1);
    if (!Unescape(key, true, k) || !Unescape(val, true, v)) {
      // The flag is only ever raised, so the caller must clear it beforehand.
      if (bad) *bad = true;
      continue;
    }
    q.emplace_back(k, v);
  }
  return q;
}

std::string EncodeQuery(const Query& q) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto esc = [](const std::string& s, std::string& out) {
    for (unsigned char c : s) {
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
          c == '.' || c == '~') {
        out.push_back(static_cast<char>(c));
      } else if (c == ' ') {
        out.push_back('+');
      } else {
        out.push_back('%');
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
      }
    }
  };
  Query sorted = q;
  // The stable sort keeps repeated keys in their given order.
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : sorted) {
    if (!out.empty()) out.push_back('&');
    esc(k, out);
    out.push_back('=');
    esc(v, out);
  }
  return out;
}

}  // namespace korvel::convert
