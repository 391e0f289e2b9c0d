/*
 * Runs an embedded tailnet node and carries TCP and UDP over it. Construction sets up the node and
 * registers its DNS, but the node is started by the first dial, listen or DNS query, through
 * ensureStarted. start runs once and spawns a watcher, which ends backendCtx when the backend
 * reports its first real state; callers wait for that signal. The state object is shared with
 * running coroutines and can outlive the outbound, while the DNS transport refers to it weakly.
 * Close cancels the state's context, which also fails later calls.
 */
#include "korvel/adapter/outbound/tailscale.h"

#include <ldns/ldns.h>

#include <mutex>

#include "korvel/adapter/outbound/registry.h"
#include "korvel/common/base/first_of.h"
#include "korvel/common/base/format.h"
#include "korvel/common/base/runtime.h"
#include "korvel/common/net/packet/packet.h"
#include "korvel/component/ca/ca.h"
#include "korvel/component/dialer/dialer.h"
#include "korvel/component/dialer/netdialer.h"
#include "korvel/component/resolver/resolver.h"
#include "korvel/constant/path/path.h"
#include "korvel/constant/version.h"
#include "korvel/dns/client.h"
#include "korvel/dns/resolver.h"
#include "korvel/log/log.h"

namespace korvel::outbound {

using namespace std::chrono_literals;

// True for an exit node that has to be looked up in the node's status. "auto:any" needs no lookup,
// but a bare "auto:" of five characters has nothing after the colon and counts as a fixed name.
bool tailscaleExitNodeNeedsStatus(const TailscaleOption& o) {
  if (o.ExitNode.empty()) return false;
  return !(o.ExitNode.starts_with("auto:") && o.ExitNode.size() > 5);
}

// Collects what can be set right after the start. "auto:any" yields the automatic exit node "any".
// For a fixed exit node, LAN access is held back and set together with the node in
// applyExitNodePrefs. With nothing to set the result is nullopt, and applyPrefs then skips the
// edit.
std::optional<tailnode::MaskedPrefs> buildTailscaleMaskedPrefs(const TailscaleOption& o) {
  tailnode::MaskedPrefs p;
  if (o.AcceptRoutes) p.routeAll = *o.AcceptRoutes;
  if (o.ExitNode.starts_with("auto:") && o.ExitNode.size() > 5) p.autoExitNode = o.ExitNode.substr(5);
  if (o.ExitNodeAllowLANAccess && !tailscaleExitNodeNeedsStatus(o)) p.exitNodeAllowLANAccess = *o.ExitNodeAllowLANAccess;
  if (p.Empty()) return std::nullopt;
  return p;
}

// Kept apart from Tailscale so that the watcher and pending dials can hold it by shared_ptr while
// the outbound is destroyed.
struct Tailscale::state : std::enable_shared_from_this<Tailscale::state> {
  std::string name;
  TailscaleOption option;
  std::optional<tailnode::MaskedPrefs> prefs;
  tailnode::EmbeddedNodePtr server;
  // Lives as long as the node and is cancelled by Close; the start and the watcher run under it
  // rather than under a caller's context.
  ContextPtr ctx;
  CancelFunc cancel;
  std::mutex mu;
  // mu guards this flag and startErr, serverStarted, backendErr and backendSet; it is released
  // before any co_await.
  bool startDone = false;  // startOnce
  Error startErr;
  bool serverStarted = false;
  // The backend signal: backendCtx ends once, after backendErr is set.
  ContextPtr backendCtx;
  CancelFunc backendCancel;
  Error backendErr;
  bool backendSet = false;
  std::function<void()> unregisterDNSResolver;

  // The first call wins, so an error from the watcher after a good signal changes nothing.
  // backendErr is stored before backendCancel wakes the waiters, which then read it, and the
  // cancel happens outside mu because they lock it.
  void setBackendInitialized(Error e) {
    {
      std::lock_guard lk(mu);
      if (backendSet) return;
      backendSet = true;
      backendErr = e;
    }
    backendCancel();
  }

  Task<Error> applyPrefs(ContextPtr c) {
    if (!prefs) co_return Error();
    auto lc = server->LocalClient();
    if (!lc) co_return lc.error();
    co_return co_await (*lc)->EditPrefs(c, *prefs);
  }

  Task<Error> applyExitNodePrefs(ContextPtr parent) {
    // One limit of 30 seconds covers both the status request and the edit. Every exit has to call
    // cancel itself, as no guard does it.
    auto [c, cancel] = Context::WithTimeout(parent, 30s);
    auto lc = server->LocalClient();
    if (!lc) {
      cancel();
      co_return lc.error();
    }
    // SetExitNodeIP works out the configured exit node against this status, so it must be fetched
    // first.
    auto st = co_await (*lc)->GetStatus(c);
    if (!st) {
      cancel();
      co_return st.error();
    }
    tailnode::MaskedPrefs p;
    if (option.ExitNodeAllowLANAccess) p.exitNodeAllowLANAccess = *option.ExitNodeAllowLANAccess;
    if (auto e = p.SetExitNodeIP(option.ExitNode, *st)) {
      cancel();
      co_return e;
    }
    Error e = co_await (*lc)->EditPrefs(c, p);
    cancel();
    co_return e;
  }

  // Static with the state as a parameter: the coroutine frame then owns a reference for as long as
  // the watch lasts, which a spawned member coroutine would not.
  static Task<void> watchBackendState(std::shared_ptr<state> st) {
    auto lc = st->server->LocalClient();
    if (!lc) {
      st->setBackendInitialized(lc.error());
      co_return;
    }
    auto w = co_await (*lc)->WatchIPNBus(st->ctx);
    if (!w) {
      st->setBackendInitialized(w.error());
      co_return;
    }
    const bool needsStatus = tailscaleExitNodeNeedsStatus(st->option);
    bool signalled = false;
    for (;;) {
      auto n = co_await (*w)->Next();
      // Before the signal this wakes the waiters with the error; after it the call has no effect
      // and the loop just ends.
      if (!n) {
        st->setBackendInitialized(n.error());
        break;
      }
      if (!n->state) continue;
      // Any state but NoState releases the waiters, even one short of Running; DialContext waits
      // for Running separately. Without a fixed exit node the watch ends here.
      if (*n->state != tailnode::State::NoState && !signalled) {
        signalled = true;
        st->setBackendInitialized({});
        if (!needsStatus) break;
      }
      // Not an else branch: if the first state seen is Running, the same notification both signals
      // and sets the exit node.
      if (signalled && *n->state == tailnode::State::Running) {
        // A failure is logged and nothing more, because the waiters have already been released.
        if (auto e = co_await st->applyExitNodePrefs(st->ctx))
          log::Warnln("[Tailscale](%s) set exit node failed: %v", st->name, e);
        break;
      }
    }
    (*w)->Close();
  }

  Task<Error> start() {
    {
      std::lock_guard lk(mu);
      // A second caller can arrive while the first is still starting and gets an empty error here.
      // It is held back afterwards by the wait on backendCtx in ensureStarted.
      if (startDone) co_return startErr;
      startDone = true;
    }
    if (auto e = server->Start()) {
      {
        std::lock_guard lk(mu);
        startErr = e;
      }
      // Needed on each failing path, since the watcher that would otherwise end backendCtx has not
      // been spawned.
      setBackendInitialized(e);
      co_return e;
    }
    {
      std::lock_guard lk(mu);
      serverStarted = true;
    }
    // Derived from the node's context, so a caller that gives up does not abort a start that
    // others depend on.
    auto [c, cancelPrefs] = Context::WithTimeout(ctx, 30s);
    Error e = co_await applyPrefs(c);
    cancelPrefs();
    // The server is already running here and serverStarted remains true, which lets Close shut it
    // down after this failure.
    if (e) {
      {
        std::lock_guard lk(mu);
        startErr = e;
      }
      setBackendInitialized(e);
      co_return e;
    }
    runtime::Spawn(watchBackendState(shared_from_this()));
    co_return Error();
  }

  Task<Error> waitBackendInitialized(ContextPtr caller) {
    if (auto e = ctx->Err()) co_return e;
    // Index 0 is the backend signal and index 1 stands for either of the other two contexts. The
    // node's own context is asked first below, so closing the outbound takes precedence over the
    // caller's cancellation.
    auto r = co_await FirstOf(backendCtx->Wait(), FirstOf(ctx->Wait(), caller->Wait()));
    if (r.index() == 1) {
      if (auto e = ctx->Err()) co_return e;
      co_return caller->Err() ? caller->Err() : ErrCanceled();
    }
    std::lock_guard lk(mu);
    co_return backendErr;
  }

  // The caller's context limits just the wait; the start itself goes on without it.
  Task<Error> ensureStarted(ContextPtr caller) {
    if (auto e = co_await start()) co_return e;
    co_return co_await waitBackendInitialized(caller);
  }
};

namespace {

// The node's DNS as a kernel upstream.
class tailscaleDNSTransport final : public dns::dnsClient {
 public:
  // Holds the state weakly, so the resolver or the DNS registration cannot keep a dropped node
  // alive.
  tailscaleDNSTransport(std::weak_ptr<Tailscale::state> st, std::string name) : st_(std::move(st)), name_(std::move(name)) {}
  std::string Address() override { return "tailscale://" + name_; }
  void ResetConnection() override {}
  dns::Task<Result<dns::Msg>> ExchangeContext(ContextPtr ctx, dns::Msg m) override {
    auto q = dns::Unpack(m);
    if (!q) co_return Fail(q.error());
    if (q->Questions.empty()) co_return Fail("should have one question at least");
    auto st = st_.lock();
    if (!st) co_return Fail("tailscale outbound closed");
    if (auto e = co_await st->ensureStarted(ctx)) co_return Fail(e);
    const auto& question = q->Questions[0];
    const ldns_rr_descriptor* d = ldns_rr_descript(question.Type);
    // ldns can return a catch-all descriptor for a type it does not know, so both the name and the
    // type are checked. The node is queried by type name: 28 becomes "AAAA".
    if (!d || !d->_name || d->_type != question.Type)
      co_return Fail(Errorf("unsupported query type: %d", int64_t(question.Type)));
    auto lc = st->server->LocalClient();
    if (!lc) co_return Fail(lc.error());
    auto raw = co_await (*lc)->QueryDNS(ctx, question.Name, d->_name);
    if (!raw) co_return Fail(raw.error());
    // Unpacked purely as a check; the raw bytes are what is returned.
    if (auto v = dns::Unpack(*raw); !v) co_return Fail(v.error());
    // The node's reply carries its own ID, and the asker matches replies by the ID of its query.
    dns::SetMsgID(*raw, dns::MsgID(m));
    co_return std::move(*raw);
  }

 private:
  std::weak_ptr<Tailscale::state> st_;
  std::string name_;
};

}  // namespace

Tailscale::Tailscale(BaseOption base, TailscaleOption option) : Base(std::move(base)), option_(std::move(option)) {}

Tailscale::~Tailscale() { Close(); }

constant::ProxyInfo Tailscale::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.Basic.DialerProxy;
  return info;
}

Task<Result<constant::ConnPtr>> Tailscale::DialContext(ContextPtr ctx, MetadataPtr m) {
  // A local reference keeps the state alive over the suspensions below.
  auto st = st_;
  if (auto e = co_await st->ensureStarted(ctx)) co_return Fail(e);
  // The backend signal may come before the node is Running, so this second wait precedes reading
  // the tailnet addresses.
  if (auto e = co_await st->server->WaitRunning(ctx)) co_return Fail(e);
  const IP v4 = st->server->TailnetIPv4(), v6 = st->server->TailnetIPv6();
  auto node = st->server;
  auto opts = DialOptions();
  opts.push_back(dialer::WithResolver(dnsResolver_));
  // The dialer resolves names with the node's DNS and passes on an IP and port, so an address that
  // does not parse is refused. The source address follows the destination's family, with
  // IPv4-mapped IPv6 counted as IPv4, and port 0 leaves the choice of port to the node.
  opts.push_back(dialer::WithNetDialer(std::make_shared<dialer::NetDialerFunc>(
      [node, v4, v6](ContextPtr c, std::string, std::string address) -> Task<Result<net::ConnPtr>> {
        auto dst = AddrPort::Parse(address);
        if (!dst) co_return Fail("ParseAddrPort(\"" + address + "\"): not an IP address and port");
        const IP local = dst->Addr().Unmap().Is4() ? v4 : v6;
        co_return co_await node->DialTCP(c, AddrPort(local, 0), AddrPort(dst->Addr().Unmap(), dst->Port()));
      })));
  auto d = dialer::NewDialer(std::move(opts));
  auto conn = co_await d.DialContext(ctx, "tcp", m->RemoteAddress());
  if (!conn) co_return Fail(conn.error());
  if (!*conn) co_return Fail("conn is nil");
  co_return NewConn(std::move(*conn), *this);
}

// Metadata without a host name keeps its DstIP; with one, DstIP is overwritten by an address from
// the node's DNS.
Task<Error> Tailscale::ResolveUDP(ContextPtr ctx, MetadataPtr m) {
  if (m->Host.empty()) co_return Error();
  auto ip = co_await resolveIPWithResolver(ctx, m->Host, prefer(), dnsResolver_);
  if (!ip) co_return Errorf("can't resolve ip: %w", ip.error());
  m->DstIP = *ip;
  co_return Error();
}

Task<Result<constant::PacketConnPtr>> Tailscale::ListenPacketContext(ContextPtr ctx, MetadataPtr m) {
  auto st = st_;
  if (auto e = co_await st->ensureStarted(ctx)) co_return Fail(e);
  // Must precede the choice of the local address, which depends on the family of DstIP. A DstIP
  // that is not valid falls to IPv4.
  if (auto e = co_await ResolveUDP(ctx, m)) co_return Fail(e);
  const IP local = m->DstIP.IsValid() && !m->DstIP.Unmap().Is4() ? st->server->TailnetIPv6() : st->server->TailnetIPv4();
  auto pc = st->server->ListenUDP(AddrPort(local, 0));
  if (!pc) co_return Fail(pc.error());
  if (!*pc) co_return Fail("packetConn is nil");
  auto resolve = [this](ContextPtr c, MetadataPtr md) { return ResolveUDP(std::move(c), std::move(md)); };
  co_return newPacketConn(net::packet::NewEnhancePacketConn(std::move(*pc)), *this, resolve);
}

// Can be called repeatedly, as the destructor does after an explicit Close: the unregister
// function and serverStarted are cleared under the lock, so neither step is done twice.
Error Tailscale::Close() {
  auto st = st_;
  // Empty when NewTailscaleWithNode did not get as far as attaching the state.
  if (!st) return {};
  st->cancel();
  std::function<void()> unregister;
  bool started;
  {
    std::lock_guard lk(st->mu);
    unregister = std::move(st->unregisterDNSResolver);
    st->unregisterDNSResolver = nullptr;
    // Closing before the first use counts as a failed start, so a later call gets this error
    // instead of starting the node.
    if (!st->startDone) {
      st->startDone = true;
      st->startErr = Error("tailscale outbound closed");
    }
    started = st->serverStarted;
    st->serverStarted = false;
  }
  // Run after mu is released, so outside code is not called with the lock held.
  if (unregister) unregister();
  if (started) return st->server->Close();
  return {};
}

// The node comes from a factory argument, so a caller can supply a different implementation;
// NewTailscale passes the real one.
Result<std::shared_ptr<Tailscale>> NewTailscaleWithNode(TailscaleOption option, const BuildContext& ctx,
                                                        TailnodeFactory node) {
  auto prefs = buildTailscaleMaskedPrefs(option);
  auto& paths = constant::Path();
  const std::string dir = paths.Resolve(option.StateDir.empty() ? "tailscale" : option.StateDir);
  // The directory is checked after resolving and before the node is given it.
  if (!paths.IsSafePath(dir)) return Fail(paths.ErrNotSafePath(dir));
  option.StateDir = dir;

  auto b = NodeBaseOption(constant::AdapterType::Tailscale, option.Name,
                          option.ControlURL.empty() ? "tailscale" : option.ControlURL, option.UDP, option.Basic, ctx);
  // Tunnelled TCP is made by the embedded node rather than a kernel socket, so these socket
  // features do not apply.
  b.TFO = b.MPTCP = false;
  auto basic = option.Basic;
  auto t = std::make_shared<Tailscale>(std::move(b), option);
  t->setDialer(basic.NewDialer(t->DialOptions(), ctx));

  auto st = std::make_shared<Tailscale::state>();
  st->name = t->Name();
  st->option = option;
  st->prefs = prefs;
  std::tie(st->ctx, st->cancel) = Context::WithCancel(Context::Background());
  // Has a root of its own, so cancelling the node's context does not look like a backend signal.
  std::tie(st->backendCtx, st->backendCancel) = Context::WithCancel(Context::Background());

  tailnode::Settings s;
  s.dir = option.StateDir, s.hostname = option.Hostname, s.authKey = option.AuthKey;
  s.controlURL = option.ControlURL, s.ephemeral = option.Ephemeral;
  const std::string name = t->Name();
  auto d = t->dialer();
  // The node's own traffic leaves through this outbound's dialer. The callbacks capture the name
  // and the dialer, not the outbound, because the node may outlive it.
  s.dial = [name, d](ContextPtr c, std::string network, std::string address) -> Task<Result<net::ConnPtr>> {
    log::Debugln("[Tailscale](%s) SystemDialer: start dial %s %s", name, network, address);
    auto r = co_await d->DialContext(c, network, address);
    log::Debugln("[Tailscale](%s) SystemDialer: finish dial %s %s, err: %v", name, network, address,
                 r ? Error() : r.error());
    co_return r;
  };
  s.listenPacket = [name, d](ContextPtr c, std::string network, std::string address) -> Task<Result<net::PacketConnPtr>> {
    log::Debugln("[Tailscale](%s) SystemPacketListener: start listen %s %s", name, network, address);
    const AddrPort noRemote;
    auto r = co_await d->ListenPacket(c, network, address, noRemote);
    log::Debugln("[Tailscale](%s) SystemPacketListener: finish listen %s %s, err: %v", name, network, address,
                 r ? Error() : r.error());
    co_return r;
  };
  s.extraRoots = ca::GetCertPool();
  // The node's own lookups use the proxy host resolver. dnsResolver_ would not do, since its
  // queries wait for this very node to start.
  s.lookup = [name](ContextPtr c, std::string host) -> Task<Result<std::vector<IP>>> {
    log::Debugln("[Tailscale](%s) LookupHook: start lookup %s", name, host);
    auto r = co_await resolver::LookupIPWithResolver(c, host, resolver::ProxyHostResolver());
    std::string ips = "[";
    if (r)
      for (size_t i = 0; i < r->size(); ++i) ips += (i ? " " : "") + (*r)[i].String();
    log::Debugln("[Tailscale](%s) LookupHook: finish lookup %s, ips: %s], err: %v", name, host, ips,
                 r ? Error() : r.error());
    co_return r;
  };
  s.userLog = [name](const std::string& m) { log::Infoln("[Tailscale](%s) %s", name, m); };
  s.detailLog = [name](const std::string& m) { log::Debugln("[Tailscale](%s) %s", name, m); };
  s.uploadLogs = false;
  s.version = std::string(constant::Name) + " " + std::string(constant::Version);
  st->server = node(std::move(s));

  auto transport = std::make_shared<tailscaleDNSTransport>(st, name);
  auto r = dns::NewResolver(dns::Config{}).Main;
  // The node is the main upstream of this resolver, so names dialled through the outbound are
  // looked up in the tailnet.
  r->SetMain({transport});
  t->dnsResolver_ = r;
  st->unregisterDNSResolver = dns::RegisterTailscaleDnsClient(name, transport);
  // Attached last, once the node, the resolver and the registration are complete.
  t->st_ = st;
  return t;
}

Result<std::shared_ptr<Tailscale>> NewTailscale(TailscaleOption option, const BuildContext& ctx) {
  return NewTailscaleWithNode(std::move(option), ctx, &tailnode::NewNode);
}

namespace {
const Registrar<Builder> kTailscale{{"tailscale"}, &Typed<TailscaleOption, &NewTailscale>};
}  // namespace

}  // namespace korvel::outbound
