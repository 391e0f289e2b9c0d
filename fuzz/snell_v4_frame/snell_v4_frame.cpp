// Input: a flags byte, the header's first byte, padding and payload lengths (2 bytes each, big-endian), then the
// frame's bytes. The target seals a header of those fields and the payload from the bytes under a fixed key, puts
// the padding in with the writer's exchange, and may cut the frame or flip one byte. Checks: a whole frame with
// valid fields reads back its payload exactly; every other input fails with one of the reader's errors.
#include <cstring>
#include <string>

#include "fuzz/stream_support.h"
#include "korvel/transport/shadowsocks/shadowaead/conn.h"
#include "korvel/transport/snell/v4.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvel;
  using fuzzsupport::check;
  if (size < 6) return 0;
  const uint8_t flags = data[0], kind = data[1];
  const size_t padding = (size_t{data[2]} << 8 | data[3]) % 20000, payload = (size_t{data[4]} << 8 | data[5]) % 20000;
  std::span<const uint8_t> rest(data + 6, size - 6);
  static const std::vector<uint8_t> psk = {'f', 'u', 'z', 'z'};
  static const uint8_t salt[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  static const auto sealer = snell::v4AEAD(psk, salt);
  uint8_t nonce[12] = {};

  std::string wire;
  uint8_t h[snell::v4SealedHeaderSize] = {kind, 0, 0, uint8_t(padding >> 8), uint8_t(padding), uint8_t(payload >> 8),
                                          uint8_t(payload)};
  // A header of another length than 7 bytes fails as an invalid header.
  const size_t headLen = (flags & 8) ? 6 : snell::v4HeaderSize;
  sealer->Seal(h, nonce, std::span<const uint8_t>(h, headLen));
  shadowaead::Increment(nonce);
  wire.append(reinterpret_cast<const char*>(h), headLen + 16);
  std::vector<uint8_t> body(padding + payload + 16, 0);
  const bool fits = payload > 0 && payload <= snell::MaxPayload && padding <= snell::MaxPayload;
  std::vector<uint8_t> plain(payload);
  for (size_t i = 0; i < payload && i < rest.size(); ++i) plain[i] = rest[i];
  if (fits) {
    for (size_t i = 0; i < padding; ++i) body[i] = static_cast<uint8_t>(i * 31);
    std::memcpy(body.data() + padding, plain.data(), payload);
    sealer->Seal(body.data() + padding, nonce, std::span<const uint8_t>(body.data() + padding, payload));
    snell::v4Exchange(std::span(body.data(), padding), std::span(body.data() + padding, payload + 16));
    wire.append(reinterpret_cast<const char*>(body.data()), body.size());
  }
  const bool cut = flags & 1, flip = flags & 2;
  if (cut && !wire.empty()) wire.resize(rest.empty() ? 0 : rest[0] % wire.size());
  if (flip && !wire.empty()) wire[(rest.size() > 1 ? rest[1] : 0) % wire.size()] ^= 0x10;

  auto conn = std::make_shared<fuzzsupport::ScriptedConn>(wire, 1 + flags / 16);
  auto opener = snell::v4AEAD(psk, salt);
  uint8_t rn[12] = {};
  auto got = fuzzsupport::run(snell::readFrame(*conn, *opener, rn));
  if (!cut && headLen == snell::v4HeaderSize && kind == 4 && fits) {
    // A flipped byte of the padding that the exchange left in place is discarded unread.
    check(flip ? (!got || *got == plain) : (got && *got == plain));
    if (!flip) return 0;
  }
  if (got) return 0;
  const std::string& t = got.error().Text();
  check(t == "zero chunk" || t == "snell v4 zero chunk with padding" || t == "snell v4 frame too large" ||
        t == "snell v4 invalid frame header" || t == "cipher: message authentication failed" || t == "EOF" ||
        t == "unexpected EOF");
  if (!cut && !flip && headLen == snell::v4HeaderSize && kind == 4 && payload == 0)
    check(padding == 0 ? got.error().Is(shadowaead::ErrZeroChunk()) : t == "snell v4 zero chunk with padding");
  return 0;
}
