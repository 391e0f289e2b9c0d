/*
 * Turns host names into addresses, using process-wide slots for resolvers, settings and the hosts
 * table. An answer can come from the hosts table, an address literal, the caller's resolver if
 * usable, or the system resolver, and the order differs slightly between the lookups. The
 * single-address functions run such a lookup and let resolveOne choose from its list. The slots
 * are atomics, so a running call keeps the object it loaded when a setter replaces it; the system
 * resolver is built on first need under a lock.
 */
#include "korvel/component/resolver/resolver.h"

#include <atomic>
#include <mutex>
#include <random>
#include <set>

#include "korvel/common/base/format.h"
#include "korvel/common/base/runtime.h"
#include "korvel/common/base/thread_rng.h"
#include "korvel/log/log.h"

namespace korvel::resolver {
namespace {

std::atomic<std::shared_ptr<Resolver>> primary;
std::atomic<std::shared_ptr<Resolver>> proxyHost;
std::atomic<std::shared_ptr<Resolver>> directOutbound;
std::atomic<std::shared_ptr<Resolver>> systemDns;
// Not null at any time: it starts as an empty table and SetHostsTable turns null into an empty
// one, so fromHosts uses it unchecked.
std::atomic<std::shared_ptr<const Hosts>> hostsTable{std::make_shared<const Hosts>()};
std::atomic<bool> skipIPv6{true};
std::atomic<bool> ip4pEnabled{false};

struct blacklist {
  std::mutex mu;
  // The transparent comparator lets a string_view be searched for without building a string.
  std::set<std::string, std::less<>> set;
};
blacklist& systemBlacklist() {
  static blacklist b;
  return b;
}

// Invalid returns true for a resolver that can be used, so the missing negation is intended. Null
// is unusable too and leads to the system resolver.
bool usable(const ResolverPtr& r) { return r && r->Invalid(); }

// v must not be empty, since size() - 1 would wrap around to the largest size_t. The returned
// reference points into v.
template <class T>
const T& pick(const std::vector<T>& v) {
  auto& g = ThreadEngine<std::mt19937_64>();
  std::uniform_int_distribution<size_t> d(0, v.size() - 1);
  return v[d(g)];
}

// The hosts table's addresses for host, or none.
std::optional<std::vector<IP>> fromHosts(const std::string& host) {
  auto h = HostsTable();
  auto [v, ok] = h->Search(host, false);
  // An entry marked IsDomain counts as no entry here, and the lookup goes on with the host as
  // given.
  if (ok && v && !v->IsDomain) return v->IPs;
  return std::nullopt;
}

// prefer is 4 or 6 for the family to try first, or 0 for none. Given one IPv6 and two IPv4
// addresses, 4 picks one of the two at random, 6 returns the IPv6 one, and 0 picks among the
// three.
Task<Result<IP>> resolveOne(Task<Result<std::vector<IP>>> lookup, std::string host, int prefer) {
  auto ips = co_await std::move(lookup);
  if (!ips) co_return Fail(ips.error());
  if (ips->empty()) co_return Fail(Errorf("%w: %s", NoAddressError(), host));
  if (prefer == 0) co_return pick(*ips);
  auto [v4, v6] = SortationAddr(*ips);
  auto& first = prefer == 4 ? v4 : v6;
  auto& second = prefer == 4 ? v6 : v4;
  // The list was not empty, so an empty first means that second has an address.
  co_return first.empty() ? pick(second) : pick(first);
}

}  // namespace

// Allocated once and not freed, so the reference stays valid even while static objects are
// destroyed at exit.
const Error& NoAddressError() {
  static const Error& e = *new Error("couldn't find ip");
  return e;
}
const Error& WrongFamilyError() {
  static const Error& e = *new Error("ip version error");
  return e;
}
const Error& IPv6OffError() {
  static const Error& e = *new Error("ipv6 disabled");
  return e;
}

ResolverPtr PrimaryResolver() { return primary.load(); }
void SetPrimaryResolver(ResolverPtr r) { primary.store(std::move(r)); }
ResolverPtr ProxyHostResolver() { return proxyHost.load(); }
void SetProxyHostResolver(ResolverPtr r) { proxyHost.store(std::move(r)); }
ResolverPtr DirectOutboundResolver() { return directOutbound.load(); }
void SetDirectOutboundResolver(ResolverPtr r) { directOutbound.store(std::move(r)); }
struct systemFactory {
  // Also held while the factory runs, so a factory must not call SystemDnsResolver or
  // SetSystemDnsResolverFactory: it would block on this lock.
  std::mutex mu;
  SystemDnsResolverFactory f;
};
// Function-local: the DNS package sets it from a static initializer of its own.
systemFactory& systemDnsFactory() {
  static systemFactory f;
  return f;
}

ResolverPtr SystemDnsResolver() {
  auto r = systemDns.load();
  if (r) return r;
  auto& sf = systemDnsFactory();
  std::lock_guard lk(sf.mu);
  // Built once: a racing caller that lost waits on the lock and finds it set.
  if ((r = systemDns.load())) return r;
  r = sf.f ? sf.f() : nullptr;
  if (!r) r = NewSystemResolver();
  systemDns.store(r);
  return r;
}
// A resolver already in the slot stays; the factory is consulted only when the slot is empty, for
// example after SetSystemDnsResolver stored null.
SystemDnsResolverFactory SetSystemDnsResolverFactory(SystemDnsResolverFactory f) {
  auto& sf = systemDnsFactory();
  std::lock_guard lk(sf.mu);
  std::swap(sf.f, f);
  return f;
}
void SetSystemDnsResolver(ResolverPtr r) { systemDns.store(std::move(r)); }
std::shared_ptr<const Hosts> HostsTable() { return hostsTable.load(); }
void SetHostsTable(std::shared_ptr<const Hosts> h) {
  hostsTable.store(h ? std::move(h) : std::make_shared<const Hosts>());
}
bool SkipIPv6() { return skipIPv6.load(); }
void SetSkipIPv6(bool skip) { skipIPv6.store(skip); }
bool IP4PEnabled() { return ip4pEnabled.load(); }
void SetIP4PEnable(bool on) { ip4pEnabled.store(on); }

// A hosts entry without IPv4 addresses does not end the lookup; the later steps still run. An
// IPv4-mapped literal counts as IPv4 and comes back unmapped, while hosts addresses keep their
// form.
Task<Result<std::vector<IP>>> LookupIPv4WithResolver(ContextPtr ctx, std::string host, ResolverPtr r) {
  if (auto ips = fromHosts(host)) {
    std::vector<IP> v4;
    for (auto& ip : *ips) {
      if (ip.Unmap().Is4()) v4.push_back(ip);
    }
    if (!v4.empty()) co_return v4;
  }
  if (auto ip = IP::Parse(host)) {
    IP u = ip->Unmap();
    if (u.Is4()) co_return std::vector<IP>{u};
    co_return Fail(WrongFamilyError());
  }
  if (usable(r)) co_return co_await r->LookupIPv4(std::move(ctx), std::move(host));
  co_return co_await SystemDnsResolver()->LookupIPv4(std::move(ctx), std::move(host));
}

Task<Result<std::vector<IP>>> LookupIPv6WithResolver(ContextPtr ctx, std::string host, ResolverPtr r) {
  // Tested before the hosts table, so with IPv6 off a name listed there gets IPv6OffError as well.
  if (SkipIPv6()) {
    // A literal needs no lookup: an IPv6 server given by its address stays reachable with IPv6 answers off.
    if (auto ip = IP::Parse(host); ip && ip->Unmap().Is6()) co_return std::vector<IP>{ip->Unmap()};
    co_return Fail(IPv6OffError());
  }
  if (auto ips = fromHosts(host)) {
    std::vector<IP> v6;
    for (auto& ip : *ips) {
      if (!ip.Unmap().Is4()) v6.push_back(ip);
    }
    if (!v6.empty()) co_return v6;
  }
  if (auto ip = IP::Parse(host)) {
    IP u = ip->Unmap();
    if (u.Is6()) co_return std::vector<IP>{u};
    co_return Fail(WrongFamilyError());
  }
  if (usable(r)) co_return co_await r->LookupIPv6(std::move(ctx), std::move(host));
  co_return co_await SystemDnsResolver()->LookupIPv6(std::move(ctx), std::move(host));
}

Task<Result<std::vector<IP>>> LookupIPWithResolver(ContextPtr ctx, std::string host, ResolverPtr r) {
  if (auto ips = fromHosts(host)) co_return *ips;
  // With IPv6 answers off, the IPv4 paths below would refuse an IPv6 literal that needs no lookup at all.
  if (SkipIPv6()) {
    if (auto ip = IP::Parse(host); ip && ip->Unmap().Is6()) co_return std::vector<IP>{ip->Unmap()};
  }
  // Unlike the single-family lookups, this one passes a literal on to a usable resolver; only the
  // system path below parses it first.
  if (usable(r)) {
    if (SkipIPv6()) co_return co_await r->LookupIPv4(std::move(ctx), std::move(host));
    co_return co_await r->LookupIP(std::move(ctx), std::move(host));
  }
  // r was found unusable, so this goes on to the IPv4 literal check and the system resolver.
  if (SkipIPv6()) co_return co_await LookupIPv4WithResolver(std::move(ctx), std::move(host), std::move(r));
  if (auto ip = IP::Parse(host)) co_return std::vector<IP>{ip->Unmap()};
  co_return co_await SystemDnsResolver()->LookupIP(std::move(ctx), std::move(host));
}

Task<Result<IP>> ResolveIPv4WithResolver(ContextPtr ctx, std::string host, ResolverPtr r) {
  // host is copied because resolveOne needs it for its error text. The lookup starts only when
  // resolveOne awaits it.
  auto op = LookupIPv4WithResolver(std::move(ctx), host, std::move(r));
  co_return co_await resolveOne(std::move(op), std::move(host), 0);
}
Task<Result<IP>> ResolveIPv6WithResolver(ContextPtr ctx, std::string host, ResolverPtr r) {
  auto op = LookupIPv6WithResolver(std::move(ctx), host, std::move(r));
  co_return co_await resolveOne(std::move(op), std::move(host), 0);
}
Task<Result<IP>> ResolveIPWithResolver(ContextPtr ctx, std::string host, ResolverPtr r) {
  auto op = LookupIPWithResolver(std::move(ctx), host, std::move(r));
  co_return co_await resolveOne(std::move(op), std::move(host), 4);
}
Task<Result<IP>> ResolveIPPrefer6WithResolver(ContextPtr ctx, std::string host, ResolverPtr r) {
  auto op = LookupIPWithResolver(std::move(ctx), host, std::move(r));
  co_return co_await resolveOne(std::move(op), std::move(host), 6);
}
Task<Result<IP>> ResolveIP(ContextPtr ctx, std::string host) {
  return ResolveIPWithResolver(std::move(ctx), std::move(host), PrimaryResolver());
}

// Neither the hosts table nor the literal check applies here, as the result is not an address.
Task<Result<std::vector<uint8_t>>> ResolveECHWithResolver(ContextPtr ctx, std::string host, ResolverPtr r) {
  if (usable(r)) co_return co_await r->ResolveECH(std::move(ctx), std::move(host));
  co_return co_await SystemDnsResolver()->ResolveECH(std::move(ctx), std::move(host));
}

std::pair<std::vector<IP>, std::vector<IP>> SortationAddr(const std::vector<IP>& ips) {
  std::pair<std::vector<IP>, std::vector<IP>> out;
  for (auto& ip : ips) (ip.Unmap().Is4() ? out.first : out.second).push_back(ip);
  return out;
}

std::pair<IP, std::string> LookupIP4P(const IP& ip, std::string port) {
  // The family is checked before the bytes are read, since the code below reads up to index 15.
  if (!IP4PEnabled() || !ip.Is6()) return {ip, std::move(port)};
  const uint8_t* b = ip.data();
  if (!(b[0] == 0x20 && b[1] == 0x01 && b[2] == 0 && b[3] == 0)) return {ip, std::move(port)};
  IP v4 = IP::V4(b[12], b[13], b[14], b[15]);
  // The port is stored high byte first: 0x1f and 0x90 give 31 * 256 + 144 = 8080, which replaces
  // the caller's port.
  std::string p = std::to_string((unsigned{b[10]} << 8) | b[11]);
  log::Debugln("Convert IP4P address %s to %s", ip.String(), JoinHostPort(v4.String(), p));
  return {v4, p};
}

void ClearCache() {
  // The lambda holds its own shared pointer, so the resolver stays alive even if its slot is
  // replaced meanwhile.
  if (auto p = PrimaryResolver()) runtime::Go([p] { p->ClearCache(); });
  // This builds the system resolver if the slot is still empty.
  auto s = SystemDnsResolver();
  runtime::Go([s] { s->ClearCache(); });
}

void ResetConnection() {
  if (auto p = PrimaryResolver()) runtime::Go([p] { p->ResetConnection(); });
  auto s = SystemDnsResolver();
  runtime::Go([s] { s->ResetConnection(); });
}

void AddSystemDnsBlacklist(std::initializer_list<std::string_view> texts) {
  auto& b = systemBlacklist();
  std::lock_guard lk(b.mu);
  // Entries are not counted: a text added twice is gone after one removal.
  for (auto t : texts) b.set.emplace(t);
}
void RemoveSystemDnsBlacklist(std::initializer_list<std::string_view> texts) {
  auto& b = systemBlacklist();
  std::lock_guard lk(b.mu);
  for (auto t : texts) {
    // Erased through the iterator because erasing by a string_view key needs C++23.
    if (auto it = b.set.find(t); it != b.set.end()) b.set.erase(it);
  }
}
// One listed text is enough for true; an empty list gives false.
bool IsSystemDnsBlacklisted(std::initializer_list<std::string_view> texts) {
  auto& b = systemBlacklist();
  std::lock_guard lk(b.mu);
  for (auto t : texts) {
    if (b.set.contains(t)) return true;
  }
  return false;
}

}  // namespace korvel::resolver
