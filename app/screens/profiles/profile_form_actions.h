// What the profile form and the profile preview call; the operations behind them belong to the profile editing
// actions, which implement this interface.
#pragma once

#include <optional>

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

#include "app/models/profile.h"
#include "app/ui_kit/format_time_ago.h"

namespace tarvolen::screens::profiles {

// One save of the form: the page's profile, the profile as edited, and the bytes that replace its file (none
// without an upload or a returned edit).
struct ProfileFormSave {
  ProfileFormSave(models::Profile o, models::Profile e, std::optional<QByteArray> bytes)
      : original(std::move(o)), edited(std::move(e)), pendingContent(std::move(bytes)) {}
  models::Profile original;
  models::Profile edited;
  std::optional<QByteArray> pendingContent;
};

class ProfileFormActions {
 public:
  virtual ~ProfileFormActions() = default;
  // The profile's file (made empty when missing): its length and last-modified time.
  virtual QCoro::Task<std::optional<ui_kit::FileInfo>> loadProfileFileInfo(models::Profile profile) = 0;
  // Stores the edit (a changed URL updates later, pending bytes are checked by the core first); a failure keeps
  // the form open.
  virtual QCoro::Task<void> saveProfileForm(ProfileFormSave save) = 0;
  // The bytes of a picked file; none when cancelled.
  virtual QCoro::Task<std::optional<QByteArray>> pickProfileFile() = 0;
  // The content editor over `loadedText` (the file's text when none yet); the text it closes with, or none.
  virtual QCoro::Task<std::optional<QString>> editProfileContent(models::Profile profile,
                                                                 std::optional<QString> loadedText) = 0;
  // "The file has been modified. Do you want to save the changes?"
  virtual QCoro::Task<bool> confirmSaveOnLeave() = 0;
  // The configuration a set-up of the profile would send; "" after a failure (shown as a notice).
  virtual QCoro::Task<QString> previewSetupConfig(models::Profile profile) = 0;
};

// Set by the editing actions when they are made (or by a test); not owned; null before.
void setAppProfileFormActions(ProfileFormActions* actions);
ProfileFormActions* appProfileFormActions();

}  // namespace tarvolen::screens::profiles
