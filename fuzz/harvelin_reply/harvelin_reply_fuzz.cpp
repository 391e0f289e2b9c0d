// Input: 32 bytes of node random, then the reply record. Mode by the first byte: as given, or a well-formed
// reply whose payload comes from the input (so that the checks after the record are reached too).
#include <cstring>

#include "korvel/transport/harvelin/secure/handshake.h"

using namespace korvel::harvelin::secure;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 33) return 0;
  clientPending p;
  for (size_t i = 0; i < 32; ++i) {
    p.ephemeralPrivate[i] = static_cast<uint8_t>(i + 1);
    p.staticSecret[i] = static_cast<uint8_t>(0x40 + i);
    p.flightDigest[i] = static_cast<uint8_t>(0x80 + i);
  }
  std::span<const uint8_t, 32> nodeRandom(data + 1, 32);
  std::span<const uint8_t> rest(data + 33, size - 33);
  if (data[0] % 2 == 0) {
    (void)finishReply(p, nodeRandom, rest);
    return 0;
  }
  // Seal rest (up to 80 bytes) as the reply payload with the node's response keys.
  auto [rctx, rdigest] = responseContext(nodeRandom, p.flightDigest);
  auto rs = derive(p.staticSecret, rdigest, "response");
  Bytes rec;
  auto payload = rest.first(std::min<size_t>(rest.size(), 80));
  if (rs.B.seal(payload, rctx, 0, rec)) return 0;
  auto r = finishReply(p, nodeRandom, rec);
  bool wellFormed = payload.size() == 65 && payload[0] == 0x01;
  if (!wellFormed && r) __builtin_trap();
  return 0;
}
