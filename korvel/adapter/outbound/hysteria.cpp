/*
 * Carries TCP streams and UDP sessions through one shared client. The builder turns the options
 * into TLS, QUIC, speed and authentication settings and creates the client last. Each dial hands
 * that client a fresh packet dialer, which ties socket opening and address lookup to the dial's
 * own context. UDP sessions are wrapped so that they read and write like the kernel's other packet
 * connections, with the read deadline enforced in the wrapper.
 */
#include "korvel/adapter/outbound/hysteria.h"

#include "korvel/adapter/outbound/registry.h"
#include "korvel/common/base/base64.h"
#include "korvel/common/base/first_of.h"
#include "korvel/common/net/packet/packet.h"
#include "korvel/common/utils/strings.h"
#include "korvel/component/ca/ca.h"
#include "korvel/transport/hysteria/congestion/brutal.h"

namespace korvel::outbound {
namespace {

using namespace std::chrono_literals;

// The dial's view of the outbound: its dialer for sockets, its resolver (and ECH) for the server address.
class hyDialerWithContext final : public hysteria::utils::PacketDialer {
 public:
  hyDialerWithContext(ContextPtr ctx, constant::DialerPtr d, constant::DNSPrefer prefer, ca::TLSConfigPtr tls,
                      std::optional<ech::Config> ech)
      : ctx_(std::move(ctx)), d_(std::move(d)), prefer_(prefer), tls_(std::move(tls)), ech_(std::move(ech)) {}
  // A QUIC connection outlives the dial that made it.
  ContextPtr Context() override { return Context::Background(); }
  // Unlike Context(), this and RemoteAddr use the context of the dial, as their work belongs to
  // the dial alone.
  Task<Result<net::PacketConnPtr>> ListenPacket(AddrPort server) override {
    return d_->ListenPacket(ctx_, "udp", "", server);
  }
  Task<Result<AddrPort>> RemoteAddr(std::string hostport) override {
    auto a = co_await resolveUDPAddr(ctx_, "udp", hostport, prefer_);
    if (!a) co_return Fail(a.error());
    if (ech_) {
      // An ECH failure fails the address lookup and with it the dial, rather than going on without
      // ECH.
      if (auto e = co_await ech_->ClientHandle(ctx_, *tls_)) co_return Fail(e);
    }
    co_return *a;
  }

 private:
  ContextPtr ctx_;
  constant::DialerPtr d_;
  constant::DNSPrefer prefer_;
  ca::TLSConfigPtr tls_;
  std::optional<ech::Config> ech_;
};

// A UDP session as a kernel packet connection. Reads honour the read deadline, which the kernel's relays rely on.
class hyPacketConn final : public net::EnhancePacketConn {
 public:
  explicit hyPacketConn(hysteria::core::UDPConnPtr s) : s_(std::move(s)) {}
  Task<Result<std::pair<size_t, HostPort>>> ReadFrom(std::span<std::byte> buf) override {
    auto m = co_await next();
    if (!m) co_return Fail(m.error());
    // A message larger than buf is cut: with 1500 bytes and a 1200-byte buffer, n is 1200 and the
    // other 300 are lost when m goes away.
    size_t n = std::min(m->first.size(), buf.size());
    std::memcpy(buf.data(), m->first.data(), n);
    co_return std::make_pair(n, sourceOf(m->second));
  }
  // The message's own bytes, released with the read.
  Task<net::PacketRead> WaitReadFrom() override {
    net::PacketRead out;
    auto m = co_await next();
    if (!m) {
      out.err = m.error();
      co_return out;
    }
    out.addr = sourceOf(m->second);
    if (!m->first.empty()) {
      // The vector moves to the heap so that out.data stays valid after this coroutine ends.
      // out.put owns it from then on, and out.data must not be used after put has run. An empty
      // message sets neither.
      auto* held = new std::vector<uint8_t>(std::move(m->first));
      out.data = std::as_writable_bytes(std::span(*held));
      out.put = net::PutFunc([](void* p, size_t) { delete static_cast<std::vector<uint8_t>*>(p); }, held, held->size());
    }
    co_return out;
  }
  Task<Result<size_t>> WriteTo(std::span<const std::byte> buf, const HostPort& to) override {
    auto e = s_->WriteTo(std::span(reinterpret_cast<const uint8_t*>(buf.data()), buf.size()), to.String());
    if (e) co_return Fail(e);
    co_return buf.size();
  }
  Error Close() override { return s_->Close(); }
  HostPort LocalAddr() const override { return s_->LocalAddr(); }
  Error SetReadDeadline(net::Deadline t) override {
    readDeadline_ = t;
    return s_->SetReadDeadline(t);
  }
  Error SetWriteDeadline(net::Deadline t) override { return s_->SetWriteDeadline(t); }

 private:
  // The next message, within the read deadline.
  Task<Result<std::pair<std::vector<uint8_t>, std::string>>> next() {
    // Loaded once per read: a deadline set while this read waits does not change the timer below,
    // and reaches the pending read only through s_.
    const auto dl = readDeadline_.load();
    // A default Deadline means none is set, so the read may wait without limit.
    if (dl == net::Deadline()) co_return co_await s_->ReadFrom();
    auto now = net::Clock::now();
    if (dl <= now) co_return Fail(ErrTimeout());
    // Index 0 is the read and index 1 the timer, so index 1 below means that the deadline passed
    // first.
    auto r = co_await FirstOf(s_->ReadFrom(), Sleep(dl - now));
    if (r.index() == 1) co_return Fail(ErrTimeout());
    co_return std::move(std::get<0>(r));
  }
  // A host name gives an address without IP.
  static HostPort sourceOf(const std::string& text) {
    // Source text that does not parse gives an empty HostPort instead of failing the read, so the
    // payload is still delivered.
    auto from = HostPort::Parse(text);
    return from ? *from : HostPort();
  }

  hysteria::core::UDPConnPtr s_;
  // Atomic because a deadline may be set while another thread is starting a read.
  std::atomic<net::Deadline> readDeadline_{};
};

}  // namespace

Result<std::pair<uint64_t, uint64_t>> HysteriaOption::Speed() const {
  uint64_t up = utils::StringToBps(Up);
  if (up == 0) return Fail(Errorf("invaild upload speed: %s", Up));
  uint64_t down = utils::StringToBps(Down);
  if (down == 0) return Fail(Errorf("invaild download speed: %s", Down));
  // One Mbit/s is 125000 bytes per second, so an UpSpeed of 100 gives 12500000. Zero keeps the
  // rate parsed from the text.
  if (UpSpeed != 0) up = uint64_t(UpSpeed) * 125000;
  if (DownSpeed != 0) down = uint64_t(DownSpeed) * 125000;
  return std::make_pair(up, down);
}

Hysteria::Hysteria(BaseOption base, HysteriaOption option) : Base(std::move(base)), option_(std::move(option)) {}

Hysteria::~Hysteria() {
  // The client is assigned after construction, so an object dropped before that has none to close.
  if (client_) client_->Close();
}

constant::ProxyInfo Hysteria::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.Basic.DialerProxy;
  return info;
}

Error Hysteria::Close() { return client_ ? client_->Close() : Error(); }

hysteria::utils::PacketDialerPtr Hysteria::packetDialer(ContextPtr ctx) const {
  // Made anew for each dial because it carries that dial's ctx.
  return std::make_shared<hyDialerWithContext>(std::move(ctx), dialer(), prefer(), tlsConfig_, echConfig_);
}

Task<Result<constant::ConnPtr>> Hysteria::DialContext(ContextPtr ctx, MetadataPtr m) {
  std::string host = m->Host;
  // A host name takes precedence over DstIP and is passed on without being resolved here.
  if (host.empty()) host = m->DstIP.IsValid() ? m->DstIP.String() : "<nil>";
  auto c = co_await client_->DialTCP(host, m->DstPort, packetDialer(ctx));
  if (!c) co_return Fail(c.error());
  co_return NewConn(std::move(*c), *this);
}

Task<Result<constant::PacketConnPtr>> Hysteria::ListenPacketContext(ContextPtr ctx, MetadataPtr m) {
  // Done before the session is opened, so a failed lookup leaves no session behind.
  if (auto e = co_await ResolveUDP(ctx, m)) co_return Fail(e);
  auto s = co_await client_->DialUDP(packetDialer(ctx));
  if (!s) co_return Fail(s.error());
  auto pc = std::make_shared<hyPacketConn>(std::move(*s));
  auto resolve = [this](ContextPtr c, MetadataPtr md) { return ResolveUDP(std::move(c), std::move(md)); };
  co_return newPacketConn(net::packet::NewEnhancePacketConn(std::move(pc)), *this, resolve);
}

Result<std::shared_ptr<Hysteria>> NewHysteria(HysteriaOption option, const BuildContext& ctx) {
  const std::string addr = JoinHostPort(option.Server, std::to_string(option.Port));
  auto tls = std::make_shared<ca::TLSConfig>();
  tls->ServerName = option.SNI.empty() ? option.Server : option.SNI;
  tls->InsecureSkipVerify = option.SkipCertVerify;
  tls->MinVersion = 0x0304;
  if (auto done = ca::GetTLSConfig(ca::Option{tls, option.Fingerprint, false, option.Certificate, option.PrivateKey});
      !done)
    return Fail(done.error());
  tls->NextProtos = option.ALPN.empty() ? std::vector<std::string>{"hysteria"} : option.ALPN;
  auto ech = option.ECHOpts.Parse();
  if (!ech) return Fail(ech.error());

  quic::Config qc;
  // A configured size sets the initial and the maximum window alike, so the window starts at its
  // full size. ReceiveWindowConn governs the stream window, ReceiveWindow that of the whole
  // connection.
  qc.initialStreamReceiveWindow = qc.maxStreamReceiveWindow = uint64_t(option.ReceiveWindowConn);
  qc.initialConnectionReceiveWindow = qc.maxConnectionReceiveWindow = uint64_t(option.ReceiveWindow);
  qc.keepAlivePeriod = 10s;
  qc.disablePathMTUDiscovery = option.DisableMTUDiscovery;
  qc.enableDatagrams = true;
  // Zero means not configured: the stream window then starts at 1.5 MiB and may grow to 15 MiB.
  // The connection window below likewise grows about tenfold, up to 64 MiB.
  if (option.ReceiveWindowConn == 0) {
    qc.initialStreamReceiveWindow = 1572864;
    qc.maxStreamReceiveWindow = 15728640;
  }
  if (option.ReceiveWindow == 0) {
    qc.initialConnectionReceiveWindow = 6710886;
    qc.maxConnectionReceiveWindow = 67108864;
  }

  // ObfsProtocol wins over Protocol when both are given.
  std::string protocol = !option.ObfsProtocol.empty() ? option.ObfsProtocol : option.Protocol;
  if (protocol.empty()) protocol = "udp";
  const auto hop = std::chrono::seconds(option.HopInterval == 0 ? 10 : option.HopInterval);

  std::vector<uint8_t> auth;
  if (!option.Auth.empty()) {
    // Auth holds base64 for binary secrets and wins over AuthString, whose bytes are used as they
    // stand. Malformed base64 fails the build instead of falling back to AuthString.
    auto d = DecodeBase64(option.Auth, Base64::Std, Base64Check::Exact);
    if (!d.ok) return Fail(Errorf("illegal base64 data at input byte %d", int64_t(d.faultAt)));
    auth.assign(d.bytes.begin(), d.bytes.end());
  } else {
    auth.assign(option.AuthString.begin(), option.AuthString.end());
  }
  hysteria::obfs::ObfuscatorPtr obfuscator;
  if (!option.Obfs.empty())
    obfuscator = std::make_shared<hysteria::obfs::XPlusObfuscator>(std::vector<uint8_t>(option.Obfs.begin(), option.Obfs.end()));

  auto speed = option.Speed();
  if (!speed) return Fail(speed.error());

  hysteria::core::ClientOptions co;
  co.transport.protocol = protocol;
  co.transport.serverAddr = addr;
  co.transport.serverPorts = option.Ports;
  // The outbound keeps this same object in tlsConfig_, so the ECH step in RemoteAddr works on the
  // config that the client was given.
  co.transport.tlsConfig = tls;
  co.transport.quicConfig = qc;
  co.transport.obfuscator = obfuscator;
  co.transport.hopInterval = {hop, hop};
  co.sendBPS = speed->first;
  co.recvBPS = speed->second;
  co.auth = std::move(auth);
  // The rate is an argument rather than a captured sendBPS, so the caller chooses it for each
  // controller.
  co.congestionFactory = [](uint64_t bps) -> Result<quic::CongestionControlPtr> {
    auto f = hysteria::congestion::NewBrutalFactory(bps);
    if (!f) return Fail(f.error());
    return (*f)();
  };
  co.fastOpen = option.FastOpen;

  auto b = NodeBaseOption(constant::AdapterType::Hysteria, option.Name, addr, true, option.Basic, ctx);
  b.TFO = option.FastOpen;
  auto basic = option.Basic;
  auto h = std::make_shared<Hysteria>(std::move(b), std::move(option));
  h->setDialer(basic.NewDialer(h->DialOptions(), ctx));
  h->tlsConfig_ = tls;
  h->echConfig_ = *ech;
  // Must come before the next line, which moves co into the client.
  h->clientOptions_ = co;
  h->client_ = std::make_shared<hysteria::core::Client>(std::move(co));
  return h;
}

namespace {
// Built during static initialisation, which ties the "hysteria" type text to NewHysteria.
const Registrar<Builder> kHysteria{{"hysteria"}, &Typed<HysteriaOption, &NewHysteria>};
}  // namespace

}  // namespace korvel::outbound
