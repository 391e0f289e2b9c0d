// Byte 0 picks the channel; the rest is a data packet from the server. Opening it never reaches past the packet,
// and the same bytes sealed by the server's end as a payload open to themselves.
#include <cstdint>
#include <memory>
#include <vector>

#include "korvel/transport/openvpn/data_channel.h"

using namespace korvel::openvpn;

namespace {
void check(bool ok) {
  if (!ok) __builtin_trap();
}

std::vector<uint8_t> filled(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(seed + i * 13);
  return v;
}

struct pair {
  std::unique_ptr<DataChannel> client, server;
};

pair make(const char* cipher, const char* auth, size_t keyLen, uint32_t peer) {
  KeyMaterial c{filled(keyLen, 1), filled(64, 2), filled(keyLen, 3), filled(64, 4)};
  KeyMaterial s{c.RecvCipherKey, c.RecvHMACKey, c.SendCipherKey, c.SendHMACKey};
  return {std::move(*NewDataChannel(&c, cipher, auth, peer)), std::move(*NewDataChannel(&s, cipher, auth, peer))};
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  static pair pairs[] = {make("AES-256-GCM", "", 32, kNoPeerID), make("CHACHA20-POLY1305", "", 32, 7),
                         make("AES-128-CBC", "SHA256", 16, kNoPeerID), make("AES-256-CBC", "SHA1", 32, 7)};
  auto& p = pairs[data[0] % 4];
  std::vector<uint8_t> pkt(data + 1, data + size);
  auto got = p.client->Decrypt(pkt);
  if (got) check(got->data() >= pkt.data() && got->data() + got->size() <= pkt.data() + pkt.size());
  std::vector<uint8_t> payload(data + 1, data + size);
  auto sealed = p.server->Encrypt(payload);
  check(bool(sealed));
  auto opened = p.client->Decrypt(*sealed);
  if (payload.empty() && p.client->AEAD()) return 0;
  check(opened && std::vector<uint8_t>(opened->begin(), opened->end()) == payload);
  return 0;
}
