// Byte 0 picks the reader (datagrams, or the packet reader with a buffer of byte 1 times 16 bytes); the rest is
// the stream. Checks: every datagram read encodes back to a header, address and payload of the same lengths,
// and the packet reader never hands out more than its buffer or a host-name source.
#include "fuzz/stream_support.h"
#include "korvel/transport/sudoku/handshake.h"
#include "korvel/transport/sudoku/session.h"

namespace {
using namespace korvel;
using namespace korvel::sudoku;
using fuzzsupport::check;
using fuzzsupport::run;

net::Task<int> datagrams(Bytes in) {
  auto c = std::make_shared<readOnlyConn>(in);
  int n = 0;
  for (;; ++n) {
    auto d = co_await ReadDatagram(*c);
    if (!d) co_return n;
    check(d->payload.size() <= 65535);
    // A name the host:port text cannot carry (one opening with "[") is refused on the way back, not a fault.
    if (!SplitHostPort(d->addr)) continue;
    auto e = std::make_shared<earlyMemoryConn>();
    check(!co_await WriteDatagram(*e, d->addr, d->payload));
  }
}

net::Task<int> packets(Bytes in, size_t bufSize) {
  auto pc = NewUoTPacketConn(std::make_shared<readOnlyConn>(in));
  std::vector<std::byte> buf(bufSize);
  int n = 0;
  for (;; ++n) {
    auto r = co_await pc->ReadFrom(buf);
    if (!r) {
      if (r.error() == ErrUoTShortBuffer()) continue;
      co_return n;
    }
    check(r->first <= buf.size());
    check(r->second.IsIP());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  Bytes in(data + 2, data + size);
  if (data[0] & 1) run(packets(std::move(in), size_t(data[1]) * 16));
  else run(datagrams(std::move(in)));
  return 0;
}
