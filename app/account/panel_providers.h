// The panel session, the service configuration and the notices as providers. Until the panel client lands the
// session is the unconfigured signed-out state and the configuration the built-in one.
#pragma once

#include <optional>
#include <vector>

#include "app/account/panel_records.h"
#include "app/state/container/container.h"
#include "app/state/providers/simple_notifiers.h"

namespace tarvolen::account {

class ServiceConfigNotifier : public state::Notifier<ServiceConfig> {
 public:
  ServiceConfig build(state::Ref&) override { return defaultServiceConfig(); }
};

// None while the session loads.
class PanelSessionNotifier : public state::Notifier<std::optional<PanelState>> {
 public:
  std::optional<PanelState> build(state::Ref& ref) override;
};

extern const state::NotifierProvider<ServiceConfigNotifier> serviceConfigProvider;
extern const state::NotifierProvider<PanelSessionNotifier> panelSessionProvider;
// A panel sign-in is stored.
extern const state::NotifierProvider<state::DefaultNotifier<bool>> hasPanelSessionProvider;
// None while loading; empty without a stored sign-in.
class PanelNoticesNotifier : public state::Notifier<std::optional<std::vector<PanelNotice>>> {
 public:
  std::optional<std::vector<PanelNotice>> build(state::Ref&) override { return std::vector<PanelNotice>{}; }
};
extern const state::NotifierProvider<PanelNoticesNotifier> panelNoticesProvider;
extern const state::NotifierProvider<state::DefaultNotifier<std::optional<NoticeState>>> noticeStateProvider;

// The API base URL is an http(s) address with a host.
bool hasValidApiBaseUrl(const ServiceConfig& config);

}  // namespace tarvolen::account
