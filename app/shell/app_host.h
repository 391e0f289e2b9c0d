// The start-up's host in the running application: the home directory, the preference store, the database, the
// global state, the instance lock, the URL schemes and the main window.
#pragma once

#include <memory>
#include <vector>

#include <QObject>
#include <QStringList>
#include <QUrl>

#include "app/models/enums.h"
#include "app/shell/startup.h"

namespace tarvolen::platform {
class WifiSsidSource;
class FilePicker;
}  // namespace tarvolen::platform
namespace tarvolen::profiles {
class ProfileContent;
class ProfileActions;
class FilePickerService;
class PanelSubscriptionSync;
}  // namespace tarvolen::profiles
namespace tarvolen::account {
class PanelSync;
class SessionColdStartPanel;
}  // namespace tarvolen::account
namespace tarvolen::screens::profiles {
class ProfilesPageActions;
}  // namespace tarvolen::screens::profiles
namespace tarvolen::editors {
class GlobalRuleActions;
class ProfileFormEditing;
class ScriptEditing;
}  // namespace tarvolen::editors
namespace tarvolen::state {
class AppHttpService;
class ProviderContainer;
class CoreManagerRoot;
class ConnectListenerActions;
class ListenerHub;
class HotKeyListener;
class HotKeyService;
class StoreAction;
class NativeProxyApplier;
class SystemProxyActions;
class TunSwitchActions;
class NetworkStatus;
class DesktopProxyChannel;
class SystemProxyListener;
class TrayListener;
class ConnectivityWatcher;
class WifiListener;
}  // namespace tarvolen::state
namespace tarvolen::sysproxy {
class SystemProxy;
}
namespace tarvolen::tray {
class TrayService;
}
namespace tarvolen::ui_kit {
class AppIconCache;
}

namespace tarvolen::shell {

class MainWindow;
class PostStart;

// What the build says of the application; read once per process.
struct PackageInfo {
  QString appName;
  QString packageName;
  QString version;
  QString buildNumber;
};
const PackageInfo& packageInfo();
// The one User-Agent builder: "dravonet/<version> (<os>; <arch>)" from the service's version and system
// description (each part left out while unknown).
std::string appUserAgent(const state::AppHttpService& http);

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
  QCoro::Task<std::expected<void, std::string>> resolveServiceConfig() override;

  // A link handed over by a second start (or the first argument): held by the deep-link service until the root
  // listens.
  void queueDeepLink(const QString& link);
  // The About page's "Check for updates".
  QCoro::Task<void> checkForUpdatesManually();
  // The store action of the run (after installState): the exit's save and the save-failed notice use it.
  state::StoreAction* storeAction() const { return storeAction_.get(); }
  // The application's HTTP service: its version and system description are filled by the start-up.
  state::AppHttpService& httpService();
  // The TUN switch of the run (after installState).
  state::TunSwitchActions* tunSwitch() const { return tunSwitch_.get(); }
  // The profile actions of the run (after installState).
  profiles::ProfileActions* profileActions() const { return profileActions_.get(); }
  // The panel subscription sync of the run (after installState).
  account::PanelSync* panelSync() const { return panelSync_.get(); }
  // The User-Agent of every request the application and the core make for it; fixed once installState has run.
  const std::string& userAgent() const { return userAgent_; }
  // The process-wide icon file cache over the application's HTTP client, under the home's "icons" (once).
  void installIconCache();

 private:
  void savePlacement(const models::WindowProps& props);
  // The connect services, the core's root state and the app listeners, once the container exists.
  void installConnect();
  void runHotAction(state::ProviderContainer& container, models::HotAction action);
  void installSystemProxyAndTray(state::ProviderContainer& container);
  // The developer page's crash, clear-data and prune services.
  void installDeveloperServices();
  void installNetworkWatch(state::ProviderContainer& container);
  void installProfileActions(state::ProviderContainer& container);
  // After the root's first frame (once): the post-start routine.
  void onRootFirstFrame();
  // The exit's steps: the save, the window, the desktop proxy, the tray, the core.
  void installExit(state::ProviderContainer& container);
  QString homeDir_;
  MainWindow& window_;
  bool lockHeld_;
  std::unique_ptr<secret::Protector> protector_;
  std::unique_ptr<state::PreferencesService> preferences_;
  std::unique_ptr<state::AppHttpService> http_;
  // Declared in the order they are made; destroyed the other way round.
  std::unique_ptr<state::StoreAction> storeAction_;
  std::unique_ptr<state::CoreManagerRoot> coreRoot_;
  std::unique_ptr<state::ConnectListenerActions> listenerActions_;
  std::unique_ptr<state::ListenerHub> listenerHub_;
  std::unique_ptr<state::HotKeyService> hotKeys_;
  std::unique_ptr<state::HotKeyListener> hotKeyListener_;
  // The desktop's proxy follows the proxy state; the tray is made after the root's first frame.
  std::shared_ptr<sysproxy::SystemProxy> desktopProxy_;
  std::unique_ptr<state::DesktopProxyChannel> proxyChannel_;
  std::unique_ptr<state::NativeProxyApplier> proxyApplier_;
  std::unique_ptr<state::SystemProxyListener> systemProxyListener_;
  std::unique_ptr<state::SystemProxyActions> systemProxyActions_;
  // The one TUN switch and core parameter update (the shell's setTunEnabled and live update).
  std::unique_ptr<state::TunSwitchActions> tunSwitch_;
  std::unique_ptr<tray::TrayService> tray_;
  std::unique_ptr<state::TrayListener> trayListener_;
  std::shared_ptr<profiles::ProfileContent> profileContent_;
  std::unique_ptr<platform::WifiSsidSource> ssidSource_;
  std::unique_ptr<state::WifiListener> wifiListener_;
  std::unique_ptr<state::NetworkStatus> networkStatus_;
  std::unique_ptr<state::ConnectivityWatcher> connectivity_;
  // The public-IP lookup services' origins, one per lookup row, read once when the network watch is installed.
  std::vector<QUrl> ipLookupOrigins_;
  std::unique_ptr<platform::FilePicker> filePicker_;
  std::unique_ptr<profiles::FilePickerService> files_;
  std::unique_ptr<profiles::ProfileActions> profileActions_;
  std::unique_ptr<account::PanelSync> panelSync_;
  std::unique_ptr<account::SessionColdStartPanel> coldStartPanel_;
  std::unique_ptr<screens::profiles::ProfilesPageActions> profilesPageActions_;
  std::unique_ptr<editors::ProfileFormEditing> profileFormEditing_;
  std::unique_ptr<editors::ScriptEditing> scriptEditing_;
  std::unique_ptr<editors::GlobalRuleActions> globalRuleActions_;
  std::unique_ptr<PostStart> postStart_;
  std::string userAgent_;
  QMetaObject::Connection wakeConnection_;
  QMetaObject::Connection taskbarConnection_;
  // Goes first, before the HTTP client it downloads through; the views it leaves show their placeholder.
  std::unique_ptr<ui_kit::AppIconCache> iconCache_;
};

}  // namespace tarvolen::shell
