/*
 * Builds a snapshot of the machine's interfaces and answers name and address queries from it. The
 * queries go through getCache, which hands out the stored snapshot or builds a new one under the
 * state's mutex. A stored snapshot is const and held by shared pointer, so callers read it after
 * the lock is released and keep it across a rebuild. Interfaces are indexed by name whether up or
 * down, but by address and prefix only when up.
 */
#include "korvel/component/iface/iface.h"

#include <mutex>
#include <optional>

namespace korvel::iface {
namespace {

constexpr auto kReuse = std::chrono::seconds(20);
using Clock = std::chrono::steady_clock;

struct ifaceCache {
  std::map<std::string, InterfacePtr> ifMapByName;
  std::map<IP, InterfacePtr> ifMapByAddr;
  std::vector<std::pair<Prefix, InterfacePtr>> ifTable;  // longest prefix first
};

struct state {
  std::mutex mu;  // held while a build runs, so concurrent lookups share it
  std::optional<Result<std::shared_ptr<const ifaceCache>>> result;
  Clock::time_point built{};
  Lister lister;
  std::function<Clock::time_point()> now;
};

state& st() {
  static state s;
  return s;
}

Result<std::shared_ptr<const ifaceCache>> build(const Lister& lister) {
  auto list = lister ? lister() : platform::netif::List();
  if (!list) return Fail(list.error());
  auto c = std::make_shared<ifaceCache>();
  for (auto& raw : *list) {
    auto i = std::make_shared<Interface>();
    i->Index = raw.index;
    i->MTU = raw.mtu;
    i->Name = raw.name;
    i->HardwareAddr = raw.hardwareAddr;
    i->Flags = raw.flags;
    // Addresses are kept unmapped and without a zone; the address lookups bring their argument to
    // the same form, or an IPv4-mapped address would miss its entry.
    for (auto& p : raw.addrs) i->Addresses.emplace_back(p.Addr().Unmap().WithZone(""), p.Bits());
    InterfacePtr ip = i;
    c->ifMapByName[i->Name] = ip;
    if (i->Flags & platform::netif::kFlagUp) {
      for (auto& p : i->Addresses) {
        c->ifMapByAddr[p.Addr()] = ip;
        auto masked = p.Masked();
        // When two interfaces share a network, the one listed later takes over its entry.
        std::erase_if(c->ifTable, [&](auto& e) { return e.first == masked; });
        c->ifTable.emplace_back(masked, ip);
      }
    }
  }
  std::stable_sort(c->ifTable.begin(), c->ifTable.end(),
                   [](auto& a, auto& b) { return a.first.Bits() > b.first.Bits(); });
  return std::shared_ptr<const ifaceCache>(std::move(c));
}

Result<std::shared_ptr<const ifaceCache>> getCache() {
  auto& s = st();
  std::lock_guard lk(s.mu);
  auto t = s.now ? s.now() : Clock::now();
  if (!s.result || t - s.built >= kReuse) {
    s.result = build(s.lister);
    // t was read before the build, so a slow build uses up part of its own 20 s.
    s.built = t;
  }
  return *s.result;
}

Result<Prefix> pickIPAddr(const Interface& i, bool v4, const IP& destination) {
  std::optional<Prefix> candidate;
  for (auto& p : i.Addresses) {
    if (p.Addr().Is4() != v4) continue;
    if (!candidate && !p.Addr().IsLinkLocalUnicast()) {
      candidate = p;
      if (!destination.IsValid()) break;
    }
    if (destination.IsValid() && p.Contains(destination)) return p;
  }
  if (candidate) return *candidate;
  return Fail(ErrAddrNotFound());
}

}  // namespace

const Error& ErrIfaceNotFound() {
  static const Error& e = *new Error("interface not found");
  return e;
}
const Error& ErrAddrNotFound() {
  static const Error& e = *new Error("addr not found");
  return e;
}

Result<Prefix> Interface::PickIPv4Addr(const IP& destination) const {
  return pickIPAddr(*this, true, destination.Unmap());
}
Result<Prefix> Interface::PickIPv6Addr(const IP& destination) const { return pickIPAddr(*this, false, destination); }

Result<InterfacePtr> ResolveInterface(const std::string& name) {
  auto c = getCache();
  if (!c) return Fail(c.error());
  auto it = (*c)->ifMapByName.find(name);
  if (it == (*c)->ifMapByName.end()) return Fail(ErrIfaceNotFound());
  return it->second;
}

Result<InterfacePtr> ResolveInterfaceByAddr(const IP& addr) {
  auto c = getCache();
  if (!c) return Fail(c.error());
  IP ip = addr.Unmap().WithZone("");
  if (auto it = (*c)->ifMapByAddr.find(ip); it != (*c)->ifMapByAddr.end()) return it->second;
  for (auto& [p, i] : (*c)->ifTable) {
    if (p.Contains(ip)) return i;
  }
  return Fail(ErrIfaceNotFound());
}

Result<bool> IsLocalIp(const IP& addr) {
  auto c = getCache();
  if (!c) return Fail(c.error());
  return (*c)->ifMapByAddr.contains(addr.Unmap().WithZone(""));
}

Result<std::map<std::string, InterfacePtr>> Interfaces() {
  auto c = getCache();
  if (!c) return Fail(c.error());
  return (*c)->ifMapByName;
}

void FlushCache() {
  auto& s = st();
  std::lock_guard lk(s.mu);
  s.result.reset();
}

void SetListerForTest(Lister l) {
  auto& s = st();
  std::lock_guard lk(s.mu);
  s.lister = std::move(l);
  s.result.reset();
}

void SetNowForTest(std::function<Clock::time_point()> now) {
  auto& s = st();
  std::lock_guard lk(s.mu);
  s.now = std::move(now);
}

}  // namespace korvel::iface
