// Byte 0 picks the version (1 to 3) and strict mode, byte 1 the client fingerprint (none or chrome); the rest is
// what the node sends. A data connection the handshake returns is read to its end.
#include <cstdint>
#include <string>

#include "fuzz/stream_support.h"
#include "korvel/transport/shadowtls/shadowtls.h"

using namespace korvel;
using fuzzsupport::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 1 << 16) return 0;
  auto raw = std::make_shared<fuzzsupport::ScriptedConn>(std::string(reinterpret_cast<const char*>(data) + 2, size - 2),
                                                         1 + data[1] % 61, false);
  shadowtls::ShadowTLSOption opt;
  opt.Version = 1 + data[0] % 3;
  opt.Password = "fuzz";
  opt.Host = "fuzz.test";
  opt.SkipCertVerify = true;
  opt.ALPN = {"h2", "http/1.1"};
  opt.ClientFingerprint = data[1] & 0x80 ? "chrome" : "";
  const bool strict = (data[0] >> 2) & 1;
  auto cfg = std::make_shared<ca::TLSConfig>();
  cfg->InsecureSkipVerify = true;
  fuzzsupport::run([](net::ConnPtr raw, shadowtls::ShadowTLSOption opt, ca::TLSConfigPtr cfg,
                      bool strict) -> net::Task<int> {
    shadowtls::SessionFactory factory = [opt, cfg] { return shadowtls::MakeSession(opt, cfg); };
    auto c = co_await shadowtls::ClientHandshake(raw, opt.Version, opt.Password, strict, std::move(factory));
    if (!c) co_return 0;
    std::vector<std::byte> b(4096);
    for (int i = 0; i < 1 << 16; ++i) {
      auto r = co_await (*c)->Read(b);
      if (!r) break;
      check(*r <= b.size());
    }
    co_return 0;
  }(raw, opt, cfg, strict));
  return 0;
}
