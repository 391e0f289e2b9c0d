// Byte 0 sets the piece size (1 to 256); the rest is a framed stream fed to the reader in such pieces. What it
// decodes is bounded by the chunks' limit, and after an error nothing more comes out of the same feed.
#include <cstdint>
#include <vector>

#include "korvel/transport/kcptun/snappy.h"

using namespace korvel::kcptun;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1 << 18) return 0;
  const size_t piece = 1 + data[0];
  SnappyReader r;
  std::vector<uint8_t> out;
  for (size_t off = 1; off < size; off += piece) {
    const size_t n = std::min(piece, size - off);
    if (r.Feed(std::span(data + off, n), out)) break;
    if (out.size() > (size / 4 + 1) * kSnappyMaxBlock) __builtin_trap();
  }
  // What we write reads back.
  auto frames = SnappyFrames(std::span(data, size), true);
  SnappyReader back;
  std::vector<uint8_t> again;
  if (back.Feed(frames, again) || again != std::vector<uint8_t>(data, data + size)) __builtin_trap();
  return 0;
}
