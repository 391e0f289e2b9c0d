/*
 * Builds a whole Config from a document's bytes or from a raw record already decoded. Both ways
 * end in the coroutine parseRawConfig, which takes a process-wide lock, hands the document's
 * general settings to a registered hook, and runs the section steps in order of need: proxies and
 * rule providers before rules, DNS before TUN. The first step that fails ends the parse with its
 * error. Rule building runs on a blocking pool, sharing the unfinished Config with the suspended
 * coroutine. On leaving, the scope object undoes the settings and then releases the lock.
 */
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <mutex>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "korvel/common/base/blocking.h"
#include "korvel/common/base/format.h"
#include "korvel/common/net/packet/packet.h"
#include "korvel/component/sniffer/config.h"
#include "korvel/config/config.h"
#include "korvel/config/dns.h"
#include "korvel/config/hosts.h"
#include "korvel/config/inbound.h"
#include "korvel/config/proxies.h"
#include "korvel/config/raw.h"
#include "korvel/config/rules.h"
#include "korvel/constant/path/path.h"
#include "korvel/log/log.h"
#include "platform/netif/netif.h"

namespace korvel::config {
namespace {

std::mutex hookMu;
TemporaryUpdateGeneralFn& hookSlot() {
  static TemporaryUpdateGeneralFn fn;
  return fn;
}

std::function<void()> temporaryUpdateGeneral(const General& g) {
  // The hook is copied out under the lock and called after its release, so a hook that itself
  // calls SetTemporaryUpdateGeneral does not deadlock, and a replacement made meanwhile does not
  // pull the function away during the call.
  TemporaryUpdateGeneralFn fn;
  {
    std::lock_guard lk(hookMu);
    fn = hookSlot();
  }
  if (!fn) return [] {};
  return fn(g);
}

// One parse at a time: each runs under its own general settings from its temporary update to its restore, so
// two parses never restore each other's settings.
net::packet::AsyncMutex& parseMutex() {
  static net::packet::AsyncMutex mu;
  return mu;
}

// Runs the restore, then lets the next parse in; on every way out of the pipeline.
struct parseScope {
  // Empty until the settings have been applied; calling an empty std::function throws, hence the
  // test in the destructor.
  std::function<void()> restore;
  ~parseScope() {
    if (restore) restore();
    parseMutex().Unlock();
  }
};

// True for a path element that Windows takes as a device whatever its extension or letter case:
// only the part before the first dot counts, with trailing spaces dropped. So "nul.txt" becomes
// "NUL" and "com1 .log" becomes "COM1", both refused, while "COM10" is too long and "COM0" is
// outside 1 to 9, so both pass.
bool reservedDeviceName(std::string_view elem) {
  auto dot = elem.find('.');
  std::string base(elem.substr(0, dot));
  while (!base.empty() && (base.back() == ' ')) base.pop_back();
  std::transform(base.begin(), base.end(), base.begin(), [](unsigned char c) { return std::toupper(c); });
  if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL" || base == "CONIN$" || base == "CONOUT$")
    return true;
  if (base.size() == 4 && (base.starts_with("COM") || base.starts_with("LPT")) && base[3] >= '1' && base[3] <= '9')
    return true;
  return false;
}

// A relative path that stays inside its base: not empty, not absolute, no "..", no device name.
bool isLocal(std::string_view p) {
  if (p.empty() || p.front() == '/' || p.front() == '\\') return false;
  if (p.size() >= 2 && p[1] == ':') return false;  // a drive letter
  size_t start = 0;
  // Each turn takes the text up to the next separator of either kind; the last one sets start to
  // size + 1, which ends the loop. Empty elements, as in "a//b" or "a/", are accepted. A ".." is
  // refused even where the path would stay inside: "a/../b" fails.
  while (start <= p.size()) {
    auto end = p.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = p.size();
    auto elem = p.substr(start, end - start);
    if (elem == "..") return false;
    if (!elem.empty() && reservedDeviceName(elem)) return false;
    start = end + 1;
  }
  return true;
}

// Accepts exactly the six spellings below; an unset variable and any other text, such as "yes" or
// "tRUE", count as false.
bool parseBoolEnv(const char* v) {
  if (!v) return false;
  std::string_view s(v);
  return s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True";
}

}  // namespace

void SetTemporaryUpdateGeneral(TemporaryUpdateGeneralFn fn) {
  std::lock_guard lk(hookMu);
  hookSlot() = std::move(fn);
}

// The Tun and TuicServer members of the result stay at their defaults here and are filled later by
// parseRawConfig, so the temporary-update hook does not see the document's values for them. A
// leftover global-client-fingerprint is reported but does not fail the parse.
General parseGeneral(const RawConfig& raw) {
  if (!raw.GlobalClientFingerprint.empty()) {
    log::Errorln(
        "The `global-client-fingerprint` configuration is removed, please set `client-fingerprint` directly on the "
        "proxy instead");
  }
  General g;
  g.Port = raw.Port;
  g.SocksPort = raw.SocksPort;
  g.RedirPort = raw.RedirPort;
  g.TProxyPort = raw.TProxyPort;
  g.MixedPort = raw.MixedPort;
  g.ShadowSocksConfig = raw.ShadowSocksConfig;
  g.VmessConfig = raw.VmessConfig;
  g.AllowLan = raw.AllowLan;
  g.SkipAuthPrefixes = raw.SkipAuthPrefixes;
  g.LanAllowedIPs = raw.LanAllowedIPs;
  g.LanDisAllowedIPs = raw.LanDisAllowedIPs;
  g.BindAddress = raw.BindAddress;
  g.InboundTfo = raw.InboundTfo;
  g.InboundMPTCP = raw.InboundMPTCP;
  g.UnifiedDelay = raw.UnifiedDelay;
  g.Mode = raw.Mode;
  g.LogLevel = raw.LogLevel;
  g.IPv6 = raw.IPv6;
  g.Interface = raw.Interface;
  g.RoutingMark = raw.RoutingMark;
  g.GeoXUrl = geodata::GeoXUrl{.GeoIp = raw.GeoXUrl.GeoIp,
                               .Mmdb = raw.GeoXUrl.Mmdb,
                               .ASN = raw.GeoXUrl.ASN,
                               .GeoSite = raw.GeoXUrl.GeoSite};
  g.GeoAutoUpdate = raw.GeoAutoUpdate;
  g.GeoUpdateInterval = raw.GeoUpdateInterval;
  g.GeodataMode = raw.GeodataMode;
  g.GeodataLoader = raw.GeodataLoader;
  g.GeositeMatcher = raw.GeositeMatcher;
  g.TCPConcurrent = raw.TCPConcurrent;
  g.FindProcessMode = raw.FindProcessMode;
  g.GlobalUA = raw.GlobalUA;
  g.ETagSupport = raw.ETagSupport;
  g.KeepAliveIdle = raw.KeepAliveIdle;
  g.KeepAliveInterval = raw.KeepAliveInterval;
  g.DisableKeepAlive = raw.DisableKeepAlive;
  return g;
}

Result<Controller> parseController(const RawConfig& raw) {
  // Both path checks come before anything is copied. Empty values skip them, which the second one
  // needs, as isLocal refuses an empty path.
  if (!raw.ExternalUI.empty() && !constant::Path().IsSafePath(raw.ExternalUI)) {
    return Fail(constant::Path().ErrNotSafePath(raw.ExternalUI));
  }
  if (!raw.ExternalUIName.empty() && !isLocal(raw.ExternalUIName)) {
    return Fail(Errorf("external UI name is not local: %s", raw.ExternalUIName));
  }
  Controller c;
  c.ExternalController = raw.ExternalController;
  c.ExternalControllerTLS = raw.ExternalControllerTLS;
  c.ExternalControllerUnix = raw.ExternalControllerUnix;
  c.ExternalControllerPipe = raw.ExternalControllerPipe;
  c.ExternalUI = raw.ExternalUI;
  c.ExternalUIURL = raw.ExternalUIURL;
  c.ExternalUIName = raw.ExternalUIName;
  c.ExternalDohServer = raw.ExternalDohServer;
  c.Secret = raw.Secret;
  c.Cors.AllowOrigins = raw.ExternalControllerCors.AllowOrigins;
  c.Cors.AllowPrivateNetwork = raw.ExternalControllerCors.AllowPrivateNetwork;
  return c;
}

// Whether some interface has a global unicast IPv6 address. It leans towards yes: the environment
// override and a failed interface listing both give true, so only a successful listing without
// such an address gives false. Unmap comes first so that an IPv4 address in its IPv6-mapped form
// does not count.
bool verifyIP6() {
  if (parseBoolEnv(std::getenv("SKIP_SYSTEM_IPV6_CHECK"))) return true;
  auto list = platform::netif::List();
  if (!list) return true;
  for (const auto& itf : *list) {
    for (const auto& p : itf.addrs) {
      auto ip = p.Addr().Unmap();
      if (ip.Is6() && ip.IsGlobalUnicast()) return true;
    }
  }
  return false;
}

namespace {
// One rule parse at a time holds a thread of the pool: the geodata loads it starts run on the others.
runtime::BlockingLane& ruleParseLane() {
  // Held by pointer and never deleted, so the lane still exists for jobs that run while the
  // program's statics are being destroyed.
  static auto* lane = new runtime::BlockingLane("rule parse", 1);
  return *lane;
}
}  // namespace

net::Task<Result<ConfigPtr>> Parse(std::span<const uint8_t> buf) {
  // A big document takes a while to read: on the blocking pool, over a copy of the bytes.
  auto unmarshal = runtime::Blocking(
      [text = std::string(reinterpret_cast<const char*>(buf.data()), buf.size())] {
        return UnmarshalRawConfigToParse(text);
      });
  Result<ConfigPtr> out;
  {
    // raw must outlive op, because ParseRawConfig takes it by reference and the coroutine works on
    // it across its suspensions. The braces end both before the trim below, so the record's memory
    // is already free when the heap is asked to give pages back.
    auto raw = co_await std::move(unmarshal);
    if (!raw) co_return Fail(raw.error());
    auto op = ParseRawConfig(std::move(*raw));
    out = co_await std::move(op);
  }
#ifdef __GLIBC__
  // The document's node tree, freed by now, was several times the configuration built from it; the C library
  // keeps freed heap pages for itself unless asked, and the process would stay at its peak for good.
  malloc_trim(0);
#endif
  co_return out;
}

namespace {
net::Task<Result<ConfigPtr>> parseRawConfig(RawConfig& raw, bool handOver);
}  // namespace

// The caller's record is changed too: the parse reorders its ProxyGroup and may clear
// DNS.FakeIPRange6 and Tun.Inet6Address. Its rule lines are copied and survive. The reference must
// stay valid until the task has finished.
net::Task<Result<ConfigPtr>> ParseRawConfig(RawConfig& raw) { return parseRawConfig(raw, false); }
// Here the rule lines are moved out of the record instead of copied. The record as a whole is
// still only borrowed, despite the rvalue reference, so it must live until the task is done.
net::Task<Result<ConfigPtr>> ParseRawConfig(RawConfig&& raw) { return parseRawConfig(raw, true); }

namespace {
net::Task<Result<ConfigPtr>> parseRawConfig(RawConfig& raw, bool handOver) {
  {
    auto lock = parseMutex().Lock();
    co_await std::move(lock);
  }
  // Created only once the lock is held, so its destructor never unlocks a mutex this parse did not
  // take. Being declared before the other locals, it is destroyed after them.
  parseScope scope;

  auto cfg = std::make_shared<Config>();
  log::Infoln("Start initial configuration in progress");
  auto start = std::chrono::steady_clock::now();

  cfg->General = parseGeneral(raw);
  // From here every exit, early co_return included, undoes the update through scope. Steps that
  // must run under the document's settings have to stay below this line.
  scope.restore = temporaryUpdateGeneral(cfg->General);

  auto controller = parseController(raw);
  if (!controller) co_return Fail(controller.error());
  cfg->Controller = std::move(*controller);

  cfg->Experimental = Experimental{.QUICDisableGSO = raw.Experimental.QUICDisableGSO,
                                   .QUICDisableECN = raw.Experimental.QUICDisableECN,
                                   .IP4PEnable = raw.Experimental.IP4PEnable};
  cfg->IPTables = IPTables{.Enable = raw.IPTables.Enable,
                           .InboundInterface = raw.IPTables.InboundInterface,
                           .Bypass = raw.IPTables.Bypass,
                           .DnsRedirect = raw.IPTables.DnsRedirect};
  cfg->NTP = NTP{.Enable = raw.NTP.Enable,
                 .Server = raw.NTP.Server,
                 .Port = raw.NTP.Port,
                 .Interval = raw.NTP.Interval,
                 .DialerProxy = raw.NTP.DialerProxy,
                 .WriteToSystem = raw.NTP.WriteToSystem};
  cfg->Profile = Profile{.StoreSelected = raw.Profile.StoreSelected, .StoreFakeIP = raw.Profile.StoreFakeIP};
  cfg->TLS = TLS{.Certificate = raw.TLS.Certificate,
                 .PrivateKey = raw.TLS.PrivateKey,
                 .ClientAuthType = raw.TLS.ClientAuthType,
                 .ClientAuthCert = raw.TLS.ClientAuthCert,
                 .EchKey = raw.TLS.EchKey,
                 .CustomTrustCert = raw.TLS.CustomTrustCert};

  auto proxies = parseProxies(raw);
  if (!proxies) co_return Fail(proxies.error());
  cfg->Proxies = std::move(proxies->Proxies);
  cfg->Providers = std::move(proxies->Providers);

  auto listeners = parseListeners(raw);
  if (!listeners) co_return Fail(listeners.error());
  cfg->Listeners = std::move(*listeners);

  log::Infoln("Geodata Loader mode: %s", geodata::LoaderName());
  log::Infoln("Geosite Matcher implementation: %s", geodata::SiteMatcher());

  auto ruleProviders = parseRuleProviders(raw);
  if (!ruleProviders) co_return Fail(ruleProviders.error());
  cfg->RuleProviders = std::move(*ruleProviders);

  // Rule construction may load geodata lists and wait for downloads: it runs on the blocking pool, over copies
  // of the lines it reads, so that a wait given up early leaves the job nothing that goes away under it.
  struct ruleLines {
    RawConfig raw;
    ConfigPtr cfg;
  };
  auto lines = std::make_shared<ruleLines>();
  if (handOver) {
    lines->raw.SubRules = std::move(raw.SubRules);
    lines->raw.Rule = std::move(raw.Rule);
    lines->raw.RuleLines = std::move(raw.RuleLines);
  } else {
    lines->raw.SubRules = raw.SubRules;
    lines->raw.Rule = raw.Rule;
    lines->raw.RuleLines = raw.RuleLines;
  }
  // The job shares ownership of cfg and writes SubRules into it from a pool thread. The coroutine
  // must leave cfg alone until the await returns, or the two would touch it at once.
  lines->cfg = cfg;
  auto ruleJob = runtime::Blocking(ruleParseLane(), [lines]() -> Result<RuleList> {
    auto& c = *lines->cfg;
    auto subRules = parseSubRules(lines->raw, c.Proxies, c.RuleProviders);
    if (!subRules) return Fail(subRules.error());
    c.SubRules = std::move(*subRules);
    // Packed lines win over Rule when both are present. They are freed as soon as the rules exist,
    // since lines itself lives on in the coroutine frame until the parse ends.
    if (!lines->raw.RuleLines.empty()) {
      auto built = parseRules(lines->raw.RuleLines, c.Proxies, c.RuleProviders, c.SubRules, "rules");
      lines->raw.RuleLines = structure::TextList();
      return built;
    }
    return parseRules(std::move(lines->raw.Rule), c.Proxies, c.RuleProviders, c.SubRules, "rules");
  });
  auto rules = co_await std::move(ruleJob);
  if (!rules) co_return Fail(rules.error());
  cfg->Rules = std::make_shared<const RuleList>(std::move(*rules));

  auto hosts = parseHosts(raw);
  if (!hosts) co_return Fail(hosts.error());
  cfg->Hosts = std::make_shared<const resolver::Hosts>(std::move(*hosts));

  // IPv6 must be both wanted by the document and present on the machine: with ipv6 true but no
  // global address found, both fields are still emptied. This has to precede parseDNS and
  // parseTun, which are given the record after it.
  if (!cfg->General.IPv6 || !verifyIP6()) {
    raw.DNS.FakeIPRange6.clear();
    raw.Tun.Inet6Address.clear();
  }

  auto dnsOp = parseDNS(raw, cfg->RuleProviders);
  auto dns = co_await std::move(dnsOp);
  if (!dns) co_return Fail(dns.error());
  cfg->DNS = std::make_shared<DNS>(std::move(*dns));

  // This cannot move above the DNS step, because it dereferences cfg->DNS, which is only set
  // there.
  parseTun(raw.Tun, cfg->General.Tun, *cfg->DNS);

  auto& tuic = cfg->General.TuicServer;
  tuic.Enable = raw.TuicServer.Enable;
  tuic.Listen = raw.TuicServer.Listen;
  tuic.Token = raw.TuicServer.Token;
  tuic.Users = raw.TuicServer.Users;
  tuic.Certificate = raw.TuicServer.Certificate;
  tuic.PrivateKey = raw.TuicServer.PrivateKey;
  tuic.CongestionController = raw.TuicServer.CongestionController;
  tuic.MaxIdleTime = raw.TuicServer.MaxIdleTime;
  tuic.AuthenticationTimeout = raw.TuicServer.AuthenticationTimeout;
  tuic.ALPN = raw.TuicServer.ALPN;
  tuic.MaxUdpRelayPacketSize = raw.TuicServer.MaxUdpRelayPacketSize;
  tuic.CWND = raw.TuicServer.CWND;

  cfg->Users = parseAuthentication(raw.Authentication);

  auto tunnels = parseTunnels(raw.Tunnels, cfg->Proxies);
  if (!tunnels) co_return Fail(tunnels.error());
  cfg->Tunnels = std::move(*tunnels);

  auto snifferOp = parseSniffer(cfg->RuleProviders, raw.Sniffer);
  auto sniffer = co_await std::move(snifferOp);
  if (!sniffer) co_return Fail(sniffer.error());
  cfg->Sniffer = std::make_shared<sniffer::Config>(std::move(*sniffer));

  // Only a whole parse replaces the names listings are ordered by.
  SetProxyNameList(std::move(proxies->ProxyNameList));

  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  log::Infoln("Initial configuration complete, total time: %dms", static_cast<int64_t>(ms.count()));
  // The locals are destroyed before the task completes, so the temporary settings are already
  // undone when the caller gets the Config; putting it in force is left to the caller.
  co_return cfg;
}
}  // namespace

}  // namespace korvel::config
