// Armored age input from anywhere: it must decode or fail, never crash or read past its end. The identity is
// fixed, so the seed corpus (files encrypted to it) reaches the payload.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "korvel/component/age/age.h"

namespace {

const korvel::age::X25519Identity& fuzzIdentity() {
  static const korvel::age::X25519Identity id([] {
    std::array<uint8_t, 32> s{};
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(i + 1);
    return s;
  }());
  return id;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto file = korvel::age::ArmorDecode(in);
  if (file) (void)korvel::age::Decrypt(*file, {&fuzzIdentity(), 1});
  (void)korvel::age::parseIdentities(in);
  return 0;
}
