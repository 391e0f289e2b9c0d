/*
 * Turns a host and port into one connected socket, or opens a packet socket, under settings
 * gathered from option functions. DialContext applies the options, dialNetwork resolves the name
 * and consults dial health and entry recovery, dialStrategy chooses between serial, parallel and
 * dual-stack dialing, and dialContext and dialAddress make one socket. Racing tasks report into a
 * shared race object that closes connections arriving after the caller has its answer.
 * Process-wide defaults live in atomics and supply the interface and routing mark that the options
 * leave unset.
 */
#if defined(__GNUC__) && !defined(__clang__)
// g++ 12 reports a false maybe-uninitialized in the channel's hand-over of dial results.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "korvel/component/dialer/dialer.h"
#include "korvel/component/dialer/own_dials.h"

#include <mutex>

#include "korvel/common/base/chan.h"
#include "korvel/common/base/first_of.h"
#include "korvel/common/base/format.h"
#include "korvel/common/base/runtime.h"
#include "korvel/common/net/wrappers.h"
#include "korvel/component/dialer/bind.h"
#include "korvel/component/dialer/sockopt.h"

namespace korvel::dialer {
namespace {

constexpr auto kFallbackDelay = std::chrono::milliseconds(300);

std::atomic<bool> tcpConcurrent{false};
std::atomic<int32_t> defaultMark{0};
// Points to an immutable string, so a reader copies a complete name while a setter swaps in
// another. It starts as an empty string, not null, because DefaultBindInterface dereferences it
// directly.
std::atomic<std::shared_ptr<const std::string>> defaultIface{std::make_shared<const std::string>()};
std::atomic<std::shared_ptr<InterfaceFinder>> defaultFinder;

Error joinErrors(const std::vector<Error>& errs) {
  std::string text;
  for (auto& e : errs) {
    if (!text.empty()) text.push_back('\n');
    text += e.Text();
  }
  return Error::Wrap(std::move(text), errs);
}

struct dialResult {
  net::ConnPtr conn;
  Error err;
  bool isPrimary = false;
};

// Results of racing tasks. Once the caller has returned, late successes are closed by whoever holds them.
struct race {
  // The capacity equals the number of tasks, and each task delivers once, so TrySend in deliver
  // finds room even if the caller has stopped receiving.
  explicit race(size_t n) : ch(n) {}
  std::mutex mu;
  bool returned = false;
  Chan<dialResult> ch;

  // The flag is tested and the result sent under one lock. A result therefore either enters the
  // channel before finish drains it, or sees returned and is closed here; without the lock a
  // connection could slip in after the drain and stay open with no owner.
  void deliver(dialResult r) {
    std::unique_lock lk(mu);
    if (returned) {
      lk.unlock();
      if (r.conn) r.conn->Close();
      return;
    }
    ch.TrySend(std::move(r));
  }
  // To be called on every way out of a race once its tasks are spawned, and after the winner has
  // been taken from the channel, because whatever is still queued gets closed.
  void finish() {
    std::lock_guard lk(mu);
    returned = true;
    while (auto r = ch.TryRecv()) {
      if (r->conn) r->conn->Close();
    }
  }
};

// Calls the result once, at the first write (a lazy Fast Open connection learns its outcome there).
class firstWriteConn final : public net::ForwardConn {
 public:
  firstWriteConn(net::ConnPtr c, std::function<void(Error)> fn) : ForwardConn(std::move(c)), fn_(std::move(fn)) {}
  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    auto inner = inner_;
    auto r = co_await inner->Write(b);
    report(r ? Error() : r.error());
    co_return r;
  }
  Task<Error> WriteBuffer(buf::Buffer b) override {
    auto inner = inner_;
    auto e = co_await inner->WriteBuffer(std::move(b));
    report(e);
    co_return e;
  }
  bool ReaderReplaceable() const override { return true; }
  // Until the first write has reported, writes must pass through this wrapper, or the outcome of
  // the lazy connect would be missed. Reads report nothing, so the reader may be bypassed from the
  // start.
  bool WriterReplaceable() const override { return reported_.load(); }

 private:
  void report(const Error& e) {
    if (reported_.exchange(true)) return;
    if (fn_) fn_(e);
  }
  std::function<void(Error)> fn_;
  std::atomic<bool> reported_{false};
};

Task<Result<net::ConnPtr>> dialAddress(ContextPtr ctx, std::string network, IP dst, std::string dstPort, option opt);

// One address: health and entry bookkeeping around the socket dial.
Task<Result<net::ConnPtr>> dialContext(ContextPtr ctx, std::string network, IP ip, std::string port, option opt) {
  const tcpDialHealthAttempt* health = nullptr;
  if (opt.tcpHealth) {
    if (ctx->Done()) co_return Fail(ctx->Err());
    health = opt.tcpHealth->find(ip);
  }
  auto [dst, dstPort] = resolver::LookupIP4P(ip, port);
  auto r = co_await dialAddress(ctx, network, dst, dstPort, opt);
  if (health) {
    // A Fast Open connection that still needs its handshake has proved nothing yet, so its health
    // outcome is left to the first write. Any other success or failure is recorded at once.
    if (r && opt.tfo && net::NeedHandshake(r->get())) {
      r = net::ConnPtr(std::make_shared<firstWriteConn>(std::move(*r), health->trackLater(ctx)));
    } else {
      health->track(ctx, r ? Error() : r.error());
    }
  }
  // Tracking comes after the wrapping, because finish finds the winner by comparing pointers and
  // must see the same connection object the caller receives.
  if (r && opt.entrySelection) opt.entrySelection->track(*r, ip, dst, dstPort);
  co_return r;
}

// Layers the settings for one socket onto a local copy of the dialer, so the interface and mark of
// this dial do not end up in the shared one. A netDialer that is not a SystemNetDialer takes over
// the dial before any of these settings are applied.
Task<Result<net::ConnPtr>> dialAddress(ContextPtr ctx, std::string network, IP dst, std::string dstPort, option opt) {
  std::string address = JoinHostPort(dst.String(), dstPort);

  SystemNetDialer d;
  if (opt.netDialer) {
    auto* sys = dynamic_cast<SystemNetDialer*>(opt.netDialer.get());
    if (!sys) co_return co_await opt.netDialer->DialContext(std::move(ctx), std::move(network), std::move(address));
    d = *sys;
  }
  SetNetDialer(d);
  d.MultipathTCP = opt.mpTcp;

  std::string ifaceName = opt.interfaceName;
  if (ifaceName.empty()) ifaceName = DefaultBindInterface();
  if (ifaceName.empty()) {
    if (auto f = DefaultBindInterfaceFinder()) ifaceName = f->FindInterfaceName(dst);
  }
  if (!ifaceName.empty()) {
    Error e = opt.fallbackBind ? fallbackBindIfaceToDialer(ifaceName, d, network, dst)
                               : bindIfaceToDialer(ifaceName, d, network, dst);
    if (e) co_return Fail(e);
  }
  // Zero stands for unset, so an option of 0 takes the default mark, and with both at 0 no mark is
  // applied.
  int mark = opt.routingMark ? opt.routingMark : DefaultBindRoutingMark();
  if (mark) bindMarkToDialer(static_cast<uint32_t>(mark), d);

  if (opt.tfo && network.starts_with("tcp")) co_return dialTFO(network, address, d);
  co_return co_await d.DialContext(std::move(ctx), std::move(network), std::move(address));
}

Task<Result<net::ConnPtr>> serialDialContext(ContextPtr ctx, std::string network, std::vector<IP> ips,
                                             std::string port, option opt) {
  if (ips.empty()) co_return Fail("no ip address");
  std::vector<Error> errs;
  for (auto& ip : ips) {
    auto r = co_await dialContext(ctx, network, ip, port, opt);
    if (r) co_return r;
    errs.push_back(r.error());
  }
  co_return Fail(joinErrors(errs));
}

Task<void> parallelTask(std::shared_ptr<race> st, ContextPtr ctx, std::string network, IP ip, std::string port,
                        option opt) {
  auto r = co_await dialContext(ctx, network, ip, port, opt);
  if (r) {
    st->deliver({*r, {}, true});
  } else {
    st->deliver({nullptr, r.error(), true});
  }
}

// Dials every address at once and takes the first connection to arrive. If three addresses report
// an error, then a connection, it returns after two receives and the third task closes its own
// late connection in deliver. Losers run on until they finish or their context ends.
Task<Result<net::ConnPtr>> parallelDialContext(ContextPtr ctx, std::string network, std::vector<IP> ips,
                                               std::string port, option opt) {
  if (ips.empty()) co_return Fail("no ip address");
  if (ips.size() == 1) co_return co_await dialContext(ctx, network, ips[0], port, opt);
  auto st = std::make_shared<race>(ips.size());
  for (auto& ip : ips) {
    runtime::Spawn(parallelTask(st, ctx, network, ip, port, opt));
  }
  std::vector<Error> errs;
  for (size_t i = 0; i < ips.size(); ++i) {
    auto r = co_await st->ch.Recv();
    if (!r) break;
    if (r->conn) {
      st->finish();
      co_return r->conn;
    }
    errs.push_back(r->err);
  }
  st->finish();
  co_return Fail(joinErrors(errs));
}

// Takes an absolute time, so rebuilding the timer after a result does not postpone the tick: a
// result at 120 ms leaves about 180 ms to the 300 ms tick.
Task<Result<bool>> tickAt(std::chrono::steady_clock::time_point t) {
  co_return co_await Sleep(t - std::chrono::steady_clock::now());
}

using Inner = Task<Result<net::ConnPtr>> (*)(ContextPtr, std::string, std::vector<IP>, std::string, option);

Task<void> familyTask(std::shared_ptr<race> st, Inner inner, ContextPtr ctx, std::string network,
                      std::vector<IP> ips, std::string port, option opt, bool primary) {
  auto r = co_await inner(ctx, network, ips, port, opt);
  if (r) {
    st->deliver({*r, {}, primary});
  } else {
    st->deliver({nullptr, r.error(), primary});
  }
}

// Races the two families, each dialing its own addresses through inner. A primary connection wins
// at once; one of the other family is held until the next tick or until the primary has failed.
// With prefer 4, an IPv6 connection made at 120 ms is returned at 300 ms unless IPv4 connects
// before that, and one made at 350 ms waits until 600 ms. If IPv4 has already failed, both results
// are in, the loop ends and the IPv6 connection is returned without waiting.
Task<Result<net::ConnPtr>> dualStackDialContext(Inner inner, ContextPtr ctx, std::string network, std::vector<IP> ips,
                                                std::string port, option opt) {
  auto [v4, v6] = resolver::SortationAddr(ips);
  if (v4.empty() && v6.empty()) co_return Fail("no ip address");
  if (v4.empty()) co_return co_await inner(ctx, network, v6, port, opt);
  if (v6.empty()) co_return co_await inner(ctx, network, v4, port, opt);

  auto st = std::make_shared<race>(2);
  // With prefer 0 both tests hold and both families are primary, so the first connection wins.
  // With 4 only IPv4 is primary, with 6 only IPv6.
  runtime::Spawn(familyTask(st, inner, ctx, network, v4, port, opt, opt.prefer != 6));
  runtime::Spawn(familyTask(st, inner, ctx, network, v6, port, opt, opt.prefer != 4));

  auto start = std::chrono::steady_clock::now();
  int ticks = 0;
  int received = 0;
  net::ConnPtr fallback;
  std::vector<Error> errs;
  while (received < 2) {
    auto nextTick = start + kFallbackDelay * (ticks + 1);
    auto recv = st->ch.Recv();
    // The tick also ends with the context, so that a task that never reports cannot hold the loop past it.
    auto tick = WithContext(tickAt(nextTick), ctx);
    auto got = co_await FirstOf(std::move(recv), std::move(tick));
    if (got.index() == 1) {
      // The tick fails when the context ends. Only the loop is left, not the function, so a
      // fallback already held is still returned below.
      if (!std::get<1>(got)) {
        errs.push_back(Errorf("connect failed: %w", std::get<1>(got).error()));
        break;
      }
      ++ticks;
      if (fallback) {
        st->finish();
        co_return fallback;
      }
      continue;
    }
    auto& r = std::get<0>(got);
    if (!r) break;
    ++received;
    if (r->conn) {
      if (r->isPrimary) {
        st->finish();
        // The held connection has already left the channel, so finish no longer reaches it and it
        // must be closed here.
        if (fallback) fallback->Close();
        co_return r->conn;
      }
      fallback = r->conn;
      continue;
    }
    Error e = Errorf("connect failed: %w", r->err);
    if (r->isPrimary) {
      errs.insert(errs.begin(), e);
    } else {
      errs.push_back(e);
    }
  }
  st->finish();
  if (fallback) co_return fallback;
  co_return Fail(joinErrors(errs));
}

Task<Result<net::ConnPtr>> dialStrategy(ContextPtr ctx, std::string network, std::vector<IP> ips, std::string port,
                                        option opt, bool concurrent);
// Resolution (or the selection's cached addresses), health and entry preparation, then the strategy.
Task<Result<net::ConnPtr>> dialNetwork(ContextPtr ctx, std::string network, std::string address, option opt);

// A dial that names its entry selection runs under a child context that ends when the dial returns, so that
// racing losers stop at once.
Task<Result<net::ConnPtr>> selectedDial(ContextPtr ctx, std::string network, std::string address, option opt) {
  auto [child, cancel] = Context::WithCancel(ctx);
  // The selection carries the attempt from here; nothing under this call may start recovery of its own.
  std::vector<Option> options{WithOption(std::move(opt))};
  auto r = co_await DialContext(WithoutEntryRecovery(child), std::move(network), std::move(address),
                                std::move(options));
  cancel();
  co_return r;
}

}  // namespace

Option WithInterface(std::string name) {
  return [name = std::move(name)](option& o) { o.interfaceName = name; };
}
Option WithFallbackBind(bool on) {
  return [on](option& o) { o.fallbackBind = on; };
}
Option WithAddrReuse(bool on) {
  return [on](option& o) { o.addrReuse = on; };
}
Option WithRoutingMark(int mark) {
  return [mark](option& o) { o.routingMark = mark; };
}
Option WithOnlySingleStack(bool isIPv4) {
  return [isIPv4](option& o) { o.network = isIPv4 ? 4 : 6; };
}
Option WithPreferIPv4() {
  return [](option& o) { o.prefer = 4; };
}
Option WithPreferIPv6() {
  return [](option& o) { o.prefer = 6; };
}
Option WithTFO(bool on) {
  return [on](option& o) { o.tfo = on; };
}
Option WithMPTCP(bool on) {
  return [on](option& o) { o.mpTcp = on; };
}
Option WithResolver(resolver::ResolverPtr r) {
  return [r = std::move(r)](option& o) { o.resolver = r; };
}
Option WithNetDialer(NetDialerPtr d) {
  return [d = std::move(d)](option& o) { o.netDialer = d; };
}
// Replaces the whole option and discards what earlier functions in the list have set, so it
// belongs at the front of a list.
Option WithOption(option opt) {
  return [opt = std::move(opt)](option& o) { o = opt; };
}
Option WithOptions(std::vector<Option> list) {
  return [list = std::move(list)](option& o) {
    for (auto& f : list) f(o);
  };
}

void SetTcpConcurrent(bool on) {
  if (tcpConcurrent.exchange(on) != on) ResetTCPDialHealth();
}
bool GetTcpConcurrent() { return tcpConcurrent.load(); }
std::string DefaultBindInterface() { return *defaultIface.load(); }
void SetDefaultBindInterface(std::string name) {
  defaultIface.store(std::make_shared<const std::string>(std::move(name)));
}
int32_t DefaultBindRoutingMark() { return defaultMark.load(); }
void SetDefaultBindRoutingMark(int32_t mark) { defaultMark.store(mark); }
InterfaceFinderPtr DefaultBindInterfaceFinder() { return defaultFinder.load(); }
void SetDefaultBindInterfaceFinder(InterfaceFinderPtr f) { defaultFinder.store(std::move(f)); }
bool CompareAndSwapDefaultBindInterfaceFinder(const InterfaceFinderPtr& expected, InterfaceFinderPtr desired) {
  auto want = expected;
  return defaultFinder.compare_exchange_strong(want, std::move(desired));
}

// The interface is chosen now, but a binding error can only be reported when the control step
// runs, so it is stored and returned from there. The local dialer never dials; it merely collects
// the binding and mark steps in its Control.
ControlFn ICMPControl(const IP& destination) {
  std::string ifaceName = DefaultBindInterface();
  if (ifaceName.empty()) {
    if (auto f = DefaultBindInterfaceFinder()) ifaceName = f->FindInterfaceName(destination);
  }
  SystemNetDialer d;
  Error bindErr;
  if (!ifaceName.empty()) bindErr = bindIfaceToDialer(ifaceName, d, "ip", destination);
  if (const int mark = DefaultBindRoutingMark()) bindMarkToDialer(static_cast<uint32_t>(mark), d);
  return [bindErr, control = d.Control](const std::string& network, const std::string& address, int fd) -> Error {
    if (bindErr) return bindErr;
    if (control) return control(network, address, fd);
    return {};
  };
}

Task<Result<net::ConnPtr>> DialContext(ContextPtr ctx, std::string network, std::string address,
                                       std::vector<Option> options) {
  option opt;
  for (auto& f : options) f(opt);
  // The family restriction overrides the name given: with 4 set, tcp, tcp4 and tcp6 all become
  // tcp4. A name without tcp in it is treated as UDP.
  if (opt.network == 4 || opt.network == 6) {
    network = std::string(network.find("tcp") != std::string::npos ? "tcp" : "udp") + std::to_string(opt.network);
  }
  auto sel = opt.entrySelection;
  const bool stream = network.starts_with("tcp");
  auto r = co_await dialNetwork(ctx, std::move(network), std::move(address), std::move(opt));
  if (sel) sel->finish(r ? *r : nullptr, r ? Error() : r.error());
  // Recorded before the caller's first byte, so a listener of this kernel that it reaches knows it already.
  if (r && stream) RecordOwnDial(ctx, *r);
  co_return r;
}

namespace {

Task<Result<net::ConnPtr>> dialNetwork(ContextPtr ctx, std::string network, std::string address, option opt) {
  Result<net::ConnPtr> result;

  Result<std::vector<IP>> ips;
  std::string port;
  std::optional<std::pair<std::vector<IP>, std::string>> cached;
  // On a later try of an entry recovery the selection returns the addresses and port of the
  // earlier try, so the name is not resolved again and address is only passed on to the health
  // tracker.
  if (opt.entrySelection) cached = opt.entrySelection->cached();
  if (cached) {
    ips = std::move(cached->first);
    port = std::move(cached->second);
  } else {
    auto hp = SplitHostPort(address);
    if (!hp) {
      result = Fail(hp.error());
      co_return result;
    }
    auto& host = hp->first;
    port = hp->second;
    auto r = opt.resolver ? opt.resolver : resolver::ProxyHostResolver();
    // A proxy that resolves this name must not take the attempt's place.
    ContextPtr lookupCtx = entryRecoveryAttemptOf(ctx) ? WithoutEntryRecovery(ctx) : ctx;
    if (network == "tcp4" || network == "udp4") {
      ips = co_await resolver::LookupIPv4WithResolver(lookupCtx, host, r);
    } else if (network == "tcp6" || network == "udp6") {
      ips = co_await resolver::LookupIPv6WithResolver(lookupCtx, host, r);
    } else {
      ips = co_await resolver::LookupIPWithResolver(lookupCtx, host, r);
    }
    if (!ips) {
      result = Fail(Errorf("dns resolve failed: %w", ips.error()));
      co_return result;
    }
    for (auto& ip : *ips) ip = ip.Unmap();
  }

  // Read once and handed on to dialStrategy, so flipping the switch later cannot combine health
  // selection with serial dialing. UDP dials also go parallel under the switch, but without health
  // records.
  bool concurrent = GetTcpConcurrent();
  if (concurrent && (network == "tcp" || network == "tcp4" || network == "tcp6")) {
    // The route repeats the choices dialAddress will make, in the same order, so the tracker sees
    // the path the sockets will take. The finder goes in as a function because its answer can
    // differ between addresses.
    tcpDialRoute route;
    route.interfaceName = opt.interfaceName.empty() ? DefaultBindInterface() : opt.interfaceName;
    if (route.interfaceName.empty()) {
      if (auto f = DefaultBindInterfaceFinder()) {
        route.interfaceFinder = [f](const IP& ip) { return f->FindInterfaceName(ip); };
      }
    }
    int mark = opt.routingMark ? opt.routingMark : DefaultBindRoutingMark();
    route.routingMark = static_cast<uint32_t>(mark);
    route.netDialer = opt.netDialer.get();
    // A stack's own dialer is keyed by identity; only a bare function has none to key on.
    route.netDialerComparable = dynamic_cast<NetDialerFunc*>(opt.netDialer.get()) == nullptr;
    auto [kept, sel] = defaultTCPDialHealth().prepare(address, *ips, route);
    ips = std::move(kept);
    opt.tcpHealth = std::move(sel);
  }
  // Runs last because it decides from the final list whether another address is left to try. A
  // list emptied by the exclusions ends as a "no ip address" error.
  if (opt.entrySelection) ips = opt.entrySelection->prepare(*ips, port);
  result = co_await dialStrategy(ctx, network, std::move(*ips), port, opt, concurrent);
  co_return result;
}

// Without the concurrent switch the families race, but each tries its addresses in turn. With it
// all addresses race together, unless a family is preferred: then the families race and each dials
// its addresses in parallel. A network name tied to one family skips the family race.
Task<Result<net::ConnPtr>> dialStrategy(ContextPtr ctx, std::string network, std::vector<IP> ips, std::string port,
                                        option opt, bool concurrent) {
  if (network == "tcp" || network == "udp") {
    if (!concurrent) co_return co_await dualStackDialContext(serialDialContext, ctx, network, ips, port, opt);
    if (opt.prefer == 4 || opt.prefer == 6) {
      co_return co_await dualStackDialContext(parallelDialContext, ctx, network, ips, port, opt);
    }
    co_return co_await parallelDialContext(ctx, network, ips, port, opt);
  }
  if (network == "tcp4" || network == "tcp6" || network == "udp4" || network == "udp6") {
    if (!concurrent) co_return co_await serialDialContext(ctx, network, ips, port, opt);
    co_return co_await parallelDialContext(ctx, network, ips, port, opt);
  }
  co_return Fail("invalided network stack");
}

}  // namespace

Result<net::EnhancePacketConnPtr> ListenPacket(ContextPtr, std::string network, std::string address,
                                               AddrPort rAddrPort, std::vector<Option> options) {
  option opt;
  for (auto& f : options) f(opt);
  ListenConfig lc;
  if (opt.addrReuse) addrReuseToListenConfig(lc);

  IP remote = rAddrPort.Addr().Unmap();
  std::string ifaceName = opt.interfaceName;
  if (ifaceName.empty()) ifaceName = DefaultBindInterface();
  if (ifaceName.empty()) {
    if (auto f = DefaultBindInterfaceFinder()) ifaceName = f->FindInterfaceName(remote);
  }
  // Loopback traffic never leaves by an interface, whatever was asked for.
  if (remote.IsLoopback()) ifaceName.clear();
  if (!ifaceName.empty()) {
    auto la = opt.fallbackBind ? fallbackBindIfaceToListenConfig(ifaceName, lc, network, address, rAddrPort)
                               : bindIfaceToListenConfig(ifaceName, lc, network, address, rAddrPort);
    if (!la) return Fail(la.error());
    // In fallback mode this is the interface's own address, so the socket has to be opened on the
    // returned value.
    address = *la;
  }
  int mark = opt.routingMark ? opt.routingMark : DefaultBindRoutingMark();
  if (mark) bindMarkToListenConfig(static_cast<uint32_t>(mark), lc);
  return lc.ListenPacket(network, address);
}

// Not a coroutine: the selection is made at the call itself, so a dial counts toward its attempt
// even before the returned task runs, and Opt is copied so the task does not need this Dialer to
// stay alive. The selection has to be created before network and address are moved away.
Task<Result<net::ConnPtr>> Dialer::DialContext(ContextPtr ctx, std::string network, std::string address) const {
  auto sel = newEntryDialSelection(ctx, network, address, Opt.netDialer != nullptr, Opt.tfo);
  if (!sel) return dialer::DialContext(std::move(ctx), std::move(network), std::move(address), {WithOption(Opt)});
  option opt = Opt;
  opt.entrySelection = std::move(sel);
  return selectedDial(std::move(ctx), std::move(network), std::move(address), std::move(opt));
}

Result<net::EnhancePacketConnPtr> Dialer::ListenPacket(ContextPtr ctx, std::string network, std::string address,
                                                       AddrPort rAddrPort) const {
  return dialer::ListenPacket(std::move(ctx), std::move(network), std::move(address), std::move(rAddrPort),
                              {WithOption(Opt)});
}

Dialer NewDialer(std::vector<Option> options) {
  Dialer d;
  for (auto& f : options) f(d.Opt);
  return d;
}

}  // namespace korvel::dialer
