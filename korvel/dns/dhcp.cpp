/*
 * Forwards queries to the DNS servers that DHCP announces on one network interface. Each exchange
 * first calls resolve, which checks whether the server list is due for renewal, starts a
 * background lookup if so, and waits only when there is neither a list nor an error yet. The
 * lookup builds plain UDP clients and publishes them under mu_, which guards the state shared
 * between exchanges and the lookup.
 */
#include "korvel/dns/dhcp.h"

#include <mutex>
#include <optional>

#include "korvel/common/base/chan.h"
#include "korvel/common/base/first_of.h"
#include "korvel/common/base/runtime.h"
#include "korvel/component/dhcp/dhcp.h"
#include "korvel/component/iface/iface.h"
#include "korvel/dns/resolver.h"

namespace korvel::dns {
namespace {

using namespace std::chrono_literals;
using sysClock = std::chrono::system_clock;

// The interface's address is read again after 20 seconds at the earliest, the server list is
// renewed after an hour or on an address change, and a single lookup may take a minute.
constexpr auto kIfaceCheck = 20s;
constexpr auto kDNSRefresh = 3600s;
constexpr auto kLookupTimeout = 60s;

// True when the full time has passed, false when the context ended first.
Task<bool> realWait(ContextPtr ctx, std::chrono::nanoseconds d) {
  auto r = co_await FirstOf(Sleep(std::chrono::duration_cast<std::chrono::steady_clock::duration>(d)), ctx->Wait());
  co_return r.index() == 0 && std::get<0>(r);
}

// Must be owned by a shared_ptr: resolve calls shared_from_this so that a running lookup keeps the
// client alive.
class dhcpClient final : public dnsClient, public std::enable_shared_from_this<dhcpClient> {
 public:
  dhcpClient(std::string ifaceName, DHCPClock clock, DHCPLookup lookup)
      : ifaceName_(std::move(ifaceName)), clock_(std::move(clock)), lookup_(std::move(lookup)) {
    if (!clock_.Now) clock_.Now = [] { return sysClock::now(); };
    if (!clock_.Wait) clock_.Wait = realWait;
    if (!lookup_) lookup_ = dhcp::ResolveDNSFromDHCP;
  }

  // dnsClient
  std::string Address() override {
    std::lock_guard lk(mu_);
    std::string out;
    if (clients_) {
      for (auto& c : *clients_) out += (out.empty() ? "" : ",") + c->Address();
    }
    return out;
  }
  Task<Result<Msg>> ExchangeContext(ContextPtr ctx, Msg m) override {
    auto clients = co_await resolve(ctx);
    if (!clients) co_return Fail(clients.error());
    auto r = co_await batchExchange(ctx, std::move(*clients), std::move(m));
    if (r.Err) co_return Fail(r.Err);
    co_return std::move(r.Reply);
  }
  void ResetConnection() override {
    std::optional<std::vector<dnsClientPtr>> clients;
    {
      std::lock_guard lk(mu_);
      // Copied so that the clients are called without holding mu_.
      clients = clients_;
    }
    if (clients)
      for (auto& c : *clients) c->ResetConnection();
  }

 private:
  Task<Result<std::vector<dnsClientPtr>>> resolve(ContextPtr ctx) {
    std::shared_ptr<Chan<int>> started;
    {
      std::lock_guard lk(mu_);
      auto start = invalidate();
      if (!start) {
        err_ = start.error();
      } else if (*start) {
        // Nothing is sent on this channel; the lookup closes it, which wakes all waiters at once.
        done_ = started = std::make_shared<Chan<int>>(0);
      }
    }
    // Outside the lock: the task may begin on this thread, and it ends under the lock.
    if (started) runtime::Spawn(lookup(shared_from_this(), started));
    for (;;) {
      std::shared_ptr<Chan<int>> done;
      {
        std::lock_guard lk(mu_);
        if (err_) co_return Fail(err_);
        // During a renewal the previous list is still set, so queries go on with it instead of
        // waiting.
        if (clients_) co_return *clients_;
        done = done_;
      }
      if (!done) co_return Fail("dhcp: no lookup in progress");
      // A caller whose context ends stops waiting, but the lookup runs on for the others.
      auto r = co_await FirstOf(done->Recv(), ctx->Wait());
      if (r.index() == 1) co_return Fail(ctx->Err() ? ctx->Err() : ErrCanceled());
    }
  }

  // Under mu_: whether a lookup should start; the interface's error.
  Result<bool> invalidate() {
    const auto now = clock_.Now();
    Prefix addr = ifaceAddr_;
    // Both deadlines start at the clock's epoch, so the first call reads the interface and asks
    // for a lookup.
    if (now >= ifaceInvalidate_) {
      ifaceInvalidate_ = now + kIfaceCheck;
      auto i = iface::ResolveInterface(ifaceName_);
      if (!i) return Fail(i.error());
      auto p = (*i)->PickIPv4Addr();
      if (!p) return Fail(p.error());
      addr = *p;
    }
    if (now >= dnsInvalidate_ || addr != ifaceAddr_) {
      dnsInvalidate_ = now + kDNSRefresh;
      ifaceAddr_ = addr;
      return !done_;
    }
    return false;
  }

  // self and done are taken by value, so they live in the coroutine's frame until it ends.
  static Task<void> lookup(std::shared_ptr<dhcpClient> self, std::shared_ptr<Chan<int>> done) {
    // The lookup's own time limit: a caller's context ending does not end it.
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    // The lambda captures nothing and gets its values as parameters: the lambda object is gone
    // after this statement, while parameters are kept in the coroutine's frame.
    runtime::Spawn([](DHCPClock clock, ContextPtr ctx, CancelFunc cancel) -> Task<void> {
      if (co_await clock.Wait(ctx, kLookupTimeout)) cancel();
    }(self->clock_, ctx, cancel));
    auto op = self->lookup_(ctx, self->ifaceName_);
    auto servers = co_await std::move(op);
    // Also ends the timer's wait, which would otherwise last the full minute.
    cancel();
    std::optional<std::vector<dnsClientPtr>> clients;
    Error err;
    if (servers) {
      std::vector<NameServer> list;
      for (auto& ip : *servers) {
        NameServer ns;
        ns.Net = "udp";
        ns.Addr = HostPort(ip.Unmap(), 53).String();
        // Named after the interface, so that the DNS dialer binds the queries' sockets to it.
        ns.ProxyName = self->ifaceName_;
        list.push_back(std::move(ns));
      }
      // The servers are IP addresses, so no resolver is needed.
      clients = transform(list, nullptr);
    } else {
      err = servers.error();
    }
    // The channel is closed and the result stored under one lock, so a woken waiter, which must
    // take mu_ first, sees the new state.
    std::lock_guard lk(self->mu_);
    done->Close();
    if (self->done_ == done) self->done_.reset();
    // After a failed lookup this clears the earlier list, and err_ is what callers get.
    self->clients_ = std::move(clients);
    self->err_ = err;
  }

  const std::string ifaceName_;
  DHCPClock clock_;
  DHCPLookup lookup_;
  std::mutex mu_;
  sysClock::time_point ifaceInvalidate_{}, dnsInvalidate_{};
  Prefix ifaceAddr_;
  std::shared_ptr<Chan<int>> done_;
  std::optional<std::vector<dnsClientPtr>> clients_;
  Error err_;
};

}  // namespace

dnsClientPtr newDHCPClient(std::string ifaceName, DHCPClock clock, DHCPLookup lookup) {
  return std::make_shared<dhcpClient>(std::move(ifaceName), std::move(clock), std::move(lookup));
}

}  // namespace korvel::dns
