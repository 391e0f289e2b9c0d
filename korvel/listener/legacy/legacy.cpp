/*
 * Holds one slot per kind of inbound in a process-wide state and starts, replaces or closes what
 * is in it. A re-creation locks its kind's mutex, compares the wanted settings with the running
 * server, closes the old one if they differ, and only then starts the new one, since both may want
 * the same port. The port-driven kinds get their address from the shared LAN and bind settings
 * through currentAddr, while Shadowsocks, VMess, TUIC and TUN bring their own. The getters read
 * the same slots under the same mutexes, and StopListener empties them.
 */
#include "korvel/listener/legacy/legacy.h"

#include <charconv>
#include <memory>
#include <mutex>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "korvel/common/base/addr.h"
#include "korvel/listener/auth/auth.h"
#include "korvel/listener/entries/tun.h"
#include "korvel/listener/http/http.h"
#include "korvel/listener/mixed/mixed.h"
#include "korvel/listener/redir/redir.h"
#include "korvel/listener/shadowsocks/shadowsocks.h"
#include "korvel/listener/shadowsocks_service/service.h"
#include "korvel/listener/socks/socks.h"
#include "korvel/listener/tproxy/tproxy.h"
#include "korvel/listener/tuic/tuic.h"
#include "korvel/listener/vmess/vmess.h"
#include "korvel/log/log.h"

namespace korvel::listener {

namespace {

// What the servers' slots hold; a start that fails leaves its slot empty and logs why.
using tunDevice = entries::TunDevice;
// The interface behind the VMess slot. Config() must give the same text as String() of the
// settings the server was started with, or ReCreateVmess would restart it at each call.
struct multiAddrServer {
  virtual ~multiAddrServer() = default;
  virtual Error Close() = 0;
  virtual std::vector<std::string> AddrList() const = 0;
  // The server's settings in their JSON form: what "unchanged" compares.
  virtual std::string Config() const = 0;
};
// Config() returns the record itself rather than a text, because GetTuicConf hands it out and
// ReCreateTuic turns it into JSON to compare.
struct tuicServer {
  virtual ~tuicServer() = default;
  virtual Error Close() = 0;
  virtual std::vector<std::string> AddrList() const = 0;
  virtual const TuicServer& Config() const = 0;
};

Result<std::unique_ptr<tunDevice>> newTun(const Tun& config, constant::TunnelPtr tunnel) {
  return entries::NewTunDevice(config, std::move(tunnel), {});
}
// The legacy VMess server: one user (the URL's name, its password as id, alter id 1) on the URL's address.
struct vmessServer final : multiAddrServer {
  std::shared_ptr<vmess::Listener> l;
  Error Close() override { return l->Close(); }
  std::vector<std::string> AddrList() const override {
    std::vector<std::string> out;
    for (const auto& a : l->AddrList()) out.push_back(a.String());
    return out;
  }
  std::string Config() const override { return l->Config(); }
};
// Builds the settings without starting anything, so that ReCreateVmess can compare them with the
// running server first. A URL that does not parse passes its error on.
Result<config::VmessServer> vmessConfig(const std::string& url) {
  auto u = vmess::ParseVmessURL(url);
  if (!u) return Fail(u.error());
  config::VmessServer cfg;
  cfg.Enable = true;
  cfg.Listen = u->Listen;
  cfg.Users = {{u->User, u->Password, 1}};
  return cfg;
}
Result<std::unique_ptr<multiAddrServer>> newVmess(const config::VmessServer& cfg, constant::TunnelPtr tunnel) {
  auto l = vmess::Listener::New(cfg, std::move(tunnel));
  if (!l) return Fail(l.error());
  auto s = std::make_unique<vmessServer>();
  s->l = std::move(*l);
  return std::unique_ptr<multiAddrServer>(std::move(s));
}
struct tuicListener final : tuicServer {
  std::shared_ptr<tuic::Listener> l;
  Error Close() override { return l->Close(); }
  std::vector<std::string> AddrList() const override {
    std::vector<std::string> out;
    for (const auto& a : l->AddrList()) out.push_back(a.String());
    return out;
  }
  const TuicServer& Config() const override { return l->Config(); }
};
// The block passes no additions: the listener names its inbound itself.
Result<std::unique_ptr<tuicServer>> newTuic(const TuicServer& config, constant::TunnelPtr tunnel) {
  auto l = tuic::Listener::New(config, std::move(tunnel), {});
  if (!l) return Fail(l.error());
  auto s = std::make_unique<tuicListener>();
  s->l = std::move(*l);
  return std::unique_ptr<tuicServer>(std::move(s));
}

// Each kind has its own mutex, so a slow start of one does not hold up the others. It guards the
// kind's slots and is held through the whole close and start. settingsMu is the one lock taken
// inside another (by currentAddr), so never take a kind's mutex while holding it.
struct state {
  std::mutex settingsMu;  // the two setters' values, read by every re-creation
  bool allowLan = false;
  std::string bindAddress = "*";

  std::mutex httpMu;
  std::shared_ptr<http::Listener> http;
  std::mutex socksMu;
  std::shared_ptr<socks::Listener> socks;
  std::shared_ptr<socks::UDPListener> socksUDP;
  std::mutex redirMu;
  std::shared_ptr<redir::Listener> redir;
  std::shared_ptr<tproxy::UDPListener> redirUDP;
  std::mutex tproxyMu;
  std::shared_ptr<tproxy::Listener> tproxy;
  // May be empty while tproxy runs, as a UDP companion that fails to start costs only a warning;
  // the same holds for redirUDP.
  std::shared_ptr<tproxy::UDPListener> tproxyUDP;
  std::mutex mixedMu;
  std::shared_ptr<mixed::Listener> mixed;
  std::shared_ptr<socks::UDPListener> mixedUDP;
  std::mutex tunMu;
  std::unique_ptr<tunDevice> tun;
  // The sorted settings of the latest ReCreateTun, with Enable cleared when the start failed.
  // Closing the device leaves them in place.
  Tun lastTun;
  std::mutex ssMu;
  std::shared_ptr<constant::MultiAddrListener> ss;
  std::mutex vmessMu;
  std::unique_ptr<multiAddrServer> vmess;
  std::mutex tuicMu;
  std::unique_ptr<tuicServer> tuic;
  TuicServer lastTuic;
};

// Created at first use and never destroyed, so listeners still open at exit are not torn down by
// static destructors.
state& st() {
  static auto* s = new state();
  return *s;
}

// Reads both settings under one lock, so an address never mixes an old bind address with a new LAN
// flag from the same moment. Callers already hold their kind's mutex.
std::string currentAddr(int port) {
  auto& s = st();
  std::lock_guard lk(s.settingsMu);
  return genAddr(s.bindAddress, port, s.allowLan);
}

// The record for the HTTP, SOCKS and mixed listeners, which check users against the default store.
// Redirect and TProxy are started from the bare address instead.
AuthServer authServer(const std::string& addr) {
  AuthServer cfg;
  cfg.Enable = true;
  cfg.Listen = addr;
  cfg.AuthStore = DefaultAuthStore();
  return cfg;
}

// Works for shared and unique pointers alike and does nothing on an empty slot. The error of Close
// is dropped, and the slot ends up empty either way. The caller holds the slot's mutex.
template <class P>
void closeSlot(P& slot) {
  if (slot) slot->Close();
  slot.reset();
}

// Takes the digits after the last colon, so the colons of an IPv6 address do no harm: "[::]:7890"
// gives 7890. No colon, no digits, trailing characters or an overflow give 0, which Ports shows as
// off.
int portOf(const std::string& bound) {
  const auto colon = bound.rfind(':');
  if (colon == std::string::npos) return 0;
  int port = 0;
  const char* b = bound.data() + colon + 1;
  const char* e = bound.data() + bound.size();
  auto [p, ec] = std::from_chars(b, e, port);
  return ec == std::errc() && p == e ? port : 0;
}

// A TCP listener with a UDP companion that must both start (SOCKS, mixed).
template <class L, class NewTCP>
Error reCreatePair(std::mutex& mu, std::shared_ptr<L>& tcp, std::shared_ptr<socks::UDPListener>& udp, int port,
                   constant::TunnelPtr tunnel, NewTCP newTCP, std::string_view success, std::string_view failure) {
  std::lock_guard lk(mu);
  const auto addr = currentAddr(port);
  if (tcp && udp && tcp->RawAddress() == addr && udp->RawAddress() == addr) return {};
  closeSlot(tcp);
  closeSlot(udp);
  // Checked after the closing, so that port 0 switches a running pair off and counts as success.
  if (portIsZero(addr)) return {};
  auto l = newTCP(authServer(addr), tunnel);
  if (!l) {
    log::Errorln(failure, l.error().Text());
    return l.error();
  }
  // The TCP listener is still a local here. If UDP fails it is closed before either slot is
  // filled, so a failure leaves both empty and the next call starts from nothing.
  auto u = socks::NewUDP(addr, tunnel);
  if (!u) {
    (*l)->Close();
    log::Errorln(failure, u.error().Text());
    return u.error();
  }
  tcp = *l;
  udp = *u;
  log::Infoln(success, tcp->Address());
  return {};
}

// A TCP listener whose UDP companion only warns when it cannot start (redirect, TProxy).
template <class L, class NewTCP>
void reCreateWithUDP(std::mutex& mu, std::shared_ptr<L>& tcp, std::shared_ptr<tproxy::UDPListener>& udp, int port,
                     constant::TunnelPtr tunnel, NewTCP newTCP, std::string_view success, std::string_view failure,
                     std::string_view udpWarning) {
  std::lock_guard lk(mu);
  const auto addr = currentAddr(port);
  // The TCP side alone decides: with it already on this address, the call ends without looking at
  // the UDP slot.
  if (tcp && tcp->RawAddress() == addr) return;
  closeSlot(tcp);
  if (udp && udp->RawAddress() == addr) return;
  closeSlot(udp);
  if (portIsZero(addr)) return;
  auto l = newTCP(addr, tunnel);
  if (!l) {
    log::Errorln(failure, l.error().Text());
    return;
  }
  // The same address serves both protocols. An error here leaves udp empty and the TCP listener is
  // still stored below, whereas reCreatePair gives up both.
  auto u = tproxy::NewUDP(addr, tunnel);
  if (!u) log::Warnln(udpWarning, u.error().Text());
  else udp = *u;
  tcp = *l;
  log::Infoln(success, tcp->Address());
}

}  // namespace

// A kind that is off appears as 0 or an empty text; no key is left out.
boost::json::value ToJSON(const Ports& p) {
  return boost::json::object{{"port", p.Port},
                             {"socks-port", p.SocksPort},
                             {"redir-port", p.RedirPort},
                             {"tproxy-port", p.TProxyPort},
                             {"mixed-port", p.MixedPort},
                             {"ss-config", p.ShadowSocksConfig},
                             {"vmess-config", p.VmessConfig}};
}

void SetAllowLan(bool allow) {
  std::lock_guard lk(st().settingsMu);
  st().allowLan = allow;
}
void SetBindAddress(std::string address) {
  std::lock_guard lk(st().settingsMu);
  st().bindAddress = std::move(address);
}
bool AllowLan() {
  std::lock_guard lk(st().settingsMu);
  return st().allowLan;
}
// Returns a copy made under the lock, since SetBindAddress may replace the string at any moment.
std::string BindAddress() {
  std::lock_guard lk(st().settingsMu);
  return st().bindAddress;
}

std::string genAddr(std::string_view host, int port, bool allowLan) {
  if (!allowLan) return "127.0.0.1:" + std::to_string(port);
  if (host == "*") return ":" + std::to_string(port);
  // An IPv6 literal is bracketed, or the port could not be told from the address.
  if (host.find(':') != std::string_view::npos && !host.starts_with('['))
    return "[" + std::string(host) + "]:" + std::to_string(port);
  return std::string(host) + ":" + std::to_string(port);
}

bool portIsZero(std::string_view addr) {
  auto hp = SplitHostPort(addr);
  if (!hp) return true;
  return hp->second.empty() || hp->second == "0";
}

// Follows the same order as reCreatePair without a UDP half: return if unchanged, close, stop at
// port 0, start. A failed start leaves HTTP off, as the old listener is already gone.
void ReCreateHTTP(int port, constant::TunnelPtr tunnel) {
  auto& s = st();
  std::lock_guard lk(s.httpMu);
  const auto addr = currentAddr(port);
  if (s.http && s.http->RawAddress() == addr) return;
  closeSlot(s.http);
  if (portIsZero(addr)) return;
  auto l = http::NewWithConfig(authServer(addr), tunnel);
  if (!l) {
    log::Errorln("Start HTTP server error: %s", l.error().Text());
    return;
  }
  s.http = *l;
  log::Infoln("HTTP proxy listening at: %s", s.http->Address());
}

// The error that reCreatePair returns is dropped here; it has already been logged.
void ReCreateSocks(int port, constant::TunnelPtr tunnel) {
  auto& s = st();
  reCreatePair(
      s.socksMu, s.socks, s.socksUDP, port, tunnel,
      [](const AuthServer& c, constant::TunnelPtr t) { return socks::NewWithConfig(c, std::move(t)); },
      "SOCKS proxy listening at: %s", "Start SOCKS server error: %s");
}

Error ReCreateMixed(int port, constant::TunnelPtr tunnel) {
  auto& s = st();
  return reCreatePair(
      s.mixedMu, s.mixed, s.mixedUDP, port, tunnel,
      [](const AuthServer& c, constant::TunnelPtr t) { return mixed::NewWithConfig(c, std::move(t)); },
      "Mixed(http+socks) proxy listening at: %s", "Start Mixed(http+socks) server error: %s");
}

// The UDP companion is a TProxy one, as redir supplies only the TCP side.
void ReCreateRedir(int port, constant::TunnelPtr tunnel) {
  auto& s = st();
  reCreateWithUDP(
      s.redirMu, s.redir, s.redirUDP, port, tunnel,
      [](const std::string& a, constant::TunnelPtr t) { return redir::New(a, std::move(t)); },
      "Redirect proxy listening at: %s", "Start Redir server error: %s", "Failed to start Redir UDP Listener: %s");
}

void ReCreateTProxy(int port, constant::TunnelPtr tunnel) {
  auto& s = st();
  reCreateWithUDP(
      s.tproxyMu, s.tproxy, s.tproxyUDP, port, tunnel,
      [](const std::string& a, constant::TunnelPtr t) { return tproxy::New(a, std::move(t)); },
      "TProxy server listening at: %s", "Start TProxy server error: %s", "Failed to start TProxy UDP Listener: %s");
}

void ReCreateShadowSocks(const std::string& url, constant::TunnelPtr tunnel) {
  auto& s = st();
  std::lock_guard lk(s.ssMu);
  config::ShadowsocksServer cfg;
  // An empty URL skips this block, so cfg keeps its default values and the Enable check below
  // decides.
  if (!url.empty()) {
    auto u = shadowsocks::ParseSSURL(url);
    if (!u) {
      // A URL that does not parse also stops the running server, rather than leaving it on
      // settings that are no longer configured.
      closeSlot(s.ss);
      log::Errorln("Start ShadowSocks server error: %s", u.error().Text());
      return;
    }
    cfg.Enable = true;
    cfg.Listen = u->Addr;
    cfg.Cipher = u->Cipher;
    cfg.Password = u->Password;
    cfg.Udp = true;
  }
  // An unchanged setting keeps the running server and its connections.
  if (s.ss && s.ss->Config() == cfg.String()) return;
  closeSlot(s.ss);
  if (!cfg.Enable) return;
  auto srv = shadowsocks_service::New(cfg, tunnel);
  if (!srv) {
    log::Errorln("Start ShadowSocks server error: %s", srv.error().Text());
    return;
  }
  s.ss = std::move(*srv);
  for (const auto& a : s.ss->AddrList()) log::Infoln("ShadowSocks proxy listening at: %s", a.String());
}

void ReCreateVmess(const std::string& url, constant::TunnelPtr tunnel) {
  auto& s = st();
  std::lock_guard lk(s.vmessMu);
  if (url.empty()) {
    closeSlot(s.vmess);
    return;
  }
  // The result is kept even when parsing failed: the comparison is then skipped, the old server is
  // closed, and the error is reported below.
  auto cfg = vmessConfig(url);
  // Unchanged settings keep the running server and its connections.
  if (cfg && s.vmess && s.vmess->Config() == cfg->String()) return;
  closeSlot(s.vmess);
  // Carries a parse error in the result type of newVmess, so both kinds of failure share one log
  // line.
  auto srv = cfg ? newVmess(*cfg, tunnel) : Result<std::unique_ptr<multiAddrServer>>(Fail(cfg.error()));
  if (!srv) {
    log::Errorln("Start Vmess server error: %s", srv.error().Text());
    return;
  }
  s.vmess = std::move(*srv);
  for (const auto& a : s.vmess->AddrList()) log::Infoln("Vmess proxy listening at: %s", a);
}

void ReCreateTuic(const TuicServer& config, constant::TunnelPtr tunnel) {
  auto& s = st();
  std::lock_guard lk(s.tuicMu);
  // Compares the serialized settings. ToJSON inserts its keys in a fixed order, so equal records
  // give equal texts, and since "enable" is among them, switching the block off counts as a change
  // and closes the server.
  const bool unchanged =
      s.tuic && boost::json::serialize(ToJSON(s.tuic->Config())) == boost::json::serialize(ToJSON(config));
  if (!unchanged) closeSlot(s.tuic);
  if (!unchanged && config.Enable) {
    auto srv = newTuic(config, tunnel);
    if (!srv) {
      log::Errorln("Start Tuic server error: %s", srv.error().Text());
    } else {
      s.tuic = std::move(*srv);
      for (const auto& a : s.tuic->AddrList()) log::Infoln("Tuic proxy listening at: %s", a);
    }
  }
  s.lastTuic = config;
}

Error ReCreateTun(Tun config, constant::TunnelPtr tunnel) {
  // Sorting comes before the comparison, and lastTun is stored sorted, so an order that Sort evens
  // out does not restart the device.
  config.Sort();
  auto& s = st();
  std::lock_guard lk(s.tunMu);
  // Needs a running device: after a failed start or a Cleanup, the same settings try again. An
  // unchanged device is only told of the reload.
  if (s.tun && config.Equal(s.lastTun)) {
    s.tun->OnReload();
    return {};
  }
  closeSlot(s.tun);
  Error failure;
  if (config.Enable) {
    auto dev = newTun(config, tunnel);
    if (!dev) {
      log::Errorln("Start TUN listening error: %s", dev.error().Text());
      // Recorded in lastTun, so GetTunConf reports TUN as disabled after a failed start. Only this
      // copy changes, not the caller's settings.
      config.Enable = false;
      failure = dev.error();
    } else {
      s.tun = std::move(*dev);
      log::Infoln("[TUN] Tun adapter listening at: %s", s.tun->Address());
    }
  }
  s.lastTun = std::move(config);
  return failure;
}

// Locks one kind after another, so the result is not a snapshot of a single moment. Ports come
// from the address each listener reports, not from the configured number.
Ports GetPorts() {
  auto& s = st();
  Ports p;
  {
    std::lock_guard lk(s.httpMu);
    if (s.http) p.Port = portOf(s.http->Address());
  }
  {
    std::lock_guard lk(s.socksMu);
    if (s.socks) p.SocksPort = portOf(s.socks->Address());
  }
  {
    std::lock_guard lk(s.redirMu);
    if (s.redir) p.RedirPort = portOf(s.redir->Address());
  }
  {
    std::lock_guard lk(s.tproxyMu);
    if (s.tproxy) p.TProxyPort = portOf(s.tproxy->Address());
  }
  {
    std::lock_guard lk(s.mixedMu);
    if (s.mixed) p.MixedPort = portOf(s.mixed->Address());
  }
  {
    std::lock_guard lk(s.ssMu);
    if (s.ss) p.ShadowSocksConfig = s.ss->Config();
  }
  {
    std::lock_guard lk(s.vmessMu);
    if (s.vmess) p.VmessConfig = s.vmess->Config();
  }
  return p;
}

Tun GetTunConf() {
  auto& s = st();
  std::lock_guard lk(s.tunMu);
  return s.tun ? s.tun->Config() : s.lastTun;
}

// Copies the settings while the lock is held, because Config() returns a reference into a listener
// that a re-creation may destroy right after.
TuicServer GetTuicConf() {
  auto& s = st();
  std::lock_guard lk(s.tuicMu);
  return s.tuic ? s.tuic->Config() : TuicServer{};
}

// Tells whether a device is held, whatever lastTun says: after Cleanup this is false while
// GetTunConf may still show TUN enabled.
bool IsTunActive() {
  auto& s = st();
  std::lock_guard lk(s.tunMu);
  return s.tun != nullptr;
}

// Every slot is left empty, so a later re-creation with the same settings starts its server again.
void StopListener() {
  auto& s = st();
  // One lock at a time, so a stop never deadlocks with a re-creation of another kind.
  {
    std::lock_guard lk(s.socksMu);
    closeSlot(s.socks);
    closeSlot(s.socksUDP);
  }
  {
    std::lock_guard lk(s.httpMu);
    closeSlot(s.http);
  }
  {
    std::lock_guard lk(s.redirMu);
    closeSlot(s.redir);
    closeSlot(s.redirUDP);
  }
  {
    std::lock_guard lk(s.tproxyMu);
    closeSlot(s.tproxy);
    closeSlot(s.tproxyUDP);
  }
  {
    std::lock_guard lk(s.mixedMu);
    closeSlot(s.mixed);
    closeSlot(s.mixedUDP);
  }
  // Locks tunMu itself, and the mutex is not recursive, so it must be called with that lock free.
  Cleanup();
  {
    std::lock_guard lk(s.ssMu);
    closeSlot(s.ss);
  }
  {
    std::lock_guard lk(s.vmessMu);
    closeSlot(s.vmess);
  }
  {
    std::lock_guard lk(s.tuicMu);
    closeSlot(s.tuic);
  }
}

void Cleanup() {
  auto& s = st();
  std::lock_guard lk(s.tunMu);
  closeSlot(s.tun);
}

namespace detail {

// Picks the base from the prefix, strips it, and demands that every remaining character is a digit
// of that base. "0x1F" gives 31, "010" gives 8 and "0b11" gives 3, while "08" and "-1" are invalid
// syntax.
Result<uint32_t> parseRangeNumber(std::string_view text) {
  const std::string quoted = "parsing \"" + std::string(text) + "\": ";
  std::string_view digits = text;
  int base = 10;
  // A lone "0" is kept out of this branch; stripping it as an octal prefix would leave no digits.
  if (digits.size() > 1 && digits[0] == '0') {
    const char p = digits[1];
    if (p == 'x' || p == 'X') base = 16, digits.remove_prefix(2);
    else if (p == 'o' || p == 'O') base = 8, digits.remove_prefix(2);
    else if (p == 'b' || p == 'B') base = 2, digits.remove_prefix(2);
    else base = 8, digits.remove_prefix(1);
  }
  // Catches an empty text as well as a bare prefix such as "0x".
  if (digits.empty()) return Fail(quoted + "invalid syntax");
  // Wider than the result, so 4294967296 is read in full and reported as out of range instead of
  // wrapping to 0.
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
  // Overflow is let through here when all characters were digits, so that it gets its own message
  // below.
  if (p != digits.data() + digits.size() || (ec != std::errc() && ec != std::errc::result_out_of_range))
    return Fail(quoted + "invalid syntax");
  if (ec == std::errc::result_out_of_range || v > UINT32_MAX) return Fail(quoted + "value out of range");
  return static_cast<uint32_t>(v);
}

}  // namespace detail

}  // namespace korvel::listener
