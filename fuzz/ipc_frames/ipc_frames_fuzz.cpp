// The frame reader over any byte stream, fed in chunks whose sizes the input chooses: the frames it gives,
// framed again, are exactly the bytes it consumed, and it never holds a body over the limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/ipc/frame_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t chunk = 1 + data[0] % 64;
  const char* bytes = reinterpret_cast<const char*>(data + 1);
  const std::size_t n = size - 1;
  tarvolen::ipc::FrameReader reader;
  QByteArray reframed;
  for (std::size_t at = 0; at < n; at += chunk) {
    reader.feed(QByteArrayView(bytes + at, static_cast<qsizetype>(std::min(chunk, n - at))));
    while (auto frame = reader.next()) {
      if (static_cast<std::size_t>(frame->size()) > tarvolen::ipc::kMaxFrameBytes) std::abort();
      reframed += tarvolen::ipc::encodeFrame(*frame);
    }
  }
  if (QByteArrayView(bytes, reframed.size()) != QByteArrayView(reframed)) std::abort();
  if (!reader.failed() && static_cast<std::size_t>(reframed.size()) + reader.buffered() != n) std::abort();
  return 0;
}
