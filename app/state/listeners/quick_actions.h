// The quick actions of the tray and the global hotkeys that change the kernel settings: the outbound mode and the
// TUN switch remembered across connections. Every change goes through update-if-changed: an equal value
// announces nothing.
#pragma once

#include <functional>

#include "app/models/settings.h"
#include "app/state/container/container.h"

namespace tarvolen::state {

// rule → global → direct → rule; a mode outside that cycle is left as it is.
void cycleOutboundMode(ProviderContainer& container);
// Sets the mode; global also makes "GLOBAL" the current profile's current group.
void changeOutboundMode(ProviderContainer& container, models::Mode mode);
// Remembers the TUN switch (the stored tunEnabledOnConnect, else the patch's) and turns TUN on only when the
// connection will run with the system proxy on.
void restoreTunOnConnect(ProviderContainer& container, bool willConnect);
// The system-proxy switch of the tray and the hotkeys: the setting becomes the negation of what the switches show;
// the system-proxy listener brings the desktop's proxy in step.
void toggleSystemProxy(ProviderContainer& container);
// Asks `setRunStatus` (the set-up action) for the negation of the running state.
void toggleStart(ProviderContainer& container, const std::function<void(bool run)>& setRunStatus);

}  // namespace tarvolen::state
