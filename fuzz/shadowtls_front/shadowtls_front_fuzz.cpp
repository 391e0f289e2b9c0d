// Byte 0 picks the version (1 to 3), strict mode and the wildcard mode; bytes 1-2 (big-endian) how many of the
// rest the client sends, the remainder being what the handshake server answers. A switched connection is read to
// its end.
#include <cstdint>
#include <string>

#include "fuzz/stream_support.h"
#include "korvel/transport/shadowtls/shadowtls.h"

using namespace korvel;
using fuzzsupport::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3 || size > 1 << 16) return 0;
  std::string rest(reinterpret_cast<const char*>(data) + 3, size - 3);
  size_t split = std::min(rest.size(), static_cast<size_t>((data[1] << 8) | data[2]));
  auto client = std::make_shared<fuzzsupport::ScriptedConn>(rest.substr(0, split), 1 + data[0] % 29, false);
  std::string answer = rest.substr(split);
  shadowtls::ServerConfig cfg;
  cfg.Version = 1 + data[0] % 3;
  cfg.StrictMode = (data[0] >> 2) & 1;
  cfg.Wildcard = static_cast<shadowtls::WildcardSNI>((data[0] >> 3) % 3);
  cfg.Password = "fuzz";
  cfg.Users = {{"u", "user"}};
  cfg.Handshake = "127.0.0.1:443";
  cfg.HandshakeForName = {{"fuzz.test", "127.0.0.2:443"}};
  cfg.Dial = [answer](ContextPtr, std::string) -> net::Task<Result<net::ConnPtr>> {
    co_return std::make_shared<fuzzsupport::ScriptedConn>(answer, 17, false);
  };
  check(!shadowtls::CheckServerConfig(cfg));
  fuzzsupport::run([](net::ConnPtr c, const shadowtls::ServerConfig* cfg) -> net::Task<int> {
    auto a = co_await shadowtls::ServerHandshake(Context::Background(), c, *cfg);
    if (!a) co_return 0;
    std::vector<std::byte> b(4096);
    for (int i = 0; i < 1 << 16; ++i) {
      auto r = co_await a->Conn->Read(b);
      if (!r) break;
      check(*r <= b.size());
    }
    co_return 0;
  }(client, &cfg));
  return 0;
}
