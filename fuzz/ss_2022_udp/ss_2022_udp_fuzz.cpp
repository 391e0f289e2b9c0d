// Byte 0: bits 0-2 the method, bit 3 two identity keys in front (AES methods), bit 4 raw bytes as one packet (else
// packets the target seals). A sealed packet: a fault byte (bit 0 the client's type, bit 1 another client
// session, bit 2 a flipped bit, bit 3 a clock off by more than 30 s, bit 4 a padding length past the end, bit 5 the
// address as raw bytes), a server session (one of four), a packet ID, padding and address lengths, the address
// and the payload. Each packet goes to the client alone: a packet with a fault, or a replay of a packet ID the
// session's window has seen, is dropped; any other comes out with its address and payload.
#include <map>
#include <set>

#include "fuzz/ss2022_support.h"
#include "fuzz/ss_support.h"
#include "korvel/common/base/base64.h"
#include "korvel/transport/shadowsocks/engine/ss2022.h"
#include "korvel/transport/shadowsocks/shadowaead/cipher.h"
#include "korvel/transport/uot/uot.h"

using namespace korvel;
using namespace korvel::ssfuzz;
namespace ss2022 = korvel::shadowsocks::ss2022;
namespace engine = korvel::shadowsocks::engine;

namespace {

// The window the client keeps per server session: the newest ID and the 1024 before it.
struct window {
  bool any = false;
  uint64_t top = 0;
  std::set<uint64_t> seen;
  bool fresh(uint64_t id) const { return !any || id > top || (top - id < 1024 && !seen.count(id)); }
  void take(uint64_t id) {
    if (!any || id > top) top = id;
    any = true;
    seen.insert(id);
  }
};

net::Task<Result<std::pair<Bytes, HostPort>>> readOne(net::PacketConnPtr pc) {
  std::vector<std::byte> buf(65535);
  auto r = co_await pc->ReadFrom(buf);
  if (!r) co_return Fail(r.error());
  auto p = reinterpret_cast<const uint8_t*>(buf.data());
  co_return std::make_pair(Bytes(p, p + r->first), r->second);
}

net::Task<Result<size_t>> writeOne(net::PacketConnPtr pc) {
  const uint8_t hello[] = {'h', 'i'};
  co_return co_await pc->WriteTo(std::as_bytes(std::span(hello)), HostPort(IP::V4(127, 0, 0, 1), 53));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Input in(data, size);
  const uint8_t mode = in.u8();
  const auto& k = kindFor(mode);
  const bool eih = (mode & 8) && k.aes;
  const Bytes user(k.keyLen, 0x31), identity(k.keyLen, 0x11);
  std::string password = EncodeBase64(user, Base64::Std);
  if (eih) password = EncodeBase64(identity, Base64::Std) + ":" + EncodeBase64(Bytes(k.keyLen, 0x21), Base64::Std) +
                      ":" + password;
  bool known = false;
  auto m = ss2022::NewMethod(
      k.name, password, fixedClock(), &known);
  check(known && m && *m);
  auto raw = std::make_shared<ScriptedPacketConn>();
  auto pc = (*m)->DialPacketConn(raw, HostPort(IP::V4(127, 0, 0, 1), 8388));

  // The client's session ID, from its first packet.
  check(run(writeOne(pc)).has_value());
  check(raw->written.size() == 1);
  const Bytes& first = raw->written[0];
  Bytes sid;
  if (k.aes) {
    sid = ss2022::AESBlock(eih ? identity : user, std::span(first).first(16), true);
  } else {
    auto x = *k.udp(user);
    Bytes sealed(first.begin() + 24, first.end());
    check(x->Open(sealed.data(), first.data(), sealed));
    sid.assign(sealed.begin(), sealed.begin() + 16);
  }
  sid.resize(8);

  if (mode & 16) {
    auto r = in.take(in.size());
    raw->in.emplace_back(r.begin(), r.end());
    auto got = run(readOne(pc));
    if (got) check(got->first.size() <= r.size());
    return 0;
  }

  std::map<uint64_t, window> windows;
  while (!in.empty()) {
    const uint8_t fault = in.u8();
    const uint64_t ssid = 0xA0A0A0A0A0A0A000ull | (in.u8() & 3);
    const uint64_t pid = in.u16();
    const size_t pad = in.u8() % 32;
    const uint8_t addrByte = in.u8();

    Bytes addr;
    HostPort to;
    if (fault & 32) {
      auto a = in.take(addrByte % 24);
      addr.assign(a.begin(), a.end());
    } else {
      switch (addrByte & 3) {
        case 0: to = HostPort(IP::V4(127, 0, 0, 1), in.u16()); break;
        case 1: to = HostPort(IP::V6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), in.u16()); break;
        default: to = HostPort(std::string(1 + (addrByte >> 2), 'n'), in.u16()); break;
      }
      check(!uot::AppendAddr(addr, to, uot::SocksForm));
    }
    auto payloadIn = in.take(in.u8());
    const Bytes payload(payloadIn.begin(), payloadIn.end());

    Bytes header;
    putBE(header, ssid, 8);
    putBE(header, pid, 8);
    Bytes body = {static_cast<uint8_t>((fault & 1) ? 0x00 : 0x01)};
    putBE(body, static_cast<uint64_t>(kNow + ((fault & 8) ? 31 : 0) * ((fault & 64) ? -1 : 1)), 8);
    body.insert(body.end(), sid.begin(), sid.end());
    if (fault & 2) body.back() ^= 0x01;
    putBE(body, (fault & 16) ? pad + addr.size() + payload.size() + 1 : pad, 2);
    body.insert(body.end(), pad, 0);
    body.insert(body.end(), addr.begin(), addr.end());
    body.insert(body.end(), payload.begin(), payload.end());

    Bytes pkt;
    if (k.aes) {
      pkt = ss2022::AESBlock(user, header);
      auto a = *k.tcp(ss2022::SessionSubkey(user, std::span(header).first(8)));
      const size_t at = pkt.size();
      pkt.resize(at + body.size() + kTag);
      a->Seal(pkt.data() + at, header.data() + 4, body);
    } else {
      pkt.assign(24, 0);
      for (size_t i = 0; i < 24; ++i) pkt[i] = static_cast<uint8_t>(pid * 7 + i);
      Bytes plain(header);
      plain.insert(plain.end(), body.begin(), body.end());
      auto x = *k.udp(user);
      pkt.resize(24 + plain.size() + kTag);
      x->Seal(pkt.data() + 24, pkt.data(), plain);
    }
    if (fault & 4) pkt[(fault >> 3) % pkt.size()] ^= 0x02;

    raw->in.push_back(pkt);
    auto got = run(readOne(pc));
    check(raw->in.empty());
    auto& w = windows[ssid];
    if (fault & (1 | 2 | 4 | 8 | 16)) {
      check(!got);
    } else if (fault & 32) {
      // The address's validity is the parser's to say; what passes must still be fresh and in the packet.
      if (got) {
        check(w.fresh(pid) && got->first.size() <= payload.size() + addr.size());
        w.take(pid);
      }
    } else if (w.fresh(pid)) {
      check(got && got->first == payload && got->second == to);
      w.take(pid);
    } else {
      check(!got);
    }
  }
  return 0;
}
