/*
 * Turns a parsed option block into a ready outbound, then serves streams and UDP through a pool of
 * TUIC clients. Construction fills in defaults, checks the options and packs what a dial needs
 * into one shared bundle. The pool makes its clients through a factory closure, and a client gets
 * its QUIC connection by calling back into dialQuic with that bundle. A successful dial is noted
 * in a mutex-guarded list of weak pointers that the dial code and the outbound share. UDP goes to
 * the pool directly or, with UDPOverStream, inside a stream opened through DialContext.
 */
#include "korvel/adapter/outbound/tuic.h"

#include "korvel/adapter/outbound/registry.h"
#include "korvel/common/base/format.h"
#include "korvel/common/net/packet/packet.h"
#include "korvel/common/utils/uuid.h"
#include "korvel/constant/special_fqdn.h"
#include "korvel/transport/tls/tls.h"
#include "korvel/transport/tuic/common/quic.h"
#include "korvel/transport/tuic/pool.h"
#include "korvel/transport/tuic/v4/v4.h"
#include "korvel/transport/tuic/v5/v5.h"
#include "korvel/transport/uot/uot.h"

namespace korvel::outbound {
namespace {

constexpr uint16_t kTLS13 = 0x0304;

// What a new QUIC connection needs; shared with the pool's clients, which may outlive the outbound.
struct quicDial {
  // May hold the Ip override, so it can differ from the host name kept in tls.
  std::string address;
  std::vector<dialer::Option> dialOptions;
  constant::DialerPtr packetDialer;
  tls::TLSConfig tls;
  bool disableSNI = false;
  std::optional<ech::Config> ech;
  quic::Config quic;
  bool early = false;
  std::string congestion;
  int cwnd = 32;
  std::string bbrProfile;
  std::shared_ptr<Tuic::Dialed> dialed;
};

// The frame keeps d: the client that asked may go while the dial runs.
net::Task<Result<quic::QuicConnPtr>> dialQuic(std::shared_ptr<const quicDial> d, ContextPtr ctx) {
  // Made per dial: the trusted roots are the kernel's of now.
  auto t = d->tls.ToStdConfig();
  if (!t) co_return Fail(t.error());
  (*t)->MinVersion = kTLS13;
  // Works on this dial's own config, so it has to come after ToStdConfig and before the handshake
  // starts.
  if (d->ech) {
    if (auto e = co_await d->ech->ClientHandle(ctx, **t)) co_return Fail(e);
  }
  auto r = co_await tuic::common::DialQuic(ctx, d->address, d->dialOptions, d->packetDialer, *t, d->quic, d->early,
                                           d->disableSNI);
  if (!r) co_return Fail(r.error());
  tuic::common::SetCongestionController(r->conn, d->congestion, d->cwnd, d->bbrProfile);
  {
    std::lock_guard lk(d->dialed->mu);
    // Pruning on each successful dial keeps dead entries from piling up: with three entries of
    // which two have expired, the list holds two after the push.
    std::erase_if(d->dialed->conns, [](const auto& w) { return w.expired(); });
    d->dialed->conns.push_back(r->conn);
  }
  co_return r->conn;
}

}  // namespace

Tuic::Tuic(BaseOption base) : Base(std::move(base)) {}
Tuic::~Tuic() = default;

// Hands out strong pointers, so a connection in the result stays alive for as long as the caller
// keeps it; expired entries are skipped.
std::vector<quic::QuicConnPtr> Tuic::Connections() const {
  std::lock_guard lk(dialed_->mu);
  std::vector<quic::QuicConnPtr> out;
  for (const auto& w : dialed_->conns)
    if (auto c = w.lock()) out.push_back(std::move(c));
  return out;
}

constant::ProxyInfo Tuic::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.Basic.DialerProxy;
  return info;
}

Task<Result<constant::ConnPtr>> Tuic::DialContext(ContextPtr ctx, MetadataPtr m) {
  // The local copy keeps the pool alive while the coroutine is suspended.
  auto pool = pool_;
  auto c = co_await pool->DialContext(std::move(ctx), *m);
  if (!c) co_return Fail(c.error());
  co_return NewConn(std::move(*c), *this);
}

Task<Result<constant::PacketConnPtr>> Tuic::ListenPacketContext(ContextPtr ctx, MetadataPtr m) {
  // Must come first: the v2 request below is built from the DstIP in m.
  if (auto e = co_await ResolveUDP(ctx, m)) co_return Fail(e);
  auto resolve = [this](ContextPtr c, MetadataPtr md) { return ResolveUDP(std::move(c), std::move(md)); };
  if (!option_.UDPOverStream) {
    auto pool = pool_;
    auto pc = co_await pool->ListenPacket(ctx, *m);
    if (!pc) co_return Fail(pc.error());
    co_return newPacketConn(net::packet::NewEnhancePacketConn(std::move(*pc)), *this, resolve);
  }
  const bool v2 = option_.UDPOverStreamVersion == 2;
  auto um = std::make_shared<constant::Metadata>(*m);
  um->Host = std::string(v2 ? constant::UOTV2Fqdn : constant::UOTFqdn);
  um->DstIP = IP();
  um->DstPort = 0;
  auto stream = co_await DialContext(ctx, um);
  if (!stream) co_return Fail(stream.error());
  std::shared_ptr<uot::StreamPacketConn> pc;
  if (v2) {
    // The request goes out with the first packet.
    uot::Request req{false, HostPort(m->DstIP.Unmap(), m->DstPort)};
    pc = uot::NewV2Conn(*stream, req);
    pc->SetWritePrefix(uot::EncodeRequest(req));
  } else {
    pc = uot::NewV1Conn(*stream);
  }
  auto safe = net::packet::NewThreadSafePacketConn(uot::NewNameCheckedConn(std::move(pc), ErrAddressNotSupported()));
  co_return newPacketConn(net::packet::NewEnhancePacketConn(std::move(safe)), *this, resolve);
}

Result<std::shared_ptr<Tuic>> NewTuic(TuicOption option, const BuildContext& ctx) {
  std::string addr = JoinHostPort(option.Server, std::to_string(option.Port));
  // The token alone picks the protocol version; with one set, the UUID is not even parsed.
  const bool v4 = !option.Token.empty();

  tls::TLSConfig t;
  t.Host = option.SNI.empty() ? option.Server : option.SNI;
  t.SkipCertVerify = option.SkipCertVerify;
  t.FingerPrint = option.Fingerprint;
  t.Certificate = option.Certificate;
  t.PrivateKey = option.PrivateKey;
  t.NextProtos = option.ALPN ? *option.ALPN : std::vector<std::string>{"h3"};
  // Dials build their own config; this one makes bad TLS options fail at construction and is what
  // TLSConfig() shows.
  auto stdCfg = t.ToStdConfig();
  if (!stdCfg) return Fail(stdCfg.error());
  (*stdCfg)->MinVersion = kTLS13;

  if (option.RequestTimeout == 0) option.RequestTimeout = 8000;
  if (option.HeartbeatInterval < 1) option.HeartbeatInterval = 10000;
  // Anything other than "quic", the empty string included, selects native mode.
  const tuic::UdpRelayMode mode = option.UdpRelayMode == "quic" ? tuic::UdpRelayModeQuic : tuic::UdpRelayModeNative;
  if (option.MaxUdpRelayPacketSize == 0) option.MaxUdpRelayPacketSize = 1252;
  if (option.MaxOpenStreams == 0) option.MaxOpenStreams = 100;
  if (option.CWND == 0) option.CWND = 32;
  // A negative frame size is raised to 0 first, since converting it to size_t would give a huge
  // number. The frame result goes to the QUIC config, the relay result to the clients.
  auto sizes = tuic::ClientDatagramSizes(v4, size_t(std::max<int64_t>(option.MaxDatagramFrameSize, 0)),
                                         size_t(option.MaxUdpRelayPacketSize));

  quic::Config q;
  if (option.ReceiveWindowConn == 0) {
    // The window starts at a tenth of its maximum; a configured value instead sets both ends,
    // which leaves it no room to grow.
    q.initialStreamReceiveWindow = 1572864;
    q.maxStreamReceiveWindow = 15728640;
  } else {
    q.initialStreamReceiveWindow = q.maxStreamReceiveWindow = uint64_t(option.ReceiveWindowConn);
  }
  if (option.ReceiveWindow == 0) {
    q.initialConnectionReceiveWindow = 6710886;
    q.maxConnectionReceiveWindow = 67108864;
  } else {
    q.initialConnectionReceiveWindow = q.maxConnectionReceiveWindow = uint64_t(option.ReceiveWindow);
  }
  q.maxIncomingStreams = q.maxIncomingUniStreams = uint64_t(tuic::PeerStreamLimit(option.MaxOpenStreams));
  q.keepAlivePeriod = std::chrono::milliseconds(option.HeartbeatInterval);
  q.disablePathMTUDiscovery = option.DisableMTUDiscovery;
  q.enableDatagrams = true;
  q.maxDatagramFrameSize = sizes.frame;
  // One session store per outbound: with reduce-rtt a new connection resumes and sends in 0-RTT.
  q.sessions = std::make_shared<quic::SessionStore>(1);

  if (!option.Ip.empty()) addr = JoinHostPort(option.Ip, std::to_string(option.Port));
  // No name goes out, yet the certificate is still checked against it; only skip-cert-verify skips that.
  const bool disableSNI = option.DisableSni;

  auto ech = option.ECHOpts.Parse();
  if (!ech) return Fail(ech.error());

  // Checked even when UDPOverStream is off, so an unknown version such as 3 fails construction
  // either way.
  if (option.UDPOverStreamVersion == 0) option.UDPOverStreamVersion = 1;
  if (option.UDPOverStreamVersion != 1 && option.UDPOverStreamVersion != 2)
    return Fail(Errorf("tuic %s unknown udp over stream protocol version: %d", addr, option.UDPOverStreamVersion));

  std::optional<utils::UUID> uuid;
  if (!v4) {
    uuid = utils::ParseUUID(option.UUID);
    if (!uuid) return Fail(Errorf("invalid uuid: %s", option.UUID));
  }

  BasicOption basic = option.Basic;
  basic.TFO = option.FastOpen;
  basic.MPTCP = false;
  auto b = NodeBaseOption(constant::AdapterType::Tuic, option.Name, addr, true, basic, ctx);
  auto a = std::make_shared<Tuic>(std::move(b));
  // The outbound must exist by now, as its DialOptions feed the dialer, and the bundle below reads
  // that dialer back.
  a->setDialer(basic.NewDialer(a->DialOptions(), ctx));
  a->quicConfig_ = q;
  a->tlsConfig_ = *stdCfg;
  a->disableSNI_ = disableSNI;

  auto d = std::make_shared<quicDial>();
  d->address = addr;
  d->dialOptions = a->DialOptions();
  d->packetDialer = a->dialer();
  d->tls = t;
  d->disableSNI = disableSNI;
  d->ech = *ech;
  d->quic = q;
  d->early = option.ReduceRtt;
  d->congestion = option.CongestionController;
  d->cwnd = int(option.CWND);
  d->bbrProfile = option.BBRProfile;
  d->dialed = a->dialed_;
  std::shared_ptr<const quicDial> shared = d;
  // Captures the bundle and not the outbound, so the pool's clients hold no reference back to it.
  tuic::v5::DialFunc dialFn = [shared](ContextPtr c) { return dialQuic(shared, std::move(c)); };

  const int64_t limit = tuic::ClientStreamLimit(option.MaxOpenStreams);
  tuic::PoolClient::NewClientFn make;
  if (v4) {
    tuic::v4::ClientOption o;
    o.Token = tuic::v4::GenTKN(option.Token);
    o.UdpRelayMode = mode;
    o.RequestTimeout = std::chrono::milliseconds(option.RequestTimeout);
    o.MaxUdpRelayPacketSize = sizes.relay;
    o.FastOpen = option.FastOpen;
    o.MaxOpenStreams = limit;
    make = [o, dialFn](bool udp) -> tuic::ClientPtr { return tuic::v4::NewClient(o, udp, dialFn); };
  } else {
    tuic::v5::ClientOption o;
    o.Uuid = *uuid;
    o.Password = option.Password;
    o.UdpRelayMode = mode;
    // Version 5 also caps the relay size at its largest fragment payload; version 4 takes the
    // computed size as it is.
    o.MaxUdpRelayPacketSize = std::min(sizes.relay, tuic::v5::MaxFragmentPayload);
    o.MaxOpenStreams = limit;
    make = [o, dialFn](bool udp) -> tuic::ClientPtr { return tuic::v5::NewClient(o, udp, dialFn); };
  }
  a->pool_ = std::make_shared<tuic::PoolClient>(std::move(make));
  // Moved last because option is read up to here; the stored copy carries the filled-in defaults,
  // so ListenPacketContext sees version 1 rather than 0.
  a->option_ = std::move(option);
  return a;
}

namespace {
const Registrar<Builder> kTuic{{"tuic"}, &Typed<TuicOption, &NewTuic>};
}  // namespace

}  // namespace korvel::outbound
