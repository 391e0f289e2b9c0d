/*
 * Walks names as UTF-8 with ICU's U8 macros, which move an int32_t index past one character and
 * yield a negative value for malformed input; each walk has its own rule for that value. Names
 * made only of ASCII take a shorter path through lower-casing. ValidAndSplitDomain checks the raw
 * text first and lower-cases afterwards, while LowerName gives lookups the same lower-casing as a
 * view.
 */
#include "korvel/component/trie/domain_text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

namespace korvel::trie {
namespace {

bool allASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// Length of the character that starts at i; 1 for a byte that does not start valid UTF-8.
size_t charLen(std::string_view s, size_t i) {
  if (static_cast<unsigned char>(s[i]) < 0x80) return 1;
  int32_t j = static_cast<int32_t>(i);
  UChar32 c;
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), j, static_cast<int32_t>(s.size()), c);
  // On malformed input U8_NEXT may pass more than one byte; answering 1 makes each such byte a
  // character of its own.
  return c < 0 ? 1 : static_cast<size_t>(j) - i;
}

// The sign test keeps the negative value of malformed input from reaching ICU.
bool isSpace(UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); }

}  // namespace

void AppendLower(std::string& out, std::string_view s) {
  if (allASCII(s)) {
    for (char c : s) out.push_back(lowerASCII(c));
    return;
  }
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto n = static_cast<int32_t>(s.size());
  for (int32_t i = 0; i < n;) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) {
      // Keep an invalid byte as it is and resynchronise on the next one.
      out.push_back(s[static_cast<size_t>(start)]);
      // U8_NEXT may have moved i past several bytes of a broken sequence, so set it back to the
      // one after start.
      i = start + 1;
      continue;
    }
    UChar32 l = u_tolower(c);
    uint8_t enc[U8_MAX_LENGTH];
    int32_t len = 0;
    U8_APPEND_UNSAFE(enc, len, l);
    out.append(reinterpret_cast<const char*>(enc), static_cast<size_t>(len));
  }
}

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendLower(out, s);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  int32_t i = 0, j = 0;
  auto na = static_cast<int32_t>(a.size()), nb = static_cast<int32_t>(b.size());
  const auto* pa = reinterpret_cast<const uint8_t*>(a.data());
  const auto* pb = reinterpret_cast<const uint8_t*>(b.data());
  while (i < na && j < nb) {
    int32_t si = i, sj = j;
    UChar32 ca, cb;
    U8_NEXT(pa, i, na, ca);
    U8_NEXT(pb, j, nb, cb);
    // Bytes that are not UTF-8 only equal themselves.
    if (ca < 0 || cb < 0) {
      if (a.substr(static_cast<size_t>(si), static_cast<size_t>(i - si)) !=
          b.substr(static_cast<size_t>(sj), static_cast<size_t>(j - sj)))
        return false;
      continue;
    }
    if (ca != cb && u_foldCase(ca, U_FOLD_CASE_DEFAULT) != u_foldCase(cb, U_FOLD_CASE_DEFAULT)) return false;
  }
  return i == na && j == nb;
}

void ReverseByCodePoint(std::string_view s, char* out) {
  size_t n = s.size();
  for (size_t i = 0; i < n;) {
    size_t l = charLen(s, i);
    // Example: "aéb" has 4 bytes; a goes to offset 3, the two bytes of é to offset 1 and b to 0,
    // giving "béa".
    std::copy_n(s.data() + i, l, out + (n - i - l));
    i += l;
  }
}

std::string ReverseByCodePoint(std::string_view s) {
  std::string out(s.size(), '\0');
  ReverseByCodePoint(s, out.data());
  return out;
}

bool ValidDomainText(std::string_view d) {
  if (d.empty() || d.back() == '.') return false;
  if (d.find("..") != std::string_view::npos) return false;
  const auto* p = reinterpret_cast<const uint8_t*>(d.data());
  const auto n = static_cast<int32_t>(d.size());
  UChar32 first, last;
  int32_t i = 0;
  U8_NEXT(p, i, n, first);
  int32_t j = n;
  U8_PREV(p, 0, j, last);
  return !isSpace(first) && !isSpace(last);
}

std::pair<std::vector<std::string>, bool> ValidAndSplitDomain(std::string_view domain) {
  if (!ValidDomainText(domain)) return {{}, false};
  // ".Foo.bar" becomes "", "foo", "bar"; the empty first label is the trie's dot wildcard.
  std::string low = ToLower(domain);
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = low.find('.', start);
    if (dot == std::string::npos) {
      parts.emplace_back(low.substr(start));
      break;
    }
    parts.emplace_back(low.substr(start, dot - start));
    start = dot + 1;
  }
  return {std::move(parts), true};
}

LowerName::LowerName(std::string_view s) {
  // Only ASCII is sure to keep its length: U+023A takes two bytes and its lower case U+2C65 three,
  // so other text goes to heap_, as do names over 256 bytes.
  if (s.size() <= kInline && allASCII(s)) {
    for (size_t i = 0; i < s.size(); ++i) buf_[i] = lowerASCII(s[i]);
    // view_ refers to this object's own buffer, so it is valid only as long as the object lives.
    view_ = std::string_view(buf_, s.size());
    return;
  }
  AppendLower(heap_, s);
  view_ = heap_;
}

}  // namespace korvel::trie
