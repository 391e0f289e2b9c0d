// CoreUpdater replaces the running kernel executable by the latest release of its channel: it reads the
// channel's version file, downloads this platform's package, unpacks the executable beside the running one,
// moves the running one into a backup folder and copies the new one into its place. One updater serves the
// process; its upgrades run one after another.
#pragma once

#include <sys/types.h>

#include <string>

#include <boost/asio/awaitable.hpp>

#include "korvel/common/base/chan.h"
#include "korvel/common/base/error.h"
#include "korvel/component/updater/release.h"

namespace korvel::updater {

// The package folders of the two channels on the release server ("version.txt" and the packages lie in
// them). Settings without default: an upgrade fails while its channel has none.
void SetReleaseFolders(std::string release, std::string alpha);

// Downloads that bring code (the kernel, the UI) go over TLS only: "refusing address %q: not https".
Error requireHTTPS(const std::string& url);

// The largest package accepted, exclusive.
inline constexpr size_t kMaxPackageSize = 33554432;

class CoreUpdater {
 public:
  virtual ~CoreUpdater() = default;

  // exePath: the running executable; channel "alpha" or "release" (any letter case), anything else by the
  // kernel's own version; force: upgrade even to the same version.
  boost::asio::awaitable<Error> Update(std::string exePath, std::string channel, bool force);

  // "korvel-<os>-<arch>-<level>"
  static std::string CoreBaseName();

  // The steps, in the order Update calls them.
  boost::asio::awaitable<Error> download(const std::string& updateDir, const std::string& packagePath,
                                         const std::string& url);
  Error unpack(const std::string& updateDir, const std::string& packagePath, mode_t perm);
  Result<std::string> zipFileUnpack(const std::string& packagePath, const std::string& updateDir, mode_t perm);
  Result<std::string> gzFileUnpack(const std::string& packagePath, const std::string& updateDir, mode_t perm);
  Error backup(const std::string& exePath, const std::string& backupPath, const std::string& backupDir);
  virtual Error copyFile(const std::string& src, const std::string& dst);

 private:
  Chan<bool> lock_{1};  // one upgrade at a time; held across the downloads
};

CoreUpdater& DefaultCoreUpdater();

// The version file's text without trailing line feeds; "get latest version" wraps its failures.
boost::asio::awaitable<Result<std::string>> getLatestVersion(std::string url);

}  // namespace korvel::updater
