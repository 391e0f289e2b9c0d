// Byte 0: bits 0-1 pick the layout (ascii, entropy, custom, the ASCII/entropy pair's downlink), bit 2 the packed
// form, bit 7 a round trip. Byte 1: the chunk size of the raw stream and, for a round trip, the padding percent.
// Decoding: chunked and whole give the same bytes (or both fail), and never more bytes than the wire can carry.
// Round trip: what is encoded decodes back to itself.
#include <cstdint>
#include <cstdlib>

#include "korvel/transport/sudoku/obfs/sudoku/conn.h"

using namespace korvel::sudoku::obfs;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

const TablePtr& tableFor(int which) {
  static const TablePtr tables[] = {
      *NewTableWithCustom("fuzz", "ascii", ""),
      *NewTableWithCustom("fuzz", "entropy", ""),
      *NewTableWithCustom("fuzz", "entropy", "xpxvvpvv"),
      OppositeDirection(*NewTableWithCustom("fuzz", "up_ascii_down_entropy", "vxpvxvvp")),
  };
  return tables[which];
}

// Decodes raw in chunks into a small buffer; false on a map miss.
bool decode(const Table& t, bool packed, std::span<const uint8_t> raw, size_t chunk, Bytes& out) {
  hintDecoder hd;
  packedDecoder pd;
  pendingBuffer pending;
  uint8_t buf[7];
  for (size_t off = 0; off < raw.size(); off += chunk) {
    auto piece = raw.subspan(off, std::min(chunk, raw.size() - off));
    auto n = packed ? pd.decode(t, piece, buf, 0, pending) : hd.decode(t, piece, buf, 0, pending);
    if (!n) return false;
    out.insert(out.end(), buf, buf + *n);
    while (pending.available() > 0) {
      size_t k = pending.take(buf);
      out.insert(out.end(), buf, buf + k);
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const Table& t = *tableFor(data[0] & 3);
  bool packed = data[0] & 4;
  std::span<const uint8_t> in(data + 2, size - 2);
  if (data[0] & 0x80) {
    sudokuRand r = newSeededRand();
    uint64_t threshold = pickPaddingThreshold(&r, data[1] % 101, data[1] % 101);
    Bytes wire;
    if (packed) {
      packedEncoder enc(t, r, threshold);
      enc.write(wire, t.layout(), in);
    } else {
      encodeSudokuPayload(wire, t, r, threshold, in);
    }
    Bytes back;
    check(decode(t, packed, wire, 1 + data[1] % 13, back));
    check(back == Bytes(in.begin(), in.end()));
    return 0;
  }
  Bytes chunked, whole;
  bool a = decode(t, packed, in, 1 + data[1] % 17, chunked);
  bool b = decode(t, packed, in, in.size() + 1, whole);
  check(a == b);
  if (a) check(chunked == whole);
  check(whole.size() <= (packed ? in.size() * 6 / 8 + 1 : in.size() / 4));
  return 0;
}
