// Listener control: the running flag that "startListener" and "stopListener" switch, and the one routine that
// carries the current configuration's listener settings to the kernel's listeners and TUN device.
#pragma once

#include <string>

#include "korvel/common/base/error.h"

namespace korvel::config {
struct Config;
}

namespace tarvolen::core {

// The failure prefixes the application recognises.
inline constexpr const char* kMixedListenerFailed = "MIXED_LISTENER_FAILED: ";
inline constexpr const char* kTunCreateFailed = "TUN_CREATE_FAILED: ";

bool isRunning();
void setRunning(bool on);

// Brings the listeners in line with the settings: entries, listener-wide settings, the legacy ports, then the
// mixed port ("MIXED_LISTENER_FAILED: port %d: ..."; the servers and the TUN are then left alone), the servers
// and the TUN device ("TUN_CREATE_FAILED: ..."). Entries that fail to listen stop nothing else; their failures
// ("Listener %s listen err: %s") go to *entryFailures when given.
korvel::Error applyListeners(const korvel::config::Config& config, korvel::Error* entryFailures = nullptr);
// applyListeners with the current configuration's settings while the running flag is set; otherwise nothing.
// The caller holds the core-wide lock.
korvel::Error updateListeners(korvel::Error* entryFailures = nullptr);

// The caller holds the core-wide lock for each.
std::string handleStartListenerDetailed();
bool handleStartListener();
bool handleStopListener();
bool handleGetTunStatus();

}  // namespace tarvolen::core
