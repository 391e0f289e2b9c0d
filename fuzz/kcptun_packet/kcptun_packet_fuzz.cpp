// Byte 0 picks the crypt; the rest is one datagram's plaintext. Sealed and opened again it must come back
// unchanged; then it goes through the FEC decoder and into a KCP engine of the conversation it names, whose
// reads never hand out more than arrived.
#include <cstdint>
#include <vector>

#include "korvel/transport/kcptun/crypt.h"
#include "korvel/transport/kcptun/fec.h"
#include "korvel/transport/kcptun/kcp.h"

using namespace korvel::kcptun;

namespace {
void check(bool ok) {
  if (!ok) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1500) return 0;
  static const auto key = DeriveKey("fuzz");
  static const char* names[] = {"aes", "salsa20", "aes-128-gcm", "xor", "tea", "none"};
  static std::vector<BlockCryptPtr> blocks = [] {
    std::vector<BlockCryptPtr> b;
    for (auto n : names) b.push_back(NewBlockCrypt(n, key));
    return b;
  }();
  auto& block = blocks[data[0] % blocks.size()];
  std::vector<uint8_t> plain(data + 1, data + size);
  auto sealed = block->Seal(plain);
  std::span<uint8_t> opened;
  check(block->Open(sealed, &opened));
  check(std::vector<uint8_t>(opened.begin(), opened.end()) == plain);

  uint32_t conv = 0, sn = 0;
  FecDecoder dec(10, 3);
  size_t out = 0;
  Kcp kcp(plain.size() >= 4 ? plain[0] | plain[1] << 8 | plain[2] << 16 | uint32_t(plain[3]) << 24 : 0,
          [&out](std::span<const uint8_t> b) { out += b.size(); });
  kcp.SetWndSize(32, 128);
  size_t fed = 0;
  for (auto& [k, regular] : dec.Decode(plain)) {
    kcp.Input(k, regular, true);
    fed += k.size();
  }
  if (Kcp::Peek(plain, &conv, &sn)) {
    kcp.Input(plain, true, false);
    fed += plain.size();
  }
  kcp.Flush(1000);
  std::vector<uint8_t> buf(4096);
  size_t got = 0;
  while (size_t n = kcp.Recv(buf)) got += n;
  check(got <= fed);
  return 0;
}
