// The input: byte 0 the mode (low 2 bits, plus one), byte 1 the mask rotation, bytes 2-5 the half-mask seed,
// then the payload. The payload is expanded and taken back, which must give it again; the metadata block built
// from the raw fields goes through the decoder, and what it accepts is decoded from the payload as it stands.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "fuzz/stream_support.h"
#include "korvel/transport/mieru/protocol.h"

using namespace korvel;
using namespace korvel::mieru;
using fuzzsupport::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6 || size > 6 + 4096) return 0;
  const int mode = (data[0] & 3) + 1;
  int rotation = data[1];
  if (!ValidMaskRotation(rotation)) rotation = rotation % 16;
  // A half-mask with the mode's number of one-bits, laid out by the seed.
  uint32_t seed = uint32_t(data[2]) << 24 | uint32_t(data[3]) << 16 | uint32_t(data[4]) << 8 | data[5];
  int pos[32];
  for (int i = 0; i < 32; ++i) pos[i] = i;
  for (int i = 31; i > 0; --i) {
    seed = seed * 1103515245u + 12345u;
    std::swap(pos[i], pos[(seed >> 8) % uint32_t(i + 1)]);
  }
  uint32_t mask = 0;
  for (int i = 0; i < 12 + 4 * mode; ++i) mask |= uint32_t{1} << pos[i];
  std::span<const uint8_t> payload(data + 6, size - 6);

  Metadata md;
  md.Type = Proto::DataClientToServerLowEntropy;
  md.LowEntropyMode = static_cast<uint8_t>(mode);
  md.MaskRotation = static_cast<uint8_t>(rotation);
  md.HalfMask = mask;
  md.ExtractedLen = static_cast<uint16_t>(payload.size());
  md.PayloadLen = static_cast<uint16_t>(LowEntropyLen(mode, payload.size()));
  std::vector<uint8_t> enc(md.PayloadLen), back(payload.size());
  LowEntropyEncode(md, data[0] & 0x80, payload, enc.data());
  LowEntropyDecode(md, enc, back.data());
  check(std::equal(back.begin(), back.end(), payload.begin()));

  // The raw bytes as a metadata block and as a payload of it.
  if (size >= 6 + MetadataSize) {
    std::array<uint8_t, MetadataSize> raw{};
    std::copy_n(payload.begin(), MetadataSize, raw.begin());
    raw[0] = 10 + (data[0] >> 7);
    const auto now = std::chrono::system_clock::now();
    const uint32_t minute = MinutesOf(now);
    raw[2] = uint8_t(minute >> 24), raw[3] = uint8_t(minute >> 16), raw[4] = uint8_t(minute >> 8), raw[5] = uint8_t(minute);
    if (auto d = DecodeMetadata(raw, now)) {
      check(IsLowEntropyProto(d->Type) && d->PayloadLen == LowEntropyLen(d->LowEntropyMode, d->ExtractedLen));
      std::vector<uint8_t> region(payload.begin(), payload.end());
      region.resize(size_t{d->PayloadLen} + TagSize);
      std::vector<uint8_t> out(d->ExtractedLen);
      Key k{};
      Nonce n{};
      (void)OpenPayload(k, n, *d, region, out.data());
    }
  }
  return 0;
}
