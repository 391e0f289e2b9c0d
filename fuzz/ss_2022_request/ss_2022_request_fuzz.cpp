// Byte 0: bits 0-2 the method, bit 3 two identity keys in front (AES methods), bit 4 the plain dial (the request
// at once, with padding) rather than the early one (the request with the first write). Byte 1: the destination's
// kind (IPv4, IPv6, a name) and byte 2 a name's length, up to 300; then the port and a run of write sizes, each
// write's bytes taken from the input. What the client sent is read back as a node reads it: the salt, one
// identity header per identity key, a fixed header of type 0 stamped with the clock, a variable header with the
// destination, padding of 1 to 900 bytes when it carries no payload, then length and payload chunks; together the
// payloads are the bytes written. A name longer than 255 bytes fails the dial or the write, and nothing is sent.
#include "fuzz/ss2022_support.h"
#include "fuzz/ss_support.h"
#include "korvel/common/base/base64.h"
#include "korvel/transport/shadowsocks/engine/engine.h"
#include "korvel/transport/shadowsocks/engine/ss2022.h"
#include "korvel/transport/shadowsocks/shadowaead/conn.h"
#include "korvel/transport/uot/uot.h"

using namespace korvel;
using namespace korvel::ssfuzz;
namespace ss2022 = korvel::shadowsocks::ss2022;
namespace engine = korvel::shadowsocks::engine;

namespace {

net::Task<Error> dialAndWrite(engine::MethodPtr m, std::shared_ptr<ScriptedConn> conn, HostPort to, bool plain,
                              std::vector<Bytes> writes) {
  net::ConnPtr c;
  if (plain) {
    auto d = co_await m->DialConn(conn, to);
    if (!d) co_return d.error();
    c = *d;
  } else {
    c = m->DialEarlyConn(conn, to);
  }
  for (const auto& w : writes) {
    auto r = co_await c->Write(std::as_bytes(std::span(w)));
    if (!r) co_return r.error();
    check(*r == w.size());
  }
  co_return Error();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  Input in(data, size);
  const uint8_t mode = in.u8(), kindByte = in.u8(), nameByte = in.u8();
  const auto& k = kindFor(mode);
  const bool eih = (mode & 8) && k.aes, plain = mode & 16;
  const Bytes user(k.keyLen, 0x31);
  std::string password = EncodeBase64(user, Base64::Std);
  if (eih) password = EncodeBase64(Bytes(k.keyLen, 0x11), Base64::Std) + ":" +
                      EncodeBase64(Bytes(k.keyLen, 0x21), Base64::Std) + ":" + password;
  bool known = false;
  auto m = ss2022::NewMethod(
      k.name, password, fixedClock(), &known);
  check(known && m && *m);

  const uint16_t port = in.u16();
  HostPort to;
  switch (kindByte % 3) {
    case 0: to = HostPort(IP::V4(10, 0, 0, kindByte), port); break;
    case 1: to = HostPort(IP::V6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, kindByte}), port); break;
    default: to = HostPort(std::string(1 + nameByte * 300 / 255, 'n'), port); break;
  }
  std::vector<Bytes> writes;
  Bytes sent;
  while (!in.empty() && writes.size() < 8) {
    // Sizes past what the input holds stand for long writes of zeros, across the 0xFFFF chunk bound.
    const size_t n = in.u16() * 3 % 140000 + 1;
    Bytes w(n);
    auto p = in.take(n);
    std::copy(p.begin(), p.end(), w.begin());
    sent.insert(sent.end(), w.begin(), w.end());
    writes.push_back(std::move(w));
  }

  auto conn = std::make_shared<ScriptedConn>(Bytes{}, 1);
  const Error err = run(dialAndWrite(*m, conn, to, plain, writes));
  if (to.IsFqdn() && to.Fqdn().size() > 255) {
    check((plain || !writes.empty()) ? err.Is(engine::ErrAddressNotSupported()) : !err);
    check(conn->written.empty());
    return 0;
  }
  check(!err);
  const Bytes& wire = conn->written;
  if (!plain && writes.empty()) {
    check(wire.empty());
    return 0;
  }

  // Read it back as the node does.
  size_t off = 0;
  auto need = [&](size_t n) {
    check(wire.size() - off >= n);
    auto s = std::span(wire).subspan(off, n);
    off += n;
    return s;
  };
  const auto salt = need(k.keyLen);
  const size_t hops = eih ? 2 : 0;
  for (size_t i = 0; i < hops; ++i) need(16);
  auto aead = *k.tcp(ss2022::SessionSubkey(user, salt));
  uint8_t nonce[12] = {};
  auto open = [&](size_t n) {
    auto s = need(n + kTag);
    Bytes b(s.begin(), s.end());
    check(aead->Open(b.data(), nonce, b));
    shadowaead::Increment(nonce);
    b.resize(n);
    return b;
  };
  const Bytes fixed = open(11);
  check(fixed[0] == 0x00 && static_cast<int64_t>(getBE(fixed.data() + 1, 8)) == kNow);
  const Bytes var = open(getBE(fixed.data() + 9, 2));
  auto addr = uot::ParseAddr(var, uot::SocksForm);
  check(addr && addr->first == to);
  check(var.size() >= addr->second + 2);
  const size_t pad = getBE(var.data() + addr->second, 2);
  const size_t payloadAt = addr->second + 2 + pad;
  check(pad <= 900 && var.size() >= payloadAt);
  Bytes got(var.begin() + static_cast<long>(payloadAt), var.end());
  check(!got.empty() || pad >= 1);
  while (off < wire.size()) {
    const Bytes len = open(2);
    const size_t n = getBE(len.data(), 2);
    check(n > 0);
    const Bytes p = open(n);
    got.insert(got.end(), p.begin(), p.end());
  }
  check(got == sent);
  return 0;
}
