// Byte 0 even: the rest is a peer's record stream, opened record by record under fixed keys until one fails; a
// refused record leaves the position as it was, an accepted one carries at most L - 28 bytes.
// Byte 0 odd: the rest (after a 2-byte offset) is sealed and opened again, with the byte at the offset flipped
// when the offset falls inside the record; a flipped record must be refused and an untouched one come back.
#include <cstdint>
#include <cstdlib>

#include "korvel/transport/sudoku/crypto/record.h"

using namespace korvel::sudoku::crypto;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

const char* method(uint8_t b) { return b & 2 ? "aes-128-gcm" : "chacha20-poly1305"; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  recordReceiver rx;
  rx.method = method(data[0]);
  rx.base.assign(32, 0x5A);
  Bytes plain;
  if (data[0] % 2 == 0) {
    while (in.size() >= 2) {
      size_t L = size_t(in[0]) << 8 | in[1];
      if (in.size() - 2 < L) break;
      auto before = std::tuple(rx.epoch, rx.seq, rx.initialized);
      if (rx.open(in.subspan(2, L), plain)) {
        check(before == std::tuple(rx.epoch, rx.seq, rx.initialized));
        break;
      }
      check(L >= 28 && plain.size() == L - 28);
      in = in.subspan(2 + L);
    }
    return 0;
  }
  if (in.size() < 2) return 0;
  size_t flip = size_t(in[0]) << 8 | in[1];
  recordSender tx;
  tx.method = rx.method;
  tx.base = rx.base;
  tx.epoch = 77;
  tx.seq = 1000;
  auto payload = in.subspan(2, std::min(in.size() - 2, tx.maxPlaintext()));
  Bytes rec;
  check(!tx.seal(payload, rec));
  bool flipped = flip >= 2 && flip < rec.size();
  if (flipped) rec[flip] ^= 0x01;
  auto err = rx.open(std::span(rec).subspan(2), plain);
  check(bool(err) == flipped);
  if (!flipped) check(plain == Bytes(payload.begin(), payload.end()));
  return 0;
}
