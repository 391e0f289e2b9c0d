/*
 * Turns a set of options into a tunnel: packets from a user-space network stack pass through a
 * WireGuard engine and leave by a bind that sits on the outbound's own dialer. NewWireGuard checks
 * the options, converts the keys and wires the parts together, but sends no configuration. The
 * first dial or listen does that through init(), which builds the "set" text, hands it to the
 * engine and brings both ends up. Later calls pass through init() again, where server addresses
 * are resolved anew once the refresh interval has run out. The atomics and initMutex_ let several
 * dials arrive at once.
 */
#include "korvel/adapter/outbound/wireguard.h"

#include "korvel/adapter/outbound/nameserver_hook.h"
#include "korvel/adapter/outbound/openvpn.h"
#include "korvel/adapter/outbound/registry.h"
#include "korvel/common/base/base64.h"
#include "korvel/common/base/first_of.h"
#include "korvel/common/base/format.h"
#include "korvel/common/net/packet/packet.h"
#include "korvel/component/dialer/dialer.h"
#include "korvel/component/proxydialer/proxydialer.h"
#include "korvel/component/resolver/resolver.h"
#include "korvel/component/slowdown/backoff.h"
#include "korvel/dns/resolver.h"
#include "korvel/log/log.h"
#include "korvel/transport/wireguard/ipc.h"

namespace korvel::outbound {

using namespace std::chrono_literals;

namespace {

// Standard base64 to lowercase hexadecimal.
Result<std::string> base64ToHex(const std::string& in) {
  auto d = DecodeBase64(in, Base64::Std, Base64Check::Exact);
  if (!d.ok) return Fail("illegal base64 data at input byte " + std::to_string(d.faultAt));
  static const char* digits = "0123456789abcdef";
  std::string out;
  // The unsigned type keeps bytes from 0x80 up positive, so both indexes stay within 0 to 15: 0xAF
  // gives 10 and 15, hence "af".
  for (unsigned char c : d.bytes) out += digits[c >> 4], out += digits[c & 15];
  return out;
}

// Copies at most three bytes and leaves the rest zero: {7} becomes {7, 0, 0}. NewWireGuard has
// already refused non-empty values of another length.
wireguard::Reserved padded(const std::vector<uint8_t>& r) {
  wireguard::Reserved out{};
  for (size_t i = 0; i < r.size() && i < 3; ++i) out[i] = r[i];
  return out;
}

// Unmap() makes an IPv4-mapped IPv6 address count as IPv4 here and in anyNotIPv4(), so the two
// agree on which family a prefix belongs to.
bool anyIPv4(const std::vector<Prefix>& ps) {
  for (auto& p : ps)
    if (p.Addr().Unmap().Is4()) return true;
  return false;
}
bool anyNotIPv4(const std::vector<Prefix>& ps) {
  for (auto& p : ps)
    if (!p.Addr().Unmap().Is4()) return true;
  return false;
}

}  // namespace

HostPort WireGuardPeerOption::Addr() const {
  if (auto ip = IP::Parse(Server)) return HostPort(ip->Unmap(), uint16_t(Port));
  return HostPort(Server, uint16_t(Port));
}

// Either address may be left out, but not both. The first text that does not parse ends the work,
// and its error carries the text as completed with the prefix length.
Result<std::vector<Prefix>> WireGuardOption::Prefixes() const {
  std::vector<Prefix> out;
  auto parse = [&](std::string text, const char* bits, const char* what) -> Error {
    if (text.find('/') == std::string::npos) text += bits;
    auto p = Prefix::Parse(text);
    if (!p || !p->IsValid()) return Errorf("%s: %w", what, Error("netip.ParsePrefix(" + Quote(text) + "): bad prefix"));
    out.push_back(*p);
    return {};
  };
  if (!IP.empty())
    if (auto e = parse(IP, "/32", "ip address parse error")) return Fail(e);
  if (!IPv6.empty())
    if (auto e = parse(IPv6, "/128", "ipv6 address parse error")) return Fail(e);
  if (out.empty()) return Fail("missing local address");
  return out;
}

void wgSingErrorHandler::NewError(ContextPtr, Error e) const {
  // Closed connections, cancellation, time-outs and resets are a normal end of a connection, so
  // they go to the debug log and leave the error log to real trouble.
  if (e.Is(ErrNetClosing()) || e.Is(ErrCanceled()) || e.Is(ErrDeadlineExceeded()) || e.Timeout() ||
      e.Code() == ECONNRESET || e.Code() == EPIPE) {
    log::Debugln("[WG](%s) connection closed: %s", name, e.Text());
    return;
  }
  log::Errorln("[WG](%s) %s", name, e.Text());
}

// Leaves bind_, device_ and tunDevice_ null; NewWireGuard fills them before it hands the object
// out, and the dial methods rely on that.
WireGuard::WireGuard(BaseOption base, WireGuardOption option)
    : Base(std::move(base)), option_(std::move(option)), now_([] { return std::chrono::system_clock::now(); }) {}

WireGuard::~WireGuard() { Close(); }

int64_t WireGuard::nowNanos() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now_().time_since_epoch()).count();
}

constant::ProxyInfo WireGuard::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.Basic.DialerProxy;
  return info;
}

// Both ways out unmap the address. genIpcConf() compares the result with the stored one, and the
// same address in two notations would look like a move.
Task<Result<AddrPort>> WireGuard::resolve(ContextPtr ctx, const HostPort& addr) {
  if (addr.IsIP()) co_return AddrPort(addr.Addr().Unmap(), addr.Port());
  auto ap = co_await resolveUDPAddr(std::move(ctx), "udp", addr.String(), prefer());
  if (!ap) co_return Fail(ap.error());
  co_return AddrPort(ap->Addr().Unmap(), ap->Port());
}

// In the "set" text a public_key line opens a peer, and the lines after it belong to that peer.
// The private key and the AmneziaWG values concern the whole device, so they must come first. A
// name that does not resolve fails the whole text, and the engine then gets none of it.
Task<Result<std::string>> WireGuard::genIpcConf(ContextPtr ctx, bool update) {
  std::string s;
  auto line = [&s](std::string_view k, const std::string& v) { s.append(k).append("=").append(v).append("\n"); };
  if (!update) {
    line("private_key", option_.PrivateKey);
    if (auto& a = option_.AmneziaWG) {
      // Zero numbers, and empty texts below, produce no line at all, so the engine is not told
      // about a value the options leave unset.
      auto num = [&](const char* k, int64_t v) {
        if (v) line(k, std::to_string(v));
      };
      auto txt = [&](const char* k, const std::string& v) {
        if (!v.empty()) line(k, v);
      };
      num("jc", a->JC), num("jmin", a->JMin), num("jmax", a->JMax), num("s1", a->S1), num("s2", a->S2);
      num("s3", a->S3), num("s4", a->S4);
      txt("h1", a->H1), txt("h2", a->H2), txt("h3", a->H3), txt("h4", a->H4);
      txt("i1", a->I1), txt("i2", a->I2), txt("i3", a->I3), txt("i4", a->I4), txt("i5", a->I5);
      txt("j1", a->J1), txt("j2", a->J2), txt("j3", a->J3);
      num("itime", a->ITime);
    }
  }
  const auto keepalive = [&] {
    if (option_.PersistentKeepalive != 0) line("persistent_keepalive_interval", std::to_string(option_.PersistentKeepalive));
  };
  if (!option_.Peers.empty()) {
    for (size_t i = 0; i < option_.Peers.size(); ++i) {
      const auto& peer = option_.Peers[i];
      const HostPort addr = peer.Addr();
      auto ep = co_await resolve(ctx, addr);
      if (!ep) co_return Fail(Errorf("resolve endpoint domain for peer %d: %w", int64_t(i), ep.error()));
      auto& known = serverAddrMap_[addr.String()];
      // On a refresh a peer whose server resolves as before adds nothing. If no address has
      // changed, the text stays empty. A move from one address to another yields three lines:
      // public_key, update_only and the new endpoint.
      if (update && known == *ep) continue;
      known = *ep;
      // With a single peer the bind works in connect mode, so it has to learn the resolved address
      // as well as the engine.
      if (option_.Peers.size() == 1) bind_->SetConnectAddr(*ep);
      line("public_key", peer.PublicKey);
      // Tells the engine to change a peer it already has and not to create one.
      if (update) line("update_only", "true");
      line("endpoint", ep->String());
      // The bytes are stored per endpoint, so a peer that has moved needs them entered again under
      // its new address. This therefore comes before the refresh leaves the loop body.
      if (!peer.Reserved.empty()) bind_->SetReservedForEndpoint(*ep, padded(peer.Reserved));
      // The shared key, allowed addresses and keepalive were given at first setup and do not
      // depend on the address.
      if (update) continue;
      if (!peer.PreSharedKey.empty()) line("preshared_key", peer.PreSharedKey);
      for (auto& a : peer.AllowedIPs) line("allowed_ip", a);
      keepalive();
    }
    co_return s;
  }
  if (!connectAddr_) co_return s;
  auto ep = co_await resolve(ctx, *connectAddr_);
  if (!ep) co_return Fail(Errorf("resolve endpoint domain: %w", ep.error()));
  auto& known = serverAddrMap_[connectAddr_->String()];
  if (update && known == *ep) co_return s;
  known = *ep;
  bind_->SetConnectAddr(*ep);
  line("public_key", option_.Peer.PublicKey);
  if (update) line("update_only", "true");
  line("endpoint", ep->String());
  if (update) co_return s;
  if (!option_.Peer.PreSharedKey.empty()) line("preshared_key", option_.Peer.PreSharedKey);
  if (anyIPv4(localPrefixes_)) line("allowed_ip", "0.0.0.0/0");
  if (anyNotIPv4(localPrefixes_)) line("allowed_ip", "::/0");
  keepalive();
  co_return s;
}

// Runs the setup once. The first test spares later dials the lock; the second catches a dial that
// waited while another finished the work. Engine and device errors are kept in initErr_ and
// returned to every later caller, whereas a failed name lookup is not kept, so the next dial tries
// again.
Task<Error> WireGuard::init0(ContextPtr ctx) {
  if (initOk_) co_return Error();
  if (auto e = co_await initMutex_.Lock(ctx)) co_return e;
  // Releases the lock on each co_return below.
  struct unlocker {
    openvpn::ContextLock& l;
    ~unlocker() { l.Unlock(); }
  } unlock{initMutex_};
  if (initOk_) co_return Error();
  if (initErr_) co_return initErr_;
  // An earlier attempt may have stopped at a failed lookup after storing some peers, so both
  // tables start empty.
  bind_->ResetReservedForEndpoint();
  serverAddrMap_.clear();
  // The text holds the keys: it goes to the engine and nowhere else.
  auto conf = co_await genIpcConf(ctx, false);
  if (!conf) co_return conf.error();
  if (auto e = device_->IpcSet(*conf)) {
    initErr_ = Errorf("setup wireguard: %w", e);
    co_return initErr_;
  }
  // The refresh interval counts from here.
  serverAddrTime_ = nowNanos();
  if (auto e = tunDevice_->Start()) {
    initErr_ = e;
    co_return initErr_;
  }
  if (auto e = device_->Up()) {
    initErr_ = e;
    co_return initErr_;
  }
  // Set last, because callers that see it true skip the lock and use the device at once.
  initOk_ = true;
  co_return Error();
}

Task<void> WireGuard::updateServerAddr(ContextPtr ctx) {
  const int64_t interval = option_.RefreshServerIPInterval;
  if (interval == 0) co_return;
  // The interval is in seconds and the clock in nanoseconds: 60 becomes 60,000,000,000, and a
  // refresh starts only when more than that has passed.
  if (nowNanos() - serverAddrTime_.load() <= interval * 1'000'000'000) co_return;
  // One caller does the refresh; others arriving meanwhile go on with the endpoints already set.
  if (serverAddrBusy_.exchange(true)) co_return;
  auto conf = co_await genIpcConf(ctx, true);
  // A failed refresh is logged and does not fail the dial. The timestamp keeps its old value, so
  // the next init() starts a refresh again.
  if (!conf) {
    log::Warnln("[WG](%s)UpdateServerAddr failed to generate wireguard ipc conf: %s", Name(), conf.error().Text());
  } else if (auto e = device_->IpcSet(*conf)) {
    log::Warnln("[WG](%s)UpdateServerAddr failed to update wireguard ipc conf: %s", Name(), e.Text());
  } else {
    serverAddrTime_ = nowNanos();
  }
  serverAddrBusy_ = false;
}

Task<Error> WireGuard::init(ContextPtr ctx) {
  if (auto e = co_await init0(ctx)) co_return e;
  co_await updateServerAddr(ctx);
  co_return Error();
}

namespace {

// A peer that has not answered the handshake by then is taken for one that never will (wrong key, nobody there).
constexpr auto kAnswerWindow = std::chrono::seconds(5);

}  // namespace

// Without an engine, or with a key that does not parse, the answer is true, so a dial is not held
// to the answer window when nothing can be measured. Among several peers one session is enough.
bool WireGuard::peerAnswered() {
  auto* engine = device_->engine();
  if (!engine) return true;
  auto has = [engine](const std::string& hex) {
    auto k = wireguard::ParseHexKey(hex);
    return !k || engine->Peer(*k).hasSession;
  };
  if (option_.Peers.empty()) return has(option_.Peer.PublicKey);
  for (const auto& p : option_.Peers)
    if (has(p.PublicKey)) return true;
  return false;
}

// Made to race against a dial in DialContext(). Once a peer has a session it must not return,
// since that would end the race before the dial is done, so it waits for the context instead.
Task<Error> WireGuard::awaitAnswer(ContextPtr ctx) {
  const auto until = std::chrono::steady_clock::now() + kAnswerWindow;
  while (!peerAnswered()) {
    if (std::chrono::steady_clock::now() >= until) {
      // connectAddr_ is unset only with two or more peers, so front() exists in that case; the
      // message then names the first of them.
      const HostPort server = connectAddr_ ? *connectAddr_ : option_.Peers.front().Addr();
      co_return Error("no handshake answer from " + server.String() + " within " +
                      std::to_string(kAnswerWindow.count()) + " s");
    }
    // Index 0 means the 100 ms pause ran out and the peers are looked at again; otherwise the
    // context ended first.
    auto slept = co_await FirstOf(Sleep(std::chrono::milliseconds(100)), ctx->Wait());
    if (slept.index() != 0) co_return ctx->Err();
  }
  co_await ctx->Wait();
  co_return ctx->Err();
}

Task<Result<constant::ConnPtr>> WireGuard::DialContext(ContextPtr ctx, MetadataPtr m) {
  if (auto e = co_await init(ctx)) co_return Fail(e);
  if (peerAnswered()) co_return co_await dialOnDevice(std::move(ctx), *this, tunDevice_, resolver_, std::move(m));
  // The first packet of the dial starts the handshake; a peer that stays silent ends it with the reason, not
  // with the dial's own deadline.
  auto r = co_await FirstOf(dialOnDevice(ctx, *this, tunDevice_, resolver_, std::move(m)), awaitAnswer(ctx));
  // Index 0 is the dial's own outcome, success or failure; index 1 is the silent peer or the ended
  // context.
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return Fail(std::get<1>(r));
}

Task<Error> WireGuard::ResolveUDP(ContextPtr ctx, MetadataPtr m) {
  co_return co_await resolveUDPForDevice(std::move(ctx), std::move(m), prefer(), resolver_);
}

Task<Result<constant::PacketConnPtr>> WireGuard::ListenPacketContext(ContextPtr ctx, MetadataPtr m) {
  if (auto e = co_await init(ctx)) co_return Fail(e);
  if (auto e = co_await resolveUDPForDevice(ctx, m, prefer(), resolver_)) co_return Fail(e);
  co_return listenUDPOnDevice(tunDevice_, *this, m,
                              [this](ContextPtr c, MetadataPtr md) { return ResolveUDP(std::move(c), std::move(md)); });
}

Error WireGuard::Close() {
  // device_ is still null if NewWireGuard gives up after creating the object, for example when the
  // stack device fails, and the destructor comes through here.
  if (device_) device_->Close();
  return {};
}

// Checks of the options come first, so a bad key or prefix returns before any object exists. Keys
// are rewritten in place from base64 to hexadecimal, the form genIpcConf() and peerAnswered()
// expect.
Result<std::shared_ptr<WireGuard>> NewWireGuard(WireGuardOption option, const BuildContext& ctx) {
  auto b = NodeBaseOption(constant::AdapterType::WireGuard, option.Name,
                          JoinHostPort(option.Peer.Server, std::to_string(option.Peer.Port)), option.UDP,
                          option.Basic, ctx);
  b.XUDP = b.TFO = b.MPTCP = false;

  wireguard::Reserved reserved{};
  if (!option.Peer.Reserved.empty()) {
    if (option.Peer.Reserved.size() != 3)
      return Fail("invalid reserved value, required 3 bytes, got " + std::to_string(option.Peer.Reserved.size()));
    reserved = padded(option.Peer.Reserved);
  }
  // Set for the inline peer or a single listed one. With two or more peers it stays empty, as
  // there is no one address to connect to.
  std::optional<HostPort> connectAddr;
  if (option.Peers.size() == 1) connectAddr = option.Peers[0].Addr();
  else if (option.Peers.empty()) connectAddr = option.Peer.Addr();

  auto prefixes = option.Prefixes();
  if (!prefixes) return Fail(prefixes.error());
  auto priv = base64ToHex(option.PrivateKey);
  if (!priv) return Fail(Errorf("decode private key: %w", priv.error()));
  option.PrivateKey = *priv;
  // A non-empty list replaces the inline peer, whose keys are then not even decoded.
  if (!option.Peers.empty()) {
    for (size_t i = 0; i < option.Peers.size(); ++i) {
      auto& p = option.Peers[i];
      auto pub = base64ToHex(p.PublicKey);
      if (!pub) return Fail(Errorf("decode public key for peer %d: %w", int64_t(i), pub.error()));
      p.PublicKey = *pub;
      if (!p.PreSharedKey.empty()) {
        auto psk = base64ToHex(p.PreSharedKey);
        if (!psk) return Fail(Errorf("decode pre shared key for peer %d: %w", int64_t(i), psk.error()));
        p.PreSharedKey = *psk;
      }
      // Listed peers get exactly the ranges they name, unlike the inline peer, whose ranges follow
      // from the local prefixes.
      if (p.AllowedIPs.empty()) return Fail("missing allowed_ips for peer " + std::to_string(i));
      if (!p.Reserved.empty() && p.Reserved.size() != 3)
        return Fail("invalid reserved value for peer " + std::to_string(i) + ", required 3 bytes, got " +
                    std::to_string(p.Reserved.size()));
    }
  } else {
    auto pub = base64ToHex(option.Peer.PublicKey);
    if (!pub) return Fail(Errorf("decode peer public key: %w", pub.error()));
    option.Peer.PublicKey = *pub;
    if (!option.Peer.PreSharedKey.empty()) {
      auto psk = base64ToHex(option.Peer.PreSharedKey);
      if (!psk) return Fail(Errorf("decode pre shared key: %w", psk.error()));
      option.Peer.PreSharedKey = *psk;
    }
  }

  std::vector<dns::NameServer> servers;
  if (option.RemoteDNSResolve && !option.DNS.empty()) {
    auto& hook = NameServerParseHook();
    if (!hook) return Fail("wireguard: no nameserver parser is installed");
    auto parsed = hook(option.DNS);
    if (!parsed) return Fail(parsed.error());
    servers = std::move(*parsed);
  }

  // Taken out now because option is moved into the object a few lines below.
  auto basic = option.Basic;
  const bool amnezia = option.AmneziaWG.has_value();
  const int workers = int(option.Workers);
  const int mtu = option.MTU ? int(option.MTU) : 1408;
  auto w = std::make_shared<WireGuard>(std::move(b), std::move(option));
  w->setDialer(basic.NewDialer(w->DialOptions(), ctx));
  w->connectAddr_ = connectAddr;
  w->localPrefixes_ = *prefixes;

  auto dialer = proxydialer::NewSingDialer(proxydialer::NewSlowDownDialer(w->dialer(), slowdown::New()));
  wireguard::ClientBindOptions bo;
  bo.ctx = Context::Background();
  bo.errorHandler = [h = wgSingErrorHandler{w->Name()}](ContextPtr c, Error e) { h.NewError(std::move(c), std::move(e)); };
  bo.dialer = std::move(dialer);
  bo.connect = w->option_.Peers.size() < 2;
  // Only an IP literal is known at this point; a host name is resolved at first use, when
  // genIpcConf() passes the address to the bind.
  if (connectAddr && connectAddr->IsIP()) bo.connectAddr = connectAddr->ToAddrPort();
  bo.reserved = reserved;
  bo.rewriteReserved = !amnezia;
  w->bind_ = std::make_shared<wireguard::ClientBind>(std::move(bo));

  auto dev = netstack::NewDevice(*prefixes, mtu);
  if (!dev) return Fail(Errorf("create WireGuard device: %w", dev.error()));
  w->tunDevice_ = *dev;
  // The callbacks hold a copy of the name, not w: the device belongs to w, and an owning pointer
  // back would keep both alive for good.
  wireguard::Logger logger{
      [name = w->Name()](const std::string& m) { log::Debugln("[WG](%s) %s", name, m); },
      [name = w->Name()](const std::string& m) { log::Errorln("[WG](%s) %s", name, m); },
  };
  w->device_ = amnezia ? wireguard::NewAmneziaDevice(w->tunDevice_, w->bind_, std::move(logger), workers)
                       : wireguard::NewDevice(w->tunDevice_, w->bind_, std::move(logger), workers);

  if (!servers.empty()) {
    // Not owning: the resolver lives inside this outbound.
    ProxyAdapterPtr self(ProxyAdapterPtr{}, w.get());
    // Name server traffic is directed through this outbound, so names given to resolver_ are
    // looked up inside the tunnel.
    for (auto& s : servers) s.ProxyAdapter = self;
    dns::Config c;
    c.NameServer = std::move(servers);
    w->resolver_ = dns::NewResolver(c).Main;
  }
  return w;
}

namespace {
// Constructed during static initialisation, which makes the builder known under "wireguard"
// without a call from elsewhere.
const Registrar<Builder> kWireGuard{{"wireguard"}, &Typed<WireGuardOption, &NewWireGuard>};
}  // namespace

}  // namespace korvel::outbound
