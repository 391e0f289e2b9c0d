#include "korvel/common/base/utf8.h"

namespace korvel {

namespace {

// The length of the well-formed sequence at s[i], 0 when none starts there.
size_t sequenceAt(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  const size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k)
    if ((b(i + k) & 0xC0) != 0x80) return 0;
  if (c == 0xE0 && b(i + 1) < 0xA0) return 0;  // overlong
  if (c == 0xED && b(i + 1) > 0x9F) return 0;  // surrogate
  if (c == 0xF0 && b(i + 1) < 0x90) return 0;  // overlong
  if (c == 0xF4 && b(i + 1) > 0x8F) return 0;  // above U+10FFFF
  return n;
}

// The offset of the first byte that starts no well-formed sequence, or s.size().
size_t firstInvalid(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const size_t n = sequenceAt(s, i);
    if (n == 0) return i;
    i += n;
  }
  return i;
}

}  // namespace

bool IsValidUTF8(std::string_view s) { return firstInvalid(s) == s.size(); }

std::string ToValidUTF8(std::string s) {
  size_t i = firstInvalid(s);
  if (i == s.size()) return s;
  std::string out;
  out.reserve(s.size() + 16);
  out.append(s, 0, i);
  while (i < s.size()) {
    const size_t n = sequenceAt(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s, i, n);
      i += n;
    }
  }
  return out;
}

}  // namespace korvel
