// The start-up's host in the running application: the home directory, the preference store, the database, the
// global state, the instance lock, the URL schemes and the main window.
#pragma once

#include <memory>

#include <QStringList>

#include "app/shell/startup.h"

namespace tarvolen::shell {

class MainWindow;

class AppHost final : public StartupHost {
 public:
  AppHost(QString homeDir, MainWindow& window, bool lockHeld);
  ~AppHost() override;

  QCoro::Task<std::expected<void, std::string>> initNativeBridge() override;
  l10n::LocaleTag systemLocale() override;
  state::PreferencesService& preferences() override;
  const secret::Protector& protector() override;
  QCoro::Task<std::expected<void, std::string>> importMigrationData(database::MigrationData data) override;
  QCoro::Task<std::expected<void, std::string>> installState(const models::AppState& appState,
                                                             const models::Config& config) override;
  std::expected<int, std::string> osMajorVersion() override;
  bool showBootstrapWindow() override;
  std::expected<std::optional<models::WindowProps>, std::string> bringUpMainWindow(
      const models::WindowProps& saved) override;
  void prepareErrorWindow() override;
  void logInfo(const QString& line) override;
  void logWarning(const QString& line) override;

  // A link handed over by a second start waits here for the deep-link handler.
  void queueDeepLink(const QString& link) { deepLinks_ << link; }
  const QStringList& pendingDeepLinks() const { return deepLinks_; }

 private:
  void savePlacement(const models::WindowProps& props);
  QString homeDir_;
  MainWindow& window_;
  bool lockHeld_;
  std::unique_ptr<secret::Protector> protector_;
  std::unique_ptr<state::PreferencesService> preferences_;
  QStringList deepLinks_;
};

}  // namespace tarvolen::shell
