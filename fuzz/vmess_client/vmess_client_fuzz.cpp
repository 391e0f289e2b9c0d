// Byte 0 picks the header (bit 0: legacy, with alter ids) and the security; the rest is what the server sends
// back. The client writes its request, then reads the response header and the body until they fail or end.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/stream_support.h"
#include "korvel/transport/vmess/engine/client.h"

namespace {
using namespace korvel;
using fuzzsupport::check;
using fuzzsupport::run;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const char* securities[] = {"auto", "chacha20-poly1305", "aes-128-cfb", "none", "zero"};
  vmess::engine::ClientOptions o;
  o.GlobalPadding = data[0] & 0x10;
  o.AuthenticatedLength = data[0] & 0x20;
  auto client = vmess::engine::Client::New("b831381d-6324-4d53-ad4f-8cda48b30811", securities[(data[0] >> 1) % 5],
                                           (data[0] & 1) ? 2 : 0, o);
  check(bool(client));
  auto c = std::make_shared<fuzzsupport::ScriptedConn>(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
  const bool early = data[0] & 0x40;
  run([](vmess::engine::Client& cl, net::ConnPtr c, bool early) -> net::Task<int> {
    auto s = co_await cl.DialConn(c, HostPort(std::string("dst.test"), 80), early);
    if (!s) co_return 0;
    std::vector<std::byte> b(4096);
    for (int i = 0; i < 1000; ++i) {
      auto n = co_await (*s)->Read(b);
      if (!n) break;
    }
    (*s)->Close();
    co_return 0;
  }(**client, c, early));
  return 0;
}
