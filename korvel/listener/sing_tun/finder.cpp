/*
 * Answers interface lookups from the shared interface cache and picks the interface an outgoing
 * connection should use while a TUN is up. Lookups by name or index try the cache first and
 * refresh it once when the operating system knows an interface the cache lacks. FindInterfaceName
 * builds on the address lookup and the monitor's current default, and refuses the TUN's own name.
 * The monitor callback drops cached state when the default interface changes or is lost.
 */
#include "korvel/listener/sing_tun/finder.h"

#include <net/if.h>

#include "korvel/component/dialer/health.h"
#include "korvel/component/resolver/resolver.h"
#include "korvel/log/log.h"

namespace korvel::listener::sing_tun {

// Flushing first forces the read to load a new list; the list itself is dropped, and only a
// failure is reported.
Error defaultInterfaceFinder::Update() {
  iface::FlushCache();
  auto r = iface::Interfaces();
  return r ? Error() : r.error();
}

std::vector<iface::Interface> defaultInterfaceFinder::Interfaces() {
  std::vector<iface::Interface> out;
  auto r = iface::Interfaces();
  if (!r) return out;
  for (const auto& [name, i] : *r) out.push_back(*i);
  return out;
}

Result<iface::Interface> defaultInterfaceFinder::ByName(const std::string& name) {
  auto r = iface::ResolveInterface(name);
  if (r) return **r;
  if (::if_nametoindex(name.c_str()) == 0) return Fail(r.error());
  // The system knows it, the cache did not yet: one refresh, no loop.
  if (auto e = Update()) return Fail(e);
  r = iface::ResolveInterface(name);
  if (r) return **r;
  return Fail(r.error());
}

Result<iface::Interface> defaultInterfaceFinder::ByIndex(int index) {
  auto scan = [index]() -> std::optional<iface::Interface> {
    auto all = iface::Interfaces();
    if (!all) return std::nullopt;
    for (const auto& [n, i] : *all) {
      if (i->Index == index) return *i;
    }
    return std::nullopt;
  };
  if (auto i = scan()) return *i;
  char buf[IF_NAMESIZE] = {};
  // An index the system does not know either fails here, before the cache is flushed for nothing.
  if (::if_indextoname(static_cast<unsigned>(index), buf) == nullptr) return Fail(iface::ErrIfaceNotFound());
  if (auto e = Update()) return Fail(e);
  if (auto i = scan()) return *i;
  return Fail(iface::ErrIfaceNotFound());
}

Result<iface::Interface> defaultInterfaceFinder::ByAddr(const IP& addr) {
  auto r = iface::ResolveInterfaceByAddr(addr);
  if (!r) return Fail(r.error());
  return **r;
}

defaultInterfaceFinder& DefaultInterfaceFinder() {
  static defaultInterfaceFinder f;
  return f;
}

std::string cDialerInterfaceFinder::DefaultInterfaceName(const IP& addr) {
  if (auto i = DefaultInterfaceFinder().ByAddr(addr)) return i->Name;
  return current_ ? current_() : std::string();
}

// Tries up to three addresses: the destination, then the two unspecified ones. With a TUN named
// tun0, a lookup that gives tun0 is skipped, and eth0 on the next try is returned.
std::string cDialerInterfaceFinder::FindInterfaceName(const IP& destination) {
  const std::string dst = destination.String();
  for (const IP& candidate : {destination, IP::V4(0, 0, 0, 0), *IP::Parse("::")}) {
    const std::string name = DefaultInterfaceName(candidate);
    if (name == tunName_) {
      log::Warnln("[TUN] Auto detect interface for %s get same name with tun", dst);
      continue;
    }
    if (name.empty() || name == "<nil>") {
      log::Warnln("[TUN] Auto detect interface for %s get empty name.", dst);
      continue;
    }
    log::Debugln("[TUN] Auto detect interface for %s --> %s", dst, name);
    return name;
  }
  log::Warnln("[TUN] Auto detect interface for %s failed, return '<invalid>' to avoid lookback", dst);
  return "<invalid>";
}

void defaultInterfaceChanged(const std::optional<platform::tun::DefaultInterface>& now) {
  if (now) {
    log::Warnln("[TUN] default interface changed by monitor, => %s", now->Name);
  } else {
    log::Errorln("[TUN] default interface lost by monitor");
  }
  // Runs on loss as well as on change, and flushes the interface cache before the other resets so
  // that lookups they cause do not find the old list.
  iface::FlushCache();
  dialer::ResetTCPDialHealth();
  resolver::ResetConnection();
}

}  // namespace korvel::listener::sing_tun
