// The profile form's operations: saving (a changed URL downloads again 300 ms later, new content is checked by
// the core and stored), the leave question, the upload, and the YAML editor of the content with its core check
// through a temporary file.
#pragma once

#include <functional>
#include <optional>

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <QVariant>
#include <QCoro/QCoroTask>

#include "app/editors/code_editor/code_editor_state.h"
#include "app/models/profile.h"
#include "app/screens/profiles/profile_form_actions.h"

namespace tarvolen::profiles {
class FilePickerService;
class ProfileActions;
class ProfileContent;
}  // namespace tarvolen::profiles

namespace tarvolen::state {
class Clock;
class ProviderContainer;
}  // namespace tarvolen::state

namespace tarvolen::editors {

inline constexpr std::chrono::milliseconds kProfileUpdateDelay{300};

// The code editor page's URL.
QUrl codeEditorPageUrl();

// What the form's operations show and call; empty members use the application's own.
struct ProfileFormServices {
  // The core's check of a file: "" when it is a valid configuration, else its text.
  std::function<QCoro::Task<std::string>(QString path)> validateConfig;
  std::function<QCoro::Task<bool>(QString title, QString message)> confirm;
  // A message in the dialog titled "tip" with Confirm only.
  std::function<QCoro::Task<void>(QString message)> showTip;
  std::function<void(QString)> showNotice;
  // Runs an action with its failure shown (as a notice, or in a dialog); true when it did not fail.
  std::function<QCoro::Task<bool>(std::function<QCoro::Task<void>()> action, bool asNotice)> runWithErrorReport;
  // Opens a page and gives the value it closes with (default: pushPage).
  std::function<QCoro::Task<std::optional<QVariant>>(QUrl page, QVariantMap properties)> pushPage;
  // The set-up notifier's preview.
  std::function<QCoro::Task<std::string>(std::int64_t profileId)> previewSetupConfig;
};

// The content editor's callbacks: the save checks the text with the core, the leave check asks before an edit
// is dropped; `accepted` is the text it closed with.
class ProfileContentEditor final : public CodeEditorHandler {
  Q_OBJECT

 public:
  ProfileContentEditor(QString displayName, QString openingText, std::function<QCoro::Task<std::string>(QString)> check,
                       const ProfileFormServices& services, QObject* parent = nullptr);

  // CodeEditorHandler
  bool canSave() const override { return true; }
  void save(const QString& title, const QString& text) override;
  bool hasLeaveCheck() const override { return true; }
  QCoro::Task<bool> mayLeave(QString title, QString text) override;

  QCoro::Task<void> submitEditedProfileText(QString text);
  const std::optional<QString>& accepted() const { return accepted_; }

 private:
  QString displayName_, openingText_;
  std::function<QCoro::Task<std::string>(QString)> check_;
  const ProfileFormServices& services_;
  std::optional<QString> accepted_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

class ProfileFormEditing final : public screens::profiles::ProfileFormActions {
 public:
  ProfileFormEditing(state::ProviderContainer& container, profiles::ProfileActions& actions,
                     profiles::ProfileContent& content, profiles::FilePickerService* files, state::Clock& clock,
                     ProfileFormServices services = {});
  ~ProfileFormEditing() override;

  // screens::profiles::ProfileFormActions
  QCoro::Task<std::optional<ui_kit::FileInfo>> loadProfileFileInfo(models::Profile profile) override;
  QCoro::Task<void> saveProfileForm(screens::profiles::ProfileFormSave save) override;
  QCoro::Task<std::optional<QByteArray>> pickProfileFile() override;
  QCoro::Task<std::optional<QString>> editProfileContent(models::Profile profile,
                                                         std::optional<QString> loadedText) override;
  QCoro::Task<bool> confirmSaveOnLeave() override;
  QCoro::Task<QString> previewSetupConfig(models::Profile profile) override;

  // The core's answer for `text` ("" when valid), through a temporary file deleted on every outcome.
  QCoro::Task<std::string> validateProfileText(QString text);

 private:
  state::ProviderContainer& container_;
  profiles::ProfileActions& actions_;
  profiles::ProfileContent& content_;
  profiles::FilePickerService* files_;
  state::Clock& clock_;
  ProfileFormServices services_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tarvolen::editors
