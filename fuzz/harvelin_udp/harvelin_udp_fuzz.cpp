// Packets are decoded one after another; each decoded one must encode back to the same bytes.
#include <algorithm>
#include <cstring>

#include "korvel/transport/harvelin/request.h"

using namespace korvel::harvelin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  while (!in.empty()) {
    auto p = DecodePacket(in);
    if (!p) break;
    if (p->Consumed == 0 || p->Consumed > in.size()) __builtin_trap();
    std::vector<uint8_t> again;
    appendPacket(p->Addr, p->Payload, again);
    // IPv4-mapped IPv6 addresses come back as IPv4, and a name that is an address literal ("::2") as that
    // address: those must decode again to the same packet; names and plain addresses round-trip exactly.
    // The wire has no room for a zone ("2::%eth0" as a name), so the address comes back without it.
    bool normalised = (in[0] == 0x01 && p->Addr.Addr().Is4()) || (in[0] == 0x02 && p->Addr.IsIP());
    if (normalised) {
      auto q = DecodePacket(again);
      korvel::HostPort sent = p->Addr.IsIP() ? korvel::HostPort(p->Addr.Addr().WithZone(""), p->Addr.Port()) : p->Addr;
      if (!q || q->Consumed != again.size() || !(q->Addr == sent) || q->Payload.size() != p->Payload.size() ||
          !std::equal(q->Payload.begin(), q->Payload.end(), p->Payload.begin()))
        __builtin_trap();
    } else if (again.size() != p->Consumed || std::memcmp(again.data(), in.data(), again.size()) != 0) {
      __builtin_trap();
    }
    in = in.subspan(p->Consumed);
  }
  return 0;
}
