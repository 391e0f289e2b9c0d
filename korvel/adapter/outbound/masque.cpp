/*
 * Carries connections over a connect-ip tunnel by opening them in a user-space network device and
 * moving IP packets between the device and the tunnel. Each dial first calls run, which starts the
 * device once and sets up a tunnel over HTTP/3 or HTTP/2 if none is running. Three tasks then
 * share that tunnel: one loop for each direction, and a teardown that waits for the tunnel's
 * context. Either loop cancels the context when it ends, and teardown then clears the running flag
 * and closes the carrier, so the next dial builds a new tunnel on the same device. Close cancels
 * the parent context and ends it all for good.
 */
#include "korvel/adapter/outbound/masque.h"

#include <mutex>

#include "korvel/adapter/outbound/nameserver_hook.h"
#include "korvel/adapter/outbound/openvpn.h"
#include "korvel/adapter/outbound/registry.h"
#include "korvel/common/base/first_of.h"
#include "korvel/common/base/format.h"
#include "korvel/common/base/runtime.h"
#include "korvel/common/net/packet/packet.h"
#include "korvel/component/ca/tls_client.h"
#include "korvel/component/dialer/dialer.h"
#include "korvel/component/resolver/resolver.h"
#include "korvel/dns/resolver.h"
#include "korvel/log/log.h"
#include "korvel/transport/tuic/common/quic.h"

namespace korvel::outbound {

namespace {

// A packet loop that sees the same error this many times in a row takes the carrier for failed for good.
constexpr int kEqualErrors = 10;

// These errors mean the carrier is gone, so the loops stop at once; other errors are retried until
// they repeat.
bool carrierClosed(const Error& e) { return e.Is(ErrNetClosing()) || e.Is(ErrClosedPipe()); }

// Counts an error against the last; true when the loop should give up.
struct repeats {
  std::string last;
  int n = 0;
  bool add(const Error& e) {
    // Errors are compared by text. Nine equal errors followed by a different one restart the count
    // at 1, while a tenth equal one ends the loop.
    if (e.Text() == last) ++n;
    else last = e.Text(), n = 1;
    return n >= kEqualErrors;
  }
  void reset() { n = 0, last.clear(); }
};

}  // namespace

// What must outlast a single tunnel. It is shared with the teardown task and the TLS clock,
// neither of which holds the outbound, so both can still use it after the outbound is destroyed.
struct Masque::state {
  std::string name;
  // Parent of every tunnel's context; cancelled by Close and never renewed, so a closed outbound
  // refuses further dials.
  ContextPtr runCtx;
  CancelFunc runCancel;
  // Held through a whole set-up, so that dials arriving together build one tunnel. Waiting for it
  // takes a context and can be given up.
  openvpn::ContextLock runMutex;
  std::atomic<bool> running{false};
  // Stays true once the device has started, whatever becomes of the tunnels.
  std::atomic<bool> runDevice{false};
  std::mutex clockMu;
  ca::TimeSource clock;
};

namespace {

// One set-up tunnel, shared by its three tasks and freed when the last of them drops it.
struct tunnel {
  std::string name;
  masque::IpConnPtr conn;
  std::function<void()> closeCarrier;
  // Set only for HTTP/3, where the UDP socket has to be closed separately from the connection.
  net::PacketConnPtr socket;
  netstack::DevicePtr device;
  ContextPtr ctx;
  CancelFunc cancel;
};

Task<void> teardown(std::shared_ptr<Masque::state> st, std::shared_ptr<tunnel> t) {
  co_await t->ctx->Wait();
  // Cleared first: a dial arriving now starts a new tunnel.
  st->running = false;
  // The IP connection is closed before the transport beneath it, and the socket last.
  t->conn->Close();
  if (t->closeCarrier) t->closeCarrier();
  if (t->socket) t->socket->Close();
}

Task<void> deviceToTunnel(std::shared_ptr<tunnel> t) {
  std::vector<uint8_t> buf(16384);
  repeats rep;
  while (!t->ctx->Done()) {
    // The device outlives the tunnel: a read left waiting would take the next tunnel's first packet.
    auto r = co_await FirstOf(t->device->Read(buf), t->ctx->Wait());
    // Index 1 means that the context ended before a packet arrived.
    if (r.index() == 1) break;
    auto& n = std::get<0>(r);
    if (!n) {
      // An error that comes with cancellation is part of a normal end and is not logged.
      if (!t->ctx->Done()) log::Errorln("[Masque](%s) error reading from TUN device: %v", t->name, n.error());
      break;
    }
    auto icmp = co_await t->conn->WritePacket(std::span(buf.data(), *n));
    if (!icmp) {
      if (carrierClosed(icmp.error())) {
        log::Errorln("[Masque](%s) connection closed while writing to IP connection: %v", t->name, icmp.error());
        break;
      }
      log::Warnln("[Masque](%s) error writing to IP connection: %v, continuing...", t->name, icmp.error());
      // A failed packet is dropped, not sent again; the loop goes on with the next one.
      if (rep.add(icmp.error())) break;
      continue;
    }
    rep.reset();
    // The tunnel may answer a packet with an ICMP message, which goes back into the device.
    // Failing to deliver it is only logged, since the tunnel itself still works.
    if (!icmp->empty())
      if (auto e = t->device->Write(*icmp))
        log::Warnln("[Masque](%s) error writing ICMP to TUN device: %v, continuing...", t->name, e);
  }
  // Ends the other loop as well and lets teardown proceed.
  t->cancel();
}

Task<void> tunnelToDevice(std::shared_ptr<tunnel> t) {
  repeats rep;
  while (!t->ctx->Done()) {
    auto p = co_await t->conn->ReadPacket();
    if (!p) {
      if (carrierClosed(p.error())) {
        log::Errorln("[Masque](%s) connection closed while reading from IP connection: %v", t->name, p.error());
        break;
      }
      log::Warnln("[Masque](%s) error reading from IP connection: %v, continuing...", t->name, p.error());
      if (rep.add(p.error())) break;
      continue;
    }
    rep.reset();
    // Unlike the ICMP case above, a device that refuses incoming packets ends the tunnel.
    if (auto e = t->device->Write(*p)) {
      log::Errorln("[Masque](%s) error writing to TUN device: %v", t->name, e);
      break;
    }
  }
  t->cancel();
}

}  // namespace

Result<std::vector<Prefix>> MasqueOption::Prefixes() const {
  std::vector<Prefix> out;
  auto parse = [&](std::string text, const char* bits, const char* what) -> Error {
    // Text that already has a slash keeps its own prefix length.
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
  // Either family alone is enough; only having neither is an error.
  if (out.empty()) return Fail("missing local address");
  return out;
}

Masque::Masque(BaseOption base, MasqueOption option)
    : Base(std::move(base)), st_(std::make_shared<state>()), option_(std::move(option)) {}

// Close also copes with an object that NewMasque has not finished, whose state has no context yet.
Masque::~Masque() { Close(); }

void Masque::SetClock(ca::TimeSource now) {
  std::lock_guard lk(st_->clockMu);
  st_->clock = std::move(now);
}

bool Masque::Running() const { return st_->running; }

constant::ProxyInfo Masque::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.Basic.DialerProxy;
  return info;
}

// Returns without error when a tunnel is up, building one if needed. The caller's context bounds
// the set-up only; the tunnel itself lives under runCtx, so it survives the dial that made it.
Task<Error> Masque::run(ContextPtr ctx) {
  auto st = st_;
  if (auto e = st->runCtx->Err()) co_return e;
  if (st->running) co_return Error();
  // If the outbound was closed during the wait, that error is reported in place of the caller's
  // own.
  if (auto e = co_await st->runMutex.Lock(ctx)) co_return st->runCtx->Err() ? st->runCtx->Err() : e;
  struct unlocker {
    openvpn::ContextLock& l;
    ~unlocker() { l.Unlock(); }
  } unlock{st->runMutex};
  // Checked again under the lock, because another dial may have built the tunnel or Close may have
  // run in the meantime.
  if (st->running) co_return Error();
  if (auto e = st->runCtx->Err()) co_return e;
  if (!st->runDevice) {
    if (auto e = tunDevice_->Start()) co_return e;
    // Set only after success, so a failed start is tried again by the next dial.
    st->runDevice = true;
  }

  auto t = std::make_shared<tunnel>();
  t->name = Name();
  t->device = tunDevice_;
  if (h2Transport_) {
    auto r = co_await masque::ConnectTunnelH2(ctx, *h2Transport_, uri_);
    if (!r) co_return r.error();
    t->conn = r->conn;
    t->closeCarrier = [c = r->transport] { c->Close(); };
  } else {
    auto q = co_await tuic::common::DialQuic(ctx, Addr(), DialOptions(), dialer(), tlsConfig_, quicConfig_, false);
    if (!q) {
      if (masque::IsLoginRefused(q.error())) co_return masque::ErrLoginFailed();
      co_return q.error();
    }
    tuic::common::SetCongestionController(q->conn, option_.CongestionController, int(option_.CWND), option_.BBRProfile);
    auto r = co_await masque::ConnectTunnel(ctx, q->conn, uri_);
    if (!r) {
      // No tunnel has taken over the connection and its socket yet, so they must be closed here.
      q->conn->CloseWithError(0, "");
      q->socket->Close();
      co_return r.error();
    }
    t->conn = r->conn;
    t->closeCarrier = [c = r->transport] { c->Close(); };
    t->socket = q->socket;
  }
  // Set before the tasks start; set afterwards, it could overwrite the false written by a quick
  // teardown and leave dials using a dead tunnel.
  st->running = true;
  auto [cctx, ccancel] = Context::WithCancel(st->runCtx);
  // All three tasks read the context, so it has to be in place before they are spawned.
  t->ctx = cctx, t->cancel = ccancel;
  runtime::Spawn(teardown(st, t));
  runtime::Spawn(deviceToTunnel(t));
  runtime::Spawn(tunnelToDevice(t));
  co_return Error();
}

Task<Result<constant::ConnPtr>> Masque::DialContext(ContextPtr ctx, MetadataPtr m) {
  if (auto e = co_await run(ctx)) co_return Fail(e);
  co_return co_await dialOnDevice(std::move(ctx), *this, tunDevice_, resolver_, std::move(m));
}

Task<Error> Masque::ResolveUDP(ContextPtr ctx, MetadataPtr m) {
  co_return co_await resolveUDPForDevice(std::move(ctx), std::move(m), prefer(), resolver_);
}

Task<Result<constant::PacketConnPtr>> Masque::ListenPacketContext(ContextPtr ctx, MetadataPtr m) {
  if (auto e = co_await run(ctx)) co_return Fail(e);
  // Resolution runs after the tunnel is up, since resolver_ may send its queries through it.
  if (auto e = co_await resolveUDPForDevice(ctx, m, prefer(), resolver_)) co_return Fail(e);
  co_return listenUDPOnDevice(tunDevice_, *this, m,
                              [this](ContextPtr c, MetadataPtr md) { return ResolveUDP(std::move(c), std::move(md)); });
}

Error Masque::Close() {
  // Nothing was started if there is no context. Otherwise cancelling it wakes teardown, which
  // closes the carrier.
  if (!st_ || !st_->runCtx) return {};
  st_->runCancel();
  if (tunDevice_) tunDevice_->Close();
  return {};
}

Result<std::shared_ptr<Masque>> NewMasque(MasqueOption option, const BuildContext& ctx) {
  // The outside service's defaults are not ours to name: both must be given.
  if (option.URI.empty()) return Fail("masque: uri is required");
  if (option.SNI.empty()) return Fail("masque: sni is required");
  std::string host = option.Server;
  // A colon marks an IPv6 literal, which needs brackets before the port can be appended.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  const std::string addr = host + ":" + std::to_string(option.Port);

  auto priv = masque::ParsePrivateKey(option.PrivateKey);
  if (!priv) return Fail(priv.error());
  auto pub = masque::ParsePublicKey(option.PublicKey);
  if (!pub) return Fail(pub.error());
  auto st = std::make_shared<Masque::state>();
  // Reads the clock at call time, so SetClock also affects the TLS config that has already been
  // made. The replacement runs under clockMu and must not call SetClock itself.
  ca::TimeSource clock = [st] {
    std::lock_guard lk(st->clockMu);
    return st->clock ? st->clock() : std::chrono::system_clock::now();
  };
  auto tlsConfig = masque::PrepareTlsConfig(*priv, *pub, option.SNI, option.SkipCertVerify, clock);
  if (!tlsConfig) return Fail(Errorf("failed to prepare TLS config: %v\n", tlsConfig.error()));

  auto prefixes = option.Prefixes();
  if (!prefixes) return Fail(prefixes.error());
  auto dev = netstack::NewDevice(*prefixes, option.MTU ? int(option.MTU) : 1280);
  if (!dev) return Fail(Errorf("create device: %w", dev.error()));

  std::vector<dns::NameServer> servers;
  // Without both settings resolver_ stays null and is passed on that way.
  if (option.RemoteDNSResolve && !option.DNS.empty()) {
    auto& hook = NameServerParseHook();
    if (!hook) return Fail("masque: no nameserver parser is installed");
    auto parsed = hook(option.DNS);
    if (!parsed) return Fail(parsed.error());
    servers = std::move(*parsed);
  }

  auto b = NodeBaseOption(constant::AdapterType::Masque, option.Name, addr, option.UDP, option.Basic, ctx);
  b.TFO = b.MPTCP = false;
  auto basic = option.Basic;
  // Read before option is moved away on the next line, as is basic above.
  const bool h2 = option.Network == "h2";
  auto o = std::make_shared<Masque>(std::move(b), std::move(option));
  // Replaces the state made by the constructor, because the TLS clock has already captured this
  // one and SetClock must reach it.
  o->st_ = st;
  st->name = o->Name();
  auto [life, cancel] = Context::WithCancel(Context::Background());
  st->runCtx = life, st->runCancel = cancel;
  o->setDialer(basic.NewDialer(o->DialOptions(), ctx));
  o->tlsConfig_ = *tlsConfig;
  o->uri_ = o->option_.URI;
  o->tunDevice_ = *dev;
  o->quicConfig_.enableDatagrams = true;
  o->quicConfig_.initialPacketSize = 1242;
  o->quicConfig_.keepAlivePeriod = std::chrono::seconds(30);
  if (h2) {
    // A copy, so that changing the protocol list leaves the prepared config as it was.
    auto tc = std::make_shared<ca::TLSConfig>(**tlsConfig);
    tc->NextProtos = {"h2"};
    o->tlsConfig_ = tc;
    o->h2Transport_ = std::make_shared<masque::H2Transport>();
    // Not owning: the transport lives inside this outbound.
    std::weak_ptr<Masque> weak = o;
    o->h2Transport_->dial = [weak, tc](ContextPtr c) -> Task<Result<net::ConnPtr>> {
      auto self = weak.lock();
      if (!self) co_return Fail(ErrNetClosing());
      auto raw = co_await self->dialer()->DialContext(c, "tcp", self->Addr());
      if (!raw) co_return Fail(raw.error());
      auto tls = co_await ca::Client(*raw, tc);
      if (!tls) co_return Fail(tls.error());
      co_return net::ConnPtr(*tls);
    };
  }
  if (!servers.empty()) {
    // An aliasing pointer with no owner. The outbound owns the resolver, which holds these
    // servers, so an owning pointer would form a cycle and the outbound would never be destroyed.
    ProxyAdapterPtr self(ProxyAdapterPtr{}, o.get());
    for (auto& s : servers) s.ProxyAdapter = self;
    dns::Config c;
    c.NameServer = std::move(servers);
    o->resolver_ = dns::NewResolver(c).Main;
  }
  return o;
}

namespace {
const Registrar<Builder> kMasque{{"masque"}, &Typed<MasqueOption, &NewMasque>};
}  // namespace

}  // namespace korvel::outbound
