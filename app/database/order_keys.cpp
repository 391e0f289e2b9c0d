#include "app/database/order_keys.h"

#include <optional>
#include <string_view>

namespace tarvolen::database {
namespace {

constexpr std::string_view kDigits = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr char kZero = '0';
constexpr char kLast = 'z';
// The smallest integer part: never a key by itself.
const std::string kSmallestInteger = "A" + std::string(26, kZero);

using Key = std::expected<std::string, std::string>;

bool isDigit(char c) { return kDigits.find(c) != std::string_view::npos; }
int digitOf(char c) { return static_cast<int>(kDigits.find(c)); }

// The integer part's length from its head letter: a..z give 2..27, Z..A give 2..27.
std::optional<std::size_t> integerLength(char head) {
  if (head >= 'a' && head <= 'z') return static_cast<std::size_t>(head - 'a' + 2);
  if (head >= 'A' && head <= 'Z') return static_cast<std::size_t>('Z' - head + 2);
  return std::nullopt;
}

std::unexpected<std::string> invalid(const std::string& key) { return std::unexpected("invalid order key: " + key); }

// The integer part of a valid key; an error when the key is not one.
Key integerPart(const std::string& key) {
  if (key.empty()) return invalid(key);
  const auto length = integerLength(key[0]);
  if (!length || *length > key.size()) return invalid(key);
  for (std::size_t i = 1; i < key.size(); ++i)
    if (!isDigit(key[i])) return invalid(key);
  if (key == kSmallestInteger) return invalid(key);
  if (key.size() > *length && key.back() == kZero) return invalid(key);
  return key.substr(0, *length);
}

// A fraction strictly between `a` and `b` (none: above every fraction); neither ends in the zero digit.
std::string midpoint(const std::string& a, const std::optional<std::string>& b) {
  if (b) {
    std::size_t n = 0;
    while (n < b->size() && (n < a.size() ? a[n] : kZero) == (*b)[n]) ++n;
    if (n > 0) return b->substr(0, n) + midpoint(n < a.size() ? a.substr(n) : std::string(), b->substr(n));
  }
  const int digitA = a.empty() ? 0 : digitOf(a[0]);
  const int digitB = b ? digitOf((*b)[0]) : static_cast<int>(kDigits.size());
  if (digitB - digitA > 1) return std::string(1, kDigits[static_cast<std::size_t>((digitA + digitB + 1) / 2)]);
  if (b && b->size() > 1) return b->substr(0, 1);
  return std::string(1, kDigits[static_cast<std::size_t>(digitA)]) + midpoint(a.empty() ? a : a.substr(1), std::nullopt);
}

// None past the largest integer ("z" and 26 "z" digits).
std::optional<std::string> incrementInteger(const std::string& x) {
  const char head = x[0];
  std::string digits = x.substr(1);
  bool carry = true;
  for (std::size_t i = digits.size(); carry && i-- > 0;) {
    const int d = digitOf(digits[i]) + 1;
    if (d == static_cast<int>(kDigits.size())) {
      digits[i] = kZero;
    } else {
      digits[i] = kDigits[static_cast<std::size_t>(d)];
      carry = false;
    }
  }
  if (!carry) return std::string(1, head) + digits;
  if (head == 'Z') return std::string("a") + kZero;
  if (head == 'z') return std::nullopt;
  const char next = static_cast<char>(head + 1);
  if (next > 'a') digits.push_back(kZero);
  else digits.pop_back();
  return std::string(1, next) + digits;
}

// None below the smallest integer.
std::optional<std::string> decrementInteger(const std::string& x) {
  const char head = x[0];
  std::string digits = x.substr(1);
  bool borrow = true;
  for (std::size_t i = digits.size(); borrow && i-- > 0;) {
    const int d = digitOf(digits[i]) - 1;
    if (d == -1) {
      digits[i] = kLast;
    } else {
      digits[i] = kDigits[static_cast<std::size_t>(d)];
      borrow = false;
    }
  }
  if (!borrow) return std::string(1, head) + digits;
  if (head == 'a') return std::string("Z") + kLast;
  if (head == 'A') return std::nullopt;
  const char next = static_cast<char>(head - 1);
  if (next < 'Z') digits.push_back(kLast);
  else digits.pop_back();
  return std::string(1, next) + digits;
}

}  // namespace

Key orderKeyBetween(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  std::optional<std::string> ia, ib;
  if (a) {
    auto i = integerPart(*a);
    if (!i) return i;
    ia = *i;
  }
  if (b) {
    auto i = integerPart(*b);
    if (!i) return i;
    ib = *i;
  }
  if (a && b && *a >= *b) return std::unexpected("order keys out of order: " + *a + " >= " + *b);
  if (!a) {
    if (!b) return std::string(kFirstOrderKey);
    const std::string fb = b->substr(ib->size());
    if (*ib == kSmallestInteger) return *ib + midpoint("", fb);
    if (*ib < *b) return *ib;
    auto down = decrementInteger(*ib);
    if (!down) return std::unexpected("no order key before " + *b);
    return *down;
  }
  const std::string fa = a->substr(ia->size());
  if (!b) {
    auto up = incrementInteger(*ia);
    return up ? *up : *ia + midpoint(fa, std::nullopt);
  }
  const std::string fb = b->substr(ib->size());
  if (*ia == *ib) return *ia + midpoint(fa, fb);
  auto up = incrementInteger(*ia);
  if (!up) return std::unexpected("no order key after " + *a);
  if (*up < *b) return *up;
  return *ia + midpoint(fa, std::nullopt);
}

std::string nextOrderKey(const std::string& key) {
  // Head letter 'a' carries one digit, 'b' two, and so on; the digits count up in base 62 with carry, and when
  // they run over the head letter moves on and the integer part grows by one digit.
  std::string out = key;
  for (std::size_t i = out.size(); i-- > 1;) {
    std::size_t d = kDigits.find(out[i]);
    if (d + 1 < kDigits.size()) {
      out[i] = kDigits[d + 1];
      return out;
    }
    out[i] = '0';
  }
  char head = static_cast<char>(out[0] + 1);
  std::size_t length = static_cast<std::size_t>(head - 'a') + 1;
  return std::string(1, head) + std::string(length, '0');
}

std::vector<std::string> generateOrderKeys(int n) {
  std::vector<std::string> keys;
  if (n < 1) return keys;
  keys.reserve(static_cast<std::size_t>(n));
  keys.emplace_back(kFirstOrderKey);
  for (int i = 1; i < n; ++i) keys.push_back(nextOrderKey(keys.back()));
  return keys;
}

}  // namespace tarvolen::database
