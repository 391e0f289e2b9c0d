// Byte 0 picks the version (1 or 2) and byte 1 the read size (1 to 64); the rest is a peer's frames. Every
// stream the session accepts is read to its end, and no stream gives more bytes than the frames carried.
#include <cstdint>
#include <string>

#include "fuzz/stream_support.h"
#include "korvel/transport/mux/session.h"

using namespace korvel;
using fuzzsupport::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 1 << 16) return 0;
  mux::SmuxConfig cfg;
  cfg.Version = 1 + data[0] % 2;
  const size_t frames = size - 2;
  auto raw = std::make_shared<fuzzsupport::ScriptedConn>(std::string(reinterpret_cast<const char*>(data) + 2, frames),
                                                         1 + data[1] % 64);
  fuzzsupport::run([](net::ConnPtr raw, mux::SmuxConfig cfg, size_t frames) -> net::Task<int> {
    auto s = mux::NewSmuxSession(raw, false, cfg);
    size_t total = 0;
    for (;;) {
      auto st = co_await s->AcceptStream();
      if (!st) break;
      std::vector<std::byte> b(4096);
      for (;;) {
        auto r = co_await (*st)->Read(b);
        if (!r) break;
        total += *r;
        check(total <= frames);
      }
      (*st)->Close();
    }
    s->Close();
    co_return 0;
  }(raw, cfg, frames));
  return 0;
}
