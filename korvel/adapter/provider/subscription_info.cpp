/*
 * Reads a semicolon-separated list of key=value usage figures into four integers and writes them
 * back as JSON. NewSubscriptionInfo normalises the text, cuts it into pieces and gives each value
 * to parseValue, which tries an exact integer first and a decimal float second. A bad value costs
 * only its own field, not the rest of the header.
 */
#include "korvel/adapter/provider/subscription_info.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "korvel/common/base/format.h"
#include "korvel/log/log.h"

namespace korvel::provider {
namespace {

// Accepts "1.", ".5" and "-2e3"; refuses ".", "1e" and anything with trailing characters. It
// guards strtod, which would accept more forms.
bool decimalFloat(std::string_view t) {
  // Only decimal notation: no hexadecimal floats, no "inf"/"nan" words.
  size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  bool digits = false;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, digits = true;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, digits = true;
  }
  if (!digits) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    bool exp = false;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, exp = true;
    if (!exp) return false;
  }
  return i == t.size();
}

}  // namespace

Result<int64_t> parseValue(std::string_view text) {
  std::string_view t = text;
  // from_chars takes no leading plus, so it is removed first. The next test keeps "+-5" from then
  // being read as -5; it fails in decimalFloat instead.
  if (t.starts_with('+')) t.remove_prefix(1);
  int64_t n = 0;
  if (!t.empty() && !(text.starts_with('+') && t.starts_with('-'))) {
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    // The whole text must be consumed: "12.5" stops at the point and goes on to the float path,
    // giving 12.
    if (ec == std::errc() && end == t.data() + t.size()) return n;
  }
  // Not-a-number and the infinity words are refused here, so they end as 0 with the warning.
  if (!decimalFloat(text)) return Fail(Errorf("failed to parse value '%s'", text));
  // strtod needs a terminating null, which a string_view does not promise.
  std::string s(text);
  // As a double, the upper bound below rounds to 2^63, so the comparison catches the values whose
  // cast would overflow.
  double d = std::strtod(s.c_str(), nullptr);
  // Beyond the 64-bit range (integers too long for from_chars, huge exponents): the nearest end.
  if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

SubscriptionInfo NewSubscriptionInfo(std::string_view header) {
  std::string text;
  text.reserve(header.size());
  for (char c : header) {
    // Only spaces are dropped and only ASCII letters lowered: "Upload=1; Total=9" becomes
    // "upload=1;total=9".
    if (c == ' ') continue;
    text += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  SubscriptionInfo info;
  std::string_view rest = text;
  for (;;) {
    auto semi = rest.find(';');
    std::string_view piece = rest.substr(0, semi);
    // Pieces without an equals sign, such as the empty one after a final semicolon, are skipped
    // silently.
    if (auto eq = piece.find('='); eq != std::string_view::npos) {
      std::string_view key = piece.substr(0, eq);
      // Parsed before the key is looked at, so a bad value under an unknown key is logged too. For
      // a repeated key the last readable value wins.
      auto v = parseValue(piece.substr(eq + 1));
      if (!v) {
        log::Warnln("[Provider] get subscription-userinfo: %s", v.error().Text());
      } else if (key == "upload") {
        info.Upload = *v;
      } else if (key == "download") {
        info.Download = *v;
      } else if (key == "total") {
        info.Total = *v;
      } else if (key == "expire") {
        info.Expire = *v;
      }
    }
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  return info;
}

std::string SubscriptionInfo::MarshalJSON() const {
  return Sprintf("{\"Upload\":%d,\"Download\":%d,\"Total\":%d,\"Expire\":%d}", Upload, Download, Total, Expire);
}

}  // namespace korvel::provider
