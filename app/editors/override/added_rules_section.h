// The rules added to one profile (the standard mode's body of its override page): add or edit in the rule dialog
// (an edit keeps its place, a new rule goes first), select, delete after a question, reorder by drag, and the way
// to the global rule switches. Each change shows at once and writes after; a failed write puts the list back and
// shows a notice.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QQuickItem>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <QCoro/QCoroTask>

#include "app/editors/lists/list_kit.h"
#include "app/editors/override/profile_id_scope.h"
#include "app/editors/override/rule_list_writes.h"
#include "app/models/profile.h"
#include "app/state/container/container.h"
#include "app/state/utils/queued_once.h"

namespace tarvolen::editors {

class RuleDialogState;

// The rule replaces the one of its id, or goes first keyed before the first rule.
void addProfileRule(state::ProviderContainer& container, std::int64_t profileId, models::Rule rule,
                    RuleWriteFailed failed = {});
void removeProfileRules(state::ProviderContainer& container, std::int64_t profileId, std::vector<std::int64_t> ids,
                        RuleWriteFailed failed = {});
// The rule at `oldIndex` put at `newIndex` (its index after the move), keyed between its new neighbours; no key
// between them: the list stays and `failed` hears why.
void moveProfileRule(state::ProviderContainer& container, std::int64_t profileId, int oldIndex, int newIndex,
                     RuleWriteFailed failed = {});

class ProfileAddedRulesState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  // An item inside the page: the profile is that of its nearest ProfileIdScope.
  Q_PROPERTY(QQuickItem* context READ context WRITE setContext NOTIFY changed)
  Q_PROPERTY(QString profileId READ profileIdText NOTIFY changed)
  // One map per rule: typeName, payload, target, invalid, selected.
  Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
  Q_PROPERTY(bool hasSelection READ hasSelection NOTIFY changed)

 public:
  struct Services {
    std::function<QCoro::Task<void>(RuleDialogState&)> showRuleDialog;
    std::function<QCoro::Task<bool>(QString title, QString message)> confirm;
    std::function<void(QString)> showNotice;
  };

  explicit ProfileAddedRulesState(QObject* parent = nullptr);
  ProfileAddedRulesState(state::ProviderContainer& container, std::int64_t profileId, Services services,
                         QObject* parent = nullptr);
  ~ProfileAddedRulesState() override;

  QQuickItem* context() const { return lookup_.context(); }
  void setContext(QQuickItem* item) { lookup_.setContext(item); }
  QString profileIdText() const { return QString::number(profileId_); }
  QVariantList rows() const;
  std::vector<models::Rule> rules() const;
  bool hasSelection() const { return selection_ && !selection_->empty(); }

  Q_INVOKABLE void add();
  // A row's tap: toggles it while something is selected, else edits it.
  Q_INVOKABLE void tap(int index);
  Q_INVOKABLE void toggle(int index);
  Q_INVOKABLE void selectAll();
  Q_INVOKABLE void deleteSelected();
  Q_INVOKABLE void move(int from, int to);
  Q_INVOKABLE int dropIndex(int from, double centreY, double rowHeight) const;
  // False when it only cleared the selection (the page stays).
  Q_INVOKABLE bool back();

  QCoro::Task<void> editProfileAddedRule(std::optional<models::Rule> rule);
  QCoro::Task<void> deleteSelectedProfileAddedRules();

 signals:
  void changed();

 private:
  void bind();
  void takeScopeId(std::int64_t id);
  void changedLater();
  RuleWriteFailed failedNotice() const;

  state::ProviderContainer* container_ = nullptr;
  std::int64_t profileId_ = -1;
  ProfileIdLookup lookup_{[this](std::int64_t id) { takeScopeId(id); }};
  Services services_;
  std::optional<PageSelection> selection_;
  state::QueuedOnce changedSoon_{this, [this] { emit changed(); }};
  std::vector<state::Subscription> subscriptions_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tarvolen::editors
