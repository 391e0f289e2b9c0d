// Byte 0: bits 0-2 the method, bit 3 two identity keys in front (AES methods), bit 4 raw bytes after the reply's
// salt (else a reply the target seals). Byte 1: how many bytes the node's reads yield at a time; byte 2: the
// client's read buffer. A sealed reply: a fault byte for the header (bit 0 the client's type, bit 1 another
// request salt, bit 2 a flipped bit), a signed clock skew in seconds, the first payload's length and bytes, then
// records of a length, a fault byte (bit 0 a flipped length block, bit 1 a flipped payload, bit 2 the stream cut
// inside the chunk) and the payload. Checks: exactly the payloads before the first fault come out; a fault fails
// with its error and keeps failing; a clean end only without one.
#include "fuzz/ss2022_support.h"
#include "fuzz/ss_support.h"
#include "korvel/common/base/base64.h"
#include "korvel/transport/shadowsocks/engine/ss2022.h"
#include "korvel/transport/shadowsocks/shadowaead/conn.h"

using namespace korvel;
using namespace korvel::ssfuzz;
namespace ss2022 = korvel::shadowsocks::ss2022;
namespace engine = korvel::shadowsocks::engine;

namespace {

enum class End { Clean, Open, Header, Timestamp, Cut };

struct chunk {
  uint16_t len;
  uint8_t fault;
  Bytes payload;
};

struct outcome {
  Bytes got;
  Error err, again;
};

net::Task<outcome> readAll(net::ConnPtr c, size_t bufSize) {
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  Input in(data, size);
  const uint8_t mode = in.u8(), pieceByte = in.u8(), bufByte = in.u8();
  const auto& k = kindFor(mode);
  const bool eih = (mode & 8) && k.aes;
  const size_t piece = pieceByte < 128 ? 1 + pieceByte : (pieceByte - 127) * 512;
  const size_t bufSize = 1 + bufByte * 257;

  std::string password = key64(k.keyLen, 0x31);
  if (eih) password = key64(k.keyLen, 0x11) + ":" + key64(k.keyLen, 0x21) + ":" + password;
  const Bytes user(k.keyLen, 0x31);
  bool known = false;
  auto m = ss2022::NewMethod(k.name, password, fixedClock(),
                             &known);
  check(known && m && *m);

  const Bytes respSalt(k.keyLen, 0x77);
  Bytes raw;
  uint8_t headFault = 0;
  int skew = 0;
  std::vector<chunk> chunks;
  if (mode & 16) {
    auto r = in.take(in.size());
    raw.assign(r.begin(), r.end());
  } else {
    headFault = in.u8();
    skew = static_cast<int8_t>(in.u8());
    chunk first{in.u16(), 0, {}};
    first.payload.resize(first.len);
    auto p = in.take(first.len);
    std::copy(p.begin(), p.end(), first.payload.begin());
    chunks.push_back(std::move(first));
    while (!in.empty()) {
      chunk c{in.u16(), in.u8(), {}};
      c.payload.resize(c.len);
      auto q = in.take(c.len);
      std::copy(q.begin(), q.end(), c.payload.begin());
      chunks.push_back(std::move(c));
    }
  }

  // What the client must give, and how it must end.
  Bytes want;
  End end = End::Clean;
  auto conn = std::make_shared<ScriptedConn>(Bytes{}, piece);
  conn->fill = [&](const Bytes& written) {
    check(written.size() >= k.keyLen * (eih ? 3 : 1));
    Bytes wire(respSalt);
    if (mode & 16) {
      wire.insert(wire.end(), raw.begin(), raw.end());
      return wire;
    }
    auto aead = *k.tcp(ss2022::SessionSubkey(user, respSalt));
    uint8_t nonce[12] = {};
    auto seal = [&](std::span<const uint8_t> plain) {
      const size_t at = wire.size();
      wire.insert(wire.end(), plain.begin(), plain.end());
      wire.resize(at + plain.size() + kTag);
      aead->Seal(wire.data() + at, nonce, std::span<const uint8_t>(wire.data() + at, plain.size()));
      shadowaead::Increment(nonce);
      return at;
    };
    Bytes head = {static_cast<uint8_t>((headFault & 1) ? 0x00 : 0x01)};
    putBE(head, static_cast<uint64_t>(kNow + skew), 8);
    head.insert(head.end(), written.begin(), written.begin() + static_cast<long>(k.keyLen));
    if (headFault & 2) head[9] ^= 0x01;
    putBE(head, chunks[0].len, 2);
    const size_t headAt = seal(head);
    if (headFault & 4) wire[headAt + (headFault >> 3) % (head.size() + kTag)] ^= 0x20;
    // The reader checks the fields in their order: type, timestamp, then the request salt.
    if (headFault & 4) end = End::Open;
    else if (headFault & 1) end = End::Header;
    else if (skew > 30 || skew < -30) end = End::Timestamp;
    else if (headFault & 2) end = End::Header;
    if (end != End::Clean) return wire;
    seal(chunks[0].payload);
    want = chunks[0].payload;
    for (size_t i = 1; i < chunks.size(); ++i) {
      const chunk& c = chunks[i];
      const size_t chunkAt = wire.size();
      const uint8_t len[2] = {static_cast<uint8_t>(c.len >> 8), static_cast<uint8_t>(c.len)};
      seal(len);
      if (c.fault & 1) wire[chunkAt + (c.fault >> 3) % (2 + kTag)] ^= 0x01;
      const size_t payloadAt = seal(c.payload);
      if (c.fault & 2) wire[payloadAt + (c.fault >> 3) % (c.len + kTag)] ^= 0x80;
      if (c.fault & 4) {
        const size_t whole = wire.size() - chunkAt;
        const size_t kept = 1 + (c.fault >> 3) % (whole - 1);
        wire.resize(chunkAt + kept);
        end = (kept >= 2 + kTag && (c.fault & 1)) ? End::Open : End::Cut;
        return wire;
      }
      if (c.fault & 3) {
        end = End::Open;
        return wire;
      }
      want.insert(want.end(), c.payload.begin(), c.payload.end());
    }
    return wire;
  };

  auto c = (*m)->DialEarlyConn(conn, HostPort(IP::V4(127, 0, 0, 1), 80));
  const outcome o = run(readAll(c, bufSize));
  if (mode & 16) {
    check(o.got.size() <= raw.size());
  } else {
    check(o.got == want);
    switch (end) {
      case End::Clean: check(!o.err); break;
      case End::Open: check(o.err.Is(shadowaead::ErrOpen())); break;
      case End::Header: check(o.err.Text() == "ss2022: bad header"); break;
      case End::Timestamp: check(o.err.Text() == "ss2022: bad timestamp"); break;
      case End::Cut: check(o.err.Is(ErrUnexpectedEOF())); break;
    }
  }
  // A failed reply stays failed.
  if (o.err) check(o.again.Text() == o.err.Text());
  return 0;
}
