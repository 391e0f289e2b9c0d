// The store action: saves the current settings at once, 600 ms after the last change, or before exit within 8 s.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <QString>
#include <qcoro/qcorotask.h>

#include "app/models/settings.h"
#include "app/state/preferences/storage_failure.h"

namespace tarvolen::models {
struct MessageActionState;
}

namespace tarvolen::state {

class Clock;
class KeyedDebouncer;

class StoreAction {
 public:
  using SaveResult = std::expected<bool, StorageFailure>;
  using Save = std::function<QCoro::Task<SaveResult>(models::Config)>;
  static constexpr std::chrono::milliseconds kExitSaveLimit{8000};

  // `current` gives the settings to save; `save` is the verified write; `onFailed` shows the save-failed notice.
  StoreAction(std::function<models::Config()> current, Save save, KeyedDebouncer& debouncer, Clock& clock,
              std::function<void(const StorageFailure&)> onFailed = {});
  ~StoreAction();

  // The delayed save: saveConfigNow 600 ms after the last call; its failure shows the notice and is swallowed.
  void scheduleSavePreferences();
  // Drops the pending delayed save (nothing when none is pending).
  void cancelPendingPreferencesSave();
  // Cancels the pending delayed save, then saves; a failure shows the notice and is returned.
  QCoro::Task<SaveResult> saveConfigNow();
  // The exit's first step: the save, or the time-out error when it has not completed within 8 s.
  QCoro::Task<std::expected<void, std::string>> saveBeforeExit();
  // Expires with the action; what outlives it (a notice's retry) checks this first.
  std::weak_ptr<bool> aliveToken() const { return alive_; }

 private:
  std::function<models::Config()> current_;
  Save save_;
  KeyedDebouncer& debouncer_;
  Clock& clock_;
  std::function<void(const StorageFailure&)> onFailed_;
  std::shared_ptr<bool> alive_;
};

// Where a notice goes: its localised text and its action.
using NoticeSink = std::function<void(const QString& text, const models::MessageActionState& action)>;

// The notice that the settings could not be written, with a Retry that saves again through `store` at once. A
// retry that fails again shows a fresh notice through the store's own failure path; once `store` is gone the
// retry does nothing.
void showPreferencesSaveFailedNotice(StoreAction& store, const NoticeSink& show);

}  // namespace tarvolen::state
