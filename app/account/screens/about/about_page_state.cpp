/*
 * Supplies the about page's name and version texts and starts the manual update check. The texts
 * are computed on each call rather than stored, and the subscription made in bind() emits changed
 * when the configuration does, so that the name is read again.
 */
#include "app/account/screens/about/about_page_state.h"

#include "app/account/panel_providers.h"
#include "app/account/session/service_config_checks.h"
#include "app/state/global/global_app_state.h"
#include "app/state/qml/state_scope.h"

namespace tarvolen::account {

QString aboutDisplayName(const ServiceConfig& config, const QString& packageName) {
  const QString name = QString::fromStdString(config.appName).trimmed();
  // A configured name of only spaces trims to empty and gives way to the package name.
  return name.isEmpty() ? packageName : name;
}

QString aboutVersionText(const QString& version) { return QStringLiteral("v") + version; }

AboutPageState::AboutPageState(QObject* parent) : QObject(parent), container_(state::qml::stateContainer()) { bind(); }

AboutPageState::AboutPageState(state::ProviderContainer* container, std::function<QCoro::Task<void>()> check,
                               QObject* parent)
    : QObject(parent), container_(container), check_(std::move(check)) {
  bind();
}

void AboutPageState::bind() {
  if (!check_)
    check_ = []() -> QCoro::Task<void> {
      // Read at each check, so a hook installed after construction is still found; without one the
      // check completes at once.
      const auto run = state::GlobalAppState::instance().manualUpdateCheck;
      if (run) co_await run();
    };
  if (container_)
    subscription_ = container_->listen<ServiceConfig>(serviceConfigProvider,
                                                      [this](const auto&, const auto&) { emit changed(); });
}

QString AboutPageState::name() const {
  const QString package = QString::fromStdString(state::GlobalAppState::instance().appPackageName);
  return aboutDisplayName(container_ ? container_->read(serviceConfigProvider) : defaultServiceConfig(), package);
}

QString AboutPageState::versionText() const {
  return aboutVersionText(QString::fromStdString(state::GlobalAppState::instance().appVersion));
}

void AboutPageState::checkForUpdates() {
  // The task is not awaited: QCoro lets the coroutine run on after its Task is destroyed.
  auto running = check_();
  (void)running;
}

}  // namespace tarvolen::account
