#include "app/account/panel_providers.h"

#include <QUrl>

namespace tarvolen::account {

using L = state::Lifetime;

ServiceConfig defaultServiceConfig() {
  ServiceConfig c;
  c.displayName = "Tarvolen";
  return c;
}

bool hasValidApiBaseUrl(const ServiceConfig& config) {
  const QUrl url(QString::fromStdString(config.apiBaseUrl), QUrl::StrictMode);
  return url.isValid() && (url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("http")) &&
         !url.host().isEmpty();
}

std::optional<PanelState> PanelSessionNotifier::build(state::Ref& ref) {
  PanelState s;
  s.configured = hasValidApiBaseUrl(ref.watch(serviceConfigProvider));
  return s;
}

const state::NotifierProvider<ServiceConfigNotifier> serviceConfigProvider("serviceConfigProvider", L::kept);
const state::NotifierProvider<PanelSessionNotifier> panelSessionProvider("panelSessionProvider", L::kept);
const state::NotifierProvider<state::DefaultNotifier<bool>> hasPanelSessionProvider("hasPanelSessionProvider",
                                                                                    L::kept);
const state::NotifierProvider<PanelNoticesNotifier> panelNoticesProvider("panelNoticesProvider", L::kept);
const state::NotifierProvider<state::DefaultNotifier<std::optional<NoticeState>>> noticeStateProvider(
    "noticeStateProvider", L::kept);

}  // namespace tarvolen::account
