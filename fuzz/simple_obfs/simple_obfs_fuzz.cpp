// Byte 0 picks the side (TLS server, HTTP server, TLS client, HTTP client), byte 1 the size of each read of the
// peer's bytes (1 to 64), byte 2 the caller's buffer (1 to 256 bytes). The rest is what the peer sends; the
// stream is read to its end. A read never hands out more than the buffer holds.
#include <cstdint>
#include <string>

#include "fuzz/stream_support.h"
#include "korvel/transport/simple-obfs/obfs.h"

using namespace korvel;
using fuzzsupport::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3 || size > 1 << 16) return 0;
  auto raw = std::make_shared<fuzzsupport::ScriptedConn>(std::string(reinterpret_cast<const char*>(data) + 3, size - 3),
                                                         1 + data[1] % 64, false);
  net::ConnPtr c;
  switch (data[0] % 4) {
    case 0: c = obfs::NewTLSObfsServer(raw); break;
    case 1: c = obfs::NewHTTPObfsServer(raw); break;
    case 2: c = obfs::NewTLSObfs(raw, "fuzz.test"); break;
    default: c = obfs::NewHTTPObfs(raw, "fuzz.test", "80"); break;
  }
  const size_t buf = 1 + data[2];
  fuzzsupport::run([](net::ConnPtr c, size_t buf) -> net::Task<int> {
    std::vector<std::byte> b(buf);
    for (int i = 0; i < 1 << 16; ++i) {
      auto r = co_await c->Read(b);
      if (!r) break;
      check(*r <= b.size());
    }
    co_return 0;
  }(c, buf));
  return 0;
}
