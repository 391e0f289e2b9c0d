/*
 * Keeps at most one tunnel session per outbound and opens TCP and UDP inside its stack device.
 * Dials, UDP resolves and packet listens first go through run, which hands back the live device or
 * connects, handshakes and spawns the session tasks. Two tasks pump IP packets between device and
 * client and two optional timers watch for silence; the first to end stops the session, and a
 * later use starts another. The tasks share the state by pointer, and its client, device and
 * running flag change under runLock.
 */
#include "korvel/adapter/outbound/openvpn.h"

#include <atomic>

#include "korvel/adapter/outbound/nameserver_hook.h"
#include "korvel/adapter/outbound/registry.h"
#include "korvel/common/base/first_of.h"
#include "korvel/common/base/format.h"
#include "korvel/common/base/runtime.h"
#include "korvel/common/net/packet/packet.h"
#include "korvel/component/dialer/dialer.h"
#include "korvel/component/resolver/resolver.h"
#include "korvel/dns/resolver.h"
#include "korvel/log/log.h"

namespace korvel::outbound {

using namespace std::chrono_literals;

struct OpenVPN::state {
  std::string name;
  // Lives from NewOpenVPN until Close and is the parent of each session's context, so cancelling
  // it ends a session whoever started it.
  ContextPtr runCtx;
  CancelFunc runCancel;
  openvpn::ContextLock runLock;
  // Under runLock.
  openvpn::ClientPtr client;
  netstack::DevicePtr tunDevice;
  // Kept when a session ends: stopSession clears the client and device but leaves this for the
  // next session.
  resolver::ResolverPtr resolver;
  bool running = false;
};

namespace {

// "1m0s", "45s": whole seconds, leading zero units left out.
std::string roundedDuration(std::chrono::nanoseconds d) {
  // Half a second is added before the division to round to the nearest second: 59.6 s becomes 60
  // and prints as "1m0s".
  int64_t s = (d.count() + 500'000'000) / 1'000'000'000;
  std::string out;
  // Once there are hours, minutes are printed even if zero: 3661 gives "1h1m1s" and 3600 gives
  // "1h0m0s".
  if (s >= 3600) out += std::to_string(s / 3600) + "h", s %= 3600, out += std::to_string(s / 60) + "m", s %= 60;
  else if (s >= 60) out += std::to_string(s / 60) + "m", s %= 60;
  return out + std::to_string(s) + "s";
}

template <class T>
std::string listText(const std::vector<T>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) s += (i ? " " : "") + v[i].String();
  return s + "]";
}

bool isCancel(const Error& e) { return e.Is(ErrCanceled()) || e.Is(ErrDeadlineExceeded()); }
// Errors that closing the client or device can cause in a task still using them; the loops mostly
// treat these as a normal end and log nothing.
bool isClosed(const Error& e) {
  return e.Is(ErrNetClosing()) || e.Is(ErrClosedPipe()) || e.Is(ErrEOF()) || e.Code() == EBADF;
}

// Lets run report a cancelled caller or a closed outbound as such, instead of as the dial or
// handshake error that the cancellation caused.
Error contextErr(const ContextPtr& caller, const ContextPtr& life) {
  if (auto e = caller->Err()) return e;
  return life->Err();
}

// A context of the caller's that also ends with the outbound's life; release undoes both.
struct linked {
  ContextPtr ctx;
  CancelFunc cancel;
  Context::Registration reg;
  void release() {
    reg.Stop();
    if (cancel) cancel();
  }
};

// The context derives from the caller's, and a callback on life cancels it too, so either one
// ending wakes whatever waits on it. A timeout, when given, counts from this call.
linked link(const ContextPtr& caller, const ContextPtr& life, std::optional<std::chrono::seconds> timeout) {
  linked l;
  auto made = timeout ? Context::WithTimeout(caller, *timeout) : Context::WithCancel(caller);
  l.ctx = made.first, l.cancel = made.second;
  l.reg = life->AfterFunc([f = made.second] { f(); });
  return l;
}

struct session {
  openvpn::ClientPtr client;
  netstack::DevicePtr device;
  ContextPtr ctx;
  CancelFunc cancel;
  std::atomic<bool> stopped{false};
};

// Runs once per session, from whichever task ends first.
Task<void> stopSession(std::shared_ptr<OpenVPN::state> st, std::shared_ptr<session> s) {
  // exchange returns the old value, so the first task to arrive does the work and the others leave
  // here.
  if (s->stopped.exchange(true)) co_return;
  // Cancelling and closing come before the wait for the lock, so the session's other tasks wake up
  // even while someone else holds it.
  s->cancel();
  s->client->Close();
  s->device->Close();
  (void)co_await st->runLock.Lock(Context::Background());
  // Close may already have taken the client out of the state; the comparison then fails and fields
  // that are not this session's stay untouched.
  if (st->client == s->client) {
    st->client.reset();
    st->tunDevice.reset();
    st->running = false;
  }
  st->runLock.Unlock();
}

// A task's last word, logged once its session is stopped: whoever reads it may count on the next use starting a
// new session.
using lastWord = std::function<void()>;

Task<void> finish(std::shared_ptr<OpenVPN::state> st, std::shared_ptr<session> s, lastWord word) {
  co_await stopSession(st, s);
  if (word) word();
}

Task<void> uplink(std::shared_ptr<OpenVPN::state> st, std::shared_ptr<session> s) {
  // Large enough for the biggest IPv4 packet, 65535 bytes, so a read is not limited by the buffer.
  std::vector<uint8_t> buf(65536);
  lastWord word;
  while (true) {
    auto n = co_await s->device->Read(buf);
    if (!n) {
      if (!s->ctx->Done() && !isClosed(n.error()))
        word = [name = st->name, e = n.error()] { log::Errorln("[OpenVPN](%s) error reading from stack device: %v", name, e); };
      break;
    }
    if (auto e = co_await s->client->WriteIPPacket(s->ctx, std::span(buf.data(), *n))) {
      if (!isCancel(e) && !isClosed(e))
        word = [name = st->name, e] { log::Warnln("[OpenVPN](%s) error writing packet to OpenVPN link: %v", name, e); };
      break;
    }
  }
  co_await finish(st, s, std::move(word));
}

Task<void> downlink(std::shared_ptr<OpenVPN::state> st, std::shared_ptr<session> s) {
  lastWord word;
  while (true) {
    auto p = co_await s->client->ReadIPPacket(s->ctx);
    if (!p) {
      Error e = p.error();
      // A closed link while the session context is still live was not caused by stopSession, so it
      // earns a warning; the same error after a stop stays silent.
      if (!s->ctx->Done() && isClosed(e)) {
        word = [name = st->name, e] { log::Warnln("[OpenVPN](%s) OpenVPN link closed while reading packet: %v", name, e); };
      } else if (!isCancel(e) && !isClosed(e)) {
        word = [name = st->name, e] { log::Warnln("[OpenVPN](%s) error reading packet from OpenVPN link: %v", name, e); };
      }
      break;
    }
    if (auto e = s->device->Write(*p)) {
      if (!e.Is(ErrNetClosing()))
        word = [name = st->name, e] { log::Errorln("[OpenVPN](%s) error writing to stack device: %v", name, e); };
      break;
    }
  }
  co_await finish(st, s, std::move(word));
}

// Sleeps d unless the session ends first; false then.
Task<bool> tick(const std::shared_ptr<session>& s, std::chrono::nanoseconds d) {
  // Index 0 means the sleep finished first. The context is checked once more because the session
  // may have ended at the same moment.
  auto r = co_await FirstOf(Sleep(std::chrono::duration_cast<std::chrono::steady_clock::duration>(d)), s->ctx->Wait());
  co_return r.index() == 0 && std::get<0>(r) && !s->ctx->Done();
}

Task<void> keepalive(std::shared_ptr<OpenVPN::state> st, std::shared_ptr<session> s, std::chrono::nanoseconds every) {
  lastWord word;
  while (co_await tick(s, every)) {
    auto idle = s->client->SinceSend();
    // Any packet sent lately serves as a ping. With an interval of 10 s and a send 4 s ago, this
    // round is skipped and the next look comes 10 s later.
    if (idle < every) continue;
    if (auto e = co_await s->client->WritePing(s->ctx)) {
      if (!isCancel(e) && !isClosed(e))
        word = [name = st->name, e] { log::Warnln("[OpenVPN](%s) error writing ping packet: %v", name, e); };
      break;
    }
    log::Debugln("[OpenVPN](%s) sent ping packet after %s idle", st->name, roundedDuration(idle));
  }
  co_await finish(st, s, std::move(word));
}

Task<void> watchdog(std::shared_ptr<OpenVPN::state> st, std::shared_ptr<session> s, std::chrono::nanoseconds limit) {
  lastWord word;
  while (co_await tick(s, limit)) {
    auto quiet = s->client->SinceReceive();
    // Checked once per limit: with 60 s and a packet received at 50 s, the check at 60 s sees 10 s
    // of quiet and goes on, and the one at 120 s sees 70 s and ends the session.
    if (quiet < limit) continue;
    word = [name = st->name, d = roundedDuration(quiet)] {
      log::Warnln("[OpenVPN](%s) ping-restart timeout: no packet received for %s", name, d);
    };
    break;
  }
  co_await finish(st, s, std::move(word));
}

}  // namespace

Task<Result<net::ConnPtr>> wgNetDialer::DialContext(ContextPtr ctx, std::string network, std::string address) {
  auto hp = HostPort::Parse(address);
  if (!hp) co_return Fail(hp.error());
  if (!hp->IsIP()) co_return Fail("user-space stack: dial needs an IP address: " + address);
  auto dev = tunDevice_;
  co_return co_await dev->DialContext(std::move(ctx), network, AddrPort(hp->Addr().Unmap(), hp->Port()));
}

Task<Result<constant::ConnPtr>> dialOnDevice(ContextPtr ctx, const Base& a, netstack::DevicePtr dev,
                                             resolver::ResolverPtr tunnel, MetadataPtr m) {
  Result<net::ConnPtr> conn = Fail("conn is nil");
  // A valid IP without a tunnel resolver skips the kernel dialer and goes straight to the device
  // in the else branch.
  if (!m->DstIP.IsValid() || tunnel) {
    auto opts = a.DialOptions();
    opts.push_back(dialer::WithResolver(tunnel ? tunnel : resolver::PrimaryResolver()));
    opts.push_back(dialer::WithNetDialer(std::make_shared<wgNetDialer>(dev)));
    auto d = dialer::NewDialer(std::move(opts));
    auto address = m->RemoteAddress();
    conn = co_await d.DialContext(ctx, "tcp", address);
  } else {
    auto to = AddrPort(m->DstIP.Unmap(), m->DstPort);
    conn = co_await dev->DialContext(ctx, "tcp", to);
  }
  if (!conn) co_return Fail(conn.error());
  // A success that carries a null connection is turned into an error here, so NewConn is not
  // handed one.
  if (!*conn) co_return Fail("conn is nil");
  co_return NewConn(std::move(*conn), a);
}

Task<Error> resolveUDPForDevice(ContextPtr ctx, MetadataPtr m, constant::DNSPrefer prefer,
                                resolver::ResolverPtr tunnel) {
  // With a tunnel resolver, a valid address is still looked up again if the host is known, and the
  // tunnel's answer replaces it. Without a host there is nothing to look up and the address stays
  // as it is.
  if ((m->DstIP.IsValid() && !tunnel) || m->Host.empty()) co_return Error();
  auto r = tunnel ? tunnel : resolver::PrimaryResolver();
  auto ip = co_await resolveIPWithResolver(ctx, m->Host, prefer, std::move(r));
  if (!ip) co_return Errorf("can't resolve ip: %w", ip.error());
  // Written into the caller's metadata: ListenPacketContext relies on this, since
  // listenUDPOnDevice reads the address from there.
  m->DstIP = *ip;
  co_return Error();
}

Result<constant::PacketConnPtr> listenUDPOnDevice(const netstack::DevicePtr& dev, const Base& a, const MetadataPtr& m,
                                                  ResolveUDPFn resolve) {
  auto pc = dev->ListenUDP(m->DstIP.IsValid() ? m->DstIP.Unmap() : IP::V4(0, 0, 0, 0));
  if (!pc) return Fail(pc.error());
  if (!*pc) return Fail("packetConn is nil");
  return newPacketConn(net::packet::NewEnhancePacketConn(std::move(*pc)), a, std::move(resolve));
}

// Leaves the configuration, dialer and run context unset; NewOpenVPN fills them in, and run needs
// them.
OpenVPN::OpenVPN(BaseOption base, OpenVPNOption option)
    : Base(std::move(base)), option_(std::move(option)), st_(std::make_shared<state>()) {}

OpenVPN::~OpenVPN() { Close(); }

constant::ProxyInfo OpenVPN::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.Basic.DialerProxy;
  return info;
}

// The lock is held through the dial and handshake, so callers arriving together wait for one start
// and share its device. If that start fails, running stays false and the next waiter tries for
// itself.
Task<Result<OpenVPN::running>> OpenVPN::run(ContextPtr ctx) {
  auto st = st_;
  auto lk = link(ctx, st->runCtx, std::nullopt);
  Error locked = co_await st->runLock.Lock(lk.ctx);
  lk.release();
  if (locked) {
    if (auto e = contextErr(ctx, st->runCtx)) co_return Fail(e);
    co_return Fail(locked);
  }
  // Unlocks on each return below, early failures included.
  struct unlocker {
    openvpn::ContextLock& l;
    ~unlocker() { l.Unlock(); }
  } unlock{st->runLock};
  if (st->running) co_return running{st->tunDevice, st->resolver};
  // Close may have come while this call waited for the lock; without this check a closed outbound
  // would go on to start a session.
  if (auto e = st->runCtx->Err()) co_return Fail(e);

  // One 30 s budget covers both connecting and the handshake: a dial that takes 12 s leaves 18 s.
  // Waiting for the lock above does not count.
  auto hs = link(ctx, st->runCtx, 30s);
  struct releaser {
    linked& l;
    ~releaser() { l.release(); }
  } rel{hs};
  const ContextPtr& hctx = hs.ctx;

  const bool tcp = config_->Proto == "tcp";
  auto conn = co_await dialer()->DialContext(hctx, tcp ? "tcp" : "udp", Addr());
  if (!conn) {
    // The 30 s limit belongs to neither of these contexts, so running out of time is still
    // reported as a connect error.
    if (auto e = contextErr(ctx, st->runCtx)) co_return Fail(e);
    co_return Fail(Errorf("connect OpenVPN server: %w", conn.error()));
  }
  auto io = tcp ? openvpn::NewStreamPacketIO(*conn) : openvpn::NewDatagramPacketIO(*conn);
  auto client = openvpn::NewClient(config_, io);
  if (!client) {
    // No client exists yet to close the connection, so it is closed through io; later failures
    // close the client instead.
    io->Close();
    co_return Fail(client.error());
  }
  auto push = co_await (*client)->Handshake(hctx);
  if (!push) {
    (*client)->Close();
    if (auto e = contextErr(ctx, st->runCtx)) co_return Fail(e);
    co_return Fail(Errorf("OpenVPN handshake: %w", push.error()));
  }
  log::Debugln("[OpenVPN](%s) handshake complete: prefixes=%v routes=%v peer-id=%d dns=%v redirect=%t block-ipv6=%t",
               Name(), listText(push->Prefixes), listText(push->Routes), push->PeerID, listText(push->DNS),
               push->Redirect, push->BlockIPv6);
  auto dev = netstack::NewDevice(push->Prefixes, option_.MTU ? int(option_.MTU) : 1500);
  // Start is called only on a device that was created; otherwise the creation error is carried
  // into the shared failure path.
  Error devErr = dev ? (*dev)->Start() : dev.error();
  if (devErr) {
    (*client)->Close();
    if (dev) (*dev)->Close();
    co_return Fail(Errorf("create OpenVPN stack device: %w", devErr));
  }
  st->client = *client;
  st->tunDevice = *dev;
  // Set after the handshake and device start have succeeded, so a failed attempt leaves the state
  // as it was and the next call starts afresh.
  st->running = true;
  if (option_.RemoteDNSResolve && !dns_.empty() && !st->resolver) {
    auto servers = dns_;
    // Not owning: the resolver lives inside this outbound.
    ProxyAdapterPtr self(ProxyAdapterPtr{}, this);
    // Makes this outbound the carrier of its own DNS queries, so they travel inside the tunnel.
    for (auto& s : servers) s.ProxyAdapter = self;
    dns::Config c;
    c.NameServer = std::move(servers);
    st->resolver = dns::NewResolver(c).Main;
  }

  // Derived from the outbound's context and not from ctx, so the session survives the end of the
  // dial that started it.
  auto [lctx, lcancel] = Context::WithCancel(st->runCtx);
  auto s = std::make_shared<session>();
  s->client = *client, s->device = *dev, s->ctx = lctx, s->cancel = lcancel;
  // A task that fails at once waits in stopSession for the lock held here, so the fields are not
  // cleared before the return below copies them.
  runtime::Spawn(uplink(st, s));
  runtime::Spawn(downlink(st, s));
  // A zero interval means no task; with one, tick would return at once and the loop would spin.
  if (config_->PingInterval.count() > 0) runtime::Spawn(keepalive(st, s, config_->PingInterval));
  if (config_->PingRestart.count() > 0) runtime::Spawn(watchdog(st, s, config_->PingRestart));
  co_return running{st->tunDevice, st->resolver};
}

// The result holds its own reference to the device, so the object stays alive if the session ends
// during the dial.
Task<Result<constant::ConnPtr>> OpenVPN::DialContext(ContextPtr ctx, MetadataPtr m) {
  auto r = co_await run(ctx);
  if (!r) co_return Fail(r.error());
  co_return co_await dialOnDevice(std::move(ctx), *this, r->device, r->resolver, std::move(m));
}

Task<Error> OpenVPN::ResolveUDP(ContextPtr ctx, MetadataPtr m) {
  auto r = co_await run(ctx);
  if (!r) co_return r.error();
  co_return co_await resolveUDPForDevice(std::move(ctx), std::move(m), prefer(), r->resolver);
}

Task<Result<constant::PacketConnPtr>> OpenVPN::ListenPacketContext(ContextPtr ctx, MetadataPtr m) {
  auto r = co_await run(ctx);
  if (!r) co_return Fail(r.error());
  if (auto e = co_await resolveUDPForDevice(ctx, m, prefer(), r->resolver)) co_return Fail(e);
  co_return listenUDPOnDevice(r->device, *this, m,
                              [this](ContextPtr c, MetadataPtr md) { return ResolveUDP(std::move(c), std::move(md)); });
}

namespace {

// Must be called with runLock held and releases it itself, before the slower closing work. The
// moves leave null pointers behind, so a second call finds nothing to close and returns no error.
Error takeAndClose(OpenVPN::state& st) {
  auto client = std::move(st.client);
  auto dev = std::move(st.tunDevice);
  st.running = false;
  st.runLock.Unlock();
  if (client) client->Close();
  return dev ? dev->Close() : Error();
}

}  // namespace

Error OpenVPN::Close() {
  auto st = st_;
  if (!st || !st->runCtx) return {};
  // Ends a start in progress and every session task; whoever holds the lock lets go soon after.
  st->runCancel();
  // With the lock free, everything closes now and the device's error is returned. Otherwise a
  // start or a stopping session holds it, and since Close cannot suspend, a spawned task waits in
  // its place and drops the error.
  if (st->runLock.TryLock()) return takeAndClose(*st);
  // The state is passed as a parameter, not captured: the lambda object is gone after this
  // statement, while parameters live on in the coroutine frame.
  runtime::Spawn([](std::shared_ptr<state> st) -> Task<void> {
    (void)co_await st->runLock.Lock(Context::Background());
    (void)takeAndClose(*st);
  }(st));
  return {};
}

Result<std::shared_ptr<OpenVPN>> NewOpenVPN(OpenVPNOption option, const BuildContext& ctx) {
  // A value of blanks and line breaks alone counts as not given.
  if (option.TLSAuth.find_first_not_of(" \t\r\n") != std::string::npos)
    return Fail("openvpn tls-auth is not supported: the server must use tls-crypt or no control channel key");
  auto cfg = std::make_shared<openvpn::ClientConfig>();
  cfg->RemoteHost = option.Server;
  cfg->RemotePort = uint16_t(option.Port);
  cfg->Proto = option.Proto;
  cfg->Dev = option.Dev;
  cfg->Cipher = option.Cipher;
  cfg->Auth = option.Auth;
  cfg->CompLZO = option.CompLZO;
  cfg->CA = option.CA;
  cfg->Cert = option.Cert;
  cfg->Key = option.Key;
  cfg->TLSCrypt = option.TLSCrypt;
  cfg->Username = option.Username;
  cfg->Password = option.Password;
  cfg->PingInterval = std::chrono::seconds(option.Ping);
  cfg->PingRestart = std::chrono::seconds(option.PingRestart);
  cfg->RenegSec = std::chrono::seconds(option.RenegSec);
  if (auto e = cfg->Prepare()) return Fail(e);

  std::vector<dns::NameServer> servers;
  if (option.RemoteDNSResolve && !option.DNS.empty()) {
    auto& hook = NameServerParseHook();
    // Fails while building the outbound, because calling an empty std::function would throw.
    if (!hook) return Fail("openvpn: no nameserver parser is installed");
    auto parsed = hook(option.DNS);
    if (!parsed) return Fail(parsed.error());
    servers = std::move(*parsed);
  }
  auto b = NodeBaseOption(constant::AdapterType::OpenVPN, option.Name, cfg->RemoteAddress(), true, option.Basic, ctx);
  // Copied because the next line moves option away, while the dialer built at the end still needs
  // these settings.
  auto basic = option.Basic;
  auto o = std::make_shared<OpenVPN>(std::move(b), std::move(option));
  o->config_ = std::move(cfg);
  o->dns_ = std::move(servers);
  o->st_->name = o->Name();
  // Has no parent that could end it, so cancellation comes through runCancel, which Close calls.
  auto [life, cancel] = Context::WithCancel(Context::Background());
  o->st_->runCtx = life;
  o->st_->runCancel = cancel;
  o->setDialer(basic.NewDialer(o->DialOptions(), ctx));
  return o;
}

namespace {
// Constructed during static initialization, which ties the type name "openvpn" to NewOpenVPN and
// its option type.
const Registrar<Builder> kOpenVPN{{"openvpn"}, &Typed<OpenVPNOption, &NewOpenVPN>};
}  // namespace

}  // namespace korvel::outbound
