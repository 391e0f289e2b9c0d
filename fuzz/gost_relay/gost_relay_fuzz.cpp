// Byte 0 sets the read size (1 to 64) and byte 1 the caller's datagram buffer (1 to 256 bytes); the rest is a
// relay server's reply followed by association datagrams. A datagram read never exceeds the buffer or what the
// stream carried, and its source is always the bound target.
#include <cstdint>
#include <string>

#include "fuzz/stream_support.h"
#include "korvel/transport/gost/gost.h"

using namespace korvel;
using fuzzsupport::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 1 << 16) return 0;
  const size_t body = size - 2;
  auto raw = std::make_shared<fuzzsupport::ScriptedConn>(std::string(reinterpret_cast<const char*>(data) + 2, body),
                                                         1 + data[0] % 64);
  const size_t buf = 1 + data[1];
  fuzzsupport::run([](net::ConnPtr raw, size_t buf, size_t body) -> net::Task<int> {
    if (co_await gost::readRelayConnectResponse(*raw)) co_return 0;
    const HostPort bound(IP::V4(127, 0, 0, 1), 53);
    auto pc = std::make_shared<gost::relayPacketConn>(raw, bound);
    std::vector<std::byte> b(buf);
    size_t total = 0;
    for (;;) {
      auto r = co_await pc->ReadFrom(b);
      if (!r) break;
      check(r->first <= b.size());
      check(r->second == bound);
      total += r->first;
      check(total <= body);
    }
    co_return 0;
  }(raw, buf, body));
  return 0;
}
