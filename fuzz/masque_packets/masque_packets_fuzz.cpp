// Input: one packet, taken through the downstream check, the upstream step (which may change only the TTL or hop
// limit and the IPv4 checksum, and leaves a valid checksum behind) and the ICMP for it; and the same bytes read
// as a route advertisement, which must encode back to themselves.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "korvel/transport/masque/packets.h"

using namespace korvel;
using namespace korvel::masque;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  View in(data, size);
  Error down = handleIncomingProxiedPacket(in);
  if (size == 0 && !down) abort();

  Bytes up(in.begin(), in.end());
  if (!composeDatagram(up)) {
    if (up.size() != size) abort();
    for (size_t i = 0; i < size; ++i) {
      const bool mayChange = (data[0] >> 4 == 4 && (i == 8 || i == 10 || i == 11)) || (data[0] >> 4 == 6 && i == 7);
      if (up[i] != data[i] && !mayChange) abort();
    }
    if (size > 0 && data[0] >> 4 == 4) {
      if (up[8] + 1 != data[8]) abort();
      size_t ihl = size_t(up[0] & 0x0f) * 4;
      if (ihl < 20 || ihl > up.size()) ihl = 20;
      if (ipv4HeaderChecksum(View(up.data(), ihl)) != uint16_t(up[10] << 8 | up[11])) abort();
    }
    if (size > 0 && data[0] >> 4 == 6 && up[7] + 1 != data[7]) abort();
  } else if (up != Bytes(in.begin(), in.end())) {
    abort();  // a refused packet is left alone
  }

  auto icmp = icmpTooBig(in, 1200);
  if (!icmp.empty()) {
    if (handleIncomingProxiedPacket(icmp)) abort();
    if (icmp.size() > 1280) abort();
  }

  if (auto routes = parseRouteAdvertisement(in)) {
    if (encodeRouteAdvertisement(*routes) != Bytes(in.begin(), in.end())) abort();
  }
  return 0;
}
