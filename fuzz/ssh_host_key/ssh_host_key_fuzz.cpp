// Byte 0 picks the reader: an authorized-keys line, a wire encoding, or a private key with the passphrase
// "fuzz". A key that parses gives its line back, and that line parses to the same key.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "korvel/transport/ssh/keys.h"

using namespace korvel;

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}

void roundTrip(const ssh::PublicKey& k) {
  auto again = ssh::ParseAuthorizedKey(ssh::AuthorizedKeyLine(k));
  check(again.has_value() && *again == k);
  auto wire = ssh::ParsePublicKey(k.Wire);
  check(wire.has_value() && *wire == k);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1 << 16) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      if (auto k = ssh::ParseAuthorizedKey(text)) roundTrip(*k);
      break;
    case 1:
      if (auto k = ssh::ParsePublicKey(std::span(data + 1, size - 1))) roundTrip(*k);
      break;
    default:
      (void)ssh::CheckPrivateKey(text, "fuzz");
      break;
  }
  return 0;
}
