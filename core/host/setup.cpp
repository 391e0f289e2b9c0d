/*
 * Loads, checks and applies the configuration, and changes the running one. A setup reads and
 * parses config.yaml, stores the result as the current configuration, hands it to the hub,
 * restores the chosen group members and then starts the listeners. A later update edits that
 * stored configuration in place and passes each changed setting to the part that uses it, so it
 * fails when none is stored. The setup, update and validation handlers answer an error text with
 * hosts masked, "" meaning success.
 */
#include "core/host/setup.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "core/host/link.h"
#include "core/host/listeners.h"
#include "core/host/state.h"
#include "korvel/adapter/adapter.h"
#include "korvel/adapter/outbound/harvelin/harvelin.h"
#include "korvel/adapter/outboundgroup/group_base.h"
#include "korvel/common/base/blocking.h"
#include "korvel/component/dialer/dialer.h"
#include "korvel/component/resolver/resolver.h"
#include "korvel/component/updater/core_updater.h"
#include "korvel/component/updater/updater.h"
#include "korvel/config/config.h"
#include "korvel/config/raw.h"
#include "korvel/constant/path/path.h"
#include "korvel/hub/executor/executor.h"
#include "korvel/hub/hub.h"
#include "korvel/hub/route/route.h"
#include "korvel/log/log.h"
#include "korvel/tunnel/tunnel.h"

namespace tarvolen::core {

namespace {

// Guards testURL, which a setup replaces while others may read it; currentTestURL therefore
// returns a copy, not a reference.
std::mutex testURLMu;
std::string testURL = defaultTestURL();

void setTestURL(std::string url) {
  std::lock_guard lk(testURLMu);
  testURL = std::move(url);
}

void applyTun(korvel::listener::Tun& tun, const TunSchema& s) {
  // The one field that is overwritten every time. The others change only when present, so a schema
  // with just enable = false switches the device off and keeps its name, stack and routes for the
  // next start.
  tun.Enable = s.enable;
  if (s.device) tun.Device = *s.device;
  if (s.stack) tun.Stack = *s.stack;
  if (s.dnsHijack) tun.DNSHijack = *s.dnsHijack;
  if (s.autoRoute) tun.AutoRoute = *s.autoRoute;
  if (s.autoDetectInterface) tun.AutoDetectInterface = *s.autoDetectInterface;
  if (s.strictRoute) tun.StrictRoute = *s.strictRoute;
  if (s.routeAddress) tun.RouteAddress = *s.routeAddress;
}

// Reading and decoding configuration files blocks and, for a hostile document, costs real CPU: it runs on the
// kernel's blocking pool, two at a time, so that the io threads keep serving requests and connections.
korvel::runtime::BlockingLane& configReads() {
  // Created on first use and shared by reading, validating and applying, so the limit of two
  // counts across all of them together: a third job waits even if it is of another sort.
  static korvel::runtime::BlockingLane lane("config parse", 2);
  return lane;
}

}  // namespace

void installDefaultTestURL() { korvel::outboundgroup::SetDefaultTestURL(defaultTestURL()); }

void installReleaseFolders() {
  auto env = [](const char* name) {
    const char* v = std::getenv(name);
    // A std::string must not be built from a null pointer, so an unset variable becomes "", the
    // same as an empty one.
    return std::string(v ? v : "");
  };
  korvel::updater::SetReleaseFolders(env("TARVOLEN_RELEASE_URL"), env("TARVOLEN_PRERELEASE_URL"));
}

std::string currentTestURL() {
  std::lock_guard lk(testURLMu);
  return testURL;
}

Result<std::string> readFile(const std::string& path) {
  struct stat st{};
  // Only a missing file is answered here, with a fixed text. Other stat failures, such as a
  // refused permission, go on to the open below, which reports its own error.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT)
    return korvel::Fail(korvel::Error::FromSystem(ENOENT, "stat " + path + ": no such file or directory"));
  std::ifstream f(path, std::ios::binary);
  if (!f) return korvel::Fail(korvel::Error::FromSystem(errno, "open " + path + ": " + std::strerror(errno)));
  std::ostringstream out;
  out << f.rdbuf();
  if (f.bad()) return korvel::Fail(Error("read " + path + ": input/output error"));
  return out.str();
}

// Reading, decoding and the conversion to JSON form one job, so the io threads do none of them.
// The first failure is returned as it is, without masking.
korvel::runtime::Task<Result<json::value>> handleGetConfig(std::string path) {
  // Named: g++ 12 destroys a capturing closure built inside a co_await twice.
  auto job = [path = std::move(path)]() -> Result<json::value> {
    auto bytes = readFile(path);
    if (!bytes) return korvel::Fail(bytes.error());
    auto raw = korvel::config::UnmarshalProfile(*bytes);
    if (!raw) return korvel::Fail(raw.error());
    return korvel::config::ToJSON(*raw);
  };
  co_return co_await korvel::runtime::Blocking(configReads(), std::move(job));
}

// Decodes each entry of a Harvelin type only to learn whether it can be decoded; the options are
// dropped. Entries of other types, or whose type is absent or no text, are passed over, and the
// first bad entry ends the check. Positions count from zero: a fault in the second proxy reads
// "proxy 1: ...".
Error validateHarvelinConfig(const korvel::config::RawConfig& raw) {
  for (std::size_t i = 0; i < raw.Proxy.size(); ++i) {
    const auto& entry = raw.Proxy[i];
    const auto* t = entry.Find("type");
    if (!t || t->kind() != korvel::structure::Value::Kind::String) continue;
    const auto& type = t->AsString();
    if (!korvel::outbound::IsHarvelinType(type)) continue;
    korvel::outbound::HarvelinOption opt;
    if (auto e = korvel::outbound::DecodeHarvelinOption(entry, &opt))
      return Error::Wrap("proxy " + std::to_string(i) + ": " + e.Text(), {e});
  }
  return {};
}

korvel::runtime::Task<std::string> handleValidateConfig(std::string path) {
  auto job = [path = std::move(path)]() -> Error {
    auto bytes = readFile(path);
    if (!bytes) return bytes.error();
    auto raw = korvel::config::UnmarshalProfile(*bytes);
    if (!raw) return raw.error();
    return validateHarvelinConfig(*raw);
  };
  auto checked = co_await korvel::runtime::Blocking(configReads(), std::move(job));
  // There are two layers: checked itself fails when the job gave no verdict, and otherwise holds
  // the job's Error, which is empty for a valid file.
  co_return redactCoreError(checked ? *checked : checked.error());
}

// Walks the proxies that exist, not the selections, so a remembered group that is gone from the
// configuration is ignored. The cast leaves out plain proxies and groups without a manual choice.
// It has to run after the hub has been given the new configuration, or the choice would be set on
// the groups of the previous one.
void patchSelectGroup(const std::map<std::string, std::string>& selected) {
  if (selected.empty()) return;
  for (const auto& [name, proxy] : korvel::tunnel::AllProxies()) {
    auto it = selected.find(name);
    if (it == selected.end() || !proxy) continue;
    auto group = std::dynamic_pointer_cast<korvel::outboundgroup::SelectAble>(proxy->Adapter());
    if (group) group->ForceSet(it->second);
  }
}

korvel::runtime::Task<Error> applyConfig(SetupParams params) {
  // Takes effect before the file is read and stays even when reading or parsing fails.
  setTestURL(params.testURL);
  auto readJob = [path = korvel::constant::Path().Resolve("config.yaml")] {
    return korvel::hub::executor::ReadRawWithPath(path);
  };
  auto read = co_await korvel::runtime::Blocking(configReads(), std::move(readJob));
  // A placeholder failure, replaced in both branches below.
  Result<korvel::config::ConfigPtr> parsed = korvel::Fail(Error());
  // The record is not needed after the parse: its rule lines are handed over, not copied.
  if (read) parsed = co_await korvel::config::ParseRawConfig(std::move(*read));
  else parsed = korvel::Fail(read.error());
  // Remembers why the file was refused while the defaults take its place. A broken file thus still
  // leaves a working configuration applied, and its error is answered at the end.
  Error parseError;
  korvel::config::ConfigPtr cfg;
  if (parsed) {
    cfg = *parsed;
  } else {
    parseError = parsed.error();
    auto raw = korvel::config::DefaultRawConfig();
    auto fallback = co_await korvel::config::ParseRawConfig(raw);
    // Returning here comes before anything is stored or applied, so the previous configuration
    // stays in force.
    if (!fallback) co_return fallback.error();  // the defaults always parse; a failure here is reported as is
    cfg = *fallback;
  }
  // Comes before updateListeners, which is given no configuration and works from the stored one.
  setCurrentConfig(cfg);
  korvel::hub::ApplyConfig(cfg);
  patchSelectGroup(params.selectedMap);
  // A named listener that cannot start (port taken, refused certificate) is answered too, after the failures
  // the application recognises, so that it is shown rather than only logged; the rest stays applied.
  Error entries;
  auto listeners = updateListeners(&entries);
  if (korvel::updater::GeoAutoUpdate()) korvel::updater::RegisterGeoUpdaterWithCancel();
  // One error is answered, by rank: with a broken file and a taken port, the caller hears of the
  // file only.
  if (parseError) co_return parseError;
  if (listeners) co_return listeners;
  co_return entries;
}

korvel::runtime::Task<std::string> handleSetupConfig(std::string data) {
  if (!isInitialised()) co_return "not initialized";
  auto params = decodeSetupParams(data);
  if (!params) {
    // Parameters that cannot be decoded do not stop the setup: it runs with default ones, hence
    // with no selections from the request, and the answer is the decoding error whatever
    // applyConfig returned.
    logError("unmarshalRawConfig error %v", params.error().Text());
    // Named, not a braced temporary: g++ 12 destroys an aggregate temporary inside a co_await twice.
    SetupParams defaults;
    co_await applyConfig(std::move(defaults));
    co_return redactCoreError(params.error());
  }
  auto e = co_await applyConfig(std::move(*params));
  co_return redactCoreError(e);
}

// Writes only to the record; an unset field leaves the old value. Settings that running parts hold
// for themselves are passed on separately by updateConfig, so a new field may need a line in both.
void applyUpdateParamsToConfig(korvel::config::Config& cfg, const UpdateParams& p) {
  auto& g = cfg.General;
  if (p.allowLan) g.AllowLan = *p.allowLan;
  if (p.mixedPort) g.MixedPort = static_cast<int>(*p.mixedPort);
  if (p.findProcessMode) g.FindProcessMode = *p.findProcessMode;
  if (p.mode) g.Mode = *p.mode;
  if (p.logLevel) g.LogLevel = *p.logLevel;
  if (p.ipv6) g.IPv6 = *p.ipv6;
  if (p.sniffing) g.Sniffing = *p.sniffing;
  if (p.tcpConcurrent) g.TCPConcurrent = *p.tcpConcurrent;
  if (p.interfaceName) g.Interface = *p.interfaceName;
  if (p.unifiedDelay) g.UnifiedDelay = *p.unifiedDelay;
  if (p.geoAutoUpdate) g.GeoAutoUpdate = *p.geoAutoUpdate;
  if (p.geoUpdateInterval) g.GeoUpdateInterval = static_cast<int>(*p.geoUpdateInterval);
  if (p.externalController) cfg.Controller.ExternalController = *p.externalController;
  if (p.secret) cfg.Controller.Secret = *p.secret;
  if (p.tun) applyTun(g.Tun, *p.tun);
}

Error updateConfig(const UpdateParams& p) {
  auto cfg = currentConfig();
  if (!cfg) return Error("core config is unavailable");
  // A copy taken before the edit, since cfg is the stored configuration itself. It is the only
  // part put back if the listeners fail.
  const auto keptTun = cfg->General.Tun;
  applyUpdateParamsToConfig(*cfg, p);

  if (p.sniffing) korvel::tunnel::SetSniffing(*p.sniffing);
  if (p.findProcessMode) korvel::tunnel::SetFindProcessMode(*p.findProcessMode);
  if (p.tcpConcurrent) korvel::dialer::SetTcpConcurrent(*p.tcpConcurrent);
  if (p.interfaceName) korvel::dialer::SetDefaultBindInterface(*p.interfaceName);
  if (p.unifiedDelay) korvel::adapter::SetUnifiedDelay(*p.unifiedDelay);
  if (p.mode) korvel::tunnel::SetMode(*p.mode);
  if (p.logLevel) korvel::log::SetLevel(*p.logLevel);
  // The setting is turned round: ipv6 = true means SetSkipIPv6(false).
  if (p.ipv6) korvel::resolver::SetSkipIPv6(!*p.ipv6);
  // A new secret takes effect at once: the server is made again with it.
  if (p.externalController || p.secret) {
    // Both values come from the merged configuration, not from p: a request with only a new secret
    // keeps the present address, and the reverse.
    korvel::hub::route::Config rc;
    rc.Addr = cfg->Controller.ExternalController;
    rc.Secret = cfg->Controller.Secret;
    korvel::hub::route::ReCreateServer(rc);
  }
  if (p.geoAutoUpdate) {
    korvel::updater::SetGeoAutoUpdate(*p.geoAutoUpdate);
    // Switching off acts at once; switching on waits for the registration at the end, when the new
    // interval has been set and the listeners are up.
    if (!*p.geoAutoUpdate) korvel::updater::StopGeoUpdater();
  }
  if (p.geoUpdateInterval) korvel::updater::SetGeoUpdateInterval(static_cast<int>(*p.geoUpdateInterval));

  // On failure the former TUN settings return and the listeners are brought up again from them.
  // Other changes of the request stay: with a new mode and a TUN that cannot start, the mode
  // remains changed although an error is answered. If the second attempt fails as well, both texts
  // are joined, with the first error as the cause.
  if (auto a = updateListeners()) {
    cfg->General.Tun = keptTun;
    if (auto b = updateListeners())
      return Error::Wrap("apply runtime config: " + a.Text() + "; restore previous TUN config: " + b.Text(), {a});
    return Error::Wrap("apply runtime config: " + a.Text(), {a});
  }
  if (korvel::updater::GeoAutoUpdate()) korvel::updater::RegisterGeoUpdaterWithCancel();
  return {};
}

// Parameters that cannot be decoded change nothing, unlike in handleSetupConfig.
std::string handleUpdateConfig(std::string_view data) {
  auto params = decodeUpdateParams(data);
  if (!params) return redactCoreError(params.error());
  return redactCoreError(updateConfig(*params));
}

}  // namespace tarvolen::core
