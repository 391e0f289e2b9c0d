// The input is tried as a restls record of counters 0 to 2 both ways (with and without a remembered Finished, with
// and without TLS 1.2's explicit nonce), and as a restls-script. A record that opens seals again, under the same
// inputs, into one that opens to the same data and command.
#include <cstdint>
#include <string>

#include "fuzz/stream_support.h"
#include "korvel/transport/restls/restls.h"

using namespace korvel;
using fuzzsupport::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 20000) return 0;
  static const auto secret = restls::SecretOf("fuzz");
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string random(32, 'r');
  for (int way = 0; way < 4; ++way) {
    restls::RecordKeys k{secret, random, way < 2, way % 2 == 1};
    for (uint64_t c = 0; c < 3; ++c) {
      for (std::string_view fin : {std::string_view(), std::string_view("finished")}) {
        auto o = restls::OpenRecord(k, c, in, fin);
        if (!o) continue;
        check(o->Data.size() + 17 + (k.ExplicitNonce ? 8 : 0) <= in.size());
        auto again = restls::SealRecord(k, c, o->Data, 3, o->Command, fin);
        auto back = restls::OpenRecord(k, c, again, fin);
        check(back && back->Data == o->Data && back->Command == o->Command);
      }
    }
  }
  // A record sealed from the input opens again.
  restls::RecordKeys k{secret, random, true};
  auto sealed = restls::SealRecord(k, size, in.substr(0, 16000), size % 64, static_cast<uint16_t>(size), {});
  auto opened = restls::OpenRecord(k, size, sealed, {});
  check(opened && opened->Data == in.substr(0, 16000));
  if (auto s = restls::ParseScript(in)) {
    for (const auto& l : *s) check(l.Len >= 0 && l.Len + l.Span <= 32768 && l.Response >= 0 && l.Response <= 255);
  }
  return 0;
}
