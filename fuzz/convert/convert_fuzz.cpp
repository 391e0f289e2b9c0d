// Converts arbitrary subscription bodies, as sent and base64-encoded as a whole, and checks what comes out.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "korvel/common/convert/base64.h"
#include "korvel/common/convert/convert.h"
#include "korvel/log/log.h"

namespace {

using namespace korvel;

// Standard alphabet with padding, so the result's length is always a multiple of four; empty input
// gives an empty string.
std::string encode(std::string_view in) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // The uint8_t casts keep a byte of 0x80 or more from sign-extending over its neighbours' bits.
    uint32_t v = uint8_t(in[i]) << 16 | uint8_t(in[i + 1]) << 8 | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(a[(v >> s) & 63]);
  }
  // One or two bytes are left: "M" (0x4D) gives indexes 19 and 16, hence "TQ==".
  if (size_t rest = in.size() - i) {
    uint32_t v = uint8_t(in[i]) << 16 | (rest == 2 ? uint8_t(in[i + 1]) << 8 : 0);
    out.push_back(a[(v >> 18) & 63]);
    out.push_back(a[(v >> 12) & 63]);
    out.push_back(rest == 2 ? a[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// A refusal must carry exactly this one error text; a success must be a non-empty list of maps,
// each with a string type and a name of any kind.
void check(std::string_view body) {
  auto r = convert::ConvertsV2Ray(body);
  if (!r) {
    if (r.error().Text() != "convert v2ray subscribe error: format invalid") std::abort();
    return;
  }
  if (r->empty()) std::abort();
  for (const auto& e : *r) {
    if (e.kind() != structure::Value::Kind::Map) std::abort();
    const auto* type = e.Find("type");
    if (!type || type->kind() != structure::Value::Kind::String || !e.Find("name")) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (log::SetLevel(log::LogLevel::Silent), true);
  (void)quiet;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  check(in);
  // The same lines base64-encoded as a whole decode back to exactly them.
  std::string b64 = encode(in);
  // Empty input goes through here too, so the decoder must report ok for an empty string.
  auto back = convert::DecodeBase64(b64, convert::Base64::Std);
  if (!back.ok || back.bytes != in) std::abort();
  // The two conversions are checked separately; their results are not compared.
  check(b64);
  return 0;
}
