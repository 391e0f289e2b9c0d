// The tray: its menu built from the tray state, rebuilt whenever that state changes, and the tray's button and
// menu events.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include <QString>

#include "app/models/enums.h"
#include "app/models/view_state.h"
#include "app/state/container/container.h"
#include "platform/tray/tray.h"

namespace tarvolen::state {

// What the tray's items and buttons run.
struct TrayActions {
  std::function<void()> showMainWindow;
  std::function<void(models::Mode)> changeOutboundMode;
  std::function<void()> toggleTun;
  std::function<void()> toggleSystemProxy;
  std::function<void(models::ProxyEnvironmentType, std::int64_t port)> copyProxyEnvironment;
  std::function<void()> exitApp;
  // After a menu click: rendering back on, and a pause scheduled again.
  std::function<void()> resumeRendering;
  std::function<void()> scheduleRenderPause;
};

// Show, a separator, the mode items (rule, global), a separator, while running TUN and System proxy and a
// separator, the copy-environment submenu, a separator, Exit. Ids come from the service's counter.
std::vector<tray::MenuItem> buildTrayMenu(const models::TrayState& state, tray::TrayService& service,
                                          const TrayActions& actions);

// The shell command that points a terminal's proxy variables at the mixed port.
QString proxyEnvCommand(std::int64_t port, models::ProxyEnvironmentType shell);

class TrayListener {
 public:
  // `assetDir` holds assets/images/icon/ (the folder of the executable).
  TrayListener(ProviderContainer& container, tray::TrayService& service, TrayActions actions, QString assetDir);
  ~TrayListener();
  TrayListener(const TrayListener&) = delete;
  TrayListener& operator=(const TrayListener&) = delete;

  // The first build (after the root's first frame) creates the icon; every later change of the tray state
  // rebuilds it.
  void start();
  void refreshTrayMenu();
  // A tray host (re)appeared: icon, tooltip and menu are handed over again (nothing before start).
  void remake();

 private:
  // From the announced value: the provider cannot be read inside its own announcement.
  void rebuild(const models::TrayState& state);
  void onEvent(tray::TrayEvent event, int id);

  ProviderContainer& container_;
  tray::TrayService& service_;
  TrayActions actions_;
  QString assetDir_;
  std::vector<tray::MenuItem> menu_;
  bool started_ = false;
  Subscription subscription_;
};

}  // namespace tarvolen::state
