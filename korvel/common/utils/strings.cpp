/*
 * Turns YAML and JSON values into lists of strings, reverses text by code point, and reads
 * bandwidth texts as bytes per second. Both ToStringSlice overloads accept one text or a list and
 * flatten each list element through the recursive render functions. Reverse decodes its text to
 * code points and encodes them back in the opposite order. The rate functions stack: UpDownRates
 * calls RateOfKey for each direction, which calls StringToBps, which leaves the unit arithmetic to
 * bpsOfUnitForm.
 */
#include "korvel/common/utils/strings.h"

#include <algorithm>
#include <boost/json.hpp>
#include <charconv>
#include <map>
#include <yaml-cpp/yaml.h>

#include "korvel/common/base/format.h"

namespace korvel::utils {
namespace {

const char* const errValueFormat = "value format error, must be string or array";

// The default text form of an element: texts as themselves, numbers in decimal, lists as "[a b]" and maps as
// "map[k:v]" with sorted keys.
std::string render(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Scalar:
      return n.Scalar();
    case YAML::NodeType::Sequence: {
      std::string out = "[";
      for (size_t i = 0; i < n.size(); ++i) {
        if (i) out += ' ';
        out += render(n[i]);
      }
      return out + "]";
    }
    case YAML::NodeType::Map: {
      std::map<std::string, std::string> sorted;
      for (const auto& kv : n) sorted[render(kv.first)] = render(kv.second);
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, v] : sorted) {
        if (!first) out += ' ';
        first = false;
        out += k + ":" + v;
      }
      return out + "]";
    }
    default:
      return "<nil>";
  }
}

std::string render(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::string:
      return std::string(v.get_string());
    case boost::json::kind::int64:
      return std::to_string(v.get_int64());
    case boost::json::kind::uint64:
      return std::to_string(v.get_uint64());
    case boost::json::kind::double_:
      return Sprintf("%v", v.get_double());
    case boost::json::kind::bool_:
      return v.get_bool() ? "true" : "false";
    case boost::json::kind::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out += ' ';
        first = false;
        out += render(e);
      }
      return out + "]";
    }
    case boost::json::kind::object: {
      // The sorted copy makes the text independent of member order: {"b":1,"a":2} gives "map[a:2
      // b:1]".
      std::map<std::string, std::string> sorted;
      for (const auto& kv : v.get_object()) sorted[std::string(kv.key())] = render(kv.value());
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, val] : sorted) {
        if (!first) out += ' ';
        first = false;
        out += k + ":" + val;
      }
      return out + "]";
    }
    case boost::json::kind::null:
      break;
  }
  return "<nil>";
}

// Decodes one code point at s[i]; an invalid sequence consumes one byte and gives U+FFFD.
char32_t decodeRune(std::string_view s, size_t& i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  // The bound is tested before the byte is read, so a sequence cut off at the end of s counts as
  // invalid and nothing past the end is touched.
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  unsigned char c = b(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  // Lead bytes C0 and C1 are left out because they could only encode values below 0x80, which must
  // take a single byte.
  if (c >= 0xC2 && c <= 0xDF && cont(i + 1)) {
    char32_t r = (c & 0x1F) << 6 | (b(i + 1) & 0x3F);
    i += 2;
    return r;
  }
  if (c >= 0xE0 && c <= 0xEF && cont(i + 1) && cont(i + 2)) {
    // For example, E2 82 AC gives 0x2000 | 0x80 | 0x2C = 0x20AC.
    char32_t r = (c & 0x0F) << 12 | (b(i + 1) & 0x3F) << 6 | (b(i + 2) & 0x3F);
    // Overlong forms and surrogates are refused; they drop to the one-byte skip at the end.
    if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) {
      i += 3;
      return r;
    }
  } else if (c >= 0xF0 && c <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
    char32_t r = (c & 0x07) << 18 | (b(i + 1) & 0x3F) << 12 | (b(i + 2) & 0x3F) << 6 | (b(i + 3) & 0x3F);
    // F0 can start an overlong form and F4 can go past 0x10FFFF, so the lead byte alone does not
    // settle validity.
    if (r >= 0x10000 && r <= 0x10FFFF) {
      i += 4;
      return r;
    }
  }
  // Moving on by one byte keeps the caller's loop advancing and lets decoding resume at the very
  // next byte.
  ++i;
  return 0xFFFD;
}

void encodeRune(char32_t r, std::string& out) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A whole decimal integer with an optional sign (the plain-number form).
bool isInteger(std::string_view s) {
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
  return !s.empty() && std::all_of(s.begin(), s.end(), isDigit);
}

// "^(\d+)\s*([KMGT]?)([Bb])ps$"
uint64_t bpsOfUnitForm(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && isDigit(s[i])) ++i;
  if (i == 0) return 0;
  uint64_t n = 0;
  if (std::from_chars(s.data(), s.data() + i, n).ec != std::errc()) return 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\f' || s[i] == '\r')) ++i;
  uint64_t mul = 1;
  if (i < s.size()) {
    switch (s[i]) {
      case 'K': mul = 1'000; ++i; break;
      case 'M': mul = 1'000'000; ++i; break;
      case 'G': mul = 1'000'000'000; ++i; break;
      case 'T': mul = 1'000'000'000'000; ++i; break;
      default: break;
    }
  }
  auto rest = s.substr(i);
  bool bits;
  if (rest == "bps") bits = true;
  else if (rest == "Bps") bits = false;
  else return 0;
  // Tested by division before multiplying, so a product beyond 64 bits gives 0 instead of
  // wrapping: with T, n may be at most 18,446,744.
  if (n > UINT64_MAX / mul) return 0;
  n *= mul;
  // The result is in bytes: "100 Mbps" is 100,000,000 / 8 = 12,500,000, while "100 MBps" stays
  // 100,000,000. A fraction of a byte is dropped.
  return bits ? n / 8 : n;
}

}  // namespace

Result<std::vector<std::string>> ToStringSlice(const YAML::Node& value) {
  if (value.IsSequence()) {
    std::vector<std::string> out;
    out.reserve(value.size());
    for (const auto& e : value) out.push_back(render(e));
    return out;
  }
  // Numbers and booleans are scalars too, so the YAML value 443 gives the one text "443"; the JSON
  // overload refuses a bare number.
  if (value.IsScalar()) return std::vector<std::string>{value.Scalar()};
  return Fail(errValueFormat);
}

Result<std::vector<std::string>> ToStringSlice(const boost::json::value& value) {
  if (value.is_array()) {
    std::vector<std::string> out;
    out.reserve(value.get_array().size());
    for (const auto& e : value.get_array()) out.push_back(render(e));
    return out;
  }
  if (value.is_string()) return std::vector<std::string>{std::string(value.get_string())};
  return Fail(errValueFormat);
}

// Works on code points, not bytes, so valid multi-byte characters stay intact. A combining mark is
// a code point of its own and ends up before its base letter.
std::string Reverse(std::string_view s) {
  std::vector<char32_t> runes;
  runes.reserve(s.size());
  for (size_t i = 0; i < s.size();) runes.push_back(decodeRune(s, i));
  std::string out;
  out.reserve(s.size());
  for (auto it = runes.rbegin(); it != runes.rend(); ++it) encodeRune(*it, out);
  return out;
}

uint64_t StringToBps(std::string_view s) {
  if (s.empty()) return 0;
  if (isInteger(s)) {
    // A plain number is megabits per second; a negative one fits no form.
    if (s.front() == '-') return 0;
    if (s.front() == '+') s.remove_prefix(1);
    // Both "5" and "+5" become "5 Mbps" and give 5,000,000 / 8 = 625,000.
    return bpsOfUnitForm(std::string(s) + " Mbps");
  }
  return bpsOfUnitForm(s);
}

Result<uint64_t> RateOfKey(std::string_view key, std::string_view s) {
  if (s.empty()) return uint64_t(0);
  // StringToBps answers 0 for a text it cannot read, so 0 is taken as failure here; only the empty
  // text, handled above, yields a rate of 0.
  if (uint64_t bps = StringToBps(s)) return bps;
  return Fail(Errorf("invalid %s rate \"%s\": want a number with Kbps, Mbps, Gbps, Tbps (bits) or KBps, MBps, "
                     "GBps, TBps (bytes), or a plain number of Mbps",
                     std::string(key), std::string(s)));
}

Result<std::pair<uint64_t, uint64_t>> UpDownRates(std::string_view up, std::string_view down,
                                                  std::string_view prefix) {
  // The up rate is read first, so when both texts are bad the error names only the up key.
  auto u = RateOfKey(std::string(prefix) + "up", up);
  if (!u) return Fail(u.error());
  auto d = RateOfKey(std::string(prefix) + "down", down);
  if (!d) return Fail(d.error());
  return std::make_pair(*u, *d);
}

}  // namespace korvel::utils
