// Byte 0: bits 0-1 the method (bits 4-7 pick the engine's own AEADs over it), bit 2 raw bytes as the datagram (else the rest is the plaintext, sealed with Pack),
// bit 3 through the packet connection (sealed by its WriteTo, read back by its ReadFrom). Byte 1: the receiving
// buffer's size against the datagram (signed, 0 means exact). Byte 2: bit 0 flips a bit, bit 1 cuts the datagram,
// at the offset in its upper bits. Checks: an intact datagram opens to its plaintext; a cut or flipped one, or one
// that does not fit, fails with the error of its kind; nothing is written past the buffer (the buffer is exact).
#include "fuzz/ss_support.h"
#include "korvel/transport/shadowsocks/engine/ciphers/ciphers.h"
#include "korvel/transport/shadowsocks/shadowaead/conn.h"

using namespace korvel;
using namespace korvel::ssfuzz;

namespace {

namespace ciphers = shadowsocks::ciphers;

const shadowaead::CipherPtr& cipherFor(uint8_t mode) {
  static const shadowaead::CipherPtr table[] = {
      *shadowaead::AESGCM(Bytes(16, 0x41)),
      *shadowaead::AESCCM(Bytes(24, 0x42)),
      *shadowaead::Chacha20Poly1305(Bytes(32, 0x43)),
      *shadowaead::XChacha20Poly1305(Bytes(32, 0x44)),
      *shadowaead::Subkey(Bytes(16, 0x45), &ciphers::NewAESGCMSIV),
      *shadowaead::Subkey(Bytes(32, 0x46), &ciphers::NewChacha8Poly1305),
      *shadowaead::Subkey(Bytes(16, 0x47), &ciphers::NewAEGIS128L),
      *shadowaead::Subkey(Bytes(32, 0x48), &ciphers::NewAEGIS256),
      *shadowaead::Subkey(Bytes(16, 0x49), &ciphers::NewAscon128),
      *shadowaead::Subkey(Bytes(16, 0x4a), &ciphers::NewAscon128a),
      *shadowaead::Subkey(Bytes(32, 0x4b), &ciphers::NewDeoxysII256),
      *shadowaead::Subkey(Bytes(24, 0x4c), &ciphers::NewLEAGCM),
  };
  constexpr size_t n = sizeof table / sizeof table[0];
  return table[((mode >> 4) << 2 | (mode & 3)) % n];
}

net::Task<Result<Bytes>> throughConn(shadowaead::CipherPtr cipher, Bytes plain, uint8_t fault, int slack) {
  auto raw = std::make_shared<ScriptedPacketConn>();
  shadowaead::PacketConn pc(raw, cipher);
  auto w = co_await pc.WriteTo(std::as_bytes(std::span(plain)), HostPort(IP::V4(127, 0, 0, 1), 8388));
  check(w && *w == plain.size() && raw->written.size() == 1);
  Bytes pkt = raw->written[0];
  check(pkt.size() == cipher->SaltSize() + plain.size() + 16);
  if (fault & 1) pkt[(fault >> 2) % pkt.size()] ^= 0x04;
  if (fault & 2) pkt.resize((fault >> 2) % pkt.size());
  raw->in.push_back(pkt);
  std::vector<std::byte> buf(static_cast<size_t>(std::max<int>(0, static_cast<int>(pkt.size()) + slack)));
  auto r = co_await pc.ReadFrom(buf);
  if (!r) co_return Fail(r.error());
  auto p = reinterpret_cast<const uint8_t*>(buf.data());
  co_return Bytes(p, p + r->first);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  Input in(data, size);
  const uint8_t mode = in.u8();
  const int slack = static_cast<int8_t>(in.u8());
  const uint8_t fault = in.u8();
  const auto& cipher = cipherFor(mode);
  const size_t salt = cipher->SaltSize(), tag = 16;
  auto rest = in.take(in.size());
  const Bytes plain(rest.begin(), rest.end());

  if (mode & 8) {
    auto got = run(throughConn(cipher, plain, fault, slack));
    if (!(fault & 3) && slack >= 0) check(got && *got == plain);
    if (fault & 3) check(!got);
    return 0;
  }

  Bytes pkt;
  if (mode & 4) {
    pkt = plain;
  } else {
    pkt.resize(salt + plain.size() + tag);
    auto n = shadowaead::Pack(pkt, plain, *cipher);
    check(n && *n == pkt.size());
    // Pack refuses a buffer one byte short.
    Bytes small(pkt.size() - 1);
    auto refused = shadowaead::Pack(small, plain, *cipher);
    check(!refused && refused.error().Is(shadowaead::ErrShortBuffer()));
    if (fault & 1) pkt[(fault >> 2) % pkt.size()] ^= 0x04;
    if (fault & 2) pkt.resize((fault >> 2) % pkt.size());
  }
  const size_t body = pkt.size() >= salt + tag ? pkt.size() - salt - tag : 0;
  Bytes dst(static_cast<size_t>(std::max<int>(0, static_cast<int>(body) + slack)));
  auto n = shadowaead::Unpack(dst, pkt, *cipher);
  if (pkt.size() < salt + tag) {
    check(!n && n.error().Is(shadowaead::ErrShortPacket()));
  } else if (dst.size() < body) {
    check(!n && n.error().Is(shadowaead::ErrShortBuffer()));
  } else if (mode & 4) {
    if (n) check(*n == body);
    else check(n.error().Is(shadowaead::ErrOpen()));
  } else if (fault & 3) {
    check(!n && n.error().Is(shadowaead::ErrOpen()));
  } else {
    check(n && *n == plain.size() && std::equal(plain.begin(), plain.end(), dst.begin()));
  }
  return 0;
}
