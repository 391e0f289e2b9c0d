// A URL launcher that opens nothing and keeps every URL it was handed, installed for as long as it lives.
#pragma once

#include <vector>

#include <QUrl>

#include "platform/launcher/url_launcher.h"

namespace tarvolen::testing {

class RecordingUrlLauncher final : public ::platform::launcher::UrlLauncher {
 public:
  RecordingUrlLauncher() { ::platform::launcher::setUrlLauncher(this); }
  ~RecordingUrlLauncher() override { ::platform::launcher::setUrlLauncher(nullptr); }
  bool openUrl(const QUrl& url) override {
    opened.push_back(url);
    return answer;
  }
  std::vector<QUrl> opened;
  bool answer = true;
};

}  // namespace tarvolen::testing
