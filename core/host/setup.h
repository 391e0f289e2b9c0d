// Kernel set-up: reading and checking configuration files, applying "config.yaml" of the home directory, live
// updates of single settings, and the stop steps shared by "shutdown" and the end of the link.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/host/records.h"
#include "core/host/setup_params.h"
#include "korvel/common/base/runtime.h"

namespace korvel::config {
struct RawConfig;
struct Config;
}  // namespace korvel::config

namespace tarvolen::core {

// The file's bytes; its not-found error when it does not exist (other status failures are ignored).
Result<std::string> readFile(const std::string& path);

// The file's raw configuration as the JSON object the application reads.
// Read and decoded on the blocking pool, at most two files at a time (with the set-up's own read).
korvel::runtime::Task<Result<json::value>> handleGetConfig(std::string path);
// "" when the file reads, decodes and its harvelin entries check out; else the first failure, hosts masked.
korvel::runtime::Task<std::string> handleValidateConfig(std::string path);
// "proxy %d: %w" for the first "naive", "harvelin" or "anytls-native" entry whose options do not decode.
Error validateHarvelinConfig(const korvel::config::RawConfig& raw);

// The caller holds the core-wide lock for these.
korvel::runtime::Task<std::string> handleSetupConfig(std::string data);
korvel::runtime::Task<Error> applyConfig(SetupParams params);
// Selects the mapped member of every selectable group named in the map; other names are ignored.
void patchSelectGroup(const std::map<std::string, std::string>& selected);
std::string handleUpdateConfig(std::string_view data);
Error updateConfig(const UpdateParams& params);
void applyUpdateParamsToConfig(korvel::config::Config& config, const UpdateParams& params);

// The URL of delay tests that name none.
std::string currentTestURL();
// The kernel's groups test the environment's default URL too, before any configuration is parsed.
void installDefaultTestURL();

// The self-upgrade's package folders: "TARVOLEN_RELEASE_URL" (release channel) and "TARVOLEN_PRERELEASE_URL"
// (prerelease channel) of the environment, read once at start; unset, an upgrade fails as having no address.
void installReleaseFolders();

}  // namespace tarvolen::core
