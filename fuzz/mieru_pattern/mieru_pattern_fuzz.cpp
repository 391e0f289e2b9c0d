// The input is taken as the pattern's text form and, base64-encoded, as its protobuf bytes. What decodes is
// checked, shaped and encoded again; an encoding decodes to the same text.
#include <cstdint>
#include <string>

#include "fuzz/stream_support.h"
#include "korvel/common/base/base64.h"
#include "korvel/transport/mieru/protocol.h"

using namespace korvel;
using fuzzsupport::check;

namespace {
void one(std::string_view text) {
  auto p = mieru::DecodeTrafficPattern(text);
  if (!p) return;
  const bool valid = !mieru::ValidateTrafficPattern(*p);
  if (valid) {
    auto s = mieru::ShapingOf(*p);
    check(s.MaxPrefix >= 0 && s.MaxPrefix <= 255 && s.MaxSuffix >= 0 && s.MaxSuffix <= 255);
    auto n = mieru::NewNonce(s, "fuzz", true);
    check(mieru::CheckUserHint(n, "fuzz"));
  }
  auto again = mieru::EncodeTrafficPattern(*p);
  auto back = mieru::DecodeTrafficPattern(again);
  check(back.has_value());
  check(mieru::EncodeTrafficPattern(*back) == again);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  one(in);
  one(EncodeBase64(in, Base64::Std));
  return 0;
}
