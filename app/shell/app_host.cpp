/*
 * Owns the app's long-lived services and connects them to one another. installState() makes the
 * container, readies the HTTP service and runs installConnect(), which builds the listeners,
 * actions, tray and exit steps in the order they depend on one another; the root's first frame
 * later starts PostStart. Many of the callbacks given to process-wide registries hold `this` or a
 * raw pointer to a member, so the destructor withdraws registrations and frees users before what
 * they use. Getters such as httpService() and preferences() make their object on first use and
 * keep it.
 */
#include "app/shell/app_host.h"

#include <filesystem>

#include "app/account/session/panel_sync.h"
#include "app/account/screens/checkout/checkout_state.h"
#include "app/account/shell/auth_gate.h"
#include "app/account/shell/shell_navigation_state.h"
#include "app/account/session/session_store.h"
#include "app/account/session/snapshot_store.h"
#include "app/editors/profile_form/profile_form_editing.h"
#include "app/editors/rules/added_rules_page_state.h"
#include "app/editors/scripts/script_editing.h"
#include "app/profiles/subscription/profile_files.h"
#include "app/profiles/subscription/profile_actions.h"
#include "app/profiles/subscription/subscription_fetch.h"
#include "app/profiles/loaders/assembly_loaders.h"
#include "app/profiles/subscription_headers.h"
#include "app/profiles/remote/deep_links.h"
#include "app/profiles/remote/dns_txt.h"
#include "app/profiles/remote/service_config_resolver.h"
#include "app/profiles/remote/update_check.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QGuiApplication>
#include <QLocale>
#include <QQmlEngine>
#include <QQuickView>
#include <QSysInfo>

#include "app/account/api/panel_api_provider.h"
#include "platform/clipboard/clipboard.h"
#include "app/core_link/actions/action_context.h"
#include "app/core_link/actions/core_action_notifier.h"
#include "app/core_link/actions/core_manager_root.h"
#include "app/core_link/actions/core_notice_bridge.h"
#include "app/core_link/core_failure.h"
#include "app/core_link/core_notices.h"
#include "app/core_link/actions/setup_action_notifier.h"
#include "app/core_link/core_client.h"
#include "app/core_link/core_event_handler.h"
#include "app/database/app_database.h"
#include "app/database/bulk_import.h"
#include "app/database/profiles_dao.h"
#include "app/models/settings.h"
#include "app/models/view_state.h"
#include "app/settings/developer/developer_page_state.h"
#include "app/shell/main_window.h"
#include "app/shell/root/app_window_manager.h"
#include "app/shell/root/post_start.h"
#include "app/account/cold_start_panel.h"
#include "app/account/panel_providers.h"
#include "app/shell/root/window_controller.h"
#include "app/state/global/global_app_state.h"
#include "app/state/http/app_http_overrides.h"
#include "app/state/http/app_http_service.h"
#include "app/state/http/ip_lookup_table.h"
#include "app/state/http/network_status.h"
#include "app/state/listeners/connectivity.h"
#include "app/state/listeners/wifi_listener.h"
#include "app/state/providers/core_access.h"
#include "app/state/listeners/listener_hub.h"
#include "app/state/listeners/quick_actions.h"
#include "app/state/listeners/system_proxy_listener.h"
#include "app/core_link/actions/common_action_notifier.h"
#include "app/core_link/actions/system_proxy_actions.h"
#include "app/core_link/actions/tun_switch_actions.h"
#include "app/screens/dashboard/connect_button_state.h"
#include "app/screens/dashboard/features_panel_state.h"
#include "app/screens/profiles/profiles_page_actions.h"
#include "app/state/listeners/tray_listener.h"
#include "app/state/listeners/tray_and_hotkeys.h"
#include "app/state/logger/app_logger.h"
#include "app/state/preferences/clear_data.h"
#include "app/state/preferences/preferences_service.h"
#include "app/state/preferences/store_action.h"
#include "app/state/providers/actions.h"
#include "app/state/providers/app_state.h"
#include "app/state/providers/other_state.h"
#include "app/state/providers/override_state.h"
#include "app/state/providers/profiles.h"
#include "app/state/providers/run_state.h"
#include "app/state/providers/settings.h"
#include "app/state/utils/clock.h"
#include "app/state/utils/keyed_debouncer.h"
#include "app/state/utils/render_pause_controller.h"
#include "platform/file_picker/file_picker.h"
#include "platform/hotkeys/hotkeys.h"
#include "platform/instance/instance.h"
#include "platform/qr/qr_decoder.h"
#include "platform/wifi/wifi_ssid.h"
#include "app/ui_kit/app_routes.h"
#include "app/ui_kit/icons/view/app_icon_cache.h"
#include "platform/ipc/socket_path.h"
#include "platform/secret/secret.h"
#include "platform/sysproxy/sysproxy.h"
#include "platform/tray/tray.h"
#include "platform/url_scheme/url_scheme.h"

namespace tarvolen::shell {
namespace {

template <class V>
std::vector<V> toVector(const models::List<V>& list) {
  // The bulk import takes plain vectors, while the migration data holds the models' own list type.
  return std::vector<V>(list.begin(), list.end());
}

}  // namespace

const PackageInfo& packageInfo() {
  static const PackageInfo info{QStringLiteral("Tarvolen"), QStringLiteral("tarvolen"),
                                QString::fromLatin1(TARVOLEN_APP_VERSION), QString::fromLatin1(TARVOLEN_APP_BUILD)};
  return info;
}

std::string appUserAgent(const state::AppHttpService& http) {
  // An empty version and an absent system description are both passed on as none, so
  // buildUserAgentText() decides what stands in their place. The version must therefore be set,
  // and the description resolved, before this is called.
  std::optional<std::string> version;
  if (!http.appVersion().isEmpty()) version = http.appVersion().toStdString();
  std::optional<profiles::PlatformText> platform;
  if (const auto& d = http.systemDescription()) {
    platform = profiles::PlatformText{d->name.toStdString(), d->architecture.toStdString()};
  }
  return profiles::buildUserAgentText(std::nullopt, version, platform);
}

namespace {

QCoro::Task<void> closeFromShell(MainWindow* window) {
  // Before the window has its manager there is nobody to ask, and the request ends without closing
  // anything.
  if (AppWindowManager* m = window->windowManager()) co_await m->handleWindowCloseRequest();
}

// The forced refresh of the remote service configuration.
QCoro::Task<void> refreshServiceConfigNow(state::PreferencesService* preferences) {
  profiles::ServiceConfigEnvironment env;
  env.preferences = preferences;
  env.clock = &state::appClock();
  env.dohEndpoints = profiles::dohEndpoints();
  // The second argument asks for the forced run; start-up calls the same function without it. An
  // exception is not caught here and reaches whoever awaits the refresh.
  co_await profiles::resolveServiceConfig(std::move(env), true);
}

}  // namespace

AppHost::AppHost(QString homeDir, MainWindow& window, bool lockHeld)
    : homeDir_(std::move(homeDir)), window_(window), lockHeld_(lockHeld) {
  window_.setPlacementSink([this](const models::WindowProps& props) { savePlacement(props); });
  // After a sleep the desktop's proxy may have been changed behind us: it is confirmed again. Wired to the window,
  // whose manager comes with the root, so that a wake before the root's first frame counts too.
  wakeConnection_ = QObject::connect(&window_, &MainWindow::systemWoke, &window_, [this] {
    if (systemProxyListener_) systemProxyListener_->systemWake();
  });
  // The context object of both connections is the window, so Qt drops them with the window and not
  // with this host. The destructor therefore disconnects them by hand, as both lambdas hold
  // `this`.
  taskbarConnection_ = QObject::connect(&window_, &MainWindow::taskbarCreated, &window_, [this] {
    if (trayListener_) trayListener_->remake();
  });
}

AppHost::~AppHost() {
  // PostStart goes first because its services hold `this` and reach the panel sync, the profile
  // actions, the tray listener and the window. The process-wide handlers set by the install
  // methods are then emptied one after another, so that a late call finds no handler instead of a
  // freed object.
  postStart_.reset();
  account::setShellWindowCloseHandler({});
  account::setServiceConfigRefresh({});
  state::GlobalAppState::instance().manualUpdateCheck = {};
  if (auto* container = state::GlobalAppState::instance().container())
    container->notifier(state::systemActionProvider)->setExitServices(state::ExitServices{});
  // The registration is compared with our own object before it is cleared, so one that somebody
  // else has set since is left alone. The cold-start panel below is handled the same way.
  if (account::panelAccountActions() == panelSync_.get()) account::setPanelAccountActions(nullptr);
  if (&account::coldStartPanel() == coldStartPanel_.get()) account::setColdStartPanel(nullptr);
  profiles::DeepLinkService::instance().cancelDeepLinkListening();
  // The subscriptions' client and the panel's go with the HTTP clients' owner.
  if (auto& subscriptions = profiles::SubscriptionService::instance(); subscriptions.http == http_.get())
    subscriptions.http = nullptr;
  // The panel's network record points at a client owned by http_, so it is replaced by an empty
  // one. This is done only when this host made an HTTP service and the container holds the
  // provider.
  if (auto* container = state::GlobalAppState::instance().container();
      http_ && container && container->holds(account::panelNetworkProvider))
    container->notifier(account::panelNetworkProvider)->setState(account::PanelNetwork{});
  if (auto* container = state::GlobalAppState::instance().container();
      container && container->holds(account::panelPreferencesProvider))
    container->notifier(account::panelPreferencesProvider)->setState(nullptr);
  // The listeners go before what they call.
  trayListener_.reset();
  // The listener was built on a reference to the tray, so the tray is destroyed after the listener
  // has gone. Exit may have destroyed it already through destroyTray.
  if (tray_) tray_->destroy();
  systemProxyListener_.reset();
  screens::dashboard::setConnectionSwitch(nullptr);
  screens::profiles::setAppProfilesPageActions(nullptr);
  screens::profiles::setAppProfileFormActions(nullptr);
  editors::setAppScriptsPageActions(nullptr);
  editors::setAppGlobalRuleActions(nullptr);
  // The TUN switch and the system-proxy actions call each other: nothing reaches either once they go.
  if (listenerActions_) {
    // listenerActions_ outlives the TUN switch and the network status in this teardown, and these
    // two callbacks lead to them; they are emptied before either object is freed.
    listenerActions_->liveUpdate = nullptr;
    listenerActions_->ipCheck = nullptr;
  }
  if (tunSwitch_ || systemProxyActions_) {
    // setConnectServices() takes a whole record, so the current one is copied, changed in these
    // two fields and stored again; a fresh record would wipe the other services.
    state::ConnectServices services = state::connectServices();
    services.setTunEnabled = nullptr;
    services.applySystemProxy = nullptr;
    state::setConnectServices(std::move(services));
  }
  QObject::disconnect(wakeConnection_);
  QObject::disconnect(taskbarConnection_);
  // Freed along the path of a connectivity report: the watcher calls the Wi-Fi listener, which
  // calls the network status. Taking the source away first means no report can arrive at a freed
  // target.
  connectivity_.reset();
  wifiListener_.reset();
  screens::dashboard::setLocalIpRefresh({});
  networkStatus_.reset();
  // The TUN switch goes before the system-proxy actions, and those before the applier they hold by
  // reference.
  tunSwitch_.reset();
  systemProxyActions_.reset();
  proxyApplier_.reset();
  hotKeyListener_.reset();
  // The hub refers to listenerActions_, which in turn refers to the core root, so the three go in
  // the reverse of the order in which installConnect() made them.
  listenerHub_.reset();
  listenerActions_.reset();
  if (coreRoot_) coreRoot_->dispose();
  coreRoot_.reset();
  // Kept until here because the save callbacks of listenerActions_ and the TUN switch go through
  // it.
  storeAction_.reset();
}

QCoro::Task<std::expected<void, std::string>> AppHost::initNativeBridge() {
  // The bridge's part here is the private folder that the core link's endpoint lives in.
  auto dir = ipc::ensureSocketDirectory();
  if (!dir) co_return std::unexpected(dir.error().toStdString());
  co_return std::expected<void, std::string>();
}

l10n::LocaleTag AppHost::systemLocale() {
  const QLocale system = QLocale::system();
  l10n::LocaleTag tag;
  tag.languageCode = QLocale::languageToCode(system.language());
  // The C locale and a locale without a territory leave the country unset. A system set to German
  // in Germany gives "de" and "DE".
  if (system.language() != QLocale::C && system.territory() != QLocale::AnyTerritory) {
    tag.countryCode = QLocale::territoryToCode(system.territory());
  }
  return tag;
}

// Opened on first use and kept. A failure throws and stores nothing, so the next call tries again;
// preferences() passes the exception on when it is the first to need the key.
const secret::Protector& AppHost::protector() {
  if (!protector_) {
    auto opened = secret::OpenUserProtector(secret::DefaultKeyDirectory());
    if (!opened) throw std::runtime_error("the password key could not be opened: " + opened.error());
    protector_ = std::move(*opened);
  }
  return *protector_;
}

state::PreferencesService& AppHost::preferences() {
  if (!preferences_) {
    // The service is built with the protector, so the key is opened before the preferences object
    // exists. Later callers hold references and pointers to this object, so it must not be
    // replaced while the host lives.
    preferences_ = std::make_unique<state::PreferencesService>(homeDir_, protector(), state::AppLogger::instance(),
                                                               state::appClock());
  }
  return *preferences_;
}

QCoro::Task<std::expected<void, std::string>> AppHost::importMigrationData(database::MigrationData data) {
  auto result = co_await database::importMigrationData(
      database::AppDatabase::instance(), toVector(data.profiles), toVector(data.scripts), toVector(data.rules),
      toVector(data.links), toVector(data.proxyGroups));
  // Only the message of the database error is passed on, as the start-up steps report failures as
  // text.
  if (!result) co_return std::unexpected(result.error().message);
  co_return std::expected<void, std::string>();
}

QCoro::Task<std::expected<void, std::string>> AppHost::installState(const models::AppState& appState,
                                                                    const models::Config& config) {
  // The assembly's loaders read a profile's configuration through the core; the client is made on first use, so
  // nothing talks to the core before a screen asks.
  profiles::useAssemblyLoaders(
      [](std::int64_t profileId) { return corelink::CoreClient::instance().getProfileConfig(profileId); });
  auto& global = state::GlobalAppState::instance();
  // A container left by an earlier attempt is kept, and the state and configuration passed to this
  // call are then not used: listeners built in that attempt refer to the old container.
  if (!global.container()) global.createContainer(appState, config);
  // The User-Agent's parts: the version, and the system description (at most 2 s; the fallback otherwise). The
  // services made next carry the finished text.
  state::AppHttpService& http = httpService();
  http.setAppVersion(packageInfo().version);
  global.appVersion = packageInfo().version.toStdString();
  global.appPackageName = packageInfo().packageName.toStdString();
  global.manualUpdateCheck = [this] { return checkForUpdatesManually(); };
  co_await http.resolveSystemDescription();
  // Built once the wait above is over, since the text includes the system description.
  // installConnect() copies it into the connect services, so it has to be ready before that call.
  userAgent_ = appUserAgent(http);
  profiles::SubscriptionService& subscriptions = profiles::SubscriptionService::instance();
  subscriptions.appVersion = packageInfo().version.toStdString();
  subscriptions.http = &http;
  if (const auto& d = http.systemDescription()) {
    subscriptions.platformDescription =
        profiles::PlatformDescription{d->name.toStdString(), d->architecture.toStdString()};
  }
  installIconCache();
  installConnect();
  // The panel client talks through its own client; its time-outs run on the application clock.
  global.container()->notifier(account::panelNetworkProvider)
      ->setState(account::PanelNetwork{&http.panelClient(), &state::appClock(), &state::AppLogger::instance()});
  // The profiles are read last. If the query fails, the services above stay installed, and a
  // repeated start-up passes the guards in installIconCache() and installConnect() without
  // building them twice.
  auto profiles = co_await database::ProfilesDao(database::AppDatabase::instance()).selectProfilesOrdered().get();
  if (!profiles) co_return std::unexpected(profiles.error().message);
  global.container()->notifier(state::profilesProvider)->setProfilesState(state::ProfileList(*profiles));
  co_return std::expected<void, std::string>();
}

std::expected<int, std::string> AppHost::osMajorVersion() {
  bool ok = false;
  // The part before the first dot of the running kernel's version: "6.8.0-45-generic" gives 6.
  // Text that does not start with a plain number there is an error, not 0.
  const int major = QSysInfo::kernelVersion().section(u'.', 0, 0).toInt(&ok);
  if (!ok) return std::unexpected("unreadable kernel version \"" + QSysInfo::kernelVersion().toStdString() + "\"");
  return major;
}

bool AppHost::showBootstrapWindow() {
  // An instance without the lock shows no window at all and tells the caller so.
  if (!lockHeld_) return false;
  window_.showBootstrapWindow();
  return true;
}

std::expected<std::optional<models::WindowProps>, std::string> AppHost::bringUpMainWindow(
    const models::WindowProps& saved) {
  // The lock is asked again here instead of relying on lockHeld_. A second instance is turned away
  // before it registers the URL schemes, so it cannot take the links over from the running one.
  if (!instance::SingleInstanceLock::instance().held()) {
    return std::unexpected(std::string("Bad state: Another tarvolen instance is already running"));
  }
  url_scheme::registerUrlSchemes(QCoreApplication::applicationFilePath(),
                                 [this](const QString& line) { logInfo(line); });
  return window_.bringUpMainWindow(saved);
}

void AppHost::prepareErrorWindow() { window_.prepareErrorWindow(); }

void AppHost::logInfo(const QString& line) { state::AppLogger::instance().logAppMessage(line); }
void AppHost::logWarning(const QString& line) {
  state::AppLogger::instance().logAppMessage(line, models::LogLevel::warning);
}

QCoro::Task<std::expected<void, std::string>> AppHost::resolveServiceConfig() {
  profiles::ServiceConfigEnvironment env;
  env.preferences = &preferences();
  env.clock = &state::appClock();
  env.dohEndpoints = profiles::dohEndpoints();
  std::string failure;
  try {
    // An exception derived from std::exception becomes an error result with the "Bad state: "
    // prefix, so start-up can go on and report it; anything else thrown still propagates.
    co_await profiles::resolveServiceConfig(std::move(env));
  } catch (const std::exception& e) {
    failure = std::string("Bad state: ") + e.what();
  }
  if (!failure.empty()) co_return std::unexpected(failure);
  co_return std::expected<void, std::string>();
}

void AppHost::queueDeepLink(const QString& link) { profiles::DeepLinkService::instance().deliver(link); }

namespace {

// The kit's confirmation with its three outcomes: true for Confirm, false for Cancel, none when dismissed.
QCoro::Task<std::optional<bool>> askConfirm(QString title, QString message, QString confirmText,
                                            std::optional<QString> cancelText) {
  QVariantMap p{{QStringLiteral("message"), message},
                {QStringLiteral("title"), title},
                {QStringLiteral("cancelButton"), true},
                {QStringLiteral("confirmText"), confirmText}};
  if (cancelText) p.insert(QStringLiteral("cancelText"), *cancelText);
  auto r = co_await ui_kit::showAppDialog(ui_kit::uiKitView(QStringLiteral("ConfirmDialog")), std::move(p));
  // Only a bool counts as an answer. A missing result or one of another type becomes none, which
  // lets the update check tell a dismissed dialog from Cancel.
  if (!r || r->typeId() != QMetaType::Bool) co_return std::nullopt;
  co_return r->toBool();
}

}  // namespace

QCoro::Task<void> AppHost::checkForUpdatesManually() {
  profiles::UpdateCheckServices services;
  services.client = &httpService().ipLookupClient();
  services.dohEndpoints = profiles::dohEndpoints();
  services.currentVersion = state::GlobalAppState::instance().appVersion;
  services.confirm = askConfirm;
  services.openUrl = [](const QUrl& url) { QDesktopServices::openUrl(url); };
  services.container = state::GlobalAppState::instance().container();
  // The services record is a local of this coroutine, so it stays alive until the check, dialogs
  // included, has finished.
  co_await profiles::checkForUpdatesManually(services);
}

// Made on first use. The destructor looks at http_ directly, because calling this getter there
// could create a service during teardown.
state::AppHttpService& AppHost::httpService() {
  if (!http_) http_ = std::make_unique<state::AppHttpService>(state::appClock());
  return *http_;
}

void AppHost::installIconCache() {
  if (iconCache_) return;
  iconCache_ = std::make_unique<ui_kit::AppIconCache>(httpService(), state::appClock(),
                                                      QDir(homeDir_).filePath(QStringLiteral("icons")));
}

// Runs once per host and needs the container and userAgent_ to be ready. Saving comes first, then
// the core root, the listener actions and the hub, each built on the one before; the three install
// methods for proxy and tray, network and profiles follow because they fill in listenerActions_ or
// use profileContent_. Moving a step up can leave it with a null member.
void AppHost::installConnect() {
  if (storeAction_) return;  // a retried start-up keeps what the first one made
  state::ProviderContainer& container = *state::GlobalAppState::instance().container();
  state::Clock& clock = state::appClock();
  state::KeyedDebouncer& debouncer = state::KeyedDebouncer::instance();
  state::PreferencesService& prefs = preferences();

  state::NoticeSink notice = [](const QString& text, const models::MessageActionState& action) {
    state::GlobalAppState::instance().showNotice(text, action);
  };
  // The failure handler reads storeAction_ when it runs, not when it is built: at this point the
  // member is still null, and it is assigned once the constructor returns.
  storeAction_ = std::make_unique<state::StoreAction>(
      [&container] { return container.read(state::configProvider); },
      [&prefs](models::Config config) { return prefs.saveConfigToPreferences(config); }, debouncer, clock,
      [this, notice](const state::StorageFailure&) { state::showPreferencesSaveFailedNotice(*storeAction_, notice); });

  // The state's group refresh and the app's own HTTP go through the one core link and the mixed port.
  state::setStateCoreApi(&corelink::CoreClient::instance());
  state::AppHttpOverrides::install();
  // The core link's notices and the failures of guarded runs reach the app's notices and details dialog.
  corelink::installCoreNoticeSink();

  state::ConnectServices services;
  // The home path is copied into the lambda, so this callback stays valid on its own.
  services.homeDir = [home = homeDir_] { return home; };
  services.defaultUserAgent = userAgent_;
  services.savePreferences = [this] { storeAction_->scheduleSavePreferences(); };
  // A current profile whose file is gone is downloaded again before its set-up; the system proxy is served by
  // its own module once it lands.
  profileContent_ = std::make_shared<profiles::ProfileContent>(
      profiles::ProfileContentServices{.homeDir = [home = homeDir_] { return home; }});
  services.downloadProfileIfMissing = [content = profileContent_](models::Profile p) {
    return content->downloadProfileIfMissing(std::move(p));
  };
  // This stores a fresh record, so it must come before the steps that copy the current one and add
  // to it: the proxy and TUN switches, and later exitBegun. Run after them it would erase their
  // fields.
  state::setConnectServices(std::move(services));

  coreRoot_ = std::make_unique<state::CoreManagerRoot>(container, corelink::CoreEventHandler::instance(), clock);
  listenerActions_ = std::make_unique<state::ConnectListenerActions>(container, *coreRoot_);
  listenerActions_->savePreferences = [this] { storeAction_->scheduleSavePreferences(); };
  // The hub watches the settings: a settings provider nobody watches would be released and come back with its
  // start-up value.
  listenerHub_ = std::make_unique<state::ListenerHub>(container, *listenerActions_, debouncer, clock,
                                                      state::AppLogger::instance());
  hotKeys_ = std::make_unique<state::PlatformHotKeyService>(hotkeys::makeGlobalHotkeys(
      [](const QString& line) { state::AppLogger::instance().logAppMessage(line, models::LogLevel::warning); }));
  // The listener holds a reference to the hotkey service made just above. The pressed action comes
  // back through runHotAction(), which reads the current state at that moment.
  hotKeyListener_ = std::make_unique<state::HotKeyListener>(container, *hotKeys_, [this, &container](models::HotAction a) {
    runHotAction(container, a);
  });
  installSystemProxyAndTray(container);
  installNetworkWatch(container);
  installProfileActions(container);
  installDeveloperServices();
}

void AppHost::installDeveloperServices() {
  settings::DeveloperServices services;
  // The developer page gets functions and not the objects themselves, and the core client is
  // looked up when one of them runs.
  services.crashCore = [] { return corelink::CoreClient::instance().crashCore(); };
  auto deleteFile = [](QString path) { return corelink::CoreClient::instance().deleteFile(path); };
  // The order of the steps lies in clearAllData(); this only supplies them. deleteFile is captured
  // by value because the page may call this long after the local lambda has gone.
  services.clearAllData = [this, deleteFile]() -> QCoro::Task<void> {
    state::ClearDataSteps steps;
    steps.closeDatabase = []() -> QCoro::Task<void> { co_await database::AppDatabase::instance().closeDatabase(); };
    steps.deleteFile = deleteFile;
    // The settings are gone by now: the exit must not write them back.
    steps.exitWithoutSave = [] {
      state::ProviderContainer* container = state::GlobalAppState::instance().container();
      if (!container) {
        QCoreApplication::quit();
        return;
      }
      // The exit begins at once and runs on after the returned task is dropped, so this step does
      // not wait for it. The false argument differs from the plain exitApp() of the tray. Without
      // a container there are no exit steps to run and the application just quits.
      auto exit = container->notifier(state::systemActionProvider)->exitApp(false);
    };
    co_await state::clearAllData(preferences(), state::AppLogger::instance(), steps);
  };
  services.pruneStaleFiles = [home = homeDir_, deleteFile] {
    return state::pruneStaleFiles(settings::databasePruneSteps(database::AppDatabase::instance(), home, deleteFile));
  };
  settings::setDeveloperServices(std::move(services));
}

void AppHost::installNetworkWatch(state::ProviderContainer& container) {
  ssidSource_ = std::make_unique<platform::NetworkManagerSsidSource>();
  // Built from the far end: the status first, then the Wi-Fi listener that calls it, and the
  // watcher last, so a first connectivity report already finds both targets. The lambdas hold raw
  // pointers, which the destructor's order accounts for.
  networkStatus_ = std::make_unique<state::NetworkStatus>(container, state::AppLogger::instance(), state::appClock());
  // The Features panel's intranet IP tile reads the address again through it.
  screens::dashboard::setLocalIpRefresh([status = networkStatus_.get()] { return status->refreshLocalIp(); });
  wifiListener_ = std::make_unique<state::WifiListener>(
      container, *ssidSource_, state::AppLogger::instance(),
      [status = networkStatus_.get()](const std::vector<state::ConnectionKind>& kinds) {
        status->onConnectivityChanged(kinds);
      });
  // The listener hub's IP check: the lookup race on the IP-lookup client over the built-in services, or those
  // the environment names instead.
  ipLookupOrigins_ = state::ipLookupOriginsFromEnvironment();
  // The origins are read from the environment once, above, while the lookup table is made anew for
  // each check. The check runs on after its task is dropped.
  listenerActions_->ipCheck = [this] {
    auto check = networkStatus_->runCheckIp(httpService().ipLookupClient(), state::ipLookupTable(ipLookupOrigins_));
  };
  connectivity_ = std::make_unique<state::ConnectivityWatcher>(
      [listener = wifiListener_.get()](const std::vector<state::ConnectionKind>& kinds) {
        listener->onConnectivityChanged(kinds);
      });
}

void AppHost::installProfileActions(state::ProviderContainer& container) {
  filePicker_ = std::make_unique<platform::DialogFilePicker>();
  files_ = std::make_unique<profiles::FilePickerService>(*filePicker_, [](const QString& path) {
    return platform::decodeQrCodeFile(path);
  });
  // content, files and clock are raw pointers. The first two belong to this host, so the profile
  // actions must not outlive profileContent_ and files_.
  profiles::ProfileActionServices services;
  services.content = profileContent_.get();
  services.files = files_.get();
  services.clock = &state::appClock();
  services.confirm = [](QString title, QString message) -> QCoro::Task<bool> {
    // The dialog helper takes the message before the title, the reverse of this callback, so the
    // two are swapped on purpose.
    co_return co_await ui_kit::showConfirmDialog(std::move(message), std::move(title));
  };
  services.textInput = [](QString title, QString label, int maxLength,
                          profiles::ProfileActionServices::TextCheck check) {
    return ui_kit::showTextInputDialog(std::move(title), std::move(label), maxLength, std::move(check));
  };
  // The leading colons start the lookup at the global namespace, so a nearer namespace named
  // platform cannot be picked instead.
  services.copyToClipboard = [](QString text) { ::platform::clipboard::setText(text); };
  profileActions_ = std::make_unique<profiles::ProfileActions>(container, std::move(services));
  profilesPageActions_ = screens::profiles::makeProfilesPageActions(*profileActions_);
  // The registry gets a raw pointer while this host keeps the ownership; the destructor sets it
  // back to null. The form, script and global-rule actions below follow the same rule.
  screens::profiles::setAppProfilesPageActions(profilesPageActions_.get());

  profileFormEditing_ = std::make_unique<editors::ProfileFormEditing>(container, *profileActions_, *profileContent_,
                                                                      files_.get(), state::appClock());
  screens::profiles::setAppProfileFormActions(profileFormEditing_.get());
  editors::ScriptEditingServices scripts;
  scripts.files = files_.get();
  scripts.fetchText = [this](QString url) { return httpService().fetchText(std::move(url)); };
  scriptEditing_ = std::make_unique<editors::ScriptEditing>(container, state::appClock(), std::move(scripts));
  editors::setAppScriptsPageActions(scriptEditing_.get());
  globalRuleActions_ = std::make_unique<editors::GlobalRuleActions>(container);
  // The panel session keeps its sign-in in the home's secure storage file and its snapshots in the preferences.
  container.notifier(account::secureStorageProvider)
      ->setState(std::shared_ptr<secret::SecureStore>(secret::OpenFileSecureStore(
          std::filesystem::path(homeDir_.toStdString()) / std::string(secret::kSecureStoreFile), protector())));
  // A raw pointer to the service owned by this host, which is why the destructor writes null into
  // the provider.
  container.notifier(account::panelPreferencesProvider)->setState(&preferences());
  panelSync_ = std::make_unique<account::PanelSync>(container, *profileActions_);
  account::setPanelAccountActions(panelSync_.get());
  account::installCheckoutOpener();
  coldStartPanel_ = std::make_unique<account::SessionColdStartPanel>(container);
  account::setColdStartPanel(coldStartPanel_.get());
  container.notifier(account::postAuthSyncProvider)->setState(account::PostAuthSync{[sync = panelSync_.get()] {
    // The sync starts here and is not awaited, so the sign-in that triggers it goes on without
    // waiting for the subscription.
    auto running = sync->syncSubscriptionAfterLogin();
    (void)running;
  }});
  editors::setAppGlobalRuleActions(globalRuleActions_.get());
  // The account shell's back handling ends in the window's close handling; its sign-in Retry refreshes the
  // remote service configuration first.
  account::setShellWindowCloseHandler([window = &window_] { return closeFromShell(window); });
  account::setServiceConfigRefresh([prefs = &preferences()] { return refreshServiceConfigNow(prefs); });
}

void AppHost::onRootFirstFrame() {
  state::ProviderContainer* container = state::GlobalAppState::instance().container();
  // PostStart is made once: a second first frame, or one that arrives without a container, changes
  // nothing.
  if (!container || postStart_) return;
  auto& global = state::GlobalAppState::instance();
  PostStartServices s;
  s.rootNavigatorBuilt = [&global] { return global.rootNavigator() != nullptr; };
  s.exitProcess = [](int code) { QCoreApplication::exit(code); };
  s.installErrorHandler = [this] {
    // Failures that reach no caller, and the errors the view reports, are logged after the report returns.
    auto logLater = [](QString text) {
      QMetaObject::invokeMethod(
          qApp,
          [text] {
            state::AppLogger::instance().logAppMessage(QStringLiteral("exception: ") + text + QStringLiteral(" stack: "),
                                                       models::LogLevel::warning);
          },
          Qt::QueuedConnection);
    };
    // The exception is turned into text right away, so only a string waits in the event queue and
    // the exception object need not be kept.
    state::setUnhandledErrorHook([logLater](std::exception_ptr error) { logLater(corelink::errorText(error)); });
    QObject::connect(window_.view().engine(), &QQmlEngine::warnings, &window_,
                     [logLater](const QList<QQmlError>& errors) {
                       for (const QQmlError& e : errors) logLater(e.toString());
                     });
  };
  // The tray listener, window manager and controller are looked up when a callback runs and may be
  // null then; in that case the step is skipped. Capturing the pointers now would freeze whatever
  // they are at this frame.
  s.refreshTrayMenu = [this] {
    if (trayListener_) trayListener_->start();
  };
  s.setAutoLaunch = [this](bool on) {
    if (AppWindowManager* m = window_.windowManager()) m->setAutoLaunch(on);
  };
  s.showMainWindow = [this] {
    if (WindowController* c = window_.controller()) c->showMainWindow();
  };
  s.hideMainWindow = [this] {
    if (WindowController* c = window_.controller()) c->hideMainWindow();
  };
  s.canOpenPreferences = [this] { return preferences().canOpenPreferences(); };
  // The path is taken now as a plain value, while canOpenPreferences stays a callback and asks at
  // the moment it is needed.
  s.preferencesPath = preferences().getPreferencesFilePath();
  s.confirm = [](QString title, QString message) { return ui_kit::showConfirmDialog(std::move(message), std::move(title)); };
  s.exitApp = [container](bool prepare) { return container->notifier(state::systemActionProvider)->exitApp(prepare); };
  s.initCoreQueued = [container] { return container->notifier(state::coreActionProvider)->initCoreQueued(); };
  s.showInitFailure = [](std::exception_ptr error) {
    // Rethrowing is how the type behind an exception_ptr is recovered: a CoreFailure goes to its
    // own display, anything else becomes a notice with its text.
    try {
      std::rethrow_exception(error);
    } catch (const corelink::CoreFailure& f) {
      corelink::showCoreFailure(f);
    } catch (...) {
      state::GlobalAppState::instance().showNotice(corelink::errorText(std::current_exception()));
    }
  };
  // This platform has no battery optimisation to ask about.
  s.refreshBatteryOptimizationState = [container] {
    container->notifier(state::batteryOptimizationDisableProvider)->setState(false);
  };
  s.flushPendingLogs = [&global] { global.enableLogCapture(); };
  s.panel = &account::coldStartPanel();
  s.syncPanelSubscription = [this](account::PanelState state) -> QCoro::Task<void> {
    auto sync = panelSync_->syncPanelSubscription(std::move(state), "cold-start");
    co_await std::move(sync);
  };
  s.autoUpdateDueProfiles = [this] { return profileActions_->autoUpdateDueProfiles(); };
  // Unlike the manual check, this one fetches the manifest and shows the dialog as two steps. The
  // release may be none, and showUpdateDialog() is called with it all the same; its last argument
  // is false here.
  s.checkForUpdate = [this]() -> QCoro::Task<void> {
    profiles::UpdateCheckServices services;
    services.client = &httpService().ipLookupClient();
    services.dohEndpoints = profiles::dohEndpoints();
    services.currentVersion = state::GlobalAppState::instance().appVersion;
    services.confirm = askConfirm;
    services.openUrl = [](const QUrl& url) { QDesktopServices::openUrl(url); };
    services.container = state::GlobalAppState::instance().container();
    auto fetch = profiles::fetchUpdateManifest(services);
    std::optional<boost::json::object> release = co_await std::move(fetch);
    auto show = profiles::showUpdateDialog(std::move(release), services, false);
    co_await std::move(show);
  };
  s.scheduleProfileAutoUpdate = [this] { profileActions_->scheduleProfileAutoUpdate(); };
  s.listenDeepLinks = [this] {
    // Install links, held since the start, are asked about from now on.
    profiles::DeepLinkService::instance().listenDeepLinks([this](std::string url) {
      // A link can arrive at any later time, so the actions are checked first. The question to the
      // user runs on after its task is dropped, and the link service is not held up by an open
      // dialog.
      if (!profileActions_) return;
      auto ask = profileActions_->confirmDeepLinkImport(std::move(url));
    });
  };
  s.showNotice = [](QString text) { state::GlobalAppState::instance().showNotice(text); };
  // Stored before its run starts, so the guard above already holds if this method is entered again
  // while the run is in progress. The member also keeps the object alive after the local task
  // handle goes.
  postStart_ = std::make_unique<PostStart>(*container, std::move(s));
  auto run = postStart_->onRootFirstFrame();
}

// Supplies the steps that exitApp() works with; their order is decided there. Each step looks at
// its member when it runs and copes with its absence, so an exit during a half-finished start-up
// can still get through.
void AppHost::installExit(state::ProviderContainer& container) {
  state::ExitServices s;
  s.saveConfigNow = [this]() -> QCoro::Task<state::ExitServices::Save> {
    // With no store there is nothing to write, and the answer is "saved" so that the exit is not
    // held up by a failure notice.
    if (!storeAction_) co_return state::ExitServices::Save::saved;
    auto save = storeAction_->saveConfigNow();
    state::StoreAction::SaveResult saved = co_await std::move(save);
    co_return saved ? state::ExitServices::Save::saved : state::ExitServices::Save::storageFailure;
  };
  s.showSaveFailedNotice = [this] {
    if (!storeAction_) return;
    state::showPreferencesSaveFailedNotice(*storeAction_, [](const QString& text, const models::MessageActionState& a) {
      state::GlobalAppState::instance().showNotice(text, a);
    });
  };
  s.cancelPendingPreferencesSave = [this] {
    // Drops a delayed save that has not run yet, so it cannot write after the exit has dealt with
    // the settings.
    if (storeAction_) storeAction_->cancelPendingPreferencesSave();
  };
  s.hideMainWindow = [this]() -> QCoro::Task<void> {
    if (WindowController* c = window_.controller()) c->hideMainWindow();
    co_return;
  };
  // The desktop's own setting comes back from its backup; a stop that fails leaves the backup for the next start.
  s.stopSystemProxy = [this]() -> QCoro::Task<bool> {
    if (!proxyApplier_) co_return true;
    auto stop = proxyApplier_->stopAtExit();
    state::NativeProxyAnswer answer = co_await std::move(stop);
    // An error in the answer is thrown, which keeps it apart from a plain false.
    if (!answer) throw std::runtime_error(answer.error());
    // The answer holds an optional bool: none counts as stopped, true as stopped, and only an
    // explicit false as not stopped.
    co_return !answer->has_value() || **answer;
  };
  s.destroyTray = [this] {
    if (tray_) tray_->destroy();
  };
  s.shutdownCore = [] { return corelink::CoreClient::instance().shutdownCore(); };
  s.destroyMainWindow = [this] {
    // The view goes before the event loop is told to end.
    window_.view().destroy();
    QCoreApplication::quit();
  };
  auto notifier = container.notifier(state::systemActionProvider);
  notifier->setExitServices(std::move(s));
  state::ConnectServices services = state::connectServices();
  // Added to the current record, because the proxy and TUN services are already in it. From here
  // on the connection hooks can see that an exit has begun.
  services.exitBegun = [notifier] { return notifier->exitBegun(); };
  state::setConnectServices(std::move(services));
}

// Builds the chain from the desktop's setting up to the switches: channel, applier, listener, then
// the system-proxy actions and the TUN switch. It then publishes those switches to the connect
// button, the connect services, the hotkey-independent tray menu and the listener actions. It
// needs listenerActions_ to exist, and ends by setting the first-frame hook and the exit steps.
void AppHost::installSystemProxyAndTray(state::ProviderContainer& container) {
  // The user's own proxy settings are kept beside the app's data while ours are in force.
  desktopProxy_ = sysproxy::withBackup(sysproxy::makeDesktopProxy(),
                                       std::filesystem::path(homeDir_.toStdString()) / "system_proxy_backup.json");
  // A missing desktop setting is logged and does not stop the set-up: the channel, applier and
  // listener are still built, so later code need not ask whether they exist.
  if (!desktopProxy_) logInfo(QStringLiteral("system proxy: no supported desktop proxy setting"));
  proxyChannel_ = std::make_unique<state::DesktopProxyChannel>(desktopProxy_);
  // The applier talks to the desktop through the first two callbacks and writes the state it
  // reports into realSystemProxyEnableProvider through the third, which keeps the wish in the
  // settings apart from what is in force.
  proxyApplier_ = std::make_unique<state::NativeProxyApplier>(
      [channel = proxyChannel_.get()](std::int64_t port, std::vector<std::string> bypass) {
        return channel->startProxy(port, std::move(bypass));
      },
      [channel = proxyChannel_.get()] { return channel->stopProxy(); },
      [&container](bool enabled) { container.notifier(state::realSystemProxyEnableProvider)->setState(enabled); });
  systemProxyListener_ =
      std::make_unique<state::SystemProxyListener>(container, *proxyApplier_, state::AppLogger::instance());
  // Explicit switches of the setting (settings, tray, hotkeys) go through the applier with a rollback.
  // Its TUN follow-ups go to the TUN switch's queue (connectTunSwitch below).
  systemProxyActions_ = std::make_unique<state::SystemProxyActions>(
      container, *proxyApplier_, state::appClock(), state::AppLogger::instance(), state::SystemProxyActions::RequestTun{},
      state::SystemProxyActions::RefreshTun{});
  state::SystemProxyActions::ConnectionHooks hooks;
  hooks.ensureCoreConnected = [&container] {
    return container.notifier(state::commonActionProvider)->ensureCoreConnected();
  };
  hooks.syncTrafficPolling = [&container](bool running) {
    return container.notifier(state::setupActionProvider)->syncTrafficPolling(running);
  };
  hooks.exitBegun = [] {
    // Looked up on each call because installExit() adds exitBegun at the very end of this method.
    // While it is empty the answer is false, meaning no exit is under way.
    const auto& exitBegun = state::connectServices().exitBegun;
    return exitBegun && exitBegun();
  };
  systemProxyActions_->setConnectionHooks(std::move(hooks));
  tunSwitch_ = std::make_unique<state::TunSwitchActions>(container, state::AppLogger::instance(),
                                                         state::TunSwitchActions::Hooks{});
  // The two objects need each other, so both are made first with empty callbacks and joined here.
  // saveConfigNow is set after this call, on the hooks the switch then holds.
  state::connectTunSwitch(*tunSwitch_, *systemProxyActions_, container);
  // A switch the user made is saved at once, not with the delayed save.
  tunSwitch_->hooks().saveConfigNow = [this]() -> QCoro::Task<void> {
    if (storeAction_) (void)co_await storeAction_->saveConfigNow();
  };
  // The argument is passed through unchanged. The raw pointer is the reason the destructor empties
  // liveUpdate before it frees the switch.
  listenerActions_->liveUpdate = [tun = tunSwitch_.get()](bool fullReapply) { tun->scheduleCoreConfigUpdate(fullReapply); };
  // The dashboard's connect button switches through the same quick connection.
  screens::dashboard::setConnectionSwitch(
      [actions = systemProxyActions_.get()](bool enable) { return actions->applyQuickConnection(enable); });
  {
    state::ConnectServices services = state::connectServices();
    services.applySystemProxy = [actions = systemProxyActions_.get()](bool enable) {
      return actions->applySystemProxy(enable);
    };
    services.setTunEnabled = [tun = tunSwitch_.get()](bool enable) { return tun->setTunEnabled(enable); };
    state::setConnectServices(std::move(services));
  }

  state::TrayActions actions;
  actions.showMainWindow = [this] {
    if (WindowController* c = window_.controller()) c->showMainWindow();
  };
  actions.changeOutboundMode = [&container](models::Mode mode) { state::changeOutboundMode(container, mode); };
  actions.toggleTun = [&container] {
    // The new value is the opposite of the TUN state in force at the click, read from
    // realTunEnableProvider, not of a value remembered when the menu was built. The switch runs on
    // after its task is dropped.
    auto toggle =
        container.notifier(state::setupActionProvider)->switchTun(!container.read(state::realTunEnableProvider));
  };
  actions.toggleSystemProxy = [&container] {
    // The proxy is flipped from the state on display, so a click gives the opposite of what the
    // user sees. The hotkey in runHotAction() reads the same provider.
    auto toggle = container.notifier(state::setupActionProvider)
                      ->switchSystemProxy(!container.read(state::systemProxyDisplayEnabledProvider));
  };
  actions.copyProxyEnvironment = [](models::ProxyEnvironmentType shell, std::int64_t port) {
    ::platform::clipboard::setText(state::proxyEnvCommand(port, shell));
  };
  actions.exitApp = [&container] { auto exit = container.notifier(state::systemActionProvider)->exitApp(); };
  // Without a controller there is no rendering to resume or pause, and both calls do nothing.
  actions.resumeRendering = [this] {
    if (WindowController* c = window_.controller()) c->renderPause().resumeRendering();
  };
  actions.scheduleRenderPause = [this] {
    if (WindowController* c = window_.controller()) c->renderPause().schedulePause();
  };
  tray_ = tray::makeQtTrayService();
  trayListener_ = std::make_unique<state::TrayListener>(container, *tray_, std::move(actions),
                                                        QCoreApplication::applicationDirPath());
  // The tray listener exists by now, and PostStart's refreshTrayMenu starts it later, once the
  // first frame has come.
  window_.setRootFirstFrameHook([this] { onRootFirstFrame(); });
  installExit(container);
}

void AppHost::runHotAction(state::ProviderContainer& container, models::HotAction action) {
  auto setup = container.notifier(state::setupActionProvider);
  switch (action) {
    case models::HotAction::start:
      // toggleStart() calls back with the wanted run state, which is passed for both arguments.
      // The change runs on after its task is dropped.
      state::toggleStart(container, [setup](bool run) { auto change = setup->updateRunStatus(run, run); });
      return;
    case models::HotAction::mode: state::cycleOutboundMode(container); return;
    case models::HotAction::tun: {
      auto toggle = setup->switchTun(!container.read(state::realTunEnableProvider));
      return;
    }
    // With no controller yet the key press is ignored.
    case models::HotAction::view:
      if (WindowController* c = window_.controller()) c->toggleMainWindow();
      return;
    case models::HotAction::proxy: {
      auto toggle = setup->switchSystemProxy(!container.read(state::systemProxyDisplayEnabledProvider));
      return;
    }
  }
}

// The window's placement sink, set in the constructor and so able to fire before start-up is
// complete: without a container or a store the placement is dropped. An equal placement is dropped
// as well, which spares the listeners a change and the preferences a write.
void AppHost::savePlacement(const models::WindowProps& props) {
  state::ProviderContainer* c = state::GlobalAppState::instance().container();
  if (!c || !storeAction_) return;
  auto notifier = c->notifier(state::windowSettingProvider);
  if (notifier->state() == props) return;
  // The settings listener schedules the save.
  notifier->setState(props);
}

}  // namespace tarvolen::shell
