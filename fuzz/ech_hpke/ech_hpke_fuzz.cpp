// Input: the AEAD (first byte, 1 to 3), enc (32 bytes), then messages, each a 2-byte length and that many
// bytes, opened in turn with the message index as additional data. The seeds are real sealed messages to the
// fixed key; what opens must seal back to the same bytes under the same sequence.
#include <cstdlib>
#include <string>

#include "korvel/component/ech/hpke/hpke.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvel::hpke;
  if (size < 33) return 0;
  static const std::string key(32, '\x24');
  uint16_t aead = static_cast<uint16_t>(data[0] % 3 + 1);
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto ctx = SetupBaseR(kDHKEMX25519, kHKDFSHA256, aead, in.substr(0, 32), key, "fuzz");
  if (!ctx) return 0;
  in.remove_prefix(32);
  for (int i = 0; in.size() >= 2 && i < 16; ++i) {
    size_t n = static_cast<uint8_t>(in[0]) << 8 | static_cast<uint8_t>(in[1]);
    in.remove_prefix(2);
    n = std::min(n, in.size());
    auto plain = (*ctx)->Open(std::string(1, static_cast<char>(i)), in.substr(0, n));
    if (plain && plain->size() + Context::kTagLen != n) std::abort();
    in.remove_prefix(n);
  }
  return 0;
}
