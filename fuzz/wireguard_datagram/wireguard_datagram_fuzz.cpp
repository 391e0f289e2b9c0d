// Byte 0 picks what the rest becomes: a raw datagram, or bytes laid over a real initiation, response, cookie reply
// or data packet between two engines of fixed static keys. Whatever arrives, the engines neither crash nor hand a
// forged packet to the stack.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "korvel/transport/wireguard/engine.h"

using namespace korvel;
using namespace korvel::wireguard;

namespace {
void check(bool ok) {
  if (!ok) __builtin_trap();
}

Key fixed(uint8_t v) {
  Key k;
  k.fill(v);
  k[0] &= 248;
  k[31] = (k[31] & 127) | 64;
  return k;
}

std::string hex(const Key& k) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t b : k) s += d[b >> 4], s += d[b & 15];
  return s;
}

std::vector<uint8_t> packet() {
  std::vector<uint8_t> p(40, 0);
  p[0] = 0x45, p[3] = 40, p[8] = 64, p[9] = 17;
  const uint8_t src[] = {10, 1, 0, 1}, dst[] = {10, 1, 0, 2};
  std::memcpy(&p[12], src, 4);
  std::memcpy(&p[16], dst, 4);
  return p;
}

const AddrPort kA(IP::V4(192, 0, 2, 1), 1), kB(IP::V4(192, 0, 2, 2), 2);

void overlay(std::vector<uint8_t>& msg, const uint8_t* data, size_t size) {
  // Pairs of (offset, value) so a mutation changes a few bytes of a valid message.
  for (size_t i = 0; i + 1 < size; i += 2) {
    if (msg.empty()) return;
    msg[data[i] % msg.size()] = data[i + 1];
  }
  if (size % 2 && !msg.empty()) msg.resize(msg.size() - (data[size - 1] % 2));
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0] % 5;
  ++data, --size;
  Engine a(Options{.underLoadHandshakes = 1 << 30}), b(Options{.underLoadHandshakes = (mode == 3) ? 0 : 1 << 30});
  const Key pa = fixed(1), pb = fixed(2);
  check(!a.IpcSet("private_key=" + hex(pa) + "\npublic_key=" + hex(PublicKey(pb)) + "\nendpoint=" + kB.String() +
                  "\nallowed_ip=10.1.0.2/32\n"));
  check(!b.IpcSet("private_key=" + hex(pb) + "\npublic_key=" + hex(PublicKey(pa)) + "\nallowed_ip=10.1.0.1/32\n"));
  if (mode == 0) {
    Output o;
    b.Receive(std::span<const uint8_t>(data, size), kA, o);
    check(o.packets.empty());
    return 0;
  }
  Output init;
  a.Send(packet(), init);
  check(init.send.size() == 1);
  if (mode == 1 || mode == 3) {
    auto msg = init.send[0].data;
    overlay(msg, data, size);
    Output o;
    b.Receive(msg, kA, o);
    if (mode == 3 && !o.send.empty() && o.send[0].data.size() == kCookieReplySize) {
      auto reply = o.send[0].data;
      overlay(reply, data, size / 2);
      Output x;
      a.Receive(reply, kB, x);
    }
    check(o.packets.empty());
    return 0;
  }
  Output resp;
  b.Receive(init.send[0].data, kA, resp);
  check(resp.send.size() == 1);
  if (mode == 2) {
    auto msg = resp.send[0].data;
    overlay(msg, data, size);
    Output o;
    a.Receive(msg, kB, o);
    check(o.packets.empty());
    return 0;
  }
  Output staged;
  a.Receive(resp.send[0].data, kB, staged);
  check(staged.send.size() == 1);
  auto msg = staged.send[0].data;
  const auto original = msg;
  overlay(msg, data, size);
  Output o;
  b.Receive(msg, kA, o);
  // Only the packet A sealed opens, and only as itself.
  if (msg != original) check(o.packets.empty());
  else check(o.packets.size() == 1 && o.packets[0] == packet());
  return 0;
}
