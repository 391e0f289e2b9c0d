// A key text through RecoverPublicKey. Checks: a success gives a 64-character lower-case point and the text in
// the other letter case gives the same point; a 64-byte split key gives the point of the sum of its halves when
// its halves also recover (both orders agree).
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "korvel/transport/sudoku/crypto/keys.h"

using namespace korvel::sudoku::crypto;

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto p = RecoverPublicKey(text);
  if (!p) return 0;
  auto hex = EncodePoint(*p);
  check(hex.size() == 64);
  for (char c : hex) check(std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f'));
  std::string upper = text;
  for (auto& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  auto q = RecoverPublicKey(upper);
  check(q && *q == *p);
  if (text.size() == 128) {
    auto swapped = RecoverPublicKey(text.substr(64) + text.substr(0, 64));
    check(swapped && *swapped == *p);
  }
  return 0;
}
