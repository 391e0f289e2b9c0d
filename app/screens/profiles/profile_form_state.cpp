/*
 * Holds the editable copy of a profile while its form is open, and the text of the preview page.
 * Setting a profile fills the fields, the setters and checks work on them, and saving builds a new
 * profile from the stored one plus the fields. File reading, picking, editing and saving run as
 * coroutines on the actions interface. These may finish after the page is gone, so each checks a
 * shared alive flag before touching the object again. Destroying the form runs the close hook.
 */
#include "app/screens/profiles/profile_form_state.h"

#include <limits>

#include <QRegularExpression>

#include "app/core_link/actions/setup_action_notifier.h"
#include "app/l10n/app_localizations.h"
#include "app/profiles/subscription/profile_actions.h"
#include "app/screens/profiles/profile_form_actions.h"
#include "app/state/global/global_app_state.h"
#include "app/state/providers/profiles.h"
#include "app/state/qml/state_scope.h"
#include "app/state/utils/small_utils.h"

namespace tarvolen::screens::profiles {

namespace {

const l10n::LocalizedMessages& texts() { return l10n::currentAppLocalizations(); }

ProfileFormActions* g_formActions = nullptr;

// The application's close hook: apply the profile once the closing frame is over.
void scheduleAppApply() {
  auto* c = state::GlobalAppState::instance().container();
  if (c) c->notifier(state::setupActionProvider)->scheduleApplyProfile();
}

// The flag is false once the owner's destructor has begun and expired once its members are gone;
// either way the owner must not be touched.
bool isAlive(const std::weak_ptr<bool>& alive) { return !alive.expired() && *alive.lock(); }

}  // namespace

void setAppProfileFormActions(ProfileFormActions* actions) { g_formActions = actions; }
ProfileFormActions* appProfileFormActions() { return g_formActions; }

std::optional<QString> validateProfileName(const QString& text) {
  if (text.isEmpty()) return texts().profileNameNullValidationDesc();
  return std::nullopt;
}

std::optional<QString> validateProfileUrl(const QString& text) {
  if (text.isEmpty()) return texts().profileUrlNullValidationDesc();
  if (!state::isRemoteUrl(text)) return texts().profileUrlInvalidValidationDesc();
  return std::nullopt;
}

std::optional<QString> validateProfileInterval(const QString& text) {
  if (text.isEmpty()) return texts().profileAutoUpdateIntervalNullValidationDesc();
  bool ok = false;
  // Only the success flag is wanted; the number itself is read later by parseIntervalMinutes.
  text.toLongLong(&ok);
  if (!ok) return texts().profileAutoUpdateIntervalInvalidValidationDesc();
  return std::nullopt;
}

// Empty text is accepted so that the field can be cleared while typing; validate() refuses it
// later if automatic update is on.
bool intervalInputAccepted(const QString& text) {
  // Anchored as a whole: "$" alone also matches before a final newline.
  static const QRegularExpression digits(QRegularExpression::anchoredPattern(QStringLiteral("[0-9]{0,10}")));
  return digits.match(text).hasMatch();
}

std::optional<std::chrono::microseconds> parseIntervalMinutes(const QString& text) {
  bool ok = false;
  const qint64 minutes = text.toLongLong(&ok);
  constexpr qint64 kMicrosPerMinute = 60'000'000;
  // Checked before multiplying, since signed overflow is undefined. The limit is about 153 billion
  // minutes, so the ten digits the field accepts fit; 5 gives 300,000,000 microseconds.
  if (!ok || minutes < 0 || minutes > std::numeric_limits<qint64>::max() / kMicrosPerMinute) return std::nullopt;
  return std::chrono::microseconds(minutes * kMicrosPerMinute);
}

// Form.

ProfileFormState::ProfileFormState(QObject* parent)
    : QObject(parent), container_(state::qml::stateContainer()), clock_(&state::appClock()),
      afterClose_(&scheduleAppApply) {}

// A null clock falls back to the application's clock, and an empty close hook means nothing runs
// on destruction.
ProfileFormState::ProfileFormState(state::ProviderContainer& container, ProfileFormActions* actions,
                                   state::Clock* clock, std::function<void()> afterClose, QObject* parent)
    : QObject(parent), container_(&container), actions_(actions), clock_(clock ? clock : &state::appClock()),
      afterClose_(std::move(afterClose)) {}

// The alive flag drops first, so a coroutine resumed from here on leaves the object alone. The
// hook runs last, whether or not anything was saved.
ProfileFormState::~ProfileFormState() {
  *alive_ = false;
  name_.clear();
  url_.clear();
  interval_.clear();
  fileInfo_.reset();
  if (afterClose_) afterClose_();
}

// Looked up at each call when none was injected, so a form made before the application's actions
// were registered still finds them.
ProfileFormActions* ProfileFormState::actions() const { return actions_ ? actions_ : appProfileFormActions(); }

// An unknown id, or no container, leaves the form as it was.
void ProfileFormState::setProfileId(qint64 id) {
  if (!container_) return;
  for (const auto& p : container_->read(state::profilesProvider))
    if (p.id == id) return setProfile(p);
}

void ProfileFormState::setProfile(const models::Profile& profile) {
  profile_ = profile;
  name_ = QString::fromStdString(profile.label);
  url_ = QString::fromStdString(profile.url);
  // Whole minutes, with the rest cut off: 90 seconds shows as 1.
  interval_ = QString::number(profile.autoUpdateDuration.count() / 60'000'000);
  autoUpdate_ = profile.autoUpdate;
  nameError_.clear();
  urlError_.clear();
  intervalError_.clear();
  emit changed();
  auto* a = actions();
  if (!a) return;
  // The lambda captures nothing and takes all it needs as parameters: those are copied into the
  // coroutine frame, while captures would die with the temporary lambda at the first suspension.
  // Nobody awaits the task, so errors are reported inside it.
  [](ProfileFormState* me, std::weak_ptr<bool> alive, ProfileFormActions* a, models::Profile p) -> QCoro::Task<void> {
    std::optional<ui_kit::FileInfo> info;
    try {
      info = co_await a->loadProfileFileInfo(std::move(p));
    } catch (...) {
      state::reportUnhandledError(std::current_exception());
    }
    // The alive check must come before any use of `me`. Without information the file row stays as
    // it was.
    if (!isAlive(alive) || !info) co_return;
    me->fileInfo_ = info;
    emit me->changed();
  }(this, alive_, a, profile);
}

void ProfileFormState::setName(const QString& v) {
  if (v == name_) return;
  // Longer input is cut, not refused; the signal then lets the bound field pick up the shortened
  // text.
  name_ = v.left(kProfileNameMaxLength);
  emit changed();
}

void ProfileFormState::setUrl(const QString& v) {
  if (v == url_) return;
  url_ = v.left(kProfileUrlMaxLength);
  emit changed();
}

void ProfileFormState::setInterval(const QString& v) {
  // Digits only, ten at most: anything else leaves the field as it was.
  if (v == interval_ || !intervalInputAccepted(v)) return;
  interval_ = v;
  emit changed();
}

void ProfileFormState::setAutoUpdate(bool on) {
  if (on == autoUpdate_) return;
  autoUpdate_ = on;
  emit changed();
}

QString ProfileFormState::fileInfoText() const {
  // The age is worked out against the clock at each read, so the text is only as fresh as the last
  // read.
  return fileInfo_ ? ui_kit::formatFileInfo(*fileInfo_, clock_->now()) : QString();
}

// Address and interval errors are cleared first, because their checks may be skipped and an old
// refusal would otherwise block saving. Whether the address is checked depends on the stored
// profile, not on the field, so emptying the address of a subscription is still refused.
bool ProfileFormState::validate() {
  nameError_ = validateProfileName(name_).value_or(QString());
  urlError_.clear();
  intervalError_.clear();
  if (subscription()) {
    urlError_ = validateProfileUrl(url_).value_or(QString());
    if (autoUpdate_) intervalError_ = validateProfileInterval(interval_).value_or(QString());
  }
  emit changed();
  return nameError_.isEmpty() && urlError_.isEmpty() && intervalError_.isEmpty();
}

models::Profile ProfileFormState::editedProfile() const {
  // Starts from the stored profile so that values without a field in the form survive the save.
  models::Profile p = profile_.value_or(models::Profile{});
  p.label = name_.toStdString();
  p.url = url_.toStdString();
  p.autoUpdate = autoUpdate_;
  // A hidden interval is still read; one that is no number keeps the stored value.
  if (const auto d = parseIntervalMinutes(interval_)) p.autoUpdateDuration = *d;
  return p;
}

void ProfileFormState::save() {
  if (!profile_ || !validate()) return;
  runSave(makeSave());
}

// Built outside any coroutine: g++ 12 destroys the temporaries of a constructor call inside one twice.
ProfileFormSave ProfileFormState::makeSave() const { return ProfileFormSave(*profile_, editedProfile(), pending_); }

// The alive flag is copied into a local before the wait, because the members may be gone
// afterwards. Closing is requested only when the save did not throw.
QCoro::Task<void> ProfileFormState::runSave(ProfileFormSave s) {
  auto* a = actions();
  if (!a) co_return;
  std::weak_ptr<bool> alive = alive_;
  try {
    co_await a->saveProfileForm(std::move(s));
  } catch (...) {
    // The form stays open with its values.
    state::reportUnhandledError(std::current_exception());
    co_return;
  }
  if (isAlive(alive)) emit closeRequested();
}

void ProfileFormState::requestLeave() {
  // Only pending file content makes leaving ask; changed fields alone do not.
  if (!pending_) {
    emit closeRequested();
    return;
  }
  auto* a = actions();
  if (!a) return;
  [](ProfileFormState* me, std::weak_ptr<bool> alive, ProfileFormActions* a) -> QCoro::Task<void> {
    bool saveFirst = false;
    try {
      saveFirst = co_await a->confirmSaveOnLeave();
    } catch (...) {
      state::reportUnhandledError(std::current_exception());
    }
    if (!isAlive(alive)) co_return;
    if (saveFirst && me->validate()) {
      ProfileFormSave s = me->makeSave();
      // runSave requests the close itself, and a failed save keeps the form open, so no signal is
      // sent here.
      co_await me->runSave(std::move(s));
    } else {
      emit me->closeRequested();
    }
  }(this, alive_, a);
}

void ProfileFormState::setPending(QByteArray bytes) {
  // The size is read before the bytes are moved away.
  const qint64 size = bytes.size();
  pending_ = std::move(bytes);
  // The file row shows the new content's size and the present time although nothing is stored yet.
  // A row that has not loaded stays absent.
  if (fileInfo_) fileInfo_ = ui_kit::FileInfo{size, clock_->now()};
  emit changed();
}

void ProfileFormState::upload() {
  auto* a = actions();
  if (!a) return;
  [](ProfileFormState* me, std::weak_ptr<bool> alive, ProfileFormActions* a) -> QCoro::Task<void> {
    std::optional<QByteArray> bytes;
    try {
      bytes = co_await a->pickProfileFile();
    } catch (...) {
      state::reportUnhandledError(std::current_exception());
    }
    // No bytes means a cancelled or failed pick, and earlier pending content is kept.
    if (isAlive(alive) && bytes) me->setPending(std::move(*bytes));
  }(this, alive_, a);
}

void ProfileFormState::editContent() {
  auto* a = actions();
  if (!a || !profile_) return;
  [](ProfileFormState* me, std::weak_ptr<bool> alive, ProfileFormActions* a, models::Profile p,
     std::optional<QString> loaded) -> QCoro::Task<void> {
    std::optional<QString> text;
    try {
      text = co_await a->editProfileContent(std::move(p), std::move(loaded));
    } catch (...) {
      state::reportUnhandledError(std::current_exception());
    }
    if (!isAlive(alive) || !text) co_return;
    // Remembered so that opening the editor again starts from this text instead of the stored
    // file.
    me->loadedText_ = *text;
    me->setPending(text->toUtf8());
  }(this, alive_, a, *profile_, loadedText_);
}

// Preview.

ProfilePreviewState::ProfilePreviewState(QObject* parent)
    : QObject(parent), container_(state::qml::stateContainer()) {}

ProfilePreviewState::ProfilePreviewState(state::ProviderContainer& container, ProfileFormActions* actions,
                                         QObject* parent)
    : QObject(parent), container_(&container), actions_(actions) {}

ProfilePreviewState::~ProfilePreviewState() { *alive_ = false; }

ProfileFormActions* ProfilePreviewState::actions() const { return actions_ ? actions_ : appProfileFormActions(); }

// Only selects the profile; the text is not requested until opened() is called.
void ProfilePreviewState::setProfileId(qint64 id) {
  if (!container_) return;
  for (const auto& p : container_->read(state::profilesProvider))
    if (p.id == id) {
      profile_ = p;
      emit changed();
      return;
    }
}

QString ProfilePreviewState::title() const {
  return profile_ ? QString::fromStdString(::tarvolen::profiles::profileDisplayName(*profile_)) : QString();
}

void ProfilePreviewState::opened() {
  auto* a = actions();
  // A call without a profile or actions does not use up the single start, so a later call can
  // still begin.
  if (started_ || !profile_ || !a) return;
  started_ = true;
  [](ProfilePreviewState* me, std::weak_ptr<bool> alive, ProfileFormActions* a,
     models::Profile p) -> QCoro::Task<void> {
    QString text;
    try {
      text = co_await a->previewSetupConfig(std::move(p));
    } catch (...) {
      state::reportUnhandledError(std::current_exception());
    }
    if (!isAlive(alive)) co_return;
    // Set even when the request threw, with empty text, so that the page counts as loaded and
    // stops waiting.
    me->text_ = text;
    emit me->changed();
  }(this, alive_, a, *profile_);
}

}  // namespace tarvolen::screens::profiles
