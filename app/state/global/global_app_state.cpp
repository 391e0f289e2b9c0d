/*
 * Builds the container from the start-up overrides and links it to the logger and the shell.
 * createContainer stores the container before it attaches the log list, whose callbacks read the
 * capture flag and the container afresh on each call. Notices and details leave only as signals,
 * so without a connected receiver they are lost.
 */
#include "app/state/global/global_app_state.h"

#include "app/state/logger/app_logger.h"
#include "app/state/providers/app_state.h"
#include "app/state/providers/settings.h"

namespace tarvolen::state {

std::unique_ptr<ProviderContainer> makeStartupContainer(const models::AppState& appState,
                                                        const models::Config& config) {
  auto overrides = appStateProviderOverrides(appState);
  auto settings = configProviderOverrides(config);
  overrides.insert(overrides.end(), settings.begin(), settings.end());
  return std::make_unique<ProviderContainer>(std::move(overrides));
}

GlobalAppState& GlobalAppState::instance() {
  // Never deleted, so references to it stay valid even while statics are destroyed at exit.
  static GlobalAppState* state = new GlobalAppState();  // lives for the whole process
  return *state;
}

ProviderContainer& GlobalAppState::createContainer(const models::AppState& appState, const models::Config& config) {
  if (container_) throw StateError("the global container exists already");
  container_ = makeStartupContainer(appState, config);
  AppLogger::instance().attachLogList([this] { return logCapture_; },
                                      [this](const models::Log& entry) {
                                        if (container_) container_->notifier(logsProvider)->appendLogEntry(entry);
                                      });
  return *container_;
}

void GlobalAppState::showNotice(const QString& text, std::optional<models::MessageActionState> action) {
  if (text.isEmpty()) return;
  // The signal carries an action either way, a default one for none, so receivers must test the
  // last argument.
  emit noticeRequested(text, action.value_or(models::MessageActionState{}), action.has_value());
}

void GlobalAppState::showDetailsDialog(const QString& title, const QString& details) {
  emit detailsDialogRequested(title, details);
}

}  // namespace tarvolen::state
