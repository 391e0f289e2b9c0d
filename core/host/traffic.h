// Traffic and connection actions over the kernel's connection statistics.
#pragma once

#include <string>
#include <string_view>

namespace tarvolen::core {

// {"down", "up"}: the last second's rates, of proxied traffic only when onlyProxy is set.
std::string handleGetTraffic(bool onlyProxy);
// {"down", "up"}: the totals.
std::string handleGetTotalTraffic(bool onlyProxy);
// {"current": {"down", "up"}, "total": {"down", "up"}}.
std::string handleGetTrafficSnapshot(bool onlyProxy);
// Every rate and total back to zero; true.
bool handleResetTraffic();
// The manager's snapshot as JSON text. The caller holds the core-wide lock.
std::string handleGetConnections();
// Closes the tracked connection of that id (its close error is ignored); false when none has it.
bool handleCloseConnection(std::string_view id);
// Closes every tracked connection; one that fails to close does not stop the others; true.
bool handleCloseConnections();

}  // namespace tarvolen::core
