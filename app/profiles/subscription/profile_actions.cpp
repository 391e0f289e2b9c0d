/*
 * Carries out the actions on profiles: adding one from an address, a file or a QR image, updating,
 * deleting, exporting, and importing a subscription that then becomes the current profile. The
 * constructor fills several empty services with defaults that reach the provider container, the
 * core and the notices; dialogs and pickers stay optional, and their actions return early without
 * them. New content is fetched through content_ and its record then goes into profilesProvider,
 * from which the current profile is applied to the core. Callbacks that may outlast the object
 * hold the shared alive_ flag. PanelSubscriptionSync sits on top and turns overlapping sync
 * requests into one retried import.
 */
#include "app/profiles/subscription/profile_actions.h"

#include <QUrl>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QCoro/QCoroTimer>

#include "app/core_link/actions/setup_action_notifier.h"
#include "app/core_link/core_client.h"
#include "app/l10n/app_localizations.h"
#include "app/profiles/subscription/subscription_fetch.h"
#include "app/profiles/subscription_headers.h"
#include "app/state/global/global_app_state.h"
#include "app/state/logger/app_logger.h"
#include "app/state/providers/app_state.h"
#include "app/state/providers/families.h"
#include "app/state/providers/override_state.h"
#include "app/state/providers/profiles.h"
#include "app/state/providers/run_state.h"
#include "app/state/providers/settings.h"
#include "app/state/utils/retry.h"
#include "platform/file_picker/file_picker.h"
#include "platform/qr/qr_decoder.h"

namespace tarvolen::profiles {

using namespace std::chrono_literals;
using models::Profile;

namespace {

const l10n::LocalizedMessages& tr() { return l10n::currentAppLocalizations(); }

// The text of a failure, cut so that no URL brings more than its scheme, host and port.
QString failureText(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return QString::fromStdString(stripUrlSecrets(x.what()));
  } catch (...) {
    return QStringLiteral("unknown error");
  }
}

// Failures leave the actions with their URLs cut, whoever reports them.
class CleanFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Needs a non-null pointer. An HttpFailure keeps its type, so a caller can still tell it apart;
// other standard exceptions come out as CleanFailure with nothing but their text, and anything
// else passes through unchanged.
[[noreturn]] void rethrowClean(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const HttpFailure&) {
    throw;  // already cut
  } catch (const std::exception& x) {
    throw CleanFailure(stripUrlSecrets(x.what()));
  }
}

// The result is a copy, so a loop over it stays valid while updates change the provider between
// its awaits.
std::vector<Profile> profileList(state::ProviderContainer& c) {
  const auto list = c.read(state::profilesProvider);
  return std::vector<Profile>(list.begin(), list.end());
}

}  // namespace

// The key rests on the id alone, so the flag that was switched on is the one switched off even if
// the update changed the label or the address.
std::string profileUpdatingKey(const Profile& profile) { return "profile_" + std::to_string(profile.id); }

// A label of nothing but spaces counts as empty: "  " with id 7 gives "7".
std::string profileDisplayName(const Profile& profile) {
  const QString label = QString::fromStdString(profile.label).trimmed();
  return label.isEmpty() ? std::to_string(profile.id) : label.toStdString();
}

// The current profile is tried first, by address or label, then the whole list by exact address;
// failing both, a new profile is made. This way a subscription whose address has changed renews
// the current record instead of adding a second one. The label "Home" fits "Home" and "Home(2)",
// but not "Home 2" or "Home(x)". An empty label matches nothing.
Profile matchSubscriptionProfile(const std::vector<Profile>& profiles, const std::string& url,
                                 const std::string& label, std::optional<std::int64_t> currentId) {
  std::optional<QRegularExpression> pattern;
  if (!label.empty())
    pattern.emplace(QStringLiteral("^") + QRegularExpression::escape(QString::fromStdString(label)) +
                    QStringLiteral("(?:\\(\\d+\\))?$"));
  std::optional<Profile> found;
  if (currentId)
    for (const auto& p : profiles)
      if (p.id == *currentId &&
          (p.url == url || (pattern && pattern->match(QString::fromStdString(p.label)).hasMatch()))) {
        found = p;
        break;
      }
  if (!found)
    for (const auto& p : profiles)
      if (p.url == url) {
        found = p;
        break;
      }
  if (!found) return newProfile(url, label);
  // A match by label may still carry the old address. Only the returned copy is changed here; the
  // stored record follows when the caller puts it.
  found->url = url;
  return *found;
}

// Returns the objection to show, or none when the text is acceptable. It serves both as the
// dialog's validator and as the check after the dialog.
std::optional<QString> validateImportUrl(const QString& text) {
  if (text.isEmpty()) return tr().emptyTip(QString()).trimmed();
  if (!isRemoteUrl(text.toStdString())) return tr().urlTip(QString()).trimmed();
  return std::nullopt;
}

// FilePickerService

FilePickerService::FilePickerService(platform::FilePicker& picker, QrDecoder decoder)
    : picker_(picker), decoder_(decoder ? std::move(decoder) : QrDecoder(platform::decodeQrCodeFile)) {}

// Throws when the folder is unknown, so the pickers below are run where an exception gets
// reported.
QString FilePickerService::downloadsDirPath() {
  auto dir = picker_.downloadsDir();
  if (!dir) throw std::runtime_error("the downloads folder is unknown");
  return *dir;
}

std::optional<FilePickerService::PickedFile> FilePickerService::pickFile() {
  auto path = picker_.pickFile(downloadsDirPath());
  if (!path) return std::nullopt;
  return PickedFile{QFileInfo(*path).fileName(), *path};
}

std::optional<std::string> FilePickerService::readQrCodeFromImage() {
  auto path = picker_.pickImage(downloadsDirPath());
  if (!path) return std::nullopt;
  auto text = decoder_(*path);
  // A failed decoding, an image without a code and a code that holds no remote address all end in
  // the same message.
  if (!text || !*text || !isRemoteUrl(**text)) throw std::runtime_error(tr().pleaseUploadValidQrcode().toStdString());
  return **text;
}

// False means that no path was chosen and nothing was written; a real failure throws, so a caller
// can keep the two apart.
bool FilePickerService::saveBytes(const QString& suggestedName, const QByteArray& bytes) {
  auto path = picker_.saveFile(downloadsDirPath(), suggestedName);
  if (!path) return false;
  if (!QDir().mkpath(QFileInfo(*path).absolutePath())) throw std::runtime_error("cannot create the folder");
  QFile file(*path);
  // A write that takes fewer bytes than given counts as a failure, just like a file that does not
  // open.
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
    throw std::runtime_error(file.errorString().toStdString());
  return true;
}

// ProfileActions

ProfileActions::ProfileActions(state::ProviderContainer& container, ProfileActionServices services)
    : container_(container), services_(std::move(services)) {
  // content_ points either at the object made here or at the one supplied, which has to outlive
  // this object. The one made here gets the same subscriptions and clock as the actions.
  if (!services_.content) {
    ownContent_ = std::make_unique<ProfileContent>(ProfileContentServices{{}, {}, services_.subscriptions,
                                                                          services_.clock});
    content_ = ownContent_.get();
  } else {
    content_ = services_.content;
  }
  // The defaults capture the container and not this object, so the container must live as long as
  // any of them can still run.
  auto& c = container_;
  if (!services_.applyProfile)
    services_.applyProfile = [&c](Profile p) -> QCoro::Task<void> {
      state::ApplyOptions o;
      o.profile = std::move(p);
      o.silent = true;
      o.propagateErrors = true;
      auto apply = c.notifier(state::setupActionProvider)->applyProfile(std::move(o));
      co_await std::move(apply);
    };
  if (!services_.reapplyProfile)
    services_.reapplyProfile = [&c](Profile p) -> QCoro::Task<void> {
      auto apply = c.notifier(state::setupActionProvider)->setupProfileWithRecovery(true, std::move(p), {}, true);
      co_await std::move(apply);
    };
  if (!services_.stopConnection)
    services_.stopConnection = [&c]() -> QCoro::Task<void> {
      auto stop = c.notifier(state::setupActionProvider)->updateRunStatus(false);
      co_await std::move(stop);
    };
  if (!services_.deleteCoreFile)
    services_.deleteCoreFile = [](QString path) { return corelink::CoreClient::instance().deleteFile(path); };
  if (!services_.showNotice) services_.showNotice = [](QString t) { state::GlobalAppState::instance().showNotice(t); };
}

// Clearing the shared flag tells the timer callback, the automatic pass and a running import that
// this object's members are gone; each holds its own copy of the pointer.
ProfileActions::~ProfileActions() {
  *alive_ = false;
  if (autoUpdateTimer_) clock().cancelTimer(autoUpdateTimer_);
}

state::Clock& ProfileActions::clock() { return services_.clock ? *services_.clock : state::appClock(); }

SubscriptionService& ProfileActions::subscriptions() {
  return services_.subscriptions ? *services_.subscriptions : SubscriptionService::instance();
}

void ProfileActions::setUpdating(const Profile& profile, bool on) {
  container_.notifier(state::isUpdatingProvider(profileUpdatingKey(profile)))->setState(on);
}

// The closure holds the content pointer, not this object, and may be called only while that
// content exists.
std::function<QCoro::Task<std::optional<Profile>>(Profile)> ProfileActions::downloadProfileIfMissing() {
  return [content = content_](Profile p) { return content->downloadProfileIfMissing(std::move(p)); };
}

// The first profile added becomes the current one; later additions leave the selection alone.
void ProfileActions::addProfile(const Profile& profile) {
  container_.notifier(state::profilesProvider)->putProfile(profile);
  if (!container_.read(state::currentProfileIdProvider))
    container_.notifier(state::currentProfileIdProvider)->setState(profile.id);
}

QCoro::Task<void> ProfileActions::addProfileFromUrl(std::string url) {
  if (services_.popToFirstRoute) services_.popToFirstRoute();
  container_.notifier(state::currentPageLabelProvider)->setState(models::PageLabel::profiles);
  state::GuardedRunOptions options;
  options.title = tr().addProfile();
  auto run = state::GlobalAppState::instance().guardedRun(
      [this, url]() -> QCoro::Task<void> {
        try {
          // The new profile enters the list only once its content has arrived, so a failed
          // download leaves no empty entry behind.
          auto update = content_->updateProfileContent(newProfile(url));
          Profile p = co_await std::move(update);
          addProfile(p);
        } catch (...) {
          rethrowClean(std::current_exception());
        }
      },
      models::LoadingTag::profiles, options);
  co_await std::move(run);
}

QCoro::Task<void> ProfileActions::addProfileFromUrlPrompt() {
  if (!services_.textInput) co_return;
  auto input = services_.textInput(tr().importFromURL(), tr().url(), kImportUrlMaxLength, validateImportUrl);
  std::optional<QString> value = co_await std::move(input);
  if (!value) co_return;
  // The text is cut before it is checked, so what passes the check is exactly what gets imported.
  const QString url = value->left(kImportUrlMaxLength);
  // The dialog refuses what the check objects to; a dialog that let it through still adds nothing, and says why.
  if (auto refused = validateImportUrl(url)) {
    services_.showNotice(*refused);
    co_return;
  }
  auto add = addProfileFromUrl(url.toStdString());
  co_await std::move(add);
}

QCoro::Task<void> ProfileActions::addProfileFromFile() {
  auto add = addProfileFromPickedFile();
  co_await std::move(add);
}

QCoro::Task<void> ProfileActions::addProfileFromPickedFile() {
  if (!services_.files) co_return;
  std::optional<FilePickerService::PickedFile> picked;
  state::ErrorReport report;
  // The lambda may write to picked by reference because the run is awaited before picked goes out
  // of scope.
  auto pick = state::GlobalAppState::instance().runWithErrorReport(
      [this, &picked]() -> QCoro::Task<void> {
        picked = services_.files->pickFile();
        co_return;
      },
      report);
  co_await std::move(pick);
  // Empty after a cancelled pick as well as after a failed one; the failure has been through the
  // error report by now.
  if (!picked) co_return;
  QFile file(picked->path);
  QByteArray bytes;
  // An open failure is only noted here and thrown inside the guarded run below, so it is reported
  // under the "add profile" title.
  const bool readable = file.open(QIODevice::ReadOnly);
  if (readable) bytes = file.readAll();
  const QString readError = file.errorString();
  if (services_.popToFirstRoute) services_.popToFirstRoute();
  container_.notifier(state::currentPageLabelProvider)->setState(models::PageLabel::profiles);
  state::GuardedRunOptions options;
  options.title = tr().addProfile();
  const std::string name = picked->name.toStdString();
  auto run = state::GlobalAppState::instance().guardedRun(
      [this, name, bytes, readable, readError]() -> QCoro::Task<void> {
        if (!readable) throw std::runtime_error(readError.toStdString());
        // The file's name becomes the label and the address stays empty, which is why the update
        // actions later skip such a profile.
        auto save = content_->saveProfileContent(newProfile({}, name), bytes);
        Profile p = co_await std::move(save);
        addProfile(p);
      },
      models::LoadingTag::profiles, options);
  co_await std::move(run);
}

QCoro::Task<void> ProfileActions::addProfileFromQrImage() {
  if (!services_.files) co_return;
  std::optional<std::string> url;
  state::ErrorReport report;
  auto read = state::GlobalAppState::instance().runWithErrorReport(
      [this, &url]() -> QCoro::Task<void> {
        url = services_.files->readQrCodeFromImage();
        co_return;
      },
      report);
  co_await std::move(read);
  // No address means a cancelled pick or a failure already reported; a found one takes the same
  // way as a typed address.
  if (!url) co_return;
  auto add = addProfileFromUrl(*url);
  co_await std::move(add);
}

QString addressForDisplay(const std::string& url) {
  const QUrl u(QString::fromStdString(url));
  return u.adjusted(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment).toString();
}

QCoro::Task<void> ProfileActions::confirmDeepLinkImport(std::string url) {
  if (!services_.confirm) co_return;
  // The address may carry a token: the dialog shows it without its user part, query and fragment.
  const QString message = tr().doYouWantToPass() + QString::fromLatin1(" ") + addressForDisplay(url) +
                          QString::fromLatin1(" ") + tr().createProfile();
  auto ask = services_.confirm(tr().addProfile(), message);
  if (!co_await std::move(ask)) co_return;
  // The full address is imported, since the server may need the parts the dialog left out.
  auto add = addProfileFromUrl(std::move(url));
  co_await std::move(add);
}

// A failure is held back until the updating flag is cleared, so a failed update does not leave the
// profile marked as busy. The caller then gets it with its URLs cut.
QCoro::Task<void> ProfileActions::updateProfile(Profile profile, bool showLoading) {
  if (showLoading) setUpdating(profile, true);
  std::exception_ptr failure;
  try {
    // The record is stored before the download, so changes the caller made to it survive a failed
    // update.
    container_.notifier(state::profilesProvider)->putProfile(profile);
    auto update = content_->updateProfileContent(profile);
    Profile updated = co_await std::move(update);
    container_.notifier(state::profilesProvider)->putProfile(updated);
    // The current id is read after the download, so a switch made meanwhile counts. A profile that
    // is not current is only stored; if reapplying fails, the new record stays but the update is
    // reported as failed.
    if (container_.read(state::currentProfileIdProvider) == updated.id) {
      auto reapply = services_.reapplyProfile(updated);
      co_await std::move(reapply);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (showLoading) setUpdating(profile, false);
  if (failure) rethrowClean(failure);
}

QCoro::Task<void> ProfileActions::updateProfileNow(Profile profile) {
  // A profile without an address came from a file and has nothing to fetch.
  if (profile.url.empty()) co_return;
  auto run = state::GlobalAppState::instance().guardedRun(
      [this, profile]() -> QCoro::Task<void> {
        auto update = updateProfile(profile, true);
        co_await std::move(update);
      },
      models::LoadingTag::profiles, state::GuardedRunOptions{});
  co_await std::move(run);
}

QCoro::Task<std::vector<models::UpdatingMessage>> ProfileActions::updateAllProfiles(std::vector<Profile> profiles) {
  std::vector<models::UpdatingMessage> failures;
  // A call during a running pass returns an empty list at once and does not wait for that pass.
  if (updateAllRunning_) co_return failures;
  updateAllRunning_ = true;
  // Every update starts at once; the results are gathered in list order.
  std::vector<std::pair<Profile, QCoro::Task<void>>> running;
  for (const auto& p : profiles)
    if (!p.url.empty()) running.emplace_back(p, updateProfile(p, true));
  for (auto& [p, task] : running) {
    // A task's exception surfaces when it is awaited here, so each failure is tied to its own
    // profile and the remaining tasks are still awaited.
    try {
      co_await std::move(task);
    } catch (...) {
      failures.push_back(models::UpdatingMessage{profileDisplayName(p), failureText(std::current_exception()).toStdString()});
    }
  }
  if (!failures.empty() && services_.showUpdateFailures) services_.showUpdateFailures(failures);
  updateAllRunning_ = false;
  co_return failures;
}

QCoro::Task<void> ProfileActions::autoUpdateDueProfiles() {
  for (const Profile& p : profileList(container_)) {
    if (!p.autoUpdate) continue;
    if (p.lastUpdateDate) {
      // Both sides are in microseconds, and the clock's milliseconds are scaled up to match. With
      // a last update at 1,000,000,000 and an interval of 3,600,000,000, a clock at 4,600,000 ms
      // is exactly on the mark and still waits; at 4,600,001 ms the profile is due. One that was
      // never updated skips this test and is due at once.
      const auto due = p.lastUpdateDate->microsecondsSinceEpoch + p.autoUpdateDuration.count();
      if (!(due < clock().now().toMSecsSinceEpoch() * 1000)) continue;
    }
    if (p.url.empty()) continue;
    // These updates run one after another, unlike updateAllProfiles; a failure is logged and the
    // loop goes on to the next profile.
    try {
      auto update = updateProfile(p);
      co_await std::move(update);
    } catch (...) {
      state::AppLogger::instance().logAppMessage(failureText(std::current_exception()), models::LogLevel::warning);
    }
  }
}

QCoro::Task<void> ProfileActions::runProfileAutoUpdatePass() {
  // The flag is copied before the wait, because the object may be destroyed during it and alive_
  // could then no longer be read. The next timer starts only after the pass, so the interval
  // counts from its end.
  auto alive = alive_;
  auto pass = autoUpdateDueProfiles();
  co_await std::move(pass);
  if (*alive) scheduleProfileAutoUpdate();
}

void ProfileActions::scheduleProfileAutoUpdate() {
  // Cancelling the earlier timer keeps at most one pending, however often this is called.
  if (autoUpdateTimer_) clock().cancelTimer(autoUpdateTimer_);
  autoUpdateTimer_ = clock().startTimer(kProfileAutoUpdateInterval, [this, alive = alive_] {
    if (!*alive) return;
    // The timer has fired, and 0 stands for none, so neither the destructor nor the next
    // scheduling cancels a spent id.
    autoUpdateTimer_ = 0;
    runProfileAutoUpdatePass();
  });
}

QCoro::Task<void> ProfileActions::deleteProfile(std::int64_t id) {
  // Read before the removal, so the choice at the end rests on what was current when the deletion
  // began.
  const bool wasCurrent = container_.read(state::currentProfileIdProvider) == id;
  container_.notifier(state::profilesProvider)->removeProfile(id);
  // The files go in the background; the core's answers are not waited for. The core deletes single files only
  // (what it downloaded may be its own, with the helper's rights), so the providers folder goes file by file and
  // then whatever of its folders this user may remove.
  const QString home = content_->homeDir();
  // Everything comes in as parameters, which the coroutine's frame keeps. Captures would belong to
  // the temporary lambda and be gone after the first suspension, while this work may even outlast
  // the actions object.
  [](QString file, QString providers, std::function<QCoro::Task<std::string>(QString)> del) -> QCoro::Task<void> {
    QFileInfo info(file);
    if (info.isDir()) QDir(file).removeRecursively();
    else if (info.exists()) QFile::remove(file);
    // The names are collected before anything is deleted, so the directory iterator does not walk
    // a tree that changes under it.
    QStringList files;
    QDirIterator it(providers, QDir::Files | QDir::System | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) files.push_back(it.next());
    for (const QString& f : files) {
      // An error on one file is dropped so that the others still get their turn.
      try {
        auto answer = del(f);
        co_await std::move(answer);
      } catch (...) {
      }
    }
    QDir(providers).removeRecursively();
  }(profileFilePath(home, id), profileProvidersDirPath(home, id), services_.deleteCoreFile);
  if (!wasCurrent) co_return;
  const auto remaining = profileList(container_);
  // With no profile left there is nothing to run, so the connection is stopped; otherwise the
  // first remaining profile becomes current.
  if (remaining.empty()) {
    container_.notifier(state::currentProfileIdProvider)->setState(std::nullopt);
    auto stop = services_.stopConnection();
    co_await std::move(stop);
  } else {
    container_.notifier(state::currentProfileIdProvider)->setState(remaining.front().id);
  }
}

QCoro::Task<void> ProfileActions::confirmDeleteProfile(Profile profile) {
  if (!services_.confirm) co_return;
  auto ask = services_.confirm(tr().tip(), tr().deleteTip(tr().profile()));
  if (!co_await std::move(ask)) co_return;
  auto del = deleteProfile(profile.id);
  co_await std::move(del);
}

QCoro::Task<void> ProfileActions::exportProfileWithNotice(Profile profile) {
  if (!services_.files) co_return;
  bool exported = false;
  state::ErrorReport report;
  report.title = tr().tip();
  const QString path = profileFilePath(content_->homeDir(), profile.id);
  auto run = state::GlobalAppState::instance().runWithErrorReport(
      [this, &exported, path, profile]() -> QCoro::Task<void> {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error(file.errorString().toStdString());
        // exported stays false after a cancelled save or an exception, so the success notice
        // appears only for a file that was written.
        exported = services_.files->saveBytes(QString::fromStdString(profileDisplayName(profile)), file.readAll());
        co_return;
      },
      report);
  co_await std::move(run);
  if (exported) services_.showNotice(tr().exportSuccess());
}

void ProfileActions::copyProfileUrl(const Profile& profile) {
  if (services_.copyToClipboard) services_.copyToClipboard(QString::fromStdString(profile.url));
  services_.showNotice(tr().copySuccess());
}

// A memoised call returns the record of the first successful import of the same trimmed address,
// without asking the server again. An unmemoised call neither reads nor fills that memory.
QCoro::Task<std::optional<Profile>> ProfileActions::importSubscriptionProfile(std::vector<std::string> hosts,
                                                                              std::string label, bool showProgress,
                                                                              std::string url, bool memoised) {
  url = QString::fromStdString(url).trimmed().toStdString();
  if (url.empty()) co_return std::nullopt;
  if (!memoised) {
    subscriptions().prepareSubscriptionCandidates(hosts, url);
    auto run = startProfileImportOnce(url, label, showProgress);
    co_return co_await std::move(run);
  }
  if (auto it = memoised_.find(url); it != memoised_.end()) co_return it->second;
  // The candidates have to be ready first, because the import may begin its download as soon as it
  // is started.
  subscriptions().prepareSubscriptionCandidates(hosts, url);
  auto run = startProfileImportOnce(url, label, showProgress);
  std::optional<Profile> result = co_await std::move(run);
  // A failed import throws past this line and is not remembered, so a retry does the work again.
  if (result) memoised_[url] = *result;
  co_return result;
}

QCoro::Task<std::optional<Profile>> ProfileActions::startProfileImportOnce(std::string url, std::string label,
                                                                           bool showProgress) {
  url = QString::fromStdString(url).trimmed().toStdString();
  if (url.empty()) co_return std::nullopt;
  // Label and showProgress are not part of the key: a second caller with the same address joins
  // the running import, and its own two values go unused.
  const std::string key = url + std::string(1, '\0') + "true";
  std::shared_ptr<ImportFlight> flight;
  if (auto it = running_.find(key); it != running_.end()) {
    flight = it->second;
  } else {
    flight = ImportFlight::make();
    // Entered before the import starts. If the body finished without suspending, a later entry
    // would leave a completed flight in the map.
    running_[key] = flight;
    // This runs detached from its callers and takes parameters instead of captures, so its values
    // live in its own frame.
    [](ProfileActions* self, std::shared_ptr<bool> alive, std::string key, std::string url, std::string label,
       bool showProgress, std::shared_ptr<ImportFlight> flight) -> QCoro::Task<void> {
      try {
        auto body = self->importAndActivateProfile(url, label, showProgress);
        Profile p = co_await std::move(body);
        // The entry goes before the waiters are told, so one that resumes and asks again starts a
        // fresh import and does not join a finished one.
        if (*alive) self->running_.erase(key);
        flight->complete(std::move(p));
      } catch (...) {
        if (*alive) self->running_.erase(key);
        // Nobody awaits this coroutine, so the failure is handed to the flight and not thrown.
        flight->fail(std::current_exception());
      }
    }(this, alive_, key, url, label, showProgress, flight);
  }
  ImportFlight::Awaiter wait(flight, nullptr, std::nullopt);
  std::optional<Profile> result = co_await wait;
  co_return result;
}

QCoro::Task<Profile> ProfileActions::importAndActivateProfile(std::string url, std::string label,
                                                              bool showProgress) {
  const auto currentId = container_.read(state::currentProfileIdProvider);
  Profile profile = matchSubscriptionProfile(profileList(container_), url, label, currentId);
  if (showProgress) setUpdating(profile, true);
  std::exception_ptr failure;
  std::optional<Profile> updated;
  try {
    auto update = content_->updateProfileContent(profile);
    updated = co_await std::move(update);
    // The record is stored before its id becomes current, so readers of the current id find the
    // profile in the list.
    container_.notifier(state::profilesProvider)->putProfile(*updated);
    container_.notifier(state::currentProfileIdProvider)->setState(updated->id);
    // The id may be the same as before although the content is new; invalidating makes the
    // dependent providers compute afresh.
    container_.invalidate(state::currentProfileProvider);
    container_.invalidate(state::profileProvider(std::optional<std::int64_t>(updated->id)));
    container_.invalidate(state::setupStateProvider(std::optional<std::int64_t>(updated->id)));
    // A sleep of zero gives the event loop a turn, so work queued by the changes above can run
    // before the profile is applied.
    auto turn = QCoro::sleepFor(0ms);
    co_await std::move(turn);
    auto apply = services_.applyProfile(*updated);
    co_await std::move(apply);
  } catch (...) {
    failure = std::current_exception();
  }
  if (showProgress) setUpdating(profile, false);
  if (failure) rethrowClean(failure);
  // Without a failure the download has returned, so updated holds a value here.
  co_return *updated;
}

// PanelSubscriptionSync

PanelSubscriptionSync::PanelSubscriptionSync(ProfileActions& actions, std::function<void(QString)> showNotice)
    : actions_(actions),
      showNotice_(showNotice ? std::move(showNotice)
                             : std::function<void(QString)>([](QString t) {
                                 state::GlobalAppState::instance().showNotice(t);
                               })) {}

// A call while a sync is running waits for that one, and its own address, hosts and reason go
// unused. Without a configured, signed-in panel and a non-blank address it does nothing.
QCoro::Task<void> PanelSubscriptionSync::syncPanelSubscription(PanelSyncState panel, std::string reason,
                                                               std::vector<std::string> hosts, std::string label) {
  const std::string url =
      panel.subscribeUrl ? QString::fromStdString(*panel.subscribeUrl).trimmed().toStdString() : std::string();
  if (!panel.configured || !panel.authenticated || url.empty()) co_return;
  std::shared_ptr<state::Signal> run = running_;
  if (!run) {
    run = state::Signal::make();
    // Stored before the run starts, since the run clears running_ itself and might finish without
    // suspending.
    running_ = run;
    runPanelSubscriptionSync(url, std::move(reason), std::move(hosts), std::move(label), run);
  }
  state::Signal::Awaiter wait(run, nullptr, std::nullopt);
  co_await wait;
}

QCoro::Task<void> PanelSubscriptionSync::runPanelSubscriptionSync(std::string url, std::string reason,
                                                                  std::vector<std::string> hosts, std::string label,
                                                                  std::shared_ptr<state::Signal> done) {
  showNotice_(tr().autoUpdatingSubscription());
  try {
    auto attempt = [this, hosts, label, url]() {
      // Memoised, so a later sync of an address that already succeeded needs no download, while
      // failed attempts leave nothing behind and are truly repeated.
      return actions_.importSubscriptionProfile(hosts, label, false, url, true);
    };
    auto retried = state::retryWithDelays(attempt, &actions_.clock());
    co_await std::move(retried);
    showNotice_(tr().subscriptionUpdateSucceeded());
  } catch (...) {
    state::AppLogger::instance().logAppMessage(QString::fromStdString("Automatic subscription sync failed (" + reason +
                                                                      "): ") +
                                                   failureText(std::current_exception()),
                                               models::LogLevel::warning);
    showNotice_(tr().subscriptionUpdateFailed());
  }
  // Only this run's own signal is cleared, and before it completes, so a waiter that resumes can
  // start a new sync.
  if (running_ == done) running_.reset();
  done->complete({});
}

}  // namespace tarvolen::profiles
