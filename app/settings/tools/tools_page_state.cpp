/*
 * Gives the tools page its developer mode and locale, read from the app settings at each call, and
 * passes the loopback entry on to the functions in run_elevated. One subscription on the pair of
 * both values emits changed(), after which QML reads them again. Without a container the page
 * shows no developer mode and an empty locale.
 */
#include "app/settings/tools/tools_page_state.h"

#include <tuple>

#include "app/l10n/messages.h"
#include "app/settings/tools/run_elevated.h"
#include "app/state/global/global_app_state.h"
#include "app/state/providers/settings.h"
#include "app/state/qml/state_scope.h"

namespace tarvolen::settings {
namespace {

using Watched = std::tuple<std::optional<std::string>, bool>;

}  // namespace

ToolsPageState::ToolsPageState(QObject* parent) : QObject(parent), container_(state::qml::stateContainer()) {
  if (!container_) return;
  subscription_ = container_->listen<models::AppSettingProps, Watched>(
      state::appSettingProvider.select(
          [](const models::AppSettingProps& s) { return Watched(s.locale, s.developerMode); }),
      [this](const Watched&, const Watched&) { emit changed(); });
}

bool ToolsPageState::developerMode() const {
  return container_ && container_->read(state::appSettingProvider).developerMode;
}

QString ToolsPageState::locale() const {
  if (!container_) return {};
  const auto& l = container_->read(state::appSettingProvider).locale;
  return l ? QString::fromStdString(*l) : QString();
}

bool ToolsPageState::loopbackAvailable() const { return loopbackToolAvailable(); }
// The qualifier is needed: inside the class the bare name finds this method first, and the call
// would recurse without end.
void ToolsPageState::openLoopbackTool() { settings::openLoopbackTool(); }

}  // namespace tarvolen::settings

namespace tarvolen::settings {

void ToolsPageState::notSupported() {
  // The notice goes through the global state, so it needs no container of this page.
  state::GlobalAppState::instance().showNotice(l10n::messageFor(QStringLiteral("not supported yet")));
}

}  // namespace tarvolen::settings
