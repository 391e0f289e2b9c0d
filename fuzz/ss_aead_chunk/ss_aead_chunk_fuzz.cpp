// Byte 0: bits 0-1 the method, bit 2 raw bytes (else chunks that the target seals), bit 3 drain with WriteTo
// (else Read). Byte 1: how many bytes the peer's reads yield at a time; byte 2: the reader's buffer size (255: room
// for a whole chunk, the direct path). Sealed chunks are records of a 2-byte length as sent (its top bits are not
// the reader's), a fault byte (bit 0 a flipped length block, bit 1 a flipped payload, bit 2 the stream cut inside the
// chunk) and the payload. Checks: exactly the payloads before the first fault come out, the end is clean only when
// no fault came, a chunk that fails to open or is empty keeps failing, and raw bytes never give more than they hold.
#include "fuzz/ss_support.h"
#include "korvel/transport/shadowsocks/shadowaead/conn.h"

using namespace korvel;
using namespace korvel::ssfuzz;

namespace {

const shadowaead::CipherPtr& cipherFor(int which) {
  static const shadowaead::CipherPtr ciphers[] = {
      *shadowaead::AESGCM(Bytes(16, 0x41)),
      *shadowaead::AESGCM(Bytes(32, 0x42)),
      *shadowaead::Chacha20Poly1305(Bytes(32, 0x43)),
      *shadowaead::XChacha20Poly1305(Bytes(32, 0x44)),
  };
  return ciphers[which];
}

enum class End { Clean, Open, Zero, Cut };

struct outcome {
  Bytes got;
  Error err;         // empty: a clean end
  Error again;       // the read after the failing one
};

net::Task<outcome> readAll(std::shared_ptr<shadowaead::Conn> c, size_t bufSize) {
  outcome o;
  std::vector<std::byte> buf(bufSize);
  for (;;) {
    auto r = co_await c->Read(buf);
    if (!r) {
      if (!r.error().Is(ErrEOF())) {
        o.err = r.error();
        auto again = co_await c->Read(buf);
        if (!again) o.again = again.error();
      }
      co_return o;
    }
    auto p = reinterpret_cast<const uint8_t*>(buf.data());
    o.got.insert(o.got.end(), p, p + *r);
  }
}

net::Task<outcome> drain(std::shared_ptr<shadowaead::Conn> c) {
  outcome o;
  auto sink = std::make_shared<ScriptedConn>(Bytes{}, 1);
  auto n = co_await c->WriteTo(*sink);
  o.got = sink->written;
  if (!n) o.err = n.error();
  else check(*n == o.got.size());
  co_return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  Input in(data, size);
  const uint8_t mode = in.u8(), pieceByte = in.u8(), bufByte = in.u8();
  const auto& cipher = cipherFor(mode & 3);
  const size_t piece = pieceByte < 128 ? 1 + pieceByte : (pieceByte - 127) * 512;
  const size_t tag = 16;
  const size_t bufSize = bufByte == 255 ? shadowaead::MaxPayload + tag : 1 + bufByte * 64;

  const Bytes salt(cipher->SaltSize(), 0x5A);
  Bytes wire(salt);
  Bytes want;
  End end = End::Clean;
  if (mode & 4) {
    auto rest = in.take(in.size());
    wire.insert(wire.end(), rest.begin(), rest.end());
  } else {
    auto seal = *cipher->Encrypter(salt);
    uint8_t nonce[24] = {};
    auto sealInto = [&](std::span<const uint8_t> plain) {
      const size_t at = wire.size();
      wire.insert(wire.end(), plain.begin(), plain.end());
      wire.resize(at + plain.size() + tag);
      seal->Seal(wire.data() + at, nonce, std::span<const uint8_t>(wire.data() + at, plain.size()));
      shadowaead::Increment(std::span(nonce, seal->NonceSize()));
      return at;
    };
    while (!in.empty()) {
      const uint16_t len = in.u16();
      const uint8_t fault = in.u8();
      const size_t n = len & shadowaead::MaxPayload;
      Bytes payload(n);
      auto p = in.take(n);
      std::copy(p.begin(), p.end(), payload.begin());
      const size_t chunkAt = wire.size();
      const uint8_t head[2] = {static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
      sealInto(head);
      if (fault & 1) wire[chunkAt + (fault >> 3) % (2 + tag)] ^= 0x01;
      const size_t payloadAt = sealInto(payload);
      if ((fault & 2) && n > 0) wire[payloadAt + (fault >> 3) % (n + tag)] ^= 0x80;
      if (fault & 4) {
        // Cut somewhere inside this chunk, never on its boundary.
        const size_t whole = wire.size() - chunkAt;
        const size_t kept = 1 + (fault >> 3) % (whole - 1);
        wire.resize(chunkAt + kept);
        if (kept < 2 + tag) end = End::Cut;
        else if (fault & 1) end = End::Open;
        else if (n == 0) end = End::Zero;
        else end = End::Cut;
        break;
      }
      if (fault & 1) {
        end = End::Open;
        break;
      }
      if (n == 0) {
        end = End::Zero;
        break;
      }
      if (fault & 2) {
        end = End::Open;
        break;
      }
      want.insert(want.end(), payload.begin(), payload.end());
    }
  }

  auto c = std::make_shared<shadowaead::Conn>(std::make_shared<ScriptedConn>(wire, piece), cipher);
  const outcome o = (mode & 8) ? run(drain(c)) : run(readAll(c, bufSize));
  if (mode & 4) {
    check(o.got.size() <= wire.size());
  } else {
    check(o.got == want);
    switch (end) {
      case End::Clean: check(!o.err); break;
      case End::Open: check(o.err.Is(shadowaead::ErrOpen())); break;
      case End::Zero: check(o.err.Is(shadowaead::ErrZeroChunk())); break;
      case End::Cut: check(o.err && !o.err.Is(shadowaead::ErrOpen()) && !o.err.Is(shadowaead::ErrZeroChunk())); break;
    }
  }
  // A chunk that failed to open, or an empty one, ends the receiving half for good.
  if (!(mode & 8) && (o.err.Is(shadowaead::ErrOpen()) || o.err.Is(shadowaead::ErrZeroChunk())))
    check(o.again.Is(o.err));
  return 0;
}
