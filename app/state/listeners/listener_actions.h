// What the app-level listeners ask of the rest of the application: the set-up action (connection start time,
// the core's listeners, the live update), the reconnect policy and the delayed settings save.
#pragma once

#include <expected>
#include <string>

#include <qcoro/qcorotask.h>

namespace tarvolen::state {

class ListenerActions {
 public:
  virtual ~ListenerActions() = default;
  // The set-up action started its listeners at a time before now.
  virtual bool isConnectionStarted() const = 0;
  // The core stops its listeners; false when it did not report success (no reply within 5 s included).
  virtual QCoro::Task<bool> stopListener() = 0;
  // The core starts its listeners: success, no success (false), or a raised failure (the error).
  virtual QCoro::Task<std::expected<bool, std::string>> startListener() = 0;
  // The running core is updated: the pending restart flag is raised when `needsRestart` (never cleared by a
  // false) and the debounced live update is scheduled.
  virtual void updateRunningCore(bool needsRestart) = 0;
  // A pending automatic reconnect of the core is abandoned (the reconnect generation moves on).
  virtual void cancelAutoReconnect() = 0;
  // The store action's delayed save.
  virtual void scheduleSavePreferences() = 0;
  // The set-up action applies the current profile to the core, sent even when unchanged.
  virtual void applyCurrentProfile() = 0;
  // The network detection's check (the IP-check race over the public-IP lookup services).
  virtual void runIpCheck() = 0;
};

}  // namespace tarvolen::state
