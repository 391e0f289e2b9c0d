/*
 * Edits, stores, deletes and assigns override scripts, keeping three things in step: the text file
 * in the scripts directory, the record behind the scripts provider and the profile that uses the
 * script. ScriptEditorHandler serves one open editor and passes its requests to ScriptEditing,
 * which asks the user through services_ and then saves or deletes inside runWithBusyState. A save
 * writes the file, then the record, then applies the profile; a delete runs in the opposite order.
 * The owner may go away while a dialog is open, so alive_ is copied weakly before such a wait and
 * tested after it.
 */
#include "app/editors/scripts/script_editing.h"

#include <algorithm>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "app/core_link/actions/action_context.h"
#include "app/l10n/app_localizations.h"
#include "app/models/snowflake.h"
#include "app/profiles/override_script.h"
#include "app/profiles/subscription/profile_actions.h"
#include "app/profiles/subscription/profile_files.h"
#include "app/editors/profile_form/profile_form_editing.h"
#include "app/state/global/global_app_state.h"
#include "app/database/scripts_dao.h"
#include "app/state/providers/database_access.h"
#include "app/state/providers/families.h"
#include "app/state/providers/override_state.h"
#include "app/state/providers/profiles.h"
#include "app/state/utils/app_paths.h"
#include "app/state/utils/clock.h"
#include "app/ui_kit/app_routes.h"

namespace tarvolen::editors {

namespace {

const l10n::LocalizedMessages& texts() { return l10n::currentAppLocalizations(); }
// False once the owner is destroyed or has set the flag to false. Test it after a co_await and
// before using a member.
bool isAlive(const std::weak_ptr<bool>& alive) { return !alive.expired() && *alive.lock(); }

// Fills in only the services the caller left empty, so a caller can replace a single one. files
// and fetchText get no default here.
ScriptEditingServices withDefaults(ScriptEditingServices s, state::ProviderContainer& container) {
  if (!s.scriptsDir) s.scriptsDir = [] { return state::AppPaths(state::serviceHomeDir()).scriptsDirPath(); };
  if (!s.confirm)
    s.confirm = [](QString title, QString message) -> QCoro::Task<bool> {
      // The dialog function takes the message first and the title second, the reverse of the
      // confirm service, hence the swap.
      co_return co_await ui_kit::showConfirmDialog(std::move(message), std::move(title));
    };
  if (!s.textInput)
    s.textInput = [](QString title, QString label, int maxLength,
                     std::function<std::optional<QString>(const QString&)> check) {
      return ui_kit::showTextInputDialog(std::move(title), std::move(label), maxLength, std::move(check));
    };
  if (!s.showNotice) s.showNotice = [](QString text) { state::GlobalAppState::instance().showNotice(text); };
  if (!s.pushPage)
    s.pushPage = [](QUrl page, QVariantMap properties) { return pushPage(std::move(page), std::move(properties)); };
  // The two apply functions are replaced as a pair: if either is missing, a caller's other one is
  // dropped too.
  if (!s.apply.setupProfile || !s.apply.restoreProfile) s.apply = setupNotifierApply(container);
  return s;
}

// Returns a copy, so callers can alter it and still compare with the profile as it was. No id and
// an unknown id both give nullopt.
std::optional<models::Profile> profileById(state::ProviderContainer& c, std::optional<std::int64_t> id) {
  if (!id) return std::nullopt;
  for (const auto& p : c.read(state::profilesProvider))
    if (p.id == *id) return p;
  return std::nullopt;
}

// Turns a failed database result into an exception, so that it takes the same path as a failed
// write or apply.
void throwOnDbFailure(const database::DbResult<std::int64_t>& r) {
  if (!r) throw std::runtime_error(r.error().message);
}

}  // namespace

// Editor.

ScriptEditorHandler::ScriptEditorHandler(ScriptEditing& editing, std::optional<models::Script> script,
                                         QString openingText, std::optional<std::int64_t> profileId,
                                         QPointer<ScriptsPageState> page, QObject* parent)
    : CodeEditorHandler(parent), editing_(editing), script_(std::move(script)), openingText_(std::move(openingText)),
      profileId_(profileId), page_(std::move(page)) {}

// Starts the save without waiting for it. The lambda captures nothing and takes its values as
// parameters, which are copied into the coroutine's frame and so outlive this call.
void ScriptEditorHandler::save(const QString& title, const QString& text) {
  [](ScriptEditorHandler* me, QString title, QString text) -> QCoro::Task<void> {
    try {
      co_await me->saveScript(std::move(title), std::move(text));
    } catch (...) {
      // Nobody awaits this task, so an exception not caught here would reach no caller.
      state::reportUnhandledError(std::current_exception());
    }
  }(this, title, text);
}

// The editor is asked to close only after a save that went through, and only if this handler still
// exists. A refused save leaves it open with the user's text.
QCoro::Task<bool> ScriptEditorHandler::saveScript(QString title, QString text) {
  std::weak_ptr<bool> alive = alive_;
  auto save = editing_.saveScript(std::move(title), std::move(text), script_, profileId_, page_);
  const bool saved = co_await std::move(save);
  if (saved && isAlive(alive)) emit closeRequested();
  co_return saved;
}

// Passes on the text the editor opened with, which confirmLeaveScriptEditor compares with the
// present one to see whether there is something to save.
QCoro::Task<bool> ScriptEditorHandler::mayLeave(QString title, QString text) {
  auto leave = editing_.confirmLeaveScriptEditor(std::move(title), std::move(text), openingText_, script_, profileId_,
                                                 page_, this);
  co_return co_await std::move(leave);
}

QCoro::Task<std::optional<QString>> ScriptEditorHandler::importFromUrl() {
  auto import = importEditorTextFromUrl(editing_.services().textInput, editing_.services().fetchText);
  co_return co_await std::move(import);
}

QCoro::Task<std::optional<QString>> ScriptEditorHandler::importFromFile() {
  // Without a file service the import gives the same result as having no text.
  if (!editing_.services().files) co_return std::nullopt;
  auto import = importEditorTextFromFile(*editing_.services().files);
  co_return co_await std::move(import);
}

// Operations.

ScriptEditing::ScriptEditing(state::ProviderContainer& container, state::Clock& clock, ScriptEditingServices services)
    : container_(container), clock_(clock), services_(withDefaults(std::move(services), container)) {}

// Coroutines still waiting see the flag as false when they resume and stop before they use this
// object.
ScriptEditing::~ScriptEditing() { *alive_ = false; }

void ScriptEditing::showNotice(const QString& text) { services_.showNotice(text); }

std::optional<QString> ScriptEditing::scriptText(std::int64_t id) const {
  const auto text = profiles::readScriptText(services_.scriptsDir().toStdString(), id);
  if (!text) return std::nullopt;
  return QString::fromStdString(*text);
}

// Writes the file and returns a copy of the record stamped with the current time. It does not
// store the record: the caller has to upsert what it gets back. Throws when the write fails.
models::Script ScriptEditing::writeScriptText(models::Script script, const QString& text) {
  const QString path = QString::fromStdString(profiles::scriptFilePath(services_.scriptsDir().toStdString(), script.id));
  QDir().mkpath(QFileInfo(path).absolutePath());
  auto written = profiles::writeBytesToFile(path, text.toUtf8());
  if (!written) throw std::runtime_error(written.error());
  script.lastUpdateTime = models::DateTime::fromMilliseconds(clock_.now().toMSecsSinceEpoch());
  return script;
}

// A file that is not there is no error, so this can run for a script whose text was never written.
void ScriptEditing::deleteScriptFile(std::int64_t id) {
  const QString path = QString::fromStdString(profiles::scriptFilePath(services_.scriptsDir().toStdString(), id));
  if (QFileInfo::exists(path)) QFile::remove(path);
}

// Only makes the record in memory, with a fresh id; nothing is stored until saveScript writes it.
// Throws when no id can be made.
models::Script ScriptEditing::newScript(const std::string& label) {
  auto id = models::nextSnowflakeId();
  if (!id) throw std::runtime_error(id.error().message);
  models::Script s;
  s.id = *id;
  s.label = label;
  s.lastUpdateTime = models::DateTime::fromMilliseconds(clock_.now().toMSecsSinceEpoch());
  return s;
}

QCoro::Task<void> ScriptEditing::openScriptEditor(std::optional<std::int64_t> scriptId,
                                                  std::optional<std::int64_t> profileId,
                                                  QPointer<ScriptsPageState> page) {
  // No id, or one that the loaded list does not contain, gives no script, and the editor then
  // opens as for a new one.
  const auto script = state::findItemById<models::Script>(
      container_.notifier(state::scriptsProvider)->scriptsOrEmpty().items(), scriptId);
  QString text = QString::fromUtf8(kDefaultScriptText);
  // A known script whose file cannot be read opens with the default text.
  if (script)
    if (auto stored = scriptText(script->id)) text = *stored;
  const QString title = script ? QString::fromStdString(script->label) : QString();
  // The handler gets the same text as the page's content, so leaving without an edit does not ask.
  // This coroutine owns the handler and the page gets a bare pointer, so the handler lives until
  // the push below completes.
  auto editor = std::make_unique<ScriptEditorHandler>(*this, script, text, profileId, page);
  QVariantMap props{{QStringLiteral("title"), QVariant(title)},
                    {QStringLiteral("titleEditable"), QVariant(true)},
                    {QStringLiteral("content"), QVariant(text)},
                    {QStringLiteral("languages"), QVariant(QStringList{QStringLiteral("javascript")})},
                    {QStringLiteral("allowImport"), QVariant(true)},
                    {QStringLiteral("handler"), QVariant::fromValue<QObject*>(editor.get())}};
  auto push = services_.pushPage(codeEditorPageUrl(), std::move(props));
  co_await std::move(push);
}

// Settles the name first, then writes inside runWithBusyState. Returns false without writing when
// the user gives no name, the name is taken or this object has gone.
QCoro::Task<bool> ScriptEditing::saveScript(QString title, QString text, std::optional<models::Script> script,
                                            std::optional<std::int64_t> profileId, QPointer<ScriptsPageState> page) {
  std::weak_ptr<bool> alive = alive_;
  // An existing script keeps its id and takes the title as its label; a new one gets its id here.
  models::Script candidate = script ? *script : newScript(title.toStdString());
  candidate.label = title.toStdString();
  const std::optional<QString> ownLabel =
      script ? std::optional<QString>(QString::fromStdString(script->label)) : std::nullopt;
  // The names in use: the shown list, or the table while the list is not read yet (the first save after start).
  std::vector<std::string> labels;
  const auto shown = container_.read(state::scriptsProvider);
  if (const auto* list = shown.valueOrNull()) {
    for (const auto& s : *list) labels.push_back(s.label);
  } else {
    auto read = state::stateDatabase().scriptsDao().selectScripts().get();
    const auto stored = co_await std::move(read);
    if (!isAlive(alive)) co_return false;
    if (stored)
      for (const auto& s : *stored) labels.push_back(s.label);
  }
  // Holds its own copy of the labels, as the name dialog's check uses it while this coroutine
  // waits.
  auto named = [labels](const std::string& l) { return std::find(labels.begin(), labels.end(), l) != labels.end(); };
  // An empty title leads to the name dialog, for an existing script as well. Dismissing it or
  // answering with nothing gives up the save.
  if (candidate.label.empty()) {
    auto check = [named, ownLabel](const QString& t) { return scriptNameValidator(t, ownLabel, named); };
    auto ask = services_.textInput(texts().save(), texts().pleaseEnterScriptName(), kScriptNameMaxLength, check);
    const std::optional<QString> name = co_await std::move(ask);
    if (!isAlive(alive) || !name || name->isEmpty()) co_return false;
    candidate.label = name->left(kScriptNameMaxLength).toStdString();
  }
  // A script's own label is among the labels, so an unchanged name has to be let through: saving A
  // as A passes, while renaming A to B when B exists is refused. A title typed in the editor did
  // not go through the dialog's check, so this is where it is tested.
  if ((!script || candidate.label != script->label) && named(candidate.label)) {
    auto tell = services_.confirm(texts().tip(), texts().existsTip(texts().name()));
    co_await std::move(tell);
    co_return false;
  }
  // Read before the file is overwritten, as the rollback needs it. It is empty for a new script or
  // an unreadable file.
  const std::optional<QString> oldText = script ? scriptText(script->id) : std::nullopt;

  auto guarded = ScriptsPageState::runWithBusyState(page, [this, candidate, text, script, oldText,
                                                           profileId]() -> QCoro::Task<void> {
    auto scripts = container_.notifier(state::scriptsProvider);
    // Once the file is written, any failure puts the old text and record back, once.
    auto rolledBack = std::make_shared<bool>(false);
    // Undoes the save. A new script loses its file and record; an existing one gets its old text
    // and record back. Copies of this step share one flag through the shared_ptr, so when
    // saveProfileAndApply has already run its copy, the call further down returns at once.
    RollbackStep rollback = [this, scripts, candidate, script, oldText, rolledBack]() -> QCoro::Task<void> {
      if (*rolledBack) co_return;
      *rolledBack = true;
      if (!script) {
        deleteScriptFile(candidate.id);
        auto remove = scripts->removeScript(candidate.id);
        co_await std::move(remove);
        co_return;
      }
      // The returned record with its new time is ignored, and the old record stored below keeps
      // its old time. Where there was no readable text before, the new file is removed instead.
      if (oldText) writeScriptText(*script, *oldText);
      else deleteScriptFile(script->id);
      auto back = scripts->upsertScript(*script);
      co_await std::move(back);
    };
    // The file comes first because the record to store carries the time of this write. It stands
    // outside the try, so a failed write leaves without a rollback, with no record changed yet.
    const models::Script stored = writeScriptText(candidate, text);
    // C++ does not allow co_await inside a catch block, so the exception is kept here and the
    // rollback awaited after it.
    std::exception_ptr failure;
    try {
      auto upsert = scripts->upsertScript(stored);
      throwOnDbFailure(co_await std::move(upsert));
      // Without a profile the script is stored but not assigned. With one, saving also switches
      // that profile to script overwriting with this script, even if it used something else
      // before.
      if (auto profile = profileById(container_, profileId)) {
        models::Profile changed = *profile;
        changed.overwriteType = models::OverwriteType::script;
        changed.scriptId = stored.id;
        auto apply = saveProfileAndApply(container_, services_.apply, changed, *profile, rollback);
        co_await std::move(apply);
      }
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) co_return;
    // An exception from the rollback is dropped so that the caller gets the failure that caused
    // it.
    try {
      co_await rollback();
    } catch (...) {
    }
    std::rethrow_exception(failure);
  });
  co_return co_await std::move(guarded);
}

// The result says whether the editor may be left now: true for unchanged text or when the user
// declines to save. After choosing to save it is false, because a successful save asks the editor
// to close by itself and a failed or refused one should keep it open.
QCoro::Task<bool> ScriptEditing::confirmLeaveScriptEditor(QString title, QString text, QString openingText,
                                                          std::optional<models::Script> script,
                                                          std::optional<std::int64_t> profileId,
                                                          QPointer<ScriptsPageState> page,
                                                          ScriptEditorHandler* editor) {
  // A changed title alone does not ask: it is dropped.
  if (text == openingText) co_return true;
  std::weak_ptr<bool> alive = alive_;
  auto ask = services_.confirm(texts().tip(), texts().saveChanges());
  const bool save = co_await std::move(ask);
  if (!isAlive(alive)) co_return false;
  if (!save) co_return true;
  // The save closes the editor when it goes through.
  QPointer<ScriptEditorHandler> guard(editor);
  if (guard) {
    co_await guard->saveScript(std::move(title), std::move(text));
  } else {
    co_await saveScript(std::move(title), std::move(text), std::move(script), profileId, std::move(page));
  }
  co_return false;
}

QCoro::Task<void> ScriptEditing::confirmDeleteScript(std::int64_t scriptId, std::optional<std::int64_t> profileId,
                                                     QPointer<ScriptsPageState> page) {
  std::weak_ptr<bool> alive = alive_;
  auto ask = services_.confirm(texts().tip(), texts().deleteTip(texts().script()));
  // The answer is awaited first, so isAlive tests the state after the dialog and not before it.
  if (!co_await std::move(ask) || !isAlive(alive)) co_return;
  auto guarded = ScriptsPageState::runWithBusyState(page, [this, scriptId, profileId, page]() -> QCoro::Task<void> {
    // The profile lets go of the script and is applied before the script is removed, so it does
    // not point at a deleted one. A profile using another script is left as it is.
    if (auto profile = profileById(container_, profileId); profile && profile->scriptId == scriptId) {
      models::Profile changed = *profile;
      changed.overwriteType = models::OverwriteType::standard;
      changed.scriptId.reset();
      // A failure here keeps the script.
      auto apply = saveProfileAndApply(container_, services_.apply, changed, *profile);
      co_await std::move(apply);
    }
    auto remove = container_.notifier(state::scriptsProvider)->removeScript(scriptId);
    // A failed removal throws here, which keeps the file and the selection, so the record still
    // has its text.
    throwOnDbFailure(co_await std::move(remove));
    // The pointer is null if the page was closed in the meantime.
    if (page) page->clearSelection();
    deleteScriptFile(scriptId);
  });
  co_await std::move(guarded);
}

// Choosing the script already in use switches it off. A profile on script 7 goes to standard with
// no script when 7 is toggled, and to script 9 when 9 is. A standard profile gets the chosen
// script. An unknown profile is left alone, and a failed apply goes on to the caller.
QCoro::Task<void> ScriptEditing::toggleProfileScript(std::int64_t profileId, std::int64_t scriptId) {
  const auto profile = profileById(container_, profileId);
  if (!profile) co_return;
  models::Profile changed = *profile;
  // Both parts must match: a profile that still names this script but is set to another overwrite
  // type is switched on, not off.
  if (profile->overwriteType == models::OverwriteType::script && profile->scriptId == scriptId) {
    changed.overwriteType = models::OverwriteType::standard;
    changed.scriptId.reset();
  } else {
    changed.overwriteType = models::OverwriteType::script;
    changed.scriptId = scriptId;
  }
  auto apply = saveProfileAndApply(container_, services_.apply, changed, *profile);
  co_await std::move(apply);
}

}  // namespace tarvolen::editors
