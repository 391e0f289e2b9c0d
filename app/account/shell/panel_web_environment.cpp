/*
 * Keeps one engine result for the whole process: the first caller runs the installed starter, and
 * the profile or error it yields answers the callers after it. The starter must therefore be
 * installed before the first environment object is built; one set later is not consulted while a
 * result is held.
 */
#include "app/account/shell/panel_web_environment.h"

#include <optional>

#include <QDir>

#include "app/state/utils/app_paths.h"

namespace tarvolen::account {

namespace {

WebEngineStarter& starter() {
  static WebEngineStarter s;
  return s;
}

std::optional<PanelWebViewEnvironment>& shared() {
  static std::optional<PanelWebViewEnvironment> e;
  return e;
}

}  // namespace

void setWebEngineStarter(WebEngineStarter s) { starter() = std::move(s); }

const PanelWebViewEnvironment& sharedPanelWebViewEnvironment() {
  auto& e = shared();
  if (e) return *e;
  // Stored before the starter runs, so a missing or throwing starter still leaves a result behind
  // and is not tried again.
  e.emplace();
  if (!starter()) {
    e->error = QStringLiteral("The in-app web engine is not part of this build");
    return *e;
  }
  try {
    const QString folder = QDir(state::AppPaths::instance().getHomeDirPath()).filePath(QStringLiteral("xboard_webview2"));
    auto started = starter()(folder);
    if (started) e->profile = *started;
    else e->error = started.error();
  } catch (const std::exception& x) {
    e->error = QString::fromUtf8(x.what());
  }
  return *e;
}

void resetPanelWebViewEnvironment() { shared().reset(); }

PanelWebEnvironment::PanelWebEnvironment(QObject* parent)
    : QObject(parent), env_(sharedPanelWebViewEnvironment()) {}

}  // namespace tarvolen::account
