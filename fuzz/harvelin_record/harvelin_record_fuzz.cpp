// Mode 0: the input is what a node sent; records are opened one after another until one fails.
// Mode 1: the input's payload is sealed and opened again; with a flipped byte it must be refused, without one
// it must come back unchanged.
#include <cstdlib>
#include <cstring>

#include "korvel/transport/harvelin/secure/record.h"

using namespace korvel::harvelin::secure;

namespace {

statePair fixedStates() {
  std::array<uint8_t, 64> ikm{};
  for (size_t i = 0; i < ikm.size(); ++i) ikm[i] = static_cast<uint8_t>(i);
  std::array<uint8_t, 32> salt{};
  return derive(ikm, salt, "traffic");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  auto s = fixedStates();
  std::span<const uint8_t> in(data + 1, size - 1);
  Bytes plain;
  if (data[0] % 2 == 0) {
    while (in.size() >= HeaderSize) {
      std::span<const uint8_t, HeaderSize> header(in.data(), HeaderSize);
      auto L = s.B.openHeader(header, {});
      if (!L) break;
      if (*L < MinBodySize || *L > MaxBodySize) std::abort();
      if (in.size() - HeaderSize < *L) break;
      auto p = s.B.openBody(header, in.subspan(HeaderSize, *L), {}, plain);
      if (!p) break;
      if (p->size() > MaxPayload) std::abort();
      in = in.subspan(HeaderSize + *L);
    }
    return 0;
  }
  if (in.size() < 3) return 0;
  size_t pad = in[0] % (MaxRecordPadding + 1);
  size_t flip = static_cast<size_t>(in[1]) << 8 | in[2];
  auto payload = in.subspan(3, std::min(in.size() - 3, MaxPayload));
  Bytes rec;
  if (s.A.seal(payload, {}, pad, rec)) std::abort();
  s.A.sequence = 0;
  bool flipped = flip < rec.size();
  if (flipped) rec[flip] ^= 0x5a;
  std::span<const uint8_t, HeaderSize> header(rec.data(), HeaderSize);
  auto L = s.A.openHeader(header, {});
  Bytes readerPlain;
  recordState& reader = s.A;
  bool ok = false;
  if (L && *L == rec.size() - HeaderSize) {
    auto p = reader.openBody(header, std::span(rec).subspan(HeaderSize), {}, readerPlain);
    if (p) {
      ok = true;
      if (!flipped && (p->size() != payload.size() || std::memcmp(p->data(), payload.data(), payload.size()) != 0))
        std::abort();
    }
  }
  if (ok == flipped) std::abort();
  return 0;
}
