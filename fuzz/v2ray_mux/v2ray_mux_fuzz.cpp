// Byte 0 sets the size of each read of the frames (1 to 64), byte 1 the caller's buffer (1 to 256 bytes); the
// rest is the server's frames, read to their end. A read never hands out more than the buffer holds, nor more
// data than the frames carried.
#include <cstdint>
#include <string>

#include "fuzz/stream_support.h"
#include "korvel/transport/v2ray-plugin/v2ray_plugin.h"

using namespace korvel;
using fuzzsupport::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 1 << 16) return 0;
  const size_t frames = size - 2;
  auto raw = std::make_shared<fuzzsupport::ScriptedConn>(std::string(reinterpret_cast<const char*>(data) + 2, frames),
                                                         1 + data[0] % 64, false);
  auto m = v2rayplugin::NewMux(raw, 0, "tcp", 0, "127.0.0.1");
  const size_t buf = 1 + data[1];
  fuzzsupport::run([](std::shared_ptr<v2rayplugin::Mux> m, size_t buf, size_t frames) -> net::Task<int> {
    std::vector<std::byte> b(buf);
    size_t total = 0;
    for (;;) {
      auto r = co_await m->Read(b);
      if (!r) break;
      check(*r <= b.size());
      total += *r;
      check(total <= frames);
    }
    co_return 0;
  }(m, buf, frames));
  return 0;
}
