// Kernel set-up and the housekeeping actions that need no tunnel: initialisation, connection reset, memory,
// memory release, country codes, geodata updates and file deletion.
#pragma once

#include <string>
#include <string_view>

#include "core/host/records.h"

namespace tarvolen::core {

// Decodes InitParams and sets the kernel's home directory and the initialised flag; false when it does not decode
// or the home directory is not a directory of the pipe's user (the process's own without a pipe), which is logged.
// The caller holds the core-wide lock.
bool handleInitVexlo(std::string_view data);
// Drops the cached interface list, the per-address dial health and the resolvers' upstream connections; true.
// The caller holds the core-wide lock.
bool handleResetConnections();
// The process's resident memory in bytes, as decimal text (the last known figure when it cannot be read).
std::string handleGetMemory();
// Logs the request and hands unused heap memory back to the system; true.
bool handleForceGC();

// The first country code the GeoIP database holds for the address; "" when the text is no address, the address has
// no code or the database does not load. The caller holds the core-wide lock.
std::string countryCodeOf(std::string_view text);
// Replies countryCodeOf from a worker task that holds the core-wide lock.
void handleGetCountryCode(std::string text, const ActionResult& reply);
// Starts the update of "GEOIP", "GEOSITE", "MMDB" or "ASN" (these texts exactly) without waiting for it; any other
// text starts nothing. The outcome goes to the updater's status hook.
void handleUpdateGeoData(std::string_view kind);

// The folders of the home directory whose files the application deletes through the core.
inline constexpr const char* kDataFolders[] = {"profiles", "scripts"};

// Deletes the file (a final link is removed, not followed) when it lies inside one of the home directory's
// kDataFolders, reached without a link on the way; a directory is refused. "" when done or when nothing is
// there, else the refusal ("path is not inside the profiles or scripts folder of the home directory: <path>",
// "remove <path>: refusing to delete a directory") or the system's error text.
std::string deleteFileAt(const std::string& path);
// Runs deleteFileAt off the io threads and replies with its text.
void handleDelFile(std::string path, const ActionResult& reply);

}  // namespace tarvolen::core
