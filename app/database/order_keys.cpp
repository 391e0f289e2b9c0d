#include "app/database/order_keys.h"

#include <string_view>

namespace tarvolen::database {
namespace {

constexpr std::string_view kDigits = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

}  // namespace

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
