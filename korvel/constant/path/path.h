// The kernel's home directory and the places of the files it reads and writes: configuration, cache,
// geodata and provider downloads; and the safe-path check for paths that come from outside.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/common/base/error.h"

namespace korvel::constant {

class path {
 public:
  using Lookup = std::function<std::optional<std::string>(const char* name)>;

  // The start-up state taken from the environment (HOME, XDG_CONFIG_HOME, SKIP_SAFE_PATH_CHECK, SAFE_PATHS).
  static std::unique_ptr<path> FromEnvironment(const Lookup& getenv);

  std::string HomeDir() const;
  void SetHomeDir(std::string dir);
  std::string Config() const { return configFile_; }
  std::string Cache() const;
  // The home directory joined with name; a name that leads out of the home directory is refused.
  Result<std::string> GetAssetLocation(std::string_view name) const;
  // An absolute path unchanged, otherwise joined to the home directory.
  std::string Resolve(std::string_view p) const;
  // The home directory followed by the SAFE_PATHS roots.
  std::vector<std::string> SafePaths() const;
  // True when p lies inside one of SafePaths, also after following symbolic links. A path holding a byte
  // below 0x20 is never safe: the system calls would stop at a NUL and name a shorter path than the one checked.
  bool IsSafePath(std::string_view p) const;
  Error ErrNotSafePath(std::string_view p) const;
  // home/dir/<md5 of data in hex>.
  std::string GetPathByHash(std::string_view dir, std::string_view data) const;

  // Geodata files, found in the home directory by name in any letter case.
  std::string MMDB() const;
  std::string ASN() const;
  std::string BundleMRS() const;
  std::string GeoIP() const;
  std::string GeoSite() const;

 private:
  path() = default;
  mutable std::shared_mutex mu_;
  std::string homeDir_;
  std::string configFile_ = "config.yaml";
  bool allowUnsafePath_ = false;
  std::vector<std::string> safePaths_;
};

// The process-wide instance, set up from the environment on first use.
path& Path();
void SetHomeDir(std::string dir);

// The file names the last geodata look-ups found.
std::string GeoSiteFileName();
std::string GeoIPFileName();
std::string ASNFileName();
std::string BundleMRSFileName();

// "path is not subpath of home directory or SAFE_PATHS: <p> \n allowed paths: [<root> ...]"
std::string NotSafePathText(std::string_view p, const std::vector<std::string>& roots);

// True when p holds a byte below 0x20 (NUL, line breaks, other control characters).
bool HasControlByte(std::string_view p);

// Slash-separated cleaning: repeated "/" collapsed, "." and ".." resolved lexically, no trailing "/".
std::string CleanSlash(std::string_view p);

}  // namespace korvel::constant
