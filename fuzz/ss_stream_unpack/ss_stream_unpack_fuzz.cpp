// Byte 0: bits 0-2 the method, bit 3 raw bytes as the datagram (else the rest is the plaintext, made a datagram
// with Pack), bit 4 through the packet connection. Byte 1: bit 0 flips a bit, bit 1 cuts the datagram, at the
// offset in its upper bits. Checks: the payload is the datagram's tail in place; an intact datagram gives its
// plaintext, a cut one a prefix of it, and a flipped body bit the same bit of the plaintext (CFB aside, whose
// next block it spoils); one shorter than the IV is "short packet".
#include "fuzz/ss_support.h"
#include "korvel/transport/shadowsocks/shadowstream/conn.h"

using namespace korvel;
using namespace korvel::ssfuzz;

namespace {

struct method {
  shadowstream::CipherPtr cipher;
  bool cfb;
};

const method& methodFor(int which) {
  static const method methods[] = {
      {*shadowstream::AESCTR(Bytes(16, 0x41)), false},      {*shadowstream::AESCTR(Bytes(32, 0x42)), false},
      {*shadowstream::AESCFB(Bytes(16, 0x43)), true},       {*shadowstream::AESCFB(Bytes(24, 0x44)), true},
      {*shadowstream::Chacha20IETF(Bytes(32, 0x45)), false}, {*shadowstream::ChaCha20(Bytes(32, 0x46)), false},
      {*shadowstream::Xchacha20(Bytes(32, 0x47)), false},   {*shadowstream::RC4MD5(Bytes(16, 0x48)), false},
  };
  return methods[which];
}

net::Task<Result<Bytes>> throughConn(shadowstream::CipherPtr cipher, Bytes pkt) {
  auto raw = std::make_shared<ScriptedPacketConn>();
  raw->in.push_back(pkt);
  shadowstream::PacketConn pc(raw, cipher);
  std::vector<std::byte> buf(pkt.size());
  auto r = co_await pc.ReadFrom(buf);
  if (!r) co_return Fail(r.error());
  auto p = reinterpret_cast<const uint8_t*>(buf.data());
  co_return Bytes(p, p + r->first);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  Input in(data, size);
  const uint8_t mode = in.u8(), fault = in.u8();
  const auto& m = methodFor(mode & 7);
  const size_t iv = m.cipher->IVSize();
  auto rest = in.take(in.size());
  const Bytes plain(rest.begin(), rest.end());

  Bytes pkt;
  size_t flipped = SIZE_MAX;
  if (mode & 8) {
    pkt = plain;
  } else {
    pkt.resize(iv + plain.size());
    auto n = shadowstream::Pack(pkt, plain, *m.cipher);
    check(n && *n == pkt.size());
    Bytes small(pkt.size() - 1);
    auto refused = shadowstream::Pack(small, plain, *m.cipher);
    check(!refused && refused.error().Is(shadowstream::ErrShortBuffer()));
    if (fault & 1) {
      flipped = (fault >> 2) % pkt.size();
      pkt[flipped] ^= 0x10;
    }
    if (fault & 2) pkt.resize((fault >> 2) % pkt.size());
  }

  Result<Bytes> got = Fail(Error("unset"));
  if (mode & 16) {
    got = run(throughConn(m.cipher, pkt));
  } else {
    Bytes copy = pkt;
    auto body = shadowstream::UnpackInplace(copy, *m.cipher);
    if (body) {
      check(body->data() == copy.data() + iv && body->size() == copy.size() - iv);
      got = Bytes(body->begin(), body->end());
    } else {
      got = Fail(body.error());
    }
  }
  if (pkt.size() < iv) {
    check(!got && got.error().Is(shadowstream::ErrShortPacket()));
    return 0;
  }
  check(got && got->size() == pkt.size() - iv);
  if (mode & 8) return 0;
  if (flipped == SIZE_MAX) {
    check(std::equal(got->begin(), got->end(), plain.begin()));
  } else if (flipped >= iv && !m.cfb) {
    // Only the flipped bit differs (if the cut kept it).
    for (size_t i = 0; i < got->size(); ++i)
      check((*got)[i] == (iv + i == flipped ? plain[i] ^ 0x10 : plain[i]));
  }
  return 0;
}
