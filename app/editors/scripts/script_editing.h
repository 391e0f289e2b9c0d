// The override-script operations behind the scripts page: the script editor (a template for a script without
// text), saving with the name rule, leaving, deleting, and switching a profile into and out of script mode. Every
// change that a profile uses is applied at once; a failed apply puts profile, list, table and files back.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include <QString>
#include <QUrl>
#include <QVariant>
#include <QCoro/QCoroTask>

#include "app/editors/code_editor/code_editor_state.h"
#include "app/editors/profile_form/code_editor_rules.h"
#include "app/editors/profile_form/profile_apply.h"
#include "app/editors/scripts/scripts_page_state.h"
#include "app/models/profile.h"

namespace tarvolen::profiles {
class FilePickerService;
}  // namespace tarvolen::profiles

namespace tarvolen::state {
class Clock;
class ProviderContainer;
}  // namespace tarvolen::state

namespace tarvolen::editors {

inline constexpr int kScriptNameMaxLength = 64;
// A `main` that returns the configuration it is given.
inline constexpr const char* kDefaultScriptText = "const main = (config) => {\n  return config;\n}";

// What the operations show and call; empty members use the application's own.
struct ScriptEditingServices {
  std::function<QString()> scriptsDir;
  std::function<QCoro::Task<bool>(QString title, QString message)> confirm;
  ImportTextInput textInput;
  std::function<void(QString)> showNotice;
  std::function<QCoro::Task<std::optional<QVariant>>(QUrl page, QVariantMap properties)> pushPage;
  FetchText fetchText;
  profiles::FilePickerService* files = nullptr;
  ProfileApplyServices apply;
};

class ScriptEditing;

// The script editor's callbacks for one script (none: a new one).
class ScriptEditorHandler final : public CodeEditorHandler {
  Q_OBJECT

 public:
  ScriptEditorHandler(ScriptEditing& editing, std::optional<models::Script> script, QString openingText,
                      std::optional<std::int64_t> profileId, QPointer<ScriptsPageState> page,
                      QObject* parent = nullptr);

  // CodeEditorHandler
  bool canSave() const override { return true; }
  void save(const QString& title, const QString& text) override;
  bool hasLeaveCheck() const override { return true; }
  QCoro::Task<bool> mayLeave(QString title, QString text) override;
  QCoro::Task<std::optional<QString>> importFromUrl() override;
  QCoro::Task<std::optional<QString>> importFromFile() override;

  // The save: true when stored (the editor has been asked to close).
  QCoro::Task<bool> saveScript(QString title, QString text);

 private:
  ScriptEditing& editing_;
  std::optional<models::Script> script_;
  QString openingText_;
  std::optional<std::int64_t> profileId_;
  QPointer<ScriptsPageState> page_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

class ScriptEditing final : public ScriptsPageActions {
 public:
  ScriptEditing(state::ProviderContainer& container, state::Clock& clock, ScriptEditingServices services = {});
  ~ScriptEditing() override;

  // ScriptsPageActions
  QCoro::Task<void> openScriptEditor(std::optional<std::int64_t> scriptId, std::optional<std::int64_t> profileId,
                                     QPointer<ScriptsPageState> page) override;
  QCoro::Task<void> confirmDeleteScript(std::int64_t scriptId, std::optional<std::int64_t> profileId,
                                        QPointer<ScriptsPageState> page) override;
  QCoro::Task<void> toggleProfileScript(std::int64_t profileId, std::int64_t scriptId) override;
  void showNotice(const QString& text) override;

  // The save of the editor for `script` (none: a new one): true when stored; false when refused, cancelled or
  // failed (then everything is as before).
  QCoro::Task<bool> saveScript(QString title, QString text, std::optional<models::Script> script,
                               std::optional<std::int64_t> profileId, QPointer<ScriptsPageState> page);
  // Leaving the editor: true to close.
  QCoro::Task<bool> confirmLeaveScriptEditor(QString title, QString text, QString openingText,
                                             std::optional<models::Script> script,
                                             std::optional<std::int64_t> profileId, QPointer<ScriptsPageState> page,
                                             ScriptEditorHandler* editor);

  // The script file's text, none when it has none.
  std::optional<QString> scriptText(std::int64_t id) const;
  // The text written over the script's file in one rename (folders made); the script with lastUpdateTime now.
  models::Script writeScriptText(models::Script script, const QString& text);
  void deleteScriptFile(std::int64_t id);
  models::Script newScript(const std::string& label);

  const ScriptEditingServices& services() const { return services_; }
  state::ProviderContainer& container() { return container_; }

 private:
  state::ProviderContainer& container_;
  state::Clock& clock_;
  ScriptEditingServices services_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tarvolen::editors
