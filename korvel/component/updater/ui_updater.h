// UIUpdater fills the external UI folder from a downloaded zip or tar.gz archive: on request, or at a
// configuration apply when the folder is configured and empty. The new UI is unpacked into a temporary folder
// first; the old one is moved aside and only dropped once the new one is in, and put back when the move fails.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "korvel/common/base/error.h"

namespace korvel::updater {

// The largest archive accepted.
inline constexpr size_t kMaxUIArchiveSize = size_t{64} << 20;

class UIUpdater {
 public:
  UIUpdater(std::string url, std::string path, bool autoDownload)
      : externalUIURL_(std::move(url)), externalUIPath_(std::move(path)), autoDownloadUI_(autoDownload) {}

  // Downloads only when armed and the folder is empty or missing; failures are logged.
  boost::asio::awaitable<void> AutoDownloadUI();
  // Errors: "prepare UI path failed: %w", "can't download file: %w", "can't extract compressed file: %w",
  // "cleanup exist file error: %w", "move UI folder failed: %w".
  boost::asio::awaitable<Error> DownloadUI();

  const std::string& URL() const { return externalUIURL_; }
  const std::string& Path() const { return externalUIPath_; }
  bool AutoDownload() const { return autoDownloadUI_; }

 private:
  boost::asio::awaitable<Error> downloadUI();

  std::string externalUIURL_;
  std::string externalUIPath_;
  bool autoDownloadUI_;
};

// From "external-ui" (resolved in the home directory; the home's "ui" when empty), "external-ui-url" and
// "external-ui-name" (joined to the folder). Either folder setting arms the automatic download.
std::shared_ptr<UIUpdater> NewUiUpdater(std::string externalUI, std::string externalUIURL,
                                        std::string externalUIName);

// The updater of the configuration in force, for the UI-upgrade route.
void SetCurrentUIUpdater(std::shared_ptr<UIUpdater> u);
std::shared_ptr<UIUpdater> CurrentUIUpdater();

}  // namespace korvel::updater
