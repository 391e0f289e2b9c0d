#include "korvel/component/age/age.h"
#include "korvel/component/age/detail.h"

namespace korvel::age {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The next line without its "\n" or "\r\n"; false at the end of the text.
bool nextLine(std::string_view& rest, std::string_view& line) {
  if (rest.empty()) return false;
  size_t nl = rest.find('\n');
  if (nl == std::string_view::npos) {
    line = rest;
    rest = {};
  } else {
    line = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
  }
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return true;
}

}  // namespace

Result<std::string> ArmorDecode(std::string_view armored) {
  std::string_view rest = armored;
  while (!rest.empty() && isSpace(rest.front())) rest.remove_prefix(1);
  std::string_view line;
  if (!nextLine(rest, line) || line != kArmorBegin) return Fail("armor: invalid first line");
  std::string out;
  out.reserve(armored.size() / 4 * 3);
  bool shortSeen = false;
  for (;;) {
    if (!nextLine(rest, line)) return Fail("armor: missing end line");
    if (line == kArmorEnd) break;
    // Every line but the last is full; a short one must be followed by the end line.
    if (shortSeen) return Fail("armor: malformed closing line");
    if (line.size() > detail::kColumnsPerLine) return Fail("armor: column limit exceeded");
    long n = detail::Base64Append(line, true, out);
    if (n < 0) return Fail("armor: invalid base64 line");
    shortSeen = static_cast<size_t>(n) < detail::kBytesPerLine;
  }
  for (char c : rest) {
    if (!isSpace(c)) return Fail("armor: trailing data after armored file");
  }
  return out;
}

}  // namespace korvel::age
