/*
 * Implements the VMess outbound. NewVmess checks the credentials, settles the UDP form and joins
 * the protocol client to a V2Stream that uses the outbound's dialer. TCP and UDP both go through
 * StreamConnContext, which lays TLS and the transport over the dialled stream and then sends the
 * request. Its result holds either a stream or a packet connection: DialContext needs the stream,
 * while ListenPacketContext takes the packet connection or wraps a plain UDP stream in
 * vmessPacketConn.
 */
#include "korvel/adapter/outbound/vmess.h"

#include <algorithm>
#include <optional>

#include "korvel/adapter/outbound/registry.h"
#include "korvel/adapter/outbound/v2ray_outbound.h"
#include "korvel/adapter/outbound/v2stream/stream.h"
#include "korvel/common/base/format.h"
#include "korvel/common/net/listener.h"
#include "korvel/common/net/packet/packet.h"
#include "korvel/common/net/wrappers.h"
#include "korvel/common/utils/maphash.h"
#include "korvel/constant/special_fqdn.h"
#include "korvel/ntp/time.h"
#include "korvel/transport/tls/tls.h"
#include "korvel/transport/vmess/engine/client.h"
#include "korvel/transport/vmess/engine/conn.h"

namespace korvel::outbound {

namespace {

// Uses the IP alone, even when m has a host, so UDP metadata has to be resolved first.
HostPort vmessUDPAddr(const constant::Metadata& m) { return HostPort(m.DstIP.Unmap(), m.DstPort); }

}  // namespace

HostPort vmessDestination(const constant::Metadata& m) {
  if (!m.Host.empty()) return HostPort(m.Host, m.DstPort);
  if (m.DstIP.IsValid()) return HostPort(m.DstIP.Unmap(), m.DstPort);
  return HostPort(std::string("<nil>"), m.DstPort);
}

// The stream carries no addresses, so each read counts as one datagram from rAddr_. The local copy
// of conn_ keeps it alive while the read is suspended.
Task<Result<std::pair<size_t, HostPort>>> vmessPacketConn::ReadFrom(std::span<std::byte> buf) {
  auto c = conn_;
  auto r = co_await c->Read(buf);
  if (!r) co_return Fail(r.error());
  co_return std::make_pair(*r, rAddr_);
}

Task<Result<size_t>> vmessPacketConn::WriteTo(std::span<const std::byte> buf, const HostPort& to) {
  // Compares the text forms, so a host name does not match the IP it resolves to; nothing is
  // written on a mismatch.
  if (to.String() != rAddr_.String()) co_return Fail(Error("udp packet dropped due to mismatched remote address"));
  auto c = conn_;
  co_return co_await c->Write(buf);
}

Vmess::Vmess(BaseOption base, VmessOption option) : Base(std::move(base)), option_(std::move(option)) {}

// Defined here because the header only forward-declares the types its unique_ptr members must
// destroy.
Vmess::~Vmess() = default;

constant::ProxyInfo Vmess::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.Basic.DialerProxy;
  return info;
}

Error Vmess::Close() { return stream_ ? stream_->Close() : Error(); }

Task<Result<Vmess::Streamed>> Vmess::StreamConnContext(ContextPtr ctx, net::ConnPtr c, MetadataPtr m) {
  auto s = co_await stream_->Stream(ctx, std::move(c));
  if (!s) co_return Fail(s.error());
  co_return co_await streamConnContext(std::move(ctx), std::move(*s), std::move(m));
}

// On success exactly one member of the result is set: Packet for XUDP and packet addressing, Conn
// for plain UDP and TCP.
Task<Result<Vmess::Streamed>> Vmess::streamConnContext(ContextPtr ctx, net::ConnPtr c, MetadataPtr m) {
  // An early request goes out with the first write (inside a WebSocket upgrade with early data): nothing here
  // waits on the peer, so the context is not bound.
  const bool early = net::NeedHandshake(c.get());
  std::optional<net::ContextDone> done;
  if (!early && ctx != Context::Background()) done = net::SetupContextForConn(ctx, c);
  Error err;
  Streamed out;
  auto* client = client_.get();
  if (m->NetWork == constant::NetWork::UDP) {
    const HostPort to = vmessUDPAddr(*m);
    if (option_.XUDP) {
      muxcool::GlobalID id{};
      if (m->SourceValid()) id = utils::GlobalID(m->SourceAddress());
      auto pc = co_await client->DialXUDPPacketConn(c, to, id, early);
      if (pc) out.Packet = std::move(*pc);
      else err = pc.error();
    } else if (option_.PacketAddr) {
      // The request names this reserved host in place of the destination; PacketAddrConn puts the
      // real address on each datagram.
      const HostPort marker(std::string(constant::PacketAddrFqdn), 443);
      auto s = co_await client->DialPacketConn(c, marker, early);
      if (s) out.Packet = std::make_shared<vmess::engine::PacketAddrConn>(std::move(*s));
      else err = s.error();
    } else {
      auto s = co_await client->DialPacketConn(c, to, early);
      if (s) out.Conn = std::move(*s);
      else err = s.error();
    }
  } else {
    const HostPort to = vmessDestination(*m);
    auto s = co_await client->DialConn(c, to, early);
    if (s) out.Conn = std::move(*s);
    else err = s.error();
  }
  // Has to finish before err is tested, because it receives a pointer to err and may change it.
  if (done) {
    auto wait = (*done)(&err);
    co_await std::move(wait);
  }
  if (err) co_return Fail(err);
  co_return out;
}

Task<Result<constant::ConnPtr>> Vmess::setupConn(ContextPtr ctx, net::ConnPtr raw, MetadataPtr m) {
  auto s = co_await StreamConnContext(std::move(ctx), std::move(raw), std::move(m));
  if (!s) co_return Fail(s.error());
  // Takes Conn alone, so m must ask for a stream: UDP metadata with XUDP on would fill only
  // Packet.
  co_return NewConn(std::move(s->Conn), *this);
}

Task<Result<constant::ConnPtr>> Vmess::DialContext(ContextPtr ctx, MetadataPtr m) {
  auto dial = [this](ContextPtr c) { return stream_->Dial(std::move(c)); };
  auto setup = [this](ContextPtr c, net::ConnPtr raw, MetadataPtr md) {
    return setupConn(std::move(c), std::move(raw), std::move(md));
  };
  co_return co_await dialWithRecovery(std::move(ctx), std::move(m), dial, setup);
}

Task<Result<constant::PacketConnPtr>> Vmess::ListenPacketContext(ContextPtr ctx, MetadataPtr m) {
  // Comes first because vmessUDPAddr reads m->DstIP, both for the request and for the wrapper
  // below.
  if (auto e = co_await ResolveUDP(ctx, m)) co_return Fail(e);
  auto raw = co_await stream_->Dial(ctx);
  if (!raw) co_return Fail(Errorf("%s connect error: %w", Addr(), raw.error()));
  // raw is passed as a copy, which leaves a handle to close when the setup fails.
  auto s = co_await StreamConnContext(ctx, *raw, m);
  if (!s) {
    (*raw)->Close();
    co_return Fail(Errorf("%s connect error: %w", Addr(), s.error()));
  }
  net::PacketConnPtr pc = s->Packet;
  // Packet is empty only for plain UDP. The wrapper gets the same address as the request, the one
  // destination this stream can serve.
  if (!pc) pc = std::make_shared<vmessPacketConn>(std::move(s->Conn), vmessUDPAddr(*m));
  auto safe = net::packet::NewThreadSafePacketConn(std::move(pc));
  auto resolve = [this](ContextPtr c2, MetadataPtr md) { return ResolveUDP(std::move(c2), std::move(md)); };
  co_return newPacketConn(net::packet::NewEnhancePacketConn(std::move(safe)), *this, resolve);
}

// The protocol client is built first, so a UUID or cipher it rejects ends the build before any
// stream settings are parsed.
Result<std::shared_ptr<Vmess>> NewVmess(VmessOption option, const BuildContext& ctx) {
  std::string security = option.Cipher;
  // Makes the cipher name case-insensitive: "AES-128-GCM" becomes "aes-128-gcm". The unsigned char
  // parameter matters because tolower is undefined for negative values other than EOF.
  std::transform(security.begin(), security.end(), security.begin(), [](unsigned char ch) { return std::tolower(ch); });
  vmess::engine::ClientOptions eo;
  eo.GlobalPadding = option.GlobalPadding;
  eo.AuthenticatedLength = option.AuthenticatedLength;
  // VMess authentication depends on the current time, so the engine takes its clock from the ntp
  // module.
  eo.Clock = [] { return ntp::Now(); };
  auto client = vmess::engine::Client::New(option.UUID, security, int(option.AlterID), std::move(eo));
  if (!client) return Fail(client.error());

  // XUDP wins any conflict here, even against the encoding "packetaddr", which is the reverse of
  // VLESS. With nothing set both flags stay false and UDP goes out in the plain form.
  if (option.PacketEncoding == "xudp") option.XUDP = true;
  else if (option.PacketEncoding == "packetaddr" || option.PacketEncoding == "packet") option.PacketAddr = true;
  if (option.XUDP) option.PacketAddr = false;

  BaseOption b = v2rayBaseOption(option, constant::AdapterType::Vmess, ctx);

  if (option.Network == "h2" && option.HTTP2Opts.Host.empty())
    option.HTTP2Opts.Host.push_back(std::string(kH2PlaceholderHost));
  auto sc = v2rayStreamConfig(option);
  if (!sc) return Fail(sc.error());
  // Turns off the random host and browser user agent, which V2StreamConfig enables by default for
  // VLESS.
  sc->WSRandomHost = false;

  // Copied out because option is moved into the object on the next line.
  auto basic = option.Basic;
  auto v = std::make_shared<Vmess>(std::move(b), std::move(option));
  // Has to precede the V2Stream, which receives this dialer.
  v->setDialer(basic.NewDialer(v->DialOptions(), ctx));
  v->client_ = std::move(*client);
  v->stream_ = std::make_unique<V2Stream>(std::move(*sc), v->dialer());
  return v;
}

namespace {
// Ties the type name "vmess" to NewVmess during static initialisation.
const Registrar<Builder> kVmess{{"vmess"}, &Typed<VmessOption, &NewVmess>};
}  // namespace

}  // namespace korvel::outbound
