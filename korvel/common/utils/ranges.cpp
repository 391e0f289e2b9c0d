/*
 * Parses texts of number ranges into pairs of 64-bit bounds, which the header's templates then
 * narrow to their element type. A whole text is split at "," and "/" by parseRanges, goes on as a
 * list to parseRangeList, and has each entry read by parseRange. The max argument carries the
 * element type's largest value down to the entry, so the later narrowing loses nothing.
 */
#include "korvel/common/utils/ranges.h"

#include <charconv>

#include "korvel/common/base/format.h"

namespace korvel::utils {
namespace {

constexpr size_t maxRanges = 28;

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\n\v\f\r";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::string_view trimBrackets(std::string_view s) {
  // Cut from both ends in any mix, without checking that brackets pair up: splitting "[1000 -
  // 2000]" at the dash leaves "[1000 " and " 2000]".
  constexpr std::string_view cut = "[ ]";
  auto b = s.find_first_not_of(cut);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(cut) - b + 1);
}

// Digits only, up to 64 bits.
bool readUint(std::string_view s, uint64_t& v) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

}  // namespace

const Error& ErrIntRanges() {
  static const Error& e = *new Error("intRanges error");
  return e;
}

namespace detail {

Result<std::pair<uint64_t, uint64_t>> parseRange(std::string_view entry, uint64_t max) {
  entry = trimSpace(entry);
  if (entry.empty()) return std::pair<uint64_t, uint64_t>{0, 0};
  auto invalid = [&] { return Fail(Errorf("invalid range: %s", entry)); };
  std::vector<std::string_view> parts;
  // The last part is whatever follows the final dash, even nothing: "5-" gives "5" and "", and
  // readUint refuses the empty one.
  for (size_t pos = 0;;) {
    auto dash = entry.find('-', pos);
    parts.push_back(entry.substr(pos, dash == std::string_view::npos ? std::string_view::npos : dash - pos));
    if (dash == std::string_view::npos) break;
    pos = dash + 1;
  }
  if (parts.size() > 2) return invalid();
  uint64_t v[2] = {0, 0};
  for (size_t i = 0; i < parts.size(); ++i) {
    // A value beyond the element width is refused rather than cut to its low bits.
    if (!readUint(trimBrackets(parts[i]), v[i]) || v[i] > max) return invalid();
  }
  if (parts.size() == 1) return std::pair<uint64_t, uint64_t>{v[0], v[0]};
  // Bounds may come in either order: "443-80" becomes 80-443.
  return std::pair<uint64_t, uint64_t>{std::min(v[0], v[1]), std::max(v[0], v[1])};
}

Result<RawRanges> parseRangeList(const std::vector<std::string>& list, uint64_t max) {
  RawRanges out;
  for (const auto& entry : list) {
    // parseRange reads a blank entry as 0-0, so without this skip "80," would also hold the value
    // 0.
    if (trimSpace(entry).empty()) continue;
    auto r = parseRange(entry, max);
    if (!r) return Fail(r.error());
    out.push_back(*r);
  }
  return out;
}

Result<RawRanges> parseRanges(std::string_view text, uint64_t max) {
  text = trimSpace(text);
  if (text.empty() || text == "*") return RawRanges{};
  std::vector<std::string> entries;
  std::string cur;
  for (char c : text) {
    if (c == ',' || c == '/') {
      entries.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  entries.push_back(std::move(cur));
  // Blank entries count towards the limit too, since they are dropped only later.
  if (entries.size() > maxRanges) {
    return Fail(Errorf("%w, too many ranges to use, maximum support 28 ranges", ErrIntRanges()));
  }
  return parseRangeList(entries, max);
}

}  // namespace detail
}  // namespace korvel::utils
