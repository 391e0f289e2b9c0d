// Hands a URL to the system's handler (the default browser for web addresses). The installed launcher is the
// desktop's unless a test installs its own.
#pragma once

#include <optional>

#include <QUrl>

namespace platform::launcher {

class UrlLauncher {
 public:
  virtual ~UrlLauncher() = default;
  // True when the system took the URL.
  virtual bool openUrl(const QUrl& url) = 0;
};

// QDesktopServices; it keeps the system's last answer for whoever wants to look.
class DesktopUrlLauncher final : public UrlLauncher {
 public:
  bool openUrl(const QUrl& url) override;
  std::optional<bool> lastAnswer() const { return lastAnswer_; }

 private:
  std::optional<bool> lastAnswer_;
};

// The installed launcher (the desktop's by default); never null.
UrlLauncher& urlLauncher();
// Not owned; null goes back to the desktop's.
void setUrlLauncher(UrlLauncher* launcher);

}  // namespace platform::launcher
