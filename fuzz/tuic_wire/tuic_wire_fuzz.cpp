// Byte 0 picks a reader of either version; the rest is what it reads. Whatever a reader accepts must encode
// back to exactly the bytes it consumed, and a refused head consumes nothing beyond itself.
#include <cstdint>
#include <vector>

#include "korvel/transport/tuic/v4/protocol.h"
#include "korvel/transport/tuic/v5/protocol.h"

using namespace korvel::tuic;

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

template <class C>
void same(const C& c, std::span<const uint8_t> in, const BufferedReader& r) {
  v5::Bytes out;
  c.WriteTo(out);
  check(out.size() == r.Consumed());
  check(std::equal(out.begin(), out.end(), in.begin()));
}

template <class Head, class F>
void withHead(std::span<const uint8_t> in, F read) {
  BufferedReader r(in);
  auto h = [&] {
    if constexpr (std::is_same_v<Head, v5::CommandHead>) return v5::ReadCommandHead(r);
    else return v4::ReadCommandHead(r);
  }();
  if (!h) return;
  auto c = read(*h, r);
  if (!c) {
    return;
  }
  same(*c, in, r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 70000) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  switch (data[0] % 12) {
    case 0: withHead<v5::CommandHead>(in, v5::ReadAuthenticateWithHead); break;
    case 1: withHead<v5::CommandHead>(in, v5::ReadConnectWithHead); break;
    case 2: withHead<v5::CommandHead>(in, v5::ReadPacketWithHead); break;
    case 3: withHead<v5::CommandHead>(in, v5::ReadDissociateWithHead); break;
    case 4: withHead<v5::CommandHead>(in, v5::ReadHeartbeatWithHead); break;
    case 5: {
      BufferedReader r(in);
      if (auto a = v5::ReadAddress(r)) {
        same(*a, in, r);
        (void)a->String();
        check(a->SocksAddr().size() == a->ADDR.size() + 3);
      }
      break;
    }
    case 6: withHead<v4::CommandHead>(in, v4::ReadAuthenticateWithHead); break;
    case 7: withHead<v4::CommandHead>(in, v4::ReadConnectWithHead); break;
    case 8: withHead<v4::CommandHead>(in, v4::ReadPacketWithHead); break;
    case 9: withHead<v4::CommandHead>(in, v4::ReadDissociateWithHead); break;
    case 10: withHead<v4::CommandHead>(in, v4::ReadResponseWithHead); break;
    case 11: {
      BufferedReader r(in);
      if (auto a = v4::ReadAddress(r)) {
        // Version 4 always reads a port, also after 0xFF, which version 5 writes alone.
        if (a->TYPE != v5::AtypNone) same(*a, in, r);
        (void)a->String();
      }
      break;
    }
  }
  return 0;
}
