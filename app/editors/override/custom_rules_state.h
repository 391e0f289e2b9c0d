// A profile's custom rules (its rules in custom mode): the rows with their problem marks (a SUB-RULE judged by its
// sub rule, any other rule by its target), the selection under the page's own key, the reorder and the delete.
// Both change the list at once; a failed write puts it back and shows a notice.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <QCoro/QCoroTask>

#include "app/editors/lists/list_kit.h"
#include "app/editors/override/rule_editor_state.h"
#include "app/editors/override/rule_list_writes.h"
#include "app/models/profile.h"
#include "app/state/container/container.h"
#include "app/state/utils/queued_once.h"

namespace tarvolen::editors {

// The rule replaces the one of its id, or goes first keyed before the first rule ("a0" in an empty list); the list
// shows it at once and a failed write puts the list from before back.
void addCustomRule(state::ProviderContainer& container, std::int64_t profileId, models::Rule rule,
                   RuleWriteFailed failed = {});
// The rule at `oldIndex` put at `newIndex` (its index after the move), keyed between its new neighbours; no key
// fits: the list stays and `failed` hears why.
void reorderCustomRule(state::ProviderContainer& container, std::int64_t profileId, int oldIndex, int newIndex,
                       RuleWriteFailed failed = {});
void deleteCustomRules(state::ProviderContainer& container, std::int64_t profileId, std::vector<std::int64_t> ids,
                       RuleWriteFailed failed = {});
// The row's problem: a SUB-RULE whose sub rule the profile lacks, or another rule whose target it lacks.
bool customRuleHasProblem(const models::Rule& rule, const models::CustomOverwriteDate& choices);

class RuleEditorState;

class CustomRulesState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QVariant profileId READ profileIdValue WRITE setProfileIdValue NOTIFY changed)
  Q_PROPERTY(QString title READ title CONSTANT)
  Q_PROPERTY(QString emptyText READ emptyText CONSTANT)
  // One map per rule: typeName, payload, target, invalid, selected.
  Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
  Q_PROPERTY(bool hasSelection READ hasSelection NOTIFY changed)

 public:
  struct Services {
    std::function<QCoro::Task<bool>(QString title, QString message)> confirm;
    std::function<void(QString)> showNotice;
    // What the rule editors it opens use.
    RuleEditorServices editor;
  };

  explicit CustomRulesState(QObject* parent = nullptr);
  CustomRulesState(state::ProviderContainer& container, std::int64_t profileId, Services services,
                   QObject* parent = nullptr);
  ~CustomRulesState() override;

  QVariant profileIdValue() const { return QString::number(profileId_); }
  void setProfileIdValue(const QVariant& id);
  QString title() const;
  QString emptyText() const;
  QVariantList rows() const;
  std::vector<models::Rule> rules() const;
  bool hasSelection() const { return selection_ && !selection_->empty(); }

  // The rule editor for a new rule, or for the stored rule at `index` (null when out of range); the sheet owns it.
  Q_INVOKABLE tarvolen::editors::RuleEditorState* newEditor();
  Q_INVOKABLE tarvolen::editors::RuleEditorState* editorFor(int index);
  Q_INVOKABLE void toggle(int index);
  Q_INVOKABLE void selectAll();
  Q_INVOKABLE void deleteSelected();
  Q_INVOKABLE void move(int from, int to);
  Q_INVOKABLE int dropIndex(int from, double centreY, double rowHeight) const;
  Q_INVOKABLE bool back();

  QCoro::Task<void> deleteSelectedCustomRules();

 signals:
  void changed();

 private:
  void bind();
  void changedLater();
  RuleWriteFailed failedNotice() const;

  state::ProviderContainer* container_ = nullptr;
  std::int64_t profileId_ = -1;
  Services services_;
  std::optional<PageSelection> selection_;
  state::QueuedOnce changedSoon_{this, [this] { emit changed(); }};
  std::vector<state::Subscription> subscriptions_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tarvolen::editors
