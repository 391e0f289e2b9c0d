/*
 * Starts, stops and reconfigures the kernel's listeners. The running flag is the switch:
 * updateListeners does nothing while it is off, so a configuration change cannot open ports after
 * a stop. Starting sets the flag, applies the current configuration through applyListeners and
 * rolls both back on failure; stopping clears the flag and closes the listeners.
 */
#include "core/host/listeners.h"

#include <atomic>
#include <memory>

#include "core/host/link.h"
#include "core/host/records.h"
#include "core/host/state.h"
#include "korvel/adapter/inbound/inbound.h"
#include "korvel/component/dialer/health.h"
#include "korvel/component/resolver/resolver.h"
#include "korvel/config/config.h"
#include "korvel/listener/legacy/legacy.h"
#include "korvel/listener/legacy/tuic.h"
#include "korvel/listener/patch/patch.h"
#include "korvel/log/log.h"
#include "korvel/tunnel/tunnel.h"

namespace tarvolen::core {

namespace {
std::atomic<bool> running{false};
}  // namespace

bool isRunning() { return running.load(); }
void setRunning(bool on) { running.store(on); }

korvel::Error applyListeners(const korvel::config::Config& config, korvel::Error* entryFailures) {
  const auto& s = config.General;
  namespace listener = korvel::listener;
  auto tunnel = korvel::tunnel::Tunnel();
  // Failures of single entries are kept apart from the return value, so the ports below are still
  // applied.
  auto entries = listener::PatchInboundListeners(config.Listeners, tunnel, true);
  if (entryFailures) *entryFailures = std::move(entries);
  listener::SetAllowLan(s.AllowLan);
  listener::SetBindAddress(s.BindAddress);
  korvel::inbound::SetSkipAuthPrefixes(s.SkipAuthPrefixes);
  korvel::inbound::SetAllowedIPs(s.LanAllowedIPs);
  korvel::inbound::SetDisAllowedIPs(s.LanDisAllowedIPs);

  listener::ReCreateHTTP(s.Port, tunnel);
  listener::ReCreateSocks(s.SocksPort, tunnel);
  listener::ReCreateRedir(s.RedirPort, tunnel);
  listener::ReCreateTProxy(s.TProxyPort, tunnel);
  // Unlike the ports above, a failure here ends the routine. The log line has its hosts masked,
  // while the returned text keeps them, so callers mask it before passing it on, as
  // handleStartListenerDetailed does. For port 7890 it begins "MIXED_LISTENER_FAILED: port 7890:
  // ".
  if (auto e = listener::ReCreateMixed(s.MixedPort, tunnel)) {
    logError("Mixed listener could not bind port %d: %s", s.MixedPort, korvel::log::RedactHosts(e.Text()));
    return korvel::Error::Wrap(kMixedListenerFailed + ("port " + std::to_string(s.MixedPort)) + ": " + e.Text(), {e});
  }
  listener::ReCreateShadowSocks(s.ShadowSocksConfig, tunnel);
  listener::ReCreateVmess(s.VmessConfig, tunnel);
  listener::ReCreateTuic(s.TuicServer, tunnel);
  // Last of the steps, so a TUN failure leaves the listeners applied above in place until the
  // caller stops them.
  if (auto e = listener::ReCreateTun(s.Tun, tunnel)) return korvel::Error::Wrap(kTunCreateFailed + e.Text(), {e});
  return {};
}

korvel::Error updateListeners(korvel::Error* entryFailures) {
  // No error here means nothing to do, not that listeners are up.
  if (!isRunning()) return {};
  auto config = currentConfig();
  if (!config) return {};
  return applyListeners(*config, entryFailures);
}

std::string handleStartListenerDetailed() {
  if (!isInitialised() || !currentConfig()) {
    setRunning(false);
    return "Core is not initialized or no configuration has been loaded";
  }
  // Must come before updateListeners, which returns without applying anything while the flag is
  // off.
  setRunning(true);
  if (auto e = updateListeners()) {
    // applyListeners may have opened some ports before it failed, so everything is stopped and the
    // flag cleared: a failed start leaves no half-running state.
    setRunning(false);
    korvel::listener::StopListener();
    korvel::resolver::ResetConnection();
    return redactCoreError(e);
  }
  korvel::dialer::ResetTCPDialHealth();
  korvel::resolver::ResetConnection();
  return "";
}

bool handleStartListener() { return handleStartListenerDetailed().empty(); }

bool handleStopListener() {
  setRunning(false);
  korvel::listener::StopListener();
  korvel::resolver::ResetConnection();
  return true;
}

bool handleGetTunStatus() { return korvel::listener::IsTunActive(); }

}  // namespace tarvolen::core
