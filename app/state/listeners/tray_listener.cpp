/*
 * Keeps the tray icon and menu in step with the tray state and runs what the user picks. A change
 * of state rebuilds the whole menu, which is kept in menu_ and also handed to the service; a click
 * comes back as an id that is looked up in menu_ to find the action. Nothing is built on a state
 * change until start() has been called.
 */
#include "app/state/listeners/tray_listener.h"

#include <QDir>

#include "app/l10n/app_localizations.h"
#include "app/state/listeners/tray_and_hotkeys.h"
#include "app/state/providers/run_state.h"

namespace tarvolen::state {

namespace {

QString modeLabel(const l10n::LocalizedMessages& m, models::Mode mode) {
  switch (mode) {
    case models::Mode::rule: return m.rule();
    case models::Mode::global: return m.global();
    case models::Mode::direct: return m.direct();
  }
  return {};
}

tray::MenuItem separator(tray::TrayService& service) {
  tray::MenuItem item;
  item.id = service.nextItemId();
  item.type = tray::ItemType::separator;
  return item;
}

tray::MenuItem entry(tray::TrayService& service, tray::ItemType type, QString label, std::function<void()> run,
                     bool checked = false) {
  tray::MenuItem item;
  item.id = service.nextItemId();
  item.type = type;
  item.label = std::move(label);
  item.checked = checked;
  // A null `run` leaves the action empty, which onEvent checks before calling it.
  if (run) item.action = [run = std::move(run)](const tray::MenuItem&) { run(); };
  return item;
}

}  // namespace

std::vector<tray::MenuItem> buildTrayMenu(const models::TrayState& state, tray::TrayService& service,
                                          const TrayActions& actions) {
  const l10n::LocalizedMessages& m = l10n::currentLocalizedMessages();
  using tray::ItemType;
  std::vector<tray::MenuItem> menu;
  tray::MenuItem show = entry(service, ItemType::normal, m.show(), actions.showMainWindow);
  show.key = QStringLiteral("show");
  menu.push_back(std::move(show));
  menu.push_back(separator(service));
  for (const TrayModeItem& mode : trayModeItems(state.mode)) {
    const models::Mode chosen = mode.mode;
    // The check mark comes from the state alone, so it moves with the rebuild after the mode has
    // changed. The lambda is itself never null, so the test in entry() cannot catch an unset
    // action and it is tested inside.
    menu.push_back(entry(service, ItemType::checkbox, modeLabel(m, chosen),
                         [run = actions.changeOutboundMode, chosen] {
                           if (run) run(chosen);
                         },
                         mode.checked));
  }
  menu.push_back(separator(service));
  // The closing separator belongs to this block; outside it, a stopped connection would show two
  // in a row.
  if (state.isStart) {
    menu.push_back(entry(service, ItemType::checkbox, m.tun(), actions.toggleTun, state.tunEnable));
    menu.push_back(entry(service, ItemType::checkbox, m.systemProxy(), actions.toggleSystemProxy, state.systemProxy));
    menu.push_back(separator(service));
  }
  tray::MenuItem copy = entry(service, ItemType::submenu, m.copyEnvVar(), nullptr);
  for (models::ProxyEnvironmentType shell : models::enumValues<models::ProxyEnvironmentType>()) {
    // The port is fixed when the menu is built. It is part of the tray state, so a new port brings
    // a new menu.
    const std::int64_t port = state.port;
    copy.submenu.push_back(entry(service, ItemType::normal,
                                 QString::fromUtf8(models::proxyEnvironmentDisplayName(shell).data(),
                                                   qsizetype(models::proxyEnvironmentDisplayName(shell).size())),
                                 [run = actions.copyProxyEnvironment, shell, port] {
                                   if (run) run(shell, port);
                                 }));
  }
  menu.push_back(std::move(copy));
  menu.push_back(separator(service));
  menu.push_back(entry(service, ItemType::normal, m.exit(), actions.exitApp));
  return menu;
}

QString proxyEnvCommand(std::int64_t port, models::ProxyEnvironmentType shell) {
  const QString h = QStringLiteral("http://127.0.0.1:") + QString::number(port);
  const QString s = QStringLiteral("socks5://127.0.0.1:") + QString::number(port);
  const QString qh = u'"' + h + u'"';
  switch (shell) {
    case models::ProxyEnvironmentType::bash:
      return QStringLiteral("export https_proxy=") + h + QStringLiteral(" http_proxy=") + h +
             QStringLiteral(" all_proxy=") + s;
    case models::ProxyEnvironmentType::fish:
      return QStringLiteral("set -x http_proxy ") + h + QStringLiteral("; set -x https_proxy ") + h;
    case models::ProxyEnvironmentType::nushell:
      // Quoted because the value is a string inside a record, where its colons would otherwise get
      // in the way.
      return QStringLiteral("load-env { http_proxy: ") + qh + QStringLiteral(", https_proxy: ") + qh +
             QStringLiteral(" }");
    case models::ProxyEnvironmentType::cmd:
      // Unquoted, since cmd would make the quotes part of the value. The line break makes two
      // commands when the text is pasted.
      return QStringLiteral("set http_proxy=") + h + QStringLiteral("\r\nset https_proxy=") + h;
    case models::ProxyEnvironmentType::powershell:
      return QStringLiteral("$env:HTTP_PROXY=") + qh + QStringLiteral("; $env:HTTPS_PROXY=") + qh;
  }
  return {};
}

TrayListener::TrayListener(ProviderContainer& container, tray::TrayService& service, TrayActions actions,
                           QString assetDir)
    : container_(container), service_(service), actions_(std::move(actions)), assetDir_(std::move(assetDir)) {
  // The handler captures `this`, so the destructor has to take it back from the service.
  service_.setEventHandler([this](tray::TrayEvent event, int id) { onEvent(event, id); });
  subscription_ = container_.listen<models::TrayState>(
      trayStateProvider, [this](const models::TrayState& before, const models::TrayState& after) {
        // Changes before start() can be dropped, because start() reads the state as it then is.
        if (started_ && before != after) rebuild(after);
      });
}

TrayListener::~TrayListener() { service_.setEventHandler(nullptr); }

void TrayListener::start() {
  started_ = true;
  refreshTrayMenu();
}

void TrayListener::remake() {
  if (!started_) return;
  service_.reshow();
  refreshTrayMenu();
}

void TrayListener::refreshTrayMenu() { rebuild(container_.read(trayStateProvider)); }

void TrayListener::rebuild(const models::TrayState& state) {
  service_.setIcon(QDir(assetDir_).filePath(trayIconAssetPath(state.isStart, state.tunEnable)));
  service_.setToolTip(QStringLiteral("tarvolen"));
  // Stored as well as handed over: the ids come from the service's counter, so only this same menu
  // can resolve a later click.
  menu_ = buildTrayMenu(state, service_, actions_);
  service_.setContextMenu(menu_);
}

void TrayListener::onEvent(tray::TrayEvent event, int id) {
  switch (event) {
    case tray::TrayEvent::leftButtonDown:
      if (actions_.showMainWindow) actions_.showMainWindow();
      return;
    // The context menu opens on the press; both button releases below are ignored.
    case tray::TrayEvent::rightButtonDown: service_.popUpContextMenu(true); return;
    case tray::TrayEvent::leftButtonUp:
    case tray::TrayEvent::rightButtonUp: return;
    case tray::TrayEvent::menuItemClicked: {
      // Copied: the action may rebuild the menu.
      const tray::MenuItem* found = tray::findMenuItem(menu_, id);
      // An id that is not in the present menu does nothing, and rendering is left alone.
      if (!found) return;
      const tray::MenuItem item = *found;
      if (item.action) item.action(item);
      // Runs after the action, and also for an item that has none; rendering is resumed before the
      // next pause is scheduled.
      if (actions_.resumeRendering) actions_.resumeRendering();
      if (actions_.scheduleRenderPause) actions_.scheduleRenderPause();
      return;
    }
  }
}

}  // namespace tarvolen::state
