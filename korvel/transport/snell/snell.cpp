/*
 * Turns a raw connection into a Snell stream and speaks the protocol on it: keys, request headers,
 * replies, the end-of-request marker and UDP packets. NewFramedConn picks the framing for the
 * version, and Snell adds the reply byte on top, tracked by reply_. An empty write is the marker,
 * so Snell hands it down unchanged, and HalfClose clears reply_ so that the next Read expects a
 * new reply. The UDP builders and parsers mirror each other: BuildPacket matches ParseUDPRequest
 * on the server, BuildPacketResponse matches ParsePacket on the client.
 */
#include "korvel/transport/snell/snell.h"

#include <sodium.h>

#include <cstring>
#include <mutex>

#include "korvel/common/base/format.h"
#include "korvel/common/pool/pool.h"
#include "korvel/transport/shadowsocks/shadowaead/conn.h"
#include "korvel/transport/snell/v4.h"
#include "korvel/transport/socks5/socks5.h"

namespace korvel::snell {
namespace {

const uint8_t* u8(const std::byte* p) { return reinterpret_cast<const uint8_t*>(p); }
std::span<const std::byte> bytes(const std::vector<uint8_t>& v) { return std::as_bytes(std::span(v)); }


// Gives the AEAD chunk stream its keys. Both directions derive them the same way, so what sets
// them apart is the salt each one is given.
class snellCipher final : public shadowaead::Cipher {
 public:
  snellCipher(std::vector<uint8_t> psk, size_t keySize, shadowaead::AEADMaker make)
      : psk_(std::move(psk)), keySize_(keySize), make_(make) {}
  size_t KeySize() const override { return keySize_; }
  size_t SaltSize() const override { return snell::SaltSize; }
  Result<shadowaead::AEADPtr> Encrypter(std::span<const uint8_t> salt) const override { return aead(salt); }
  Result<shadowaead::AEADPtr> Decrypter(std::span<const uint8_t> salt) const override { return aead(salt); }

 private:
  Result<shadowaead::AEADPtr> aead(std::span<const uint8_t> salt) const {
    auto key = DeriveKey(psk_, salt);
    // The derived key has 32 bytes and keySize_ takes a prefix: all 32 for version 1, the first 16
    // for the others.
    return make_(std::span(key).first(keySize_));
  }
  std::vector<uint8_t> psk_;
  size_t keySize_;
  shadowaead::AEADMaker make_;
};

// Which of the stream's wrappers writes packets as frames.
PacketFrameWriter* frameWriter(net::Conn& c) { return dynamic_cast<PacketFrameWriter*>(&c); }

// Sends a built packet and reports the size of the payload alone, so that the caller's count
// matches the bytes it passed in and not the address bytes added to them.
net::Task<Result<size_t>> writeBuilt(net::Conn& w, const std::vector<uint8_t>& pkt, size_t payload) {
  if (auto* f = frameWriter(w)) {
    if (auto e = co_await f->WritePacketFrame(bytes(pkt))) co_return Fail(e);
    co_return payload;
  }
  auto r = co_await w.Write(bytes(pkt));
  if (!r) co_return Fail(r.error());
  co_return payload;
}

}  // namespace

// crypto_pwhash takes no salt length and reads 16 bytes, so the salt must hold at least that many.
std::vector<uint8_t> DeriveKey(std::span<const uint8_t> psk, std::span<const uint8_t> salt) {
  static std::once_flag once;
  // libsodium must be initialised before its first use; call_once does it for whichever thread
  // derives a key first and makes the others wait.
  std::call_once(once, [] {
    if (sodium_init() < 0) std::abort();
  });
  std::vector<uint8_t> out(32);
  // Salt and key sizes are fixed by the protocol; the parameters are within libsodium's limits.
  if (crypto_pwhash(out.data(), out.size(), reinterpret_cast<const char*>(psk.data()), psk.size(), salt.data(), 3,
                    8192, crypto_pwhash_ALG_ARGON2ID13) != 0)
    std::abort();  // only when memory runs out
  return out;
}

shadowaead::CipherPtr NewCipher(std::vector<uint8_t> psk, int version) {
  if (version == 1) return std::make_shared<snellCipher>(std::move(psk), 32, &shadowaead::NewChacha20Poly1305);
  return std::make_shared<snellCipher>(std::move(psk), 16, &shadowaead::NewAESGCM);
}

net::ConnPtr NewFramedConn(net::ConnPtr raw, std::vector<uint8_t> psk, int version) {
  if (version > 3) return std::make_shared<v4Conn>(std::move(raw), std::move(psk));
  return std::make_shared<shadowaead::Conn>(std::move(raw), NewCipher(std::move(psk), version));
}

SnellPtr ClientStreamConn(net::ConnPtr raw, std::vector<uint8_t> psk, int version) {
  return std::make_shared<Snell>(NewFramedConn(std::move(raw), std::move(psk), version), false);
}

SnellPtr ServerStreamConn(net::ConnPtr raw, std::vector<uint8_t> psk, int version) {
  return std::make_shared<Snell>(NewFramedConn(std::move(raw), std::move(psk), version), true);
}

net::Task<Error> Snell::ReadReply() {
  if (reply_) co_return Error();
  // Set before the read, so a reply that fails or reports an error is not read a second time by
  // the next Read.
  reply_ = true;
  auto c = c_;
  if (auto e = co_await net::ReadFull(*c, std::span(buffer_, 1))) co_return e;
  if (buffer_[0] == ResponseTunnel) co_return Error();
  if (buffer_[0] != ResponseError) co_return Error("command not support");
  // An error reply goes on with a code byte, a length byte and the message. The bytes 2, 1, 3,
  // "abc" end as "server reported code: 1, message: abc"; a length of 0 skips the last read.
  uint8_t head[2];
  if (auto e = co_await net::ReadFull(*c, std::span(head, 2))) co_return e;
  std::string msg(head[1], '\0');
  if (!msg.empty()) {
    if (auto e = co_await net::ReadFull(*c, std::as_writable_bytes(std::span(msg.data(), msg.size())))) co_return e;
  }
  co_return Errorf("server reported code: %d, message: %s", int{head[0]}, msg);
}

net::Task<Result<size_t>> Snell::Read(std::span<std::byte> b) {
  if (!reply_) {
    if (auto e = co_await ReadReply()) co_return Fail(e);
  }
  auto c = c_;
  auto r = co_await c->Read(b);
  // The chunk stream keeps its end; the next request on this stream reads on past it.
  if (!r && r.error().Is(shadowaead::ErrZeroChunk())) {
    // The error still goes up to the caller, which learns from it that the reply is over;
    // PoolConn::Read turns it into the end of the stream. A v4Conn needs no such call, since its
    // next Read simply takes the next frame.
    if (auto* a = dynamic_cast<shadowaead::Conn*>(c.get())) a->Resume();
  }
  co_return r;
}

net::Task<Result<size_t>> Snell::Write(std::span<const std::byte> b) {
  auto c = c_;
  // An empty b must go down too and not return early, because that write is the end-of-request
  // marker.
  co_return co_await c->Write(b);
}

net::Task<Error> Snell::WritePacketFrame(std::span<const std::byte> pkt) {
  auto c = c_;
  // A frame writer below gets the packet whole; otherwise one plain Write carries it.
  if (auto* f = frameWriter(*c)) co_return co_await f->WritePacketFrame(pkt);
  auto r = co_await c->Write(pkt);
  co_return r ? Error() : r.error();
}

net::Task<Error> WriteHeaderWithReuse(net::Conn& w, std::string_view host, uint16_t port, int version, bool reuse) {
  // The length travels in one byte, hence the limit of 255. Host "a.io" with port 443 gives the 10
  // bytes 1, command, 0, 4, "a.io", 1, 187, the port with its high byte first.
  if (host.size() > 255) co_return Error("snell: host longer than 255 bytes");
  auto block = pool::Get(static_cast<ptrdiff_t>(6 + host.size()));
  auto* b = reinterpret_cast<uint8_t*>(block.data());
  b[0] = Version;
  b[1] = (version == 2 || reuse) ? CommandConnectV2 : CommandConnect;
  b[2] = 0;
  b[3] = static_cast<uint8_t>(host.size());
  std::memcpy(b + 4, host.data(), host.size());
  b[4 + host.size()] = static_cast<uint8_t>(port >> 8);
  b[5 + host.size()] = static_cast<uint8_t>(port);
  auto r = co_await w.Write(block.Bytes());
  co_return r ? Error() : r.error();
}

net::Task<Error> WriteUDPHeader(net::Conn& w, int version) {
  if (version < 3) co_return Error("unsupport UDP version");
  const uint8_t h[] = {Version, CommandUDP, 0};
  auto r = co_await w.Write(std::as_bytes(std::span(h)));
  co_return r ? Error() : r.error();
}

net::Task<Error> HalfClose(net::Conn& w) {
  const std::span<const std::byte> marker;
  auto r = co_await w.Write(marker);
  if (!r) co_return r.error();
  // Only after the marker is written does the next reply byte belong to a new request. The cast
  // lets w also be a stream that has no reply flag.
  if (auto* s = dynamic_cast<Snell*>(&w)) s->SetReply(false);
  co_return Error();
}

Result<std::vector<uint8_t>> BuildPacket(std::span<const uint8_t> a, std::span<const std::byte> payload) {
  // Stays above MaxPayload for an empty address, an unknown type or a domain without its length
  // byte, so the check below refuses them before a[0] and a[1] are used. The real sizes are 1 + 1
  // + 1 + 4 + 2 = 9 for IPv4, 21 for IPv6 and the host length + 4 for a domain. An IPv4 packet
  // thus has room for 16383 - 9 = 16374 bytes of payload.
  size_t header = 16384;
  if (!a.empty()) {
    if (a[0] == socks5::AtypIPv4) header = 9;
    else if (a[0] == socks5::AtypIPv6) header = 21;
    else if (a[0] == socks5::AtypDomainName && a.size() >= 2) header = size_t{a[1]} + 4;
  }
  if (header >= MaxPayload) return Fail(Error("snell UDP address too large"));
  if (payload.size() > MaxPayload - header) return Fail(Error("snell UDP payload too large"));
  std::vector<uint8_t> out;
  out.reserve(header + payload.size());
  out.push_back(CommandUDPForward);
  if (a[0] == socks5::AtypDomainName) {
    const size_t n = a[1];
    if (a.size() < 2 + n + 2) return Fail(Error("snell UDP address invalid"));
    // Length byte, host and port already stand in wire order after the SOCKS5 type byte, so they
    // are copied as one run: 7 bytes for a host of 4.
    out.insert(out.end(), a.begin() + 1, a.begin() + 2 + static_cast<ptrdiff_t>(n) + 2);
  } else {
    const size_t n = a[0] == socks5::AtypIPv4 ? 4 : 16;
    if (a.size() < 1 + n + 2) return Fail(Error("snell UDP address invalid"));
    // A zero where a domain would have its length tells ParseUDPRequest that an IP family byte, 4
    // or 6, follows.
    out.push_back(0);
    out.push_back(n == 4 ? 4 : 6);
    out.insert(out.end(), a.begin() + 1, a.begin() + 1 + static_cast<ptrdiff_t>(n) + 2);
  }
  out.insert(out.end(), u8(payload.data()), u8(payload.data()) + payload.size());
  return out;
}

// Unlike a client packet, the response has no command byte and no zero before the family: family,
// address, port, payload. n stays 0 for a domain, which has no form here.
Result<std::vector<uint8_t>> BuildPacketResponse(std::span<const uint8_t> a, std::span<const std::byte> payload) {
  size_t n = 0;
  if (!a.empty() && a[0] == socks5::AtypIPv4) n = 4;
  if (!a.empty() && a[0] == socks5::AtypIPv6) n = 16;
  if (n == 0 || a.size() < 1 + n + 2) return Fail(Error("snell UDP response address invalid"));
  std::vector<uint8_t> out;
  out.reserve(1 + n + 2 + payload.size());
  out.push_back(n == 4 ? 4 : 6);
  out.insert(out.end(), a.begin() + 1, a.begin() + 1 + static_cast<ptrdiff_t>(n) + 2);
  out.insert(out.end(), u8(payload.data()), u8(payload.data()) + payload.size());
  return out;
}

net::Task<Result<size_t>> WritePacket(net::Conn& w, std::span<const uint8_t> a, std::span<const std::byte> payload) {
  auto pkt = BuildPacket(a, payload);
  // The packet is built in full before the write, so a bad address or an oversized payload sends
  // nothing.
  if (!pkt) co_return Fail(pkt.error());
  co_return co_await writeBuilt(w, *pkt, payload.size());
}

net::Task<Result<size_t>> WritePacketResponse(net::Conn& w, std::span<const uint8_t> a,
                                              std::span<const std::byte> payload) {
  auto pkt = BuildPacketResponse(a, payload);
  if (!pkt) co_return Fail(pkt.error());
  co_return co_await writeBuilt(w, *pkt, payload.size());
}

Result<UDPRequest> ParseUDPRequest(std::span<const uint8_t> b) {
  if (b.size() < 2 || b[0] != CommandUDPForward) return Fail(Error("snell invalid UDP request"));
  const size_t l = b[1];
  if (l > 0) {
    if (b.size() <= l + 4) return Fail(Error("snell invalid UDP domain request"));
    std::string host(reinterpret_cast<const char*>(b.data() + 2), l);
    const uint16_t port = static_cast<uint16_t>((b[2 + l] << 8) | b[3 + l]);
    return UDPRequest{HostPort(std::move(host), port), b.subspan(4 + l)};
  }
  if (b.size() < 3) return Fail(Error("snell invalid UDP IP request"));
  if (b[2] == 4) {
    if (b.size() < 9) return Fail(Error("snell invalid UDP IPv4 request"));
    const uint16_t port = static_cast<uint16_t>((b[7] << 8) | b[8]);
    return UDPRequest{HostPort(IP::FromBytes(b.data() + 3, 4), port), b.subspan(9)};
  }
  if (b[2] == 6) {
    if (b.size() < 21) return Fail(Error("snell invalid UDP IPv6 request"));
    const uint16_t port = static_cast<uint16_t>((b[19] << 8) | b[20]);
    return UDPRequest{HostPort(IP::FromBytes(b.data() + 3, 16).Unmap(), port), b.subspan(21)};
  }
  return Fail(Error("snell invalid UDP address type"));
}

Result<std::pair<size_t, HostPort>> ParsePacket(std::span<const uint8_t> p, std::span<std::byte> b) {
  if (p.empty()) return Fail(Error("insufficient UDP length"));
  size_t n = 0;
  if (p[0] == 4) n = 4;
  else if (p[0] == 6) n = 16;
  else return Fail(Error("ip version invalid"));
  if (p.size() < 1 + n + 2) return Fail(Error("insufficient UDP length"));
  const uint16_t port = static_cast<uint16_t>((p[1 + n] << 8) | p[2 + n]);
  HostPort from(IP::FromBytes(p.data() + 1, n), port);
  const auto payload = p.subspan(3 + n);
  // A payload longer than b is cut and the rest is lost, as with a datagram: 10 bytes into a
  // buffer of 6 returns 6.
  const size_t give = std::min(payload.size(), b.size());
  if (give) std::memcpy(b.data(), payload.data(), give);
  return std::make_pair(give, std::move(from));
}

net::Task<Result<std::pair<size_t, HostPort>>> ReadPacket(net::Conn& r, std::span<std::byte> b) {
  auto block = pool::Get(static_cast<ptrdiff_t>(pool::DatagramBufferSize));
  // Takes one Read as one packet, so it relies on the stream below not joining chunks or frames.
  // On a client Snell the first such Read also consumes the reply byte.
  auto n = co_await r.Read(block.Bytes());
  if (!n) co_return Fail(n.error());
  // ParsePacket copies the payload into b, so the pooled block can be released on return.
  co_return ParsePacket(std::span(u8(block.data()), *n), b);
}

net::Task<Result<std::pair<size_t, HostPort>>> PacketConn::ReadFrom(std::span<std::byte> b) {
  if (!rMux_.TryLock()) co_await rMux_.Lock();
  unlockOnExit g{rMux_};
  auto s = s_;
  co_return co_await ReadPacket(*s, b);
}

net::Task<Error> PacketConn::WritePacketFrame(std::span<const std::byte> pkt) {
  // Takes no lock of its own, because WriteTo calls it with wMux_ held.
  auto s = s_;
  co_return co_await s->WritePacketFrame(pkt);
}

net::Task<Result<size_t>> PacketConn::WriteTo(std::span<const std::byte> b, const HostPort& to) {
  auto a = socks5::ParseAddrToSocksAddr(to);
  if (!a) co_return Fail(Error("snell UDP address invalid"));
  auto pkt = BuildPacket(*a, b);
  if (!pkt) co_return Fail(pkt.error());
  // Taken after the packet is built, so an address or size error never waits for another writer.
  // The lock is then held until the whole packet is written.
  if (!wMux_.TryLock()) co_await wMux_.Lock();
  unlockOnExit g{wMux_};
  if (auto e = co_await WritePacketFrame(bytes(*pkt))) co_return Fail(e);
  co_return b.size();
}

}  // namespace korvel::snell
