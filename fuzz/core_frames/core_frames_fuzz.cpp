// The core's frame decoder over any byte stream, read in chunks whose sizes the input chooses: the payloads it
// gives, framed again, are exactly the bytes it consumed, and it never gives a payload over the limit. Each
// payload, sent back by the core inside a reply (as servers' and clients' bytes are), makes a frame that is
// strict UTF-8 JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <boost/json/parse.hpp>

#include "core/host/records.h"
#include "korvel/common/base/utf8.h"
#include "platform/ipc/frame_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvolen::ipc;
  if (size < 1) return 0;
  const std::size_t chunk = 1 + data[0] % 64;
  const char* bytes = reinterpret_cast<const char*>(data + 1);
  const std::size_t n = size - 1;
  FrameDecoder decoder;
  std::string reframed;
  for (std::size_t at = 0; at < n; at += chunk) {
    const std::size_t k = std::min(chunk, n - at);
    auto space = decoder.prepare(k);
    if (space.size() < k) std::abort();
    std::memcpy(space.data(), bytes + at, k);
    decoder.commit(k);
    while (auto payload = decoder.next()) {
      auto frame = encodeFrameText(*payload);
      if (!frame) std::abort();
      reframed += *frame;
      const std::string bytes(*payload);
      const auto out = tarvolen::core::encodeActionResult({bytes, "fetchSubscription", boost::json::string(bytes), 0});
      boost::system::error_code ec;
      if (!korvel::IsValidUTF8(out) || !boost::json::parse(out, ec).is_object() || ec || !encodeFrameText(out))
        std::abort();
    }
  }
  if (reframed.size() > n || std::memcmp(reframed.data(), bytes, reframed.size()) != 0) std::abort();
  if (!decoder.failed() && reframed.size() + decoder.buffered() != n) std::abort();
  return 0;
}
