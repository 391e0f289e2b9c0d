/*
 * Connects to ShadowsocksR nodes by stacking three layers built once per outbound: obfs, cipher
 * and protocol. For TCP, StreamConnContext puts the layers on the raw connection and writes the
 * destination through them before returning it. For UDP, ListenPacketContext stacks cipher and
 * protocol without obfs and adds ssrPacketConn, which puts an address in front of each datagram
 * and strips it from replies. NewShadowSocksR has to build the layers in order, since the later
 * ones take the key, IV size and overhead of the earlier ones.
 */
#include "korvel/adapter/outbound/shadowsocksr.h"

#include <cstring>
#include <optional>

#include "korvel/adapter/outbound/registry.h"
#include "korvel/common/base/format.h"
#include "korvel/common/net/listener.h"
#include "korvel/common/net/packet/packet.h"
#include "korvel/transport/shadowsocks/shadowstream/conn.h"
#include "korvel/transport/socks5/socks5.h"

namespace korvel::outbound {
namespace {

const Error& errParseAddr() {
  static const Error e("parse addr error");
  return e;
}

// Datagrams to the node as SOCKS address and payload; replies from it the same way round.
class ssrPacketConn final : public net::PacketConn {
 public:
  ssrPacketConn(net::PacketConnPtr pc, HostPort rAddr) : pc_(std::move(pc)), rAddr_(std::move(rAddr)) {}

  // The address travels inside the payload, and the datagram itself goes to the node at rAddr_,
  // not to the target.
  Task<Result<size_t>> WriteTo(std::span<const std::byte> buf, const HostPort& to) override {
    auto addr = socks5::ParseAddrToSocksAddr(to);
    if (!addr) co_return Fail(ErrAddressNotSupported());
    auto pkt = socks5::EncodeUDPPacket(*addr, std::span(reinterpret_cast<const uint8_t*>(buf.data()), buf.size()));
    if (!pkt) co_return Fail(pkt.error());
    // A SOCKS5 UDP header starts with two reserved bytes and a fragment byte. The node expects the
    // packet to begin at the address type, so these three are dropped.
    auto body = std::as_bytes(std::span(*pkt)).subspan(3);
    // A local copy of the pointer holds the inner connection while the write is suspended.
    auto pc = pc_;
    co_return co_await pc->WriteTo(body, rAddr_);
  }

  // Reads into the caller's buffer first and removes the address there, so buf needs room for the
  // address as well as the payload.
  Task<Result<std::pair<size_t, HostPort>>> ReadFrom(std::span<std::byte> buf) override {
    auto pc = pc_;
    auto r = co_await pc->ReadFrom(buf);
    if (!r) co_return Fail(r.error());
    const size_t n = r->first;
    auto src = ssrSourceAddr(std::span(reinterpret_cast<const uint8_t*>(buf.data()), n));
    if (!src) co_return Fail(src.error());
    const size_t alen = src->first;
    // Source and target overlap, which memmove allows and memcpy does not. With 107 bytes read and
    // an IPv4 source, 100 payload bytes move to the front and 100 is returned.
    std::memmove(buf.data(), buf.data() + alen, n - alen);
    co_return std::make_pair(n - alen, src->second);
  }

  Error Close() override { return pc_->Close(); }
  HostPort LocalAddr() const override { return pc_->LocalAddr(); }
  Error SetReadDeadline(net::Deadline t) override { return pc_->SetReadDeadline(t); }
  Error SetWriteDeadline(net::Deadline t) override { return pc_->SetWriteDeadline(t); }
  net::Wrapper* Upstream() const override { return pc_.get(); }

 private:
  net::PacketConnPtr pc_;
  HostPort rAddr_;
};

}  // namespace

// The lengths cover the type byte, the address and a two-byte port: 1 + 4 + 2 = 7 for IPv4 and 1 +
// 16 + 2 = 19 for IPv6. Empty input, other types and truncated addresses end in the same error.
Result<std::pair<size_t, HostPort>> ssrSourceAddr(std::span<const uint8_t> b) {
  size_t alen = 0;
  if (!b.empty() && b[0] == 1) alen = 7;
  if (!b.empty() && b[0] == 4) alen = 19;
  // A name is no source a reply can come from.
  if (alen == 0 || b.size() < alen) return Fail(errParseAddr());
  // The port is in network byte order: bytes 0x01 and 0xBB give 1 * 256 + 187 = 443.
  if (b[0] == 1) return std::make_pair(alen, HostPort(IP::V4(b[1], b[2], b[3], b[4]), static_cast<uint16_t>(b[5] << 8 | b[6])));
  std::array<uint8_t, 16> a;
  std::memcpy(a.data(), b.data() + 1, 16);
  return std::make_pair(alen, HostPort(IP::V6(a), static_cast<uint16_t>(b[17] << 8 | b[18])));
}

ShadowSocksR::ShadowSocksR(BaseOption base, ShadowSocksROption option, shadowsocks::core::CipherPtr cipher,
                           ssr::obfs::ObfsPtr obfs, ssr::protocol::ProtocolPtr protocol)
    : Base(std::move(base)),
      option_(std::move(option)),
      cipher_(std::move(cipher)),
      obfs_(std::move(obfs)),
      protocol_(std::move(protocol)) {}

constant::ProxyInfo ShadowSocksR::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.Basic.DialerProxy;
  return info;
}

Task<Result<net::ConnPtr>> ShadowSocksR::StreamConnContext(ContextPtr ctx, net::ConnPtr c, MetadataPtr m) {
  // Serialized before a layer is built, so a destination that cannot be encoded fails without a
  // byte being sent.
  auto addr = serializesSocksAddr(*m);
  if (!addr) co_return Fail(addr.error());
  std::optional<net::ContextDone> done;
  if (ctx != Context::Background()) done = net::SetupContextForConn(ctx, c);
  // The order fixes the wire format: written data passes through protocol, then cipher, then obfs,
  // and reaches c last.
  net::ConnPtr conn = obfs_->StreamConn(c);
  conn = cipher_->StreamConn(conn);
  std::vector<uint8_t> iv;
  // The protocol layer needs the cipher's write IV, so it is obtained before the first write. If
  // the cipher layer is not a shadowstream::Conn, iv stays empty.
  if (auto* sc = dynamic_cast<shadowstream::Conn*>(conn.get())) {
    auto w = sc->ObtainWriteIV();
    iv.assign(w.begin(), w.end());
  }
  conn = protocol_->StreamConn(conn, iv);
  // Sends the destination at once instead of waiting for the first application data.
  auto w = co_await conn->Write(std::as_bytes(std::span(*addr)));
  Error err = w ? Error() : w.error();
  // The watch may change err through the pointer, so it is awaited before err is tested.
  if (done) {
    auto wait = (*done)(&err);
    co_await std::move(wait);
  }
  if (err) co_return Fail(err);
  co_return conn;
}

Task<Result<constant::ConnPtr>> ShadowSocksR::DialContext(ContextPtr ctx, MetadataPtr m) {
  auto setup = [this](ContextPtr c, net::ConnPtr raw, MetadataPtr md) -> Task<Result<constant::ConnPtr>> {
    auto conn = co_await StreamConnContext(std::move(c), std::move(raw), std::move(md));
    if (!conn) co_return Fail(conn.error());
    co_return NewConn(std::move(*conn), *this);
  };
  // The null argument means no replacement dial function; this kind has no tunnel of its own.
  co_return co_await dialWithRecovery(std::move(ctx), std::move(m), nullptr, setup);
}

Task<Result<constant::PacketConnPtr>> ShadowSocksR::ListenPacketContext(ContextPtr ctx, MetadataPtr m) {
  if (auto e = co_await ResolveUDP(ctx, m)) co_return Fail(e);
  auto server = co_await resolveUDPAddr(ctx, "udp", Addr(), prefer());
  if (!server) co_return Fail(server.error());
  auto d = dialer();
  auto pc = co_await d->ListenPacket(ctx, "udp", "", *server);
  if (!pc) co_return Fail(pc.error());
  net::PacketConnPtr conn = net::packet::NewEnhancePacketConn(std::move(*pc));
  // Here too the layers nest: an outgoing datagram gets its address from ssrPacketConn, then goes
  // through protocol and cipher to the socket.
  conn = cipher_->PacketConn(std::move(conn));
  conn = protocol_->PacketConn(std::move(conn));
  auto ssr = std::make_shared<ssrPacketConn>(std::move(conn), HostPort(*server));
  auto resolve = [this](ContextPtr c, MetadataPtr md) { return ResolveUDP(std::move(c), std::move(md)); };
  co_return newPacketConn(net::packet::NewEnhancePacketConn(std::move(ssr)), *this, resolve);
}

Result<std::shared_ptr<ShadowSocksR>> NewShadowSocksR(ShadowSocksROption option, const BuildContext& ctx) {
  // "none" and "dummy" are one case from here on, so the checks below test a single name.
  if (option.Cipher == "none") option.Cipher = "dummy";
  const std::string addr = JoinHostPort(option.Server, std::to_string(option.Port));
  auto cipher = shadowsocks::core::PickCipher(option.Cipher, {}, option.Password);
  if (!cipher) return Fail(Errorf("ssr %s cipher: %s initialize error: %w", addr, option.Cipher, cipher.error()));
  std::vector<uint8_t> key;
  size_t ivSize = 0;
  // Without a real cipher there is no key to borrow, so a 16-byte one is derived from the password
  // for obfs and protocol, and ivSize stays 0.
  if (option.Cipher == "dummy") {
    key = shadowsocks::core::Kdf(option.Password, 16);
  } else if (auto* sc = dynamic_cast<const shadowsocks::core::StreamCipher*>(cipher->get())) {
    key = sc->Key;
    ivSize = sc->Stream->IVSize();
  } else {
    // PickCipher may succeed with a cipher that is not a stream cipher; it is refused here because
    // it offers no key and IV size in the form the layers need.
    return Fail(Errorf("%s is not none or a supported stream cipher in ssr", option.Cipher));
  }
  ssr::obfs::Base ob{option.Server, option.Port, key, ivSize, option.ObfsParam};
  auto obfs = ssr::obfs::PickObfs(option.Obfs, ob);
  if (!obfs) return Fail(Errorf("ssr %s initialize obfs error: %w", addr, obfs.error()));
  // obfs->second is the overhead reported by the chosen obfs method, so obfs has to be picked
  // before protocol.
  ssr::protocol::Base pb{key, obfs->second, option.ProtocolParam};
  auto protocol = ssr::protocol::PickProtocol(option.Protocol, pb);
  if (!protocol) return Fail(Errorf("ssr %s initialize protocol error: %w", addr, protocol.error()));
  auto b = NodeBaseOption(constant::AdapterType::ShadowsocksR, option.Name, addr, option.UDP, option.Basic, ctx);
  // Saved before option is moved away; the dialer is created from this copy once the object
  // exists.
  auto basic = option.Basic;
  auto s = std::make_shared<ShadowSocksR>(std::move(b), std::move(option), std::move(*cipher),
                                          std::move(obfs->first), std::move(*protocol));
  // pb was last needed by PickProtocol, so it can be moved into the object for ProtocolBase() to
  // return.
  s->setProtocolBase(std::move(pb));
  s->setDialer(basic.NewDialer(s->DialOptions(), ctx));
  return s;
}

namespace {
const Registrar<Builder> kShadowSocksR{{"ssr"}, &Typed<ShadowSocksROption, &NewShadowSocksR>};
}  // namespace

}  // namespace korvel::outbound
