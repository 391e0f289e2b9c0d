/*
 * Opens URLs through the desktop service and holds the replaceable launcher. The installed pointer
 * has no lock and must stay valid while it is set.
 */
#include "platform/launcher/url_launcher.h"

#include <QDesktopServices>

namespace platform::launcher {

bool DesktopUrlLauncher::openUrl(const QUrl& url) {
  lastAnswer_ = QDesktopServices::openUrl(url);
  return *lastAnswer_;
}

namespace {
UrlLauncher* installed = nullptr;
}

UrlLauncher& urlLauncher() {
  static DesktopUrlLauncher desktop;
  return installed ? *installed : desktop;
}

void setUrlLauncher(UrlLauncher* launcher) { installed = launcher; }

}  // namespace platform::launcher
