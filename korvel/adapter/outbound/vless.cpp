/*
 * Implements the VLESS outbound. NewVless settles the options and assembles the request client,
 * the encryption and the V2Stream on top of the outbound's dialer. TCP goes from DialContext
 * through dialWithRecovery, which is given the raw dial and setupConn as separate steps; UDP
 * resolves the destination, dials the same stream_ and wraps the result as a packet connection.
 * Both pass through StreamConnContext, where the transport comes first, then the optional
 * encryption handshake, then the VLESS request. The UDP form named in that request has to match
 * the packet wrapper ListenPacketContext picks afterwards.
 */
#include "korvel/adapter/outbound/vless.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "korvel/adapter/outbound/registry.h"
#include "korvel/adapter/outbound/v2ray_outbound.h"
#include "korvel/adapter/outbound/v2stream/stream.h"
#include "korvel/common/base/format.h"
#include "korvel/common/net/listener.h"
#include "korvel/common/net/packet/packet.h"
#include "korvel/common/utils/maphash.h"
#include "korvel/common/utils/uuid.h"
#include "korvel/constant/special_fqdn.h"
#include "korvel/transport/muxcool/muxcool.h"
#include "korvel/transport/tls/tls.h"
#include "korvel/transport/uot/uot.h"
#include "korvel/transport/vless/encryption/encryption.h"
#include "korvel/transport/vless/vless.h"

namespace korvel::outbound {

namespace {

// Packet addressing inside one VLESS UDP stream: every datagram starts with its own address.
class packetAddrConn final : public net::PacketConn {
 public:
  explicit packetAddrConn(std::shared_ptr<vless::PacketConn> pc) : pc_(std::move(pc)) {}

  // Reads into a scratch buffer, since the address prefix needs room that the caller's buffer may
  // lack, then copies only the payload. The sender reported is the one decoded from the prefix,
  // not the one pc_ returns.
  Task<Result<std::pair<size_t, HostPort>>> ReadFrom(std::span<std::byte> buf) override {
    // The copy keeps the connection alive in the coroutine frame while the read is suspended.
    auto pc = pc_;
    std::vector<std::byte> in(65535);
    auto r = co_await pc->ReadFrom(in);
    if (!r) co_return Fail(r.error());
    auto d = uot::DecodePacketAddr(std::span(reinterpret_cast<const uint8_t*>(in.data()), r->first));
    if (!d) co_return Fail(d.error());
    // A payload that does not fit is an error, not a truncated read; by then the datagram has
    // already been taken from the stream.
    if (d->second.size() > buf.size()) co_return Fail(Error("short buffer"));
    std::memcpy(buf.data(), d->second.data(), d->second.size());
    co_return std::make_pair(d->second.size(), d->first);
  }
  Task<Result<size_t>> WriteTo(std::span<const std::byte> buf, const HostPort& to) override {
    // The form has no names: a name is refused before anything is written.
    if (to.IsFqdn()) co_return Fail(uot::ErrFqdnUnsupported());
    auto framed = uot::EncodePacketAddr(to, std::span(reinterpret_cast<const uint8_t*>(buf.data()), buf.size()));
    auto pc = pc_;
    auto w = co_await pc->WriteTo(std::as_bytes(std::span(framed)), to);
    if (!w) co_return Fail(w.error());
    // Reports the payload size without the prefix: a 100-byte datagram returns 100 although more
    // bytes went out.
    co_return buf.size();
  }
  Error Close() override { return pc_->Close(); }
  HostPort LocalAddr() const override { return pc_->LocalAddr(); }
  Error SetReadDeadline(net::Deadline t) override { return pc_->SetReadDeadline(t); }
  Error SetWriteDeadline(net::Deadline t) override { return pc_->SetWriteDeadline(t); }
  net::Wrapper* Upstream() const override { return pc_.get(); }

 private:
  std::shared_ptr<vless::PacketConn> pc_;
};

// Turns an IPv4-mapped IPv6 address into plain IPv4, which parseVlessAddr does not do.
HostPort udpAddrOf(const constant::Metadata& m) { return HostPort(m.DstIP.Unmap(), m.DstPort); }

}  // namespace

// With neither host nor valid IP the result is an empty name, encoded as a single zero length
// byte.
vless::DstAddr parseVlessAddr(const constant::Metadata& m, bool xudp) {
  vless::DstAddr d;
  if (!m.Host.empty() || !m.DstIP.IsValid()) {
    d.AddrType = vless::AtypDomainName;
    // A name the length byte cannot carry is refused when the request is written.
    // Sized once: g++ 12 -O2 reports a false array-bounds fault for a push_back followed by an insert.
    d.Addr.assign(1 + m.Host.size(), 0);
    // Capped, not wrapped: a 300-byte name stores 255 here, where a bare cast would store 44, a
    // plausible but wrong length.
    d.Addr[0] = static_cast<uint8_t>(std::min<size_t>(m.Host.size(), 255));
    std::copy(m.Host.begin(), m.Host.end(), d.Addr.begin() + 1);
  } else if (m.DstIP.Is4()) {
    d.AddrType = vless::AtypIPv4;
    auto a = m.DstIP.As4();
    d.Addr.assign(a.begin(), a.end());
  } else {
    d.AddrType = vless::AtypIPv6;
    auto a = m.DstIP.As16();
    d.Addr.assign(a.begin(), a.end());
  }
  d.UDP = m.NetWork == constant::NetWork::UDP;
  d.Port = m.DstPort;
  d.Mux = d.UDP && xudp;
  return d;
}

// Leaves client_, encryption_ and stream_ unset; NewVless fills them before it hands the object
// out.
Vless::Vless(BaseOption base, VlessOption option) : Base(std::move(base)), option_(std::move(option)) {}

// Defined here because the header only forward-declares the types its unique_ptr members must
// destroy.
Vless::~Vless() = default;

constant::ProxyInfo Vless::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.Basic.DialerProxy;
  return info;
}

Error Vless::Close() { return stream_ ? stream_->Close() : Error(); }

Task<Result<net::ConnPtr>> Vless::StreamConnContext(ContextPtr ctx, net::ConnPtr c, MetadataPtr m) {
  auto s = co_await stream_->Stream(ctx, std::move(c));
  if (!s) co_return Fail(s.error());
  co_return co_await streamConnContext(std::move(ctx), std::move(*s), std::move(m));
}

Task<Result<net::ConnPtr>> Vless::streamConnContext(ContextPtr ctx, net::ConnPtr c, MetadataPtr m) {
  std::optional<net::ContextDone> done;
  // The binding covers only the handshake below; a background context is never cancelled, so it
  // needs none.
  if (ctx != Context::Background()) done = net::SetupContextForConn(ctx, c);
  Error err;
  if (encryption_) {
    auto enc = encryption_;
    auto e = co_await enc->Handshake(c);
    if (e) c = std::move(*e);
    else err = e.error();
  }
  // Runs after success and failure alike, and before err is tested, because it receives a pointer
  // to err and may change it.
  if (done) {
    auto wait = (*done)(&err);
    co_await std::move(wait);
  }
  if (err) co_return Fail(err);

  vless::DstAddr dst;
  if (m->NetWork != constant::NetWork::UDP) {
    dst = parseVlessAddr(*m, false);
  } else {
    // Built afresh so that a host in m is not carried over: parseVlessAddr would prefer the name
    // to the resolved IP. With packet addressing the request names a reserved host instead, and
    // each datagram brings its real address.
    constant::Metadata u;
    u.NetWork = constant::NetWork::UDP;
    if (option_.PacketAddr) {
      u.Host = std::string(constant::PacketAddrFqdn);
      u.DstPort = 443;
    } else {
      u.DstIP = m->DstIP;
      u.DstPort = m->DstPort;
    }
    dst = parseVlessAddr(u, option_.XUDP);
  }
  co_return client_->StreamConn(std::move(c), dst);
}

Task<Result<constant::ConnPtr>> Vless::setupConn(ContextPtr ctx, net::ConnPtr raw, MetadataPtr m) {
  auto conn = co_await StreamConnContext(std::move(ctx), std::move(raw), std::move(m));
  if (!conn) co_return Fail(conn.error());
  co_return NewConn(std::move(*conn), *this);
}

Task<Result<constant::ConnPtr>> Vless::DialContext(ContextPtr ctx, MetadataPtr m) {
  auto dial = [this](ContextPtr c) { return stream_->Dial(std::move(c)); };
  auto setup = [this](ContextPtr c, net::ConnPtr raw, MetadataPtr md) {
    return setupConn(std::move(c), std::move(raw), std::move(md));
  };
  co_return co_await dialWithRecovery(std::move(ctx), std::move(m), dial, setup);
}

Task<Result<constant::PacketConnPtr>> Vless::ListenPacketContext(ContextPtr ctx, MetadataPtr m) {
  // Comes first because the request and udpAddrOf both read m->DstIP.
  if (auto e = co_await ResolveUDP(ctx, m)) co_return Fail(e);
  auto raw = co_await stream_->Dial(ctx);
  if (!raw) co_return Fail(Errorf("%s connect error: %w", Addr(), raw.error()));
  // raw is passed as a copy, which leaves a handle to close when the setup fails.
  auto c = co_await StreamConnContext(ctx, *raw, m);
  if (!c) {
    (*raw)->Close();
    co_return Fail(Errorf("%s connect error: %w", Addr(), c.error()));
  }
  const HostPort to = udpAddrOf(*m);
  net::PacketConnPtr pc;
  // The order of these tests mirrors the request already sent: XUDP set its Mux flag, packet
  // addressing its reserved host.
  if (option_.XUDP) {
    muxcool::GlobalID id{};
    // Without a valid source address the ID stays all zero.
    if (m->SourceValid()) id = utils::GlobalID(m->SourceAddress());
    pc = std::make_shared<muxcool::XUDPConn>(std::move(*c), to, id);
  } else if (option_.PacketAddr) {
    pc = std::make_shared<packetAddrConn>(client_->NewPacketConn(std::move(*c), to));
  } else {
    pc = client_->NewPacketConn(std::move(*c), to);
  }
  auto safe = net::packet::NewThreadSafePacketConn(std::move(pc));
  auto resolve = [this](ContextPtr c2, MetadataPtr md) { return ResolveUDP(std::move(c2), std::move(md)); };
  co_return newPacketConn(net::packet::NewEnhancePacketConn(std::move(safe)), *this, resolve);
}

Result<std::shared_ptr<Vless>> NewVless(VlessOption option, const BuildContext& ctx) {
  std::string flow;
  // Only the first 16 characters count, so a suffix after the flow name is ignored; a shorter
  // value means no flow.
  if (option.Flow.size() >= 16) {
    std::string cut = option.Flow.substr(0, 16);
    if (cut != vless::XRV) return Fail(Errorf("unsupported xtls flow type: %s", cut));
    flow = std::string(vless::XRV);
  }
  // Leaves exactly one of the two flags set. The encoding "packetaddr" beats xudp: true, no
  // setting at all gives XUDP, and both flags without an encoding give XUDP.
  if (option.PacketEncoding == "packetaddr" || option.PacketEncoding == "packet") {
    option.PacketAddr = true;
    option.XUDP = false;
  } else if (!option.PacketAddr) {
    option.XUDP = true;
  }
  if (option.XUDP) option.PacketAddr = false;
  if (option.Network == "h2" && option.HTTP2Opts.Host.empty())
    option.HTTP2Opts.Host.push_back(std::string(kH2PlaceholderHost));

  BaseOption b = v2rayBaseOption(option, constant::AdapterType::Vless, ctx);

  auto enc = vless::encryption::NewClient(option.Encryption);
  if (!enc) return Fail(enc.error());
  auto sc = v2rayStreamConfig(option);
  if (!sc) return Fail(sc.error());
  // Set here because the stream config helper also serves VMess, whose options have no XHTTP part.
  sc->XHTTPOpts = option.XHTTPOpts;

  // id and basic are taken out before option is moved into the object.
  const auto id = utils::UUIDMap(option.UUID).bytes;
  auto basic = option.Basic;
  auto v = std::make_shared<Vless>(std::move(b), std::move(option));
  // The order matters: the dialer needs the constructed object's DialOptions, and V2Stream
  // receives that dialer.
  v->setDialer(basic.NewDialer(v->DialOptions(), ctx));
  v->client_ = std::make_unique<vless::Client>(vless::NewClient(id, flow));
  v->encryption_ = std::move(*enc);
  v->stream_ = std::make_unique<V2Stream>(std::move(*sc), v->dialer());
  // Reads v->option_, since the local option has been moved from.
  if (v->option_.Network == "xhttp") {
    if (auto e = v->stream_->BuildXHTTP()) return Fail(e);
  }
  return v;
}

namespace {
// Ties the type name "vless" to NewVless during static initialisation.
const Registrar<Builder> kVless{{"vless"}, &Typed<VlessOption, &NewVless>};
}  // namespace

}  // namespace korvel::outbound
