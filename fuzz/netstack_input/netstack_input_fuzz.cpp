// Byte 0's low bit rewrites the destination to the device's own address (with the IPv4 header checksum made
// right), so that most inputs reach the stack rather than the address filter; the rest is the packet.
#include <cstdint>
#include <cstring>
#include <vector>

#include "korvel/component/netstack/device.h"

using namespace korvel;

namespace {
uint16_t checksum(const uint8_t* p, size_t n) {
  uint32_t s = 0;
  for (size_t i = 0; i + 1 < n; i += 2) s += uint32_t(p[i]) << 8 | p[i + 1];
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return uint16_t(~s);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  static netstack::DevicePtr dev = [] {
    auto d = netstack::NewDevice({*Prefix::Parse("10.8.0.2/24"), *Prefix::Parse("fd00::2/64")}, 1400);
    if (!d || (*d)->Start()) __builtin_trap();
    return *d;
  }();
  static net::PacketConnPtr udp4 = *dev->ListenUDP(IP::V4(10, 0, 0, 9));
  static net::PacketConnPtr udp6 = *dev->ListenUDP(*IP::Parse("fd00::9"));
  std::vector<uint8_t> pkt(data + 1, data + size);
  if ((data[0] & 1) && !pkt.empty()) {
    if ((pkt[0] >> 4) == 4 && pkt.size() >= 20) {
      const uint8_t self[4] = {10, 8, 0, 2};
      std::memcpy(pkt.data() + 16, self, 4);
      const size_t ihl = std::min<size_t>(size_t(pkt[0] & 15) * 4, 60);
      if (ihl >= 20 && pkt.size() >= ihl) {
        pkt[10] = pkt[11] = 0;
        uint16_t c = checksum(pkt.data(), ihl);
        pkt[10] = uint8_t(c >> 8), pkt[11] = uint8_t(c);
      }
    } else if ((pkt[0] >> 4) == 6 && pkt.size() >= 40) {
      const uint8_t self[16] = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
      std::memcpy(pkt.data() + 24, self, 16);
    }
  }
  (void)dev->Write(pkt);
  return 0;
}
