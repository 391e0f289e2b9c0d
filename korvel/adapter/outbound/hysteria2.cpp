#include "korvel/adapter/outbound/hysteria2.h"

#include "korvel/adapter/outbound/registry.h"
#include "korvel/common/net/packet/packet.h"
#include "korvel/common/utils/ranges.h"
#include "korvel/common/utils/strings.h"
#include "korvel/component/ca/ca.h"
#include "korvel/component/resolver/resolver.h"
#include "korvel/transport/tls/tls.h"
#include "korvel/transport/tuic/common/quic.h"

namespace korvel::outbound {

// The steps depend on their order: the ends are sorted first so that the zero test sees the
// smaller one, and the upper end is raised last. "10-3" becomes 3 and 10, then 5 and 10; "3"
// becomes 5 and 5.
Result<std::pair<std::chrono::seconds, std::chrono::seconds>> hysteria2HopInterval(std::string_view text) {
  auto r = utils::NewUnsignedRange<uint64_t>(text);
  if (!r) return Fail(r.error());
  uint64_t lo = r->Start(), hi = r->End();
  if (lo > hi) std::swap(lo, hi);
  // Zero stands for the default, not for the shortest interval, so it must be tested before the
  // floor of 5. "0-20" gives 30 here, and the last step then lifts 20 to 30 too.
  if (lo == 0) lo = 30;
  if (lo < 5) lo = 5;
  if (hi < lo) hi = lo;
  return std::make_pair(std::chrono::seconds(lo), std::chrono::seconds(hi));
}

namespace {
// Guards hopTicker, which is written by the setter and copied by NewHysteria2, possibly on
// different threads.
std::mutex hopTickerMu;
hysteria::udp::Ticker hopTicker;
}  // namespace

void SetHysteria2HopTicker(hysteria::udp::Ticker ticker) {
  std::lock_guard lk(hopTickerMu);
  // Outbounds that already exist keep the ticker they copied when they were built.
  hopTicker = std::move(ticker);
}

Hysteria2::Hysteria2(BaseOption base, Hysteria2Option option) : Base(std::move(base)), option_(std::move(option)) {}

Hysteria2::~Hysteria2() {
  // client_ is still null when NewHysteria2 gives up after making the object, for instance on a
  // bad rate.
  if (client_) client_->Close(Error("proxy removed"));
}

constant::ProxyInfo Hysteria2::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.Basic.DialerProxy;
  return info;
}

Error Hysteria2::Close() { return client_ ? client_->Close(Error("proxy removed")) : Error(); }

Task<Result<constant::ConnPtr>> Hysteria2::DialContext(ContextPtr ctx, MetadataPtr m) {
  std::string host = m->Host;
  // A host name is passed on unresolved, so the server looks it up; the IP is used only when there
  // is no name.
  if (host.empty()) host = m->DstIP.IsValid() ? m->DstIP.String() : "<nil>";
  auto c = co_await client_->DialTCP(ctx, JoinHostPort(host, std::to_string(m->DstPort)));
  if (!c) co_return Fail(c.error());
  co_return NewConn(std::move(*c), *this);
}

Task<Result<constant::PacketConnPtr>> Hysteria2::ListenPacketContext(ContextPtr ctx, MetadataPtr m) {
  // Resolution comes before the session is opened, so a failed lookup leaves no UDP session
  // behind.
  if (auto e = co_await ResolveUDP(ctx, m)) co_return Fail(e);
  auto s = co_await client_->ListenUDP(ctx);
  if (!s) co_return Fail(s.error());
  // A success that carries a null connection is turned into an error before it can be wrapped.
  if (!*s) co_return Fail("packetConn is nil");
  auto safe = net::packet::NewThreadSafePacketConn(std::move(*s));
  // Captures the outbound by plain pointer, so it must not be called once the outbound is gone.
  auto resolve = [this](ContextPtr c, MetadataPtr md) { return ResolveUDP(std::move(c), std::move(md)); };
  co_return newPacketConn(net::packet::NewEnhancePacketConn(std::move(safe)), *this, resolve);
}

Result<std::shared_ptr<Hysteria2>> NewHysteria2(Hysteria2Option option, const BuildContext& ctx) {
  const std::string addr = JoinHostPort(option.Server, std::to_string(option.Port));

  hysteria2::ObfsConfig obfs;
  // A password without an obfs type is ignored, while a type without a password is refused.
  if (!option.Obfs.empty()) {
    if (option.ObfsPassword.empty()) return Fail("missing obfs password");
    if (option.Obfs != "salamander" && option.Obfs != "gecko") return Fail(Errorf("unknown obfs type: %s", option.Obfs));
    obfs.Type = option.Obfs;
    obfs.Password = option.ObfsPassword;
    if (option.Obfs == "gecko") {
      // Negative sizes become 0 first; cast directly to size_t, -1 would turn into a huge limit.
      obfs.MinPacketSize = size_t(std::max<int64_t>(option.ObfsMinPacketSize, 0));
      obfs.MaxPacketSize = size_t(std::max<int64_t>(option.ObfsMaxPacketSize, 0));
    }
  }

  tls::TLSConfig t;
  // Without an SNI the server name from the options is used for TLS.
  t.Host = option.SNI.empty() ? option.Server : option.SNI;
  t.SkipCertVerify = option.SkipCertVerify;
  t.FingerPrint = option.Fingerprint;
  t.Certificate = option.Certificate;
  t.PrivateKey = option.PrivateKey;
  t.NextProtos = option.ALPN.empty() ? std::vector<std::string>{"h3"} : option.ALPN;
  // Checked now; each dial makes its own with the roots the kernel trusts then.
  if (auto checked = t.ToStdConfig(); !checked) return Fail(checked.error());
  auto ech = option.ECHOpts.Parse();
  if (!ech) return Fail(ech.error());

  // Zero and negative values both select 1197.
  const size_t mtu = option.UdpMTU <= 0 ? 1197 : size_t(option.UdpMTU);
  quic::Config qc;
  // Hysteria2 carries UDP payloads in QUIC datagrams, so they must be on for ListenUDP.
  qc.enableDatagrams = true;
  qc.keepAlivePeriod = std::chrono::seconds(10);
  // A window of 0 means not set and leaves the value that quic::Config starts with.
  if (option.InitialStreamReceiveWindow) qc.initialStreamReceiveWindow = option.InitialStreamReceiveWindow;
  if (option.MaxStreamReceiveWindow) qc.maxStreamReceiveWindow = option.MaxStreamReceiveWindow;
  if (option.InitialConnectionReceiveWindow) qc.initialConnectionReceiveWindow = option.InitialConnectionReceiveWindow;
  if (option.MaxConnectionReceiveWindow) qc.maxConnectionReceiveWindow = option.MaxConnectionReceiveWindow;

  std::vector<uint16_t> ports;
  std::pair<std::chrono::seconds, std::chrono::seconds> hop{std::chrono::seconds(30), std::chrono::seconds(30)};
  if (!option.Ports.empty()) {
    auto rs = utils::NewUnsignedRanges<uint16_t>(option.Ports);
    if (!rs) return Fail(rs.error());
    // The counter is wider than a port: with uint16_t a range ending at 65535 would wrap to 0 and
    // never finish.
    for (const auto& r : *rs)
      for (uint32_t p = r.Start(); p <= r.End(); ++p) ports.push_back(uint16_t(p));
    if (!ports.empty()) {
      // The interval is read only when there are ports to hop over, so without them a malformed
      // one raises no error.
      auto h = hysteria2HopInterval(option.HopInterval);
      if (!h) return Fail(h.error());
      hop = *h;
    }
  }
  // Must come before ports.front() below, which needs a non-empty set when no single port is
  // given.
  if (option.Port == 0 && ports.empty()) return Fail("invalid port");
  // With hopping and no port the first port of the set names the server.
  const std::string dialAddr =
      option.Port == 0 ? JoinHostPort(option.Server, std::to_string(ports.front())) : addr;

  // The base gets addr, not dialAddr, so with only a port set the outbound's address shows port 0.
  auto b = NodeBaseOption(constant::AdapterType::Hysteria2, option.Name, addr, true, option.Basic, ctx);
  auto basic = option.Basic;
  // The option is copied, not moved, since the code below goes on reading it.
  auto h = std::make_shared<Hysteria2>(std::move(b), option);
  h->setDialer(basic.NewDialer(h->DialOptions(), ctx));

  hysteria2::ClientConfig cc;
  cc.ServerAddr = dialAddr;
  cc.ServerPorts = std::move(ports);
  cc.MinHopInterval = hop.first;
  cc.MaxHopInterval = hop.second;
  {
    // The lock covers only the copy; the client then works with its own ticker.
    std::lock_guard lk(hopTickerMu);
    cc.HopTicker = hopTicker;
  }
  auto rates = utils::UpDownRates(option.Up, option.Down);
  if (!rates) return Fail(rates.error());
  cc.SendBPS = rates->first;
  cc.RecvBPS = rates->second;
  cc.Password = option.Password;
  cc.Obfs = obfs;
  cc.Quic = qc;
  cc.UdpMTU = mtu;
  cc.PacketDialer = h->dialer();
  auto dialOptions = h->DialOptions();
  std::optional<ech::Config> echCfg = *ech;
  // Captures values and not the outbound: the client keeps this function and the outbound keeps
  // the client, so a shared pointer here would keep both alive forever.
  cc.QuicDial = [dialOptions, t, echCfg](ContextPtr c, std::string a, constant::DialerPtr pd, quic::Config q,
                                         bool early) -> Task<Result<quic::QuicConnPtr>> {
    // A fresh config for each dial, as the lines below change it: the minimum version is set to
    // TLS 1.3 and the ECH step works on it in place.
    auto cfg = t.ToStdConfig();
    if (!cfg) co_return Fail(cfg.error());
    (*cfg)->MinVersion = 0x0304;
    if (echCfg) {
      if (auto e = co_await echCfg->ClientHandle(c, **cfg)) co_return Fail(e);
    }
    auto r = co_await tuic::common::DialQuic(c, std::move(a), dialOptions, std::move(pd), *cfg, std::move(q), early);
    if (!r) co_return Fail(r.error());
    co_return r->conn;
  };
  const int cwnd = int(option.CWND);
  const std::string profile = option.BBRProfile;
  // Congestion control belongs to a connection, so it is set through a callback that receives the
  // connection.
  cc.SetBBR = [cwnd, profile](const quic::QuicConnPtr& q) {
    tuic::common::SetCongestionController(q, "bbr", cwnd, profile);
  };
  if (option.RealmOpts.Enable) {
    const auto& ro = option.RealmOpts;
    tls::TLSConfig rt;
    rt.Host = ro.SNI;
    rt.SkipCertVerify = ro.SkipCertVerify;
    rt.FingerPrint = ro.Fingerprint;
    rt.Certificate = ro.Certificate;
    rt.PrivateKey = ro.PrivateKey;
    rt.NextProtos = ro.ALPN;
    // Weak for the same ownership reason as QuicDial; this one needs the outbound itself to reach
    // its dialer at call time.
    std::weak_ptr<Hysteria2> weak = h;
    auto dial = [weak](ContextPtr c, std::string network, std::string address) -> Task<Result<net::ConnPtr>> {
      // The locked pointer stays in the coroutine frame, so the outbound lives until this dial has
      // finished.
      auto self = weak.lock();
      if (!self) co_return Fail("proxy removed");
      co_return co_await self->dialer()->DialContext(c, network, address);
    };
    auto lookup = [](ContextPtr c, std::string host, bool v4, bool v6) -> Task<Result<std::vector<IP>>> {
      auto r = resolver::ProxyHostResolver();
      // Asking for both families, or for neither, falls through to the general lookup.
      if (v4 && !v6) co_return co_await resolver::LookupIPv4WithResolver(c, host, r);
      if (v6 && !v4) co_return co_await resolver::LookupIPv6WithResolver(c, host, r);
      co_return co_await resolver::LookupIPWithResolver(c, host, r);
    };
    auto rc = hysteria2::NewRealmConfig(ro.ServerURL, ro.Token, ro.RealmID, ro.STUNServers, rt, std::move(dial),
                                        std::move(lookup));
    if (!rc) return Fail(rc.error());
    cc.Realm = std::move(*rc);
  }
  auto client = hysteria2::Client::New(std::move(cc));
  if (!client) return Fail(client.error());
  // Set only after every check has passed, so an outbound returned to the caller has its client.
  h->client_ = *client;
  return h;
}

namespace {
const Registrar<Builder> kHysteria2{{"hysteria2"}, &Typed<Hysteria2Option, &NewHysteria2>};
}  // namespace

}  // namespace korvel::outbound
