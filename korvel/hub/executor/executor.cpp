/*
 * Moves a parsed configuration into the components that own each setting, and reads the general
 * settings back from them. An apply runs a fixed sequence under one mutex: trust, users, proxies
 * and rules first, then the general settings and DNS, and after that the provider loads, which run
 * as separate tasks and may outlive the call. The provider hook has its own mutex, since the
 * loading tasks use it without the apply lock.
 */
#include "korvel/hub/executor/executor.h"

#include <malloc.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <mutex>

#include "korvel/adapter/adapter.h"
#include "korvel/adapter/inbound/inbound.h"
#include "korvel/adapter/inbound/listen.h"
#include "korvel/adapter/outboundgroup/group_base.h"
#include "korvel/common/base/format.h"
#include "korvel/common/base/runtime.h"
#include "korvel/component/ca/ca.h"
#include "korvel/component/dialer/dialer.h"
#include "korvel/component/dialer/health.h"
#include "korvel/component/http/http.h"
#include "korvel/component/iface/iface.h"
#include "korvel/component/keepalive/keepalive.h"
#include "korvel/component/profile/cachefile/cachefile.h"
#include "korvel/component/profile/profile.h"
#include "korvel/component/resolver/enhancer.h"
#include "korvel/component/resolver/resolver.h"
#include "korvel/component/resource/vehicle.h"
#include "korvel/component/sniffer/dispatcher.h"
#include "korvel/component/updater/ui_updater.h"
#include "korvel/component/updater/updater.h"
#include "korvel/config/raw.h"
#include "korvel/constant/features/quic.h"
#include "korvel/hub/executor/dns.h"
#include "korvel/listener/auth/auth.h"
#include "korvel/listener/inner/inner.h"
#include "korvel/listener/legacy/legacy.h"
#include "korvel/listener/patch/patch.h"
#include "korvel/log/log.h"
#include "korvel/ntp/ntp/service.h"

namespace korvel::hub::executor {
namespace {

using std::chrono::seconds;

std::mutex& applyMutex() {
  static std::mutex mu;
  return mu;
}

std::mutex hookMu;
ProviderLoadedHookFn& hookSlot() {
  static ProviderLoadedHookFn hook;
  return hook;
}

// Copies the hook under hookMu and calls it after the lock is released, so a slow hook does not
// hold up other loads and a hook may itself call SetProviderLoadedHook. A copy taken just before a
// replacement can still run after it.
void providerLoaded(const std::string& name) {
  ProviderLoadedHookFn hook;
  {
    std::lock_guard lk(hookMu);
    hook = hookSlot();
  }
  if (hook) hook(name);
}

// logging is false for the temporary update and its undo, which share this code with the apply.
// Whatever is stored here must also be read by GetGeneral, or the undo would write a default value
// over it.
void updateGeneral(const config::General& g, bool logging) {
  tunnel::SetMode(g.Mode);
  tunnel::SetFindProcessMode(g.FindProcessMode);
  resolver::SetSkipIPv6(!g.IPv6);
  dialer::SetTcpConcurrent(g.TCPConcurrent);
  if (logging && g.TCPConcurrent) log::Infoln("Use tcp concurrent");
  inbound::SetTfo(g.InboundTfo);
  inbound::SetMPTCP(g.InboundMPTCP);
  keepalive::SetKeepAliveIdle(seconds(g.KeepAliveIdle));
  keepalive::SetKeepAliveInterval(seconds(g.KeepAliveInterval));
  keepalive::SetDisableKeepAlive(g.DisableKeepAlive);
  adapter::SetUnifiedDelay(g.UnifiedDelay);
  dialer::SetDefaultBindInterface(g.Interface);
  dialer::SetDefaultBindRoutingMark(g.RoutingMark);
  if (logging && g.RoutingMark > 0) log::Infoln("Use routing mark: %#x", g.RoutingMark);
  iface::FlushCache();
  geodata::SetGeodataMode(g.GeodataMode);
  // Alternative names are mapped before storing: memc becomes memconservative, hybrid becomes mph,
  // and a matcher other than these two, the empty one included, becomes succinct. Other loader
  // names pass unchanged.
  geodata::SetLoader(g.GeodataLoader == "memc" ? std::string("memconservative") : g.GeodataLoader);
  geodata::SetSiteMatcher(g.GeositeMatcher == "mph" || g.GeositeMatcher == "hybrid" ? "mph" : "succinct");
  geodata::SetGeoXUrl(g.GeoXUrl);
  http::SetUA(g.GlobalUA);
  resource::SetETag(g.ETagSupport);
}

void updateExperimental(const config::Experimental& e) {
  // A switch once set stays set, as the transport reads it at start.
  if (e.QUICDisableGSO) features::SetQUICDisableGSO(true);
  if (e.QUICDisableECN) features::SetQUICDisableECN(true);
  // Unlike the two QUIC switches, this one is written on each call, so a later configuration can
  // turn it off again.
  resolver::SetIP4PEnable(e.IP4PEnable);
}

void updateTrust(const config::TLS& tls) {
  // The reset has to come before the additions, as after them it would undo this configuration's
  // own certificates. One that cannot be added is logged and the rest still go in.
  ca::ResetCertificate();
  for (const auto& c : tls.CustomTrustCert) {
    if (auto err = ca::AddCertificate(c)) log::Warnln("%s\nadd error: %s", c, err.Text());
  }
}

void updateUsers(const std::vector<auth::AuthUser>& users) {
  auto a = auth::NewAuthenticator(users);
  // Stored whether or not a is null, so the authenticator of an earlier apply is replaced either
  // way.
  listener::DefaultAuthStore()->SetAuthenticator(a);
  if (a) log::Infoln("Authentication of local server updated");
}

void updateSniffer(const config::Config& cfg) {
  sniffer::Config none;
  const auto& sc = cfg.Sniffer ? *cfg.Sniffer : none;
  auto [d, err] = sniffer::NewDispatcher(sc);
  if (err) log::Warnln("initial sniffer failed, err:%v", err);
  tunnel::UpdateSniffer(d);
  if (sc.Enable) {
    log::Infoln("Sniffer is loaded and working");
  } else {
    log::Infoln("Sniffer is closed");
  }
}

std::string ntpAddress(const config::NTP& n) {
  // A colon in Server marks an IPv6 literal, which needs brackets to keep its own colons apart
  // from the port: ::1 with Port 123 gives [::1]:123. Server must therefore come without a port.
  if (n.Server.find(':') != std::string::npos) return "[" + n.Server + "]:" + std::to_string(n.Port);
  return n.Server + ":" + std::to_string(n.Port);
}

void updateNTP(const config::NTP& n) {
  if (!n.Enable) {
    ntp::ntp::ReCreateNTPService("", 0, "", nullptr, false);
    return;
  }
  ntp::ntp::ReCreateNTPService(ntpAddress(n), n.Interval, n.DialerProxy, tunnel::Tunnel(), n.WriteToSystem);
}

// The task owns a reference to the provider, so the object stays alive through the load even if a
// later apply drops it from its map. A failure ends in a warning here and reaches no caller.
net::Task<void> loadOne(std::shared_ptr<constant::provider::Provider> p) {
  auto name = p->Name();
  if (p->VehicleType() == constant::provider::VehicleType::Compatible)
    log::Infoln("Start initial compatible provider %s", name);
  else
    log::Infoln("Start initial provider %s", name);
  auto op = p->Initial();
  auto err = co_await std::move(op);
  if (!err) {
    providerLoaded(name);
    co_return;
  }
  if (p->Type() == constant::provider::ProviderType::Proxy)
    log::Warnln("initial proxy provider %s error: %v", name, err);
  else
    log::Warnln("initial rule provider %s error: %v", name, err);
}

template <class Map>
void loadProviders(const Map& providers) {
  // Each provider loads in its own task and nothing waits for them, so ApplyConfig can return, and
  // the next one start, while loads are still running.
  for (const auto& [_, p] : providers) runtime::Spawn(loadOne(p));
}

void patchSelectGroup(const tunnel::ProxyMap& proxies) {
  auto selected = cachefile::Cache()->SelectedMap();
  if (!selected) return;
  for (const auto& [name, proxy] : proxies) {
    auto it = selected->find(name);
    // Proxies without a saved choice are passed over here, and those whose adapter is not
    // SelectAble by the cast below. A saved name that no longer matches a proxy is never looked
    // up.
    if (it == selected->end() || !proxy) continue;
    auto group = std::dynamic_pointer_cast<outboundgroup::SelectAble>(proxy->Adapter());
    if (group) group->ForceSet(it->second);
  }
}

void updateProfile(const config::Config& cfg) {
  profile::SetStoreSelected(cfg.Profile.StoreSelected);
  if (cfg.Profile.StoreSelected) patchSelectGroup(cfg.Proxies);
}

// The updater lives until its automatic download ends, even when the next apply replaces it.
net::Task<void> autoDownloadUI(std::shared_ptr<updater::UIUpdater> ui) {
  auto op = ui->AutoDownloadUI();
  co_await std::move(op);
}

void updateUpdater(const config::General& g, const config::Controller& c) {
  updater::SetGeoAutoUpdate(g.GeoAutoUpdate);
  if (!g.GeoAutoUpdate) updater::StopGeoUpdater();
  updater::SetGeoUpdateInterval(g.GeoUpdateInterval);
  auto ui = updater::NewUiUpdater(c.ExternalUI, c.ExternalUIURL, c.ExternalUIName);
  updater::SetCurrentUIUpdater(ui);
  // The pointer is moved into the task only after it was published above; in the reverse order the
  // slot would get a null one.
  runtime::Spawn(autoDownloadUI(std::move(ui)));
}

// The parse pipeline reaches the temporary update through its slot.
const bool installed = [] {
  config::SetTemporaryUpdateGeneral([](const config::General& g) { return temporaryUpdateGeneral(g); });
  return true;
}();

}  // namespace

// buf is only a view: its bytes must stay in place until the returned task has finished.
// ParseWithPath keeps them in its own coroutine frame while it waits.
net::Task<Result<config::ConfigPtr>> ParseWithBytes(std::span<const uint8_t> buf) {
  (void)installed;
  auto op = config::Parse(buf);
  co_return co_await std::move(op);
}

namespace {

Result<std::vector<uint8_t>> readConfigFile(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    return Fail(Error::FromSystem(ENOENT, Sprintf("stat %s: no such file or directory", path)));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Error::FromSystem(errno, Sprintf("open %s: %s", path, std::strerror(errno))));
  // Read in blocks, not byte by byte: a big configuration is several megabytes.
  std::vector<uint8_t> data;
  if (S_ISREG(st.st_mode) && st.st_size > 0) data.reserve(static_cast<size_t>(st.st_size));
  char block[1 << 16];
  // The last block is usually short: the read then fails, but gcount() still counts its bytes. A
  // file of 70000 bytes gives 65536, then 4464, and the break ends the loop; one of exactly 65536
  // ends at the next read, which gets none.
  while (in.read(block, sizeof block) || in.gcount() > 0) {
    data.insert(data.end(), block, block + in.gcount());
    if (!in) break;
  }
  if (in.bad()) return Fail(Error::FromSystem(EIO, Sprintf("read %s: input/output error", path)));
  if (data.empty()) return Fail(Errorf("configuration file %s is empty", path));
  return data;
}

}  // namespace

net::Task<Result<config::ConfigPtr>> ParseWithPath(std::string path) {
  auto data = readConfigFile(path);
  if (!data) co_return Fail(data.error());
  auto op = ParseWithBytes(*data);
  co_return co_await std::move(op);
}

Result<config::RawConfig> ReadRawWithPath(const std::string& path) {
  auto data = readConfigFile(path);
  if (!data) return Fail(data.error());
  return config::UnmarshalRawConfigToParse(
      std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
}

void ApplyConfig(const config::ConfigPtr& cfg, bool /*force*/) {
  if (!cfg) return;
  // Held to the end, so two applies cannot interleave their steps. The provider tasks do not take
  // it.
  std::lock_guard lk(applyMutex());
  log::SetLevel(cfg->General.LogLevel);
  // Pairs with OnRunning near the end. There is no return between the two, and one added there
  // would leave the tunnel without its OnRunning call.
  tunnel::OnSuspend();
  updateTrust(cfg->TLS);
  updateExperimental(cfg->Experimental);
  updateUsers(cfg->Users);
  tunnel::UpdateProxies(cfg->Proxies, cfg->Providers);
  tunnel::SubRules subRules;
  if (cfg->SubRules) subRules.insert(cfg->SubRules->begin(), cfg->SubRules->end());
  tunnel::UpdateRulesShared(cfg->Rules, std::move(subRules), cfg->RuleProviders, cfg->SubRules);
  updateSniffer(*cfg);
  resolver::SetHostsTable(cfg->Hosts);
  updateGeneral(cfg->General, true);
  updateNTP(cfg->NTP);
  // Comes after updateGeneral, so the IPv6 switch is already stored when the new resolvers are
  // published. A configuration without a dns block passes null, which is handled as disabled.
  updateDNS(cfg->DNS.get(), cfg->General.IPv6);
  listener::PatchTunnel(cfg->Tunnels, tunnel::Tunnel());
  tunnel::OnInnerLoading();
  listener::inner::New(tunnel::Tunnel());
  // The loads start only now, with proxies, rules and resolvers in place; started earlier, a
  // download could still meet the previous resolvers.
  loadProviders(cfg->Providers);
  updateProfile(*cfg);
  loadProviders(cfg->RuleProviders);
  ::malloc_trim(0);
  tunnel::OnRunning();
  updateUpdater(cfg->General, cfg->Controller);
  dialer::ResetTCPDialHealth();
  resolver::ResetConnection();
}

// Some fields filled here, such as the ports, the TUN settings and the log level, are not stored
// by updateGeneral, so the undo of a temporary update does not put them back.
config::General GetGeneral() {
  config::General g;
  auto ports = listener::GetPorts();
  g.Port = ports.Port;
  g.SocksPort = ports.SocksPort;
  g.RedirPort = ports.RedirPort;
  g.TProxyPort = ports.TProxyPort;
  g.MixedPort = ports.MixedPort;
  g.ShadowSocksConfig = ports.ShadowSocksConfig;
  g.VmessConfig = ports.VmessConfig;
  g.Tun = listener::GetTunConf();
  g.TuicServer = listener::GetTuicConf();
  g.AllowLan = listener::AllowLan();
  g.BindAddress = listener::BindAddress();
  if (auto a = listener::DefaultAuthStore()->Authenticator()) g.Authentication = a->Users();
  g.SkipAuthPrefixes = inbound::SkipAuthPrefixes();
  g.LanAllowedIPs = inbound::AllowedIPs();
  g.LanDisAllowedIPs = inbound::DisAllowedIPs();
  g.InboundTfo = inbound::Tfo();
  g.InboundMPTCP = inbound::MPTCP();
  g.Mode = tunnel::Mode();
  g.FindProcessMode = tunnel::FindProcessMode();
  g.Sniffing = tunnel::IsSniffing();
  g.UnifiedDelay = adapter::UnifiedDelay();
  g.LogLevel = log::CurrentLevel();
  g.IPv6 = !resolver::SkipIPv6();
  g.Interface = dialer::DefaultBindInterface();
  g.RoutingMark = dialer::DefaultBindRoutingMark();
  g.TCPConcurrent = dialer::GetTcpConcurrent();
  g.GeoXUrl = geodata::GeoXUrls();
  g.GeoAutoUpdate = updater::GeoAutoUpdate();
  g.GeoUpdateInterval = updater::GeoUpdateInterval();
  g.GeodataMode = geodata::GeodataMode();
  g.GeodataLoader = geodata::LoaderName();
  g.GeositeMatcher = geodata::SiteMatcher();
  g.GlobalUA = http::UA();
  g.ETagSupport = resource::ETag();
  g.KeepAliveIdle = static_cast<int>(std::chrono::duration_cast<seconds>(keepalive::KeepAliveIdle()).count());
  g.KeepAliveInterval =
      static_cast<int>(std::chrono::duration_cast<seconds>(keepalive::KeepAliveInterval()).count());
  g.DisableKeepAlive = keepalive::DisableKeepAlive();
  return g;
}

std::function<void()> temporaryUpdateGeneral(const config::General& general) {
  // The snapshot must be taken before the update. The returned function owns it, and the caller
  // has to run that function: dropping it leaves the temporary values in force.
  auto before = GetGeneral();
  updateGeneral(general, false);
  return [before = std::move(before)] { updateGeneral(before, false); };
}

void Shutdown() {
  listener::Cleanup();
  resolver::StoreFakePoolState();
  log::Warnln("Korvel shutting down");
}

void SetProviderLoadedHook(ProviderLoadedHookFn hook) {
  std::lock_guard lk(hookMu);
  hookSlot() = std::move(hook);
}

}  // namespace korvel::hub::executor
