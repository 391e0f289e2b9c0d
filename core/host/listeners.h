// Listener control: the running flag that "startListener" and "stopListener" switch, and the one routine that
// carries the current configuration's listener settings to the kernel's listeners and TUN device.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "korvel/common/base/addr.h"
#include "korvel/common/base/error.h"
#include "korvel/listener/config/tun.h"
#include "korvel/listener/legacy/tuic.h"

namespace korvel::constant {
class InboundListener;
}

namespace tarvolen::core {

// The failure prefixes the application recognises.
inline constexpr const char* kMixedListenerFailed = "MIXED_LISTENER_FAILED: ";
inline constexpr const char* kTunCreateFailed = "TUN_CREATE_FAILED: ";

// What a configuration says about the listeners.
struct ListenerSettings {
  int Port = 0, SocksPort = 0, RedirPort = 0, TProxyPort = 0, MixedPort = 0;
  bool AllowLan = false;
  std::string BindAddress = "*";
  std::vector<korvel::Prefix> SkipAuthPrefixes, LanAllowedIPs, LanDisAllowedIPs;
  std::string ShadowSocksConfig, VmessConfig;
  korvel::listener::TuicServer TuicServer;
  korvel::listener::Tun Tun;
  std::map<std::string, std::shared_ptr<korvel::constant::InboundListener>> Listeners;
};

bool isRunning();
void setRunning(bool on);

// The listener settings of the current configuration; none before the first set-up.
std::shared_ptr<const ListenerSettings> currentListenerSettings();
void setCurrentListenerSettings(std::shared_ptr<const ListenerSettings> s);

// Brings the listeners in line with the settings: entries, listener-wide settings, the legacy ports, then the
// mixed port ("MIXED_LISTENER_FAILED: port %d: ..."; the servers and the TUN are then left alone), the servers
// and the TUN device ("TUN_CREATE_FAILED: ...").
korvel::Error applyListeners(const ListenerSettings& s);
// applyListeners with the current configuration's settings while the running flag is set; otherwise nothing.
// The caller holds the core-wide lock.
korvel::Error updateListeners();

// The caller holds the core-wide lock for each.
std::string handleStartListenerDetailed();
bool handleStartListener();
bool handleStopListener();
bool handleGetTunStatus();

}  // namespace tarvolen::core
