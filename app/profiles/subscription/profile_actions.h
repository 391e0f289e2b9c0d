// The profile actions of the profiles screen, install links and start-up: import from a URL, a file or a QR image,
// update one, all or the due profiles, delete, export and copy a link, and the subscription import that makes
// a URL the current, applied profile (joined per URL, optionally memoised).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QByteArray>
#include <QString>
#include <QCoro/QCoroTask>

#include "app/state/utils/one_shot.h"
#include "app/models/profile.h"
#include "app/models/view_state.h"
#include "app/profiles/subscription/profile_files.h"
#include "app/state/utils/clock.h"

namespace tarvolen::platform {
class FilePicker;
}  // namespace tarvolen::platform

namespace tarvolen::state {
class ProviderContainer;
}  // namespace tarvolen::state

namespace tarvolen::profiles {

class SubscriptionService;

inline constexpr std::chrono::seconds kProfileAutoUpdateInterval{1200};

// "profile_" and the id: the key of the profile's update flag.
std::string profileUpdatingKey(const models::Profile& profile);
// The trimmed label, or the id in decimal when it is blank.
std::string profileDisplayName(const models::Profile& profile);
// The profile found for an import: the current one when its URL equals or its label is `label` (optionally with
// "(n)"), else the first with the URL, else a new one. The result carries `url`.
models::Profile matchSubscriptionProfile(const std::vector<models::Profile>& profiles, const std::string& url,
                                         const std::string& label, std::optional<std::int64_t> currentId);
// The import dialog's check: the emptyTip or urlTip text, or none to accept. At most 2048 characters are kept.
std::optional<QString> validateImportUrl(const QString& text);
inline constexpr int kImportUrlMaxLength = 2048;

// The file picker and QR reading every screen uses.
class FilePickerService {
 public:
  using QrDecoder = std::function<std::expected<std::optional<std::string>, std::string>(const QString&)>;
  explicit FilePickerService(platform::FilePicker& picker, QrDecoder decoder = {});

  struct PickedFile {
    QString name;
    QString path;
  };
  // None when the user cancels; fails when the desktop has no downloads folder.
  std::optional<PickedFile> pickFile();
  // The URL of the first QR code of a picked image; none when nothing is picked; fails with "Please upload a
  // valid QR code" unless it is an http, https or ftp URL with a host.
  std::optional<std::string> readQrCodeFromImage();
  // Writes `bytes` where the user chooses (folders made); false when cancelled.
  bool saveBytes(const QString& suggestedName, const QByteArray& bytes);
  QString downloadsDirPath();

 private:
  platform::FilePicker& picker_;
  QrDecoder decoder_;
};

// What the actions show and call outside the state; empty members do nothing or use the application's own.
struct ProfileActionServices {
  ProfileContent* content = nullptr;
  SubscriptionService* subscriptions = nullptr;
  FilePickerService* files = nullptr;
  state::Clock* clock = nullptr;
  // Applies a profile (silent, errors propagated, not forced); default: the set-up notifier's applyProfile.
  std::function<QCoro::Task<void>(models::Profile)> applyProfile;
  // Re-applies the updated current profile (setupProfileWithRecovery, errors propagated, silent).
  std::function<QCoro::Task<void>(models::Profile)> reapplyProfile;
  // Stops the connection (updateRunStatus(false)).
  std::function<QCoro::Task<void>()> stopConnection;
  // The core's deleteFile.
  std::function<QCoro::Task<std::string>(QString)> deleteCoreFile;
  // Dialogs and navigation of the shell.
  std::function<QCoro::Task<bool>(QString title, QString message)> confirm;
  // The text dialog: `validate` gives the error text shown under the field (none to accept); the dialog cannot be
  // confirmed while it objects.
  using TextCheck = std::function<std::optional<QString>(const QString&)>;
  std::function<QCoro::Task<std::optional<QString>>(QString title, QString label, int maxLength, TextCheck validate)>
      textInput;
  std::function<void(std::vector<models::UpdatingMessage>)> showUpdateFailures;
  std::function<void()> popToFirstRoute;
  std::function<void(QString)> copyToClipboard;
  std::function<void(QString)> showNotice;
};

// A subscription address as a confirmation shows it: without its user part, query and fragment.
QString addressForDisplay(const std::string& url);

class ProfileActions {
 public:
  ProfileActions(state::ProviderContainer& container, ProfileActionServices services);
  ~ProfileActions();

  // ProfilesActionNotifier
  QCoro::Task<void> addProfileFromUrl(std::string url);
  QCoro::Task<void> addProfileFromPickedFile();
  void addProfile(const models::Profile& profile);
  QCoro::Task<void> updateProfile(models::Profile profile, bool showLoading = false);
  QCoro::Task<void> autoUpdateDueProfiles();
  QCoro::Task<void> deleteProfile(std::int64_t id);
  QCoro::Task<std::optional<models::Profile>> importSubscriptionProfile(std::vector<std::string> hosts,
                                                                        std::string label, bool showProgress,
                                                                        std::string url, bool memoised = false);

  // Handlers bound to controls.
  QCoro::Task<void> addProfileFromUrlPrompt();
  QCoro::Task<void> addProfileFromFile();
  QCoro::Task<void> addProfileFromQrImage();
  QCoro::Task<void> confirmDeepLinkImport(std::string url);
  // The failures of the run (also handed to showUpdateFailures when not empty).
  QCoro::Task<std::vector<models::UpdatingMessage>> updateAllProfiles(std::vector<models::Profile> profiles);
  QCoro::Task<void> runProfileAutoUpdatePass();
  // Arms the one-shot pass timer (1200 s).
  void scheduleProfileAutoUpdate();
  QCoro::Task<void> updateProfileNow(models::Profile profile);
  QCoro::Task<void> confirmDeleteProfile(models::Profile profile);
  QCoro::Task<void> exportProfileWithNotice(models::Profile profile);
  void copyProfileUrl(const models::Profile& profile);

  // The injection point of the connect services: the profile with its content downloaded when its file is
  // missing, else none.
  std::function<QCoro::Task<std::optional<models::Profile>>(models::Profile)> downloadProfileIfMissing();

  bool updateAllRunning() const { return updateAllRunning_; }
  ProfileContent& content() { return *content_; }
  state::Clock& clock();

 private:
  QCoro::Task<std::optional<models::Profile>> startProfileImportOnce(std::string url, std::string label,
                                                                     bool showProgress);
  QCoro::Task<models::Profile> importAndActivateProfile(std::string url, std::string label, bool showProgress);
  void setUpdating(const models::Profile& profile, bool on);
  SubscriptionService& subscriptions();

  state::ProviderContainer& container_;
  ProfileActionServices services_;
  std::unique_ptr<ProfileContent> ownContent_;
  ProfileContent* content_;
  using ImportFlight = state::OneShot<models::Profile>;
  std::map<std::string, std::shared_ptr<ImportFlight>> running_;
  std::map<std::string, models::Profile> memoised_;
  bool updateAllRunning_ = false;
  state::Clock::TimerId autoUpdateTimer_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The account panel's automatic import of its subscription URL: at most one at a time.
struct PanelSyncState {
  bool configured = false;
  bool authenticated = false;
  std::optional<std::string> subscribeUrl;  // none without a subscription
};

class PanelSubscriptionSync {
 public:
  PanelSubscriptionSync(ProfileActions& actions, std::function<void(QString)> showNotice = {});
  // Imports the account's URL (three tries, 0 s, 2 s and 5 s apart) as the current profile with `label`, from
  // `hosts` (apiBaseUrl then apiHosts). Never fails; callers during a run share it.
  QCoro::Task<void> syncPanelSubscription(PanelSyncState panel, std::string reason, std::vector<std::string> hosts,
                                          std::string label);
  bool running() const { return running_ != nullptr; }

 private:
  QCoro::Task<void> runPanelSubscriptionSync(std::string url, std::string reason, std::vector<std::string> hosts,
                                             std::string label, std::shared_ptr<state::Signal> done);
  ProfileActions& actions_;
  std::function<void(QString)> showNotice_;
  std::shared_ptr<state::Signal> running_;
};

}  // namespace tarvolen::profiles
