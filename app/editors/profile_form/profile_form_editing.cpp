/*
 * Carries out what the profile form asks for: storing the profile, reading an uploaded file, and
 * editing the content as YAML with a check by the core. For an edit, editProfileContent opens the
 * code editor page with a ProfileContentEditor as its handler; a save sends the text through
 * validateProfileText, and the accepted text is handed back once the page has closed. Dialogs,
 * notices and pages go through the services struct, whose empty members get defaults at
 * construction. Coroutines that use members after a wait check a shared flag first, since the form
 * or editor may be gone by then.
 */
#include "app/editors/profile_form/profile_form_editing.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "app/core_link/actions/setup_action_notifier.h"
#include "app/core_link/core_client.h"
#include "app/editors/profile_form/code_editor_rules.h"
#include "app/l10n/app_localizations.h"
#include "app/profiles/subscription/profile_actions.h"
#include "app/profiles/subscription/profile_files.h"
#include "app/state/container/container.h"
#include "app/state/global/global_app_state.h"
#include "app/state/utils/clock.h"
#include "app/state/utils/run_failure.h"
#include "app/ui_kit/app_routes.h"

namespace tarvolen::editors {

namespace {

const l10n::LocalizedMessages& formTexts() { return l10n::currentAppLocalizations(); }
// Dead means either that the flag's owner is destroyed, which expires the pointer, or that the
// flag was set to false. The form does both, the content editor relies on expiry alone.
bool isAlive(const std::weak_ptr<bool>& alive) { return !alive.expired() && *alive.lock(); }

// The application's own where a test gave none.
ProfileFormServices withDefaults(ProfileFormServices s) {
  // Each empty member is filled on its own, so a caller may replace one service and keep the rest.
  // validateConfig and previewSetupConfig are left alone here because their fallbacks need the
  // form's own content and container.
  if (!s.confirm)
    s.confirm = [](QString title, QString message) -> QCoro::Task<bool> {
      // The dialog takes the message first and the title second, the reverse of this callback's
      // order.
      co_return co_await ui_kit::showConfirmDialog(std::move(message), std::move(title));
    };
  if (!s.showTip)
    s.showTip = [](QString message) -> QCoro::Task<void> {
      co_await ui_kit::showConfirmDialog(std::move(message), std::nullopt, false);
    };
  if (!s.showNotice) s.showNotice = [](QString text) { state::GlobalAppState::instance().showNotice(text); };
  if (!s.runWithErrorReport)
    s.runWithErrorReport = [](std::function<QCoro::Task<void>()> action, bool asNotice) -> QCoro::Task<bool> {
      state::ErrorReport report;
      report.showAsNotice = asNotice;
      co_return co_await state::GlobalAppState::instance().runWithErrorReport(std::move(action), std::move(report));
    };
  if (!s.pushPage)
    s.pushPage = [](QUrl page, QVariantMap properties) { return pushPage(std::move(page), std::move(properties)); };
  return s;
}

}  // namespace

QUrl codeEditorPageUrl() {
  return QUrl(QStringLiteral("qrc:/qt/qml/Tarvolen/Editors/CodeEditor/CodeEditorPage.qml"));
}

// Content editor.

ProfileContentEditor::ProfileContentEditor(QString displayName, QString openingText,
                                           std::function<QCoro::Task<std::string>(QString)> check,
                                           const ProfileFormServices& services, QObject* parent)
    : CodeEditorHandler(parent), displayName_(std::move(displayName)), openingText_(std::move(openingText)),
      check_(std::move(check)), services_(services) {}

// The title is ignored, as the page is opened with a title that can't be edited. The work is
// started and not awaited, so an exception has no caller to reach and is reported here, but only
// while the editor exists.
void ProfileContentEditor::save(const QString&, const QString& text) {
  // The lambda captures nothing and takes everything as parameters: those are copied into the
  // coroutine's frame, whereas captures would die with the temporary lambda at the first
  // suspension.
  [](ProfileContentEditor* me, std::weak_ptr<bool> alive, QString text) -> QCoro::Task<void> {
    try {
      co_await me->submitEditedProfileText(std::move(text));
    } catch (...) {
      if (isAlive(alive)) state::reportUnhandledError(std::current_exception());
    }
  }(this, alive_, text);
}

QCoro::Task<void> ProfileContentEditor::submitEditedProfileText(QString text) {
  std::weak_ptr<bool> alive = alive_;
  auto check = check_;
  // Shared with the action, which fills it in. It stays empty both for a valid text and for a
  // check that threw, and the two are treated alike below.
  auto answer = std::make_shared<std::string>();
  auto run = services_.runWithErrorReport(
      [check, text, answer]() -> QCoro::Task<void> {
        auto ask = check(text);
        *answer = co_await std::move(ask);
      },
      false);
  co_await std::move(run);
  // The editor may have been destroyed during the check, so neither services_ nor accepted_ may be
  // touched before this test.
  if (!isAlive(alive)) co_return;
  if (!answer->empty()) {
    // The core's refusal: the editor stays with the text.
    auto tip = services_.showTip(QString::fromStdString(*answer));
    co_await std::move(tip);
    co_return;
  }
  // Accepted, or a check that itself failed (already shown): the editor closes with the text.
  accepted_ = text;
  // Emitted after accepted_ is set, because editProfileContent reads that value once the page has
  // closed.
  emit closeRequested();
}

QCoro::Task<bool> ProfileContentEditor::mayLeave(QString, QString text) {
  // Compared with the text the editor opened with, so an edit that was typed and then undone
  // leaves without a question.
  if (text == openingText_) co_return true;
  std::weak_ptr<bool> alive = alive_;
  auto ask = services_.confirm(displayName_, formTexts().hasCacheChange());
  const bool keep = co_await std::move(ask);
  if (!isAlive(alive)) co_return false;
  // Declining lets the page go with accepted_ still unset, which drops the edit.
  if (!keep) co_return true;
  co_await submitEditedProfileText(std::move(text));
  // False even when the text was accepted: the submit has then already requested the close itself,
  // and after a refusal the page has to stay.
  co_return false;
}

// Form.

ProfileFormEditing::ProfileFormEditing(state::ProviderContainer& container, profiles::ProfileActions& actions,
                                       profiles::ProfileContent& content, profiles::FilePickerService* files,
                                       state::Clock& clock, ProfileFormServices services)
    : container_(container), actions_(actions), content_(content), files_(files), clock_(clock),
      services_(withDefaults(std::move(services))) {
  // The same core that checks uploads and downloads checks edited text.
  if (!services_.validateConfig)
    services_.validateConfig = [&content](QString path) { return content.validateConfig(std::move(path)); };
}

// Tells the delayed download and any suspended operation that this object is gone.
ProfileFormEditing::~ProfileFormEditing() { *alive_ = false; }

QCoro::Task<std::optional<ui_kit::FileInfo>> ProfileFormEditing::loadProfileFileInfo(models::Profile profile) {
  const QString path = profiles::profileFilePath(content_.homeDir(), profile.id);
  if (!QFileInfo::exists(path)) {
    // Made empty when missing, as the form's file row expects one.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    // NewOnly makes the open fail if the file has appeared since the test above, so existing
    // content is never truncated. That case gives no info, like any other failed open.
    if (!f.open(QIODevice::WriteOnly | QIODevice::NewOnly)) co_return std::nullopt;
  }
  const QFileInfo info(path);
  if (!info.exists()) co_return std::nullopt;
  co_return ui_kit::FileInfo{info.size(), info.lastModified()};
}

QCoro::Task<void> ProfileFormEditing::saveProfileForm(screens::profiles::ProfileFormSave save) {
  models::Profile edited = save.edited;
  // Without new content there are two cases: a changed URL leads to a download, anything else just
  // stores the edited values.
  if (!save.pendingContent) {
    if (edited.url != save.original.url) {
      // The page closes now; the download starts after it, its failure a notice.
      std::weak_ptr<bool> alive = alive_;
      // The timer can fire after the form's operations are destroyed; the flag is tested before
      // `this` is used, and the download is then not started.
      clock_.startTimer(kProfileUpdateDelay, [this, alive, edited] {
        if (!isAlive(alive)) return;
        [](ProfileFormEditing* me, models::Profile p) -> QCoro::Task<void> {
          // Taken as a local reference so that the action doesn't reach through `me`, which may be
          // destroyed while the download runs.
          auto& actions = me->actions_;
          auto run = me->services_.runWithErrorReport(
              [&actions, p]() -> QCoro::Task<void> {
                auto update = actions.updateProfile(p);
                co_await std::move(update);
              },
              true);
          co_await std::move(run);
        }(this, edited);
      });
    } else {
      actions_.addProfile(edited);
    }
    co_return;
  }
  std::weak_ptr<bool> alive = alive_;
  // New content on a profile that also updates itself from its URL: a yes stores it with automatic
  // updates switched off, a no leaves them on.
  if (!edited.url.empty() && edited.autoUpdate) {
    auto ask = services_.confirm(formTexts().tip(), formTexts().profileHasUpdate());
    if (co_await std::move(ask)) edited.autoUpdate = false;
    if (!isAlive(alive)) co_return;
  }
  // The exception is kept and dealt with after the handlers, because co_await isn't allowed inside
  // a catch block and the tip has to be awaited.
  std::exception_ptr failure;
  bool refused = false;
  try {
    auto store = content_.saveProfileContent(edited, *save.pendingContent);
    models::Profile stored = co_await std::move(store);
    if (!isAlive(alive)) co_return;
    actions_.addProfile(stored);
  } catch (const profiles::ProfileContentRefused&) {
    failure = std::current_exception();
    refused = true;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  // A refusal by the core is shown in a dialog, any other failure as a notice. With the form gone
  // nothing is shown, yet the caller still gets the exception.
  if (isAlive(alive)) {
    if (refused) {
      auto tip = services_.showTip(state::exceptionText(failure));
      co_await std::move(tip);
    } else {
      services_.showNotice(state::exceptionText(failure));
    }
  }
  // The form stays open with its values.
  std::rethrow_exception(failure);
}

QCoro::Task<std::optional<QByteArray>> ProfileFormEditing::pickProfileFile() {
  // Stays without a value when there is no picker, when the user cancels and when reading fails,
  // so the caller sees all three alike; only the failed read is also shown as a notice.
  auto bytes = std::make_shared<std::optional<QByteArray>>();
  auto* files = files_;
  auto run = services_.runWithErrorReport(
      [files, bytes]() -> QCoro::Task<void> {
        if (!files) co_return;
        const auto picked = files->pickFile();
        if (!picked) co_return;
        QFile f(picked->path);
        if (!f.open(QIODevice::ReadOnly)) throw std::runtime_error("cannot read " + picked->name.toStdString());
        *bytes = f.readAll();
      },
      true);
  co_await std::move(run);
  co_return *bytes;
}

QCoro::Task<std::optional<QString>> ProfileFormEditing::editProfileContent(models::Profile profile,
                                                                           std::optional<QString> loadedText) {
  QString text;
  // Text already loaded in the form wins over the file on disk. A file that can't be opened gives
  // an empty editor.
  if (loadedText) {
    text = *loadedText;
  } else {
    QFile f(profiles::profileFilePath(content_.homeDir(), profile.id));
    if (f.open(QIODevice::ReadOnly)) text = QString::fromUtf8(f.readAll());
  }
  const QString name = QString::fromStdString(profiles::profileDisplayName(profile));
  std::weak_ptr<bool> alive = alive_;
  // Owned by this coroutine while the page holds only a raw pointer to it, so it has to live until
  // the awaited push has finished.
  auto editor = std::make_unique<ProfileContentEditor>(
      name, text, [this](QString t) { return validateProfileText(std::move(t)); }, services_);
  QVariantMap props{{QStringLiteral("title"), QVariant(name)},
                    {QStringLiteral("titleEditable"), QVariant(false)},
                    {QStringLiteral("content"), QVariant(text)},
                    {QStringLiteral("languages"), QVariant(QStringList{QStringLiteral("yaml")})},
                    {QStringLiteral("allowImport"), QVariant(false)},
                    {QStringLiteral("handler"), QVariant::fromValue<QObject*>(editor.get())}};
  auto push = services_.pushPage(codeEditorPageUrl(), std::move(props));
  co_await std::move(push);
  if (!isAlive(alive)) co_return std::nullopt;
  // Empty when the page was left without an accepted save.
  co_return editor->accepted();
}

QCoro::Task<bool> ProfileFormEditing::confirmSaveOnLeave() {
  auto ask = services_.confirm(formTexts().tip(), formTexts().fileIsUpdate());
  co_return co_await std::move(ask);
}

QCoro::Task<QString> ProfileFormEditing::previewSetupConfig(models::Profile profile) {
  if (services_.previewSetupConfig) {
    auto preview = services_.previewSetupConfig(profile.id);
    co_return QString::fromStdString(co_await std::move(preview));
  }
  // The fallback is chosen at call time, as it comes from the container's set-up notifier.
  auto preview = container_.notifier(state::setupActionProvider)->previewSetupConfig(profile.id);
  co_return QString::fromStdString(co_await std::move(preview));
}

// The core checks files, not strings, so the text is written out first. The answer is passed on
// unchanged; a failed write or check is thrown, which the content editor's error report picks up.
QCoro::Task<std::string> ProfileFormEditing::validateProfileText(QString text) {
  auto temp = profiles::writeTempFile(content_.homeDir(), text.toUtf8());
  if (!temp) throw std::runtime_error(temp.error());
  const QString path = *temp;
  std::string answer;
  try {
    auto check = services_.validateConfig(path);
    answer = co_await std::move(check);
  } catch (...) {
    // Removed here as well as on the normal path, so a check that throws leaves no temporary file
    // behind.
    QFile::remove(path);
    throw;
  }
  QFile::remove(path);
  co_return answer;
}

}  // namespace tarvolen::editors
