// g++ 12 reports a false maybe-uninitialized in the channel's hand-over of dial results.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// It also reports a false mismatched delete for the coroutine frames of the race below.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "korvel/component/dialer/dialer.h"

#include <mutex>

#include "korvel/common/base/chan.h"
#include "korvel/common/base/first_of.h"
#include "korvel/common/base/format.h"
#include "korvel/common/base/runtime.h"
#include "korvel/component/dialer/bind.h"
#include "korvel/component/dialer/sockopt.h"

namespace korvel::dialer {
namespace {

constexpr auto kFallbackDelay = std::chrono::milliseconds(300);

std::atomic<bool> tcpConcurrent{false};
std::atomic<int32_t> defaultMark{0};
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
  explicit race(size_t n) : ch(n) {}
  std::mutex mu;
  bool returned = false;
  Chan<dialResult> ch;

  void deliver(dialResult r) {
    std::unique_lock lk(mu);
    if (returned) {
      lk.unlock();
      if (r.conn) r.conn->Close();
      return;
    }
    ch.TrySend(std::move(r));
  }
  void finish() {
    std::lock_guard lk(mu);
    returned = true;
    while (auto r = ch.TryRecv()) {
      if (r->conn) r->conn->Close();
    }
  }
};

Task<Result<net::ConnPtr>> dialContext(ContextPtr ctx, std::string network, IP ip, std::string port, option opt) {
  auto [dst, dstPort] = resolver::LookupIP4P(ip, std::move(port));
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

Task<Result<net::ConnPtr>> dualStackDialContext(Inner inner, ContextPtr ctx, std::string network, std::vector<IP> ips,
                                                std::string port, option opt) {
  auto [v4, v6] = resolver::SortationAddr(ips);
  if (v4.empty() && v6.empty()) co_return Fail("no ip address");
  if (v4.empty()) co_return co_await inner(ctx, network, v6, port, opt);
  if (v6.empty()) co_return co_await inner(ctx, network, v4, port, opt);

  auto st = std::make_shared<race>(2);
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
Option WithOption(option opt) {
  return [opt = std::move(opt)](option& o) { o = opt; };
}
Option WithOptions(std::vector<Option> list) {
  return [list = std::move(list)](option& o) {
    for (auto& f : list) f(o);
  };
}

void SetTcpConcurrent(bool on) { tcpConcurrent.exchange(on); }
bool GetTcpConcurrent() { return tcpConcurrent.load(); }
std::string DefaultBindInterface() { return *defaultIface.load(); }
void SetDefaultBindInterface(std::string name) {
  defaultIface.store(std::make_shared<const std::string>(std::move(name)));
}
int32_t DefaultBindRoutingMark() { return defaultMark.load(); }
void SetDefaultBindRoutingMark(int32_t mark) { defaultMark.store(mark); }
InterfaceFinderPtr DefaultBindInterfaceFinder() { return defaultFinder.load(); }
void SetDefaultBindInterfaceFinder(InterfaceFinderPtr f) { defaultFinder.store(std::move(f)); }

Task<Result<net::ConnPtr>> DialContext(ContextPtr ctx, std::string network, std::string address,
                                       std::vector<Option> options) {
  option opt;
  for (auto& f : options) f(opt);
  if (opt.network == 4 || opt.network == 6) {
    network = std::string(network.find("tcp") != std::string::npos ? "tcp" : "udp") + std::to_string(opt.network);
  }
  auto hp = SplitHostPort(address);
  if (!hp) co_return Fail(hp.error());
  auto& [host, port] = *hp;
  auto r = opt.resolver ? opt.resolver : resolver::ProxyHostResolver();
  Result<std::vector<IP>> ips;
  if (network == "tcp4" || network == "udp4") {
    ips = co_await resolver::LookupIPv4WithResolver(ctx, host, r);
  } else if (network == "tcp6" || network == "udp6") {
    ips = co_await resolver::LookupIPv6WithResolver(ctx, host, r);
  } else {
    ips = co_await resolver::LookupIPWithResolver(ctx, host, r);
  }
  if (!ips) co_return Fail(Errorf("dns resolve failed: %w", ips.error()));
  for (auto& ip : *ips) ip = ip.Unmap();

  bool concurrent = GetTcpConcurrent();
  if (network == "tcp" || network == "udp") {
    if (!concurrent) co_return co_await dualStackDialContext(serialDialContext, ctx, network, *ips, port, opt);
    if (opt.prefer == 4 || opt.prefer == 6) {
      co_return co_await dualStackDialContext(parallelDialContext, ctx, network, *ips, port, opt);
    }
    co_return co_await parallelDialContext(ctx, network, *ips, port, opt);
  }
  if (network == "tcp4" || network == "tcp6" || network == "udp4" || network == "udp6") {
    if (!concurrent) co_return co_await serialDialContext(ctx, network, *ips, port, opt);
    co_return co_await parallelDialContext(ctx, network, *ips, port, opt);
  }
  co_return Fail("invalided network stack");
}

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
    address = *la;
  }
  int mark = opt.routingMark ? opt.routingMark : DefaultBindRoutingMark();
  if (mark) bindMarkToListenConfig(static_cast<uint32_t>(mark), lc);
  return lc.ListenPacket(network, address);
}

Task<Result<net::ConnPtr>> Dialer::DialContext(ContextPtr ctx, std::string network, std::string address) const {
  return dialer::DialContext(std::move(ctx), std::move(network), std::move(address), {WithOption(Opt)});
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
