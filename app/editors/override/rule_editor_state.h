// The custom rule editor's sheet: the edited rule in a scope of its own (ruleProvider starts as the rule given),
// the profile from the sheet's ProfileIdScope, the form's rows, the four pickers' choices, the save into the
// profile's custom rules, the close with the unsaved-changes question, and the two switches and Delete.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QObject>
#include <QQuickItem>
#include <QString>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>
#include <QCoro/QCoroTask>

#include "app/editors/override/profile_id_scope.h"
#include "app/models/profile.h"
#include "app/state/container/container.h"

namespace tarvolen::editors {

struct RuleEditorServices {
  // The standard confirmation (true only for Confirm); `cancel` false shows Confirm alone.
  std::function<QCoro::Task<bool>(QString message, bool cancel)> confirm;
  // Also after the sheet is gone: a failed write of a saved or deleted rule.
  std::function<void(QString)> showNotice;
};

// What keeps the rule from being saved: the message of the first missing field (the payload's before the
// target's), or the content's refused characters (a comma that would shift the rule's fields, a control character);
// none when it can be saved. Content is otherwise only checked for presence: spaces count.
std::optional<QString> ruleDraftProblem(const models::Rule& rule);

// A new rule as the custom rules page hands it over: id -1, DOMAIN, DIRECT.
models::Rule newCustomRule();

class RuleEditorState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the custom rules page")
  // An item inside the sheet: the profile is that of its nearest ProfileIdScope.
  Q_PROPERTY(QQuickItem* context READ context WRITE setContext NOTIFY changed)
  Q_PROPERTY(QString profileId READ profileIdText NOTIFY changed)
  Q_PROPERTY(QString title READ title NOTIFY changed)
  Q_PROPERTY(bool isNew READ isNew CONSTANT)
  // The member name of the type (DOMAIN_SUFFIX).
  Q_PROPERTY(QString ruleAction READ ruleActionName NOTIFY changed)
  // "ruleSet", "content" or "none".
  Q_PROPERTY(QString payloadRow READ payloadRow NOTIFY changed)
  // "subRule" or "splitStrategy".
  Q_PROPERTY(QString targetRow READ targetRow NOTIFY changed)
  Q_PROPERTY(QString content READ content NOTIFY changed)
  Q_PROPERTY(int contentMaxLength READ contentMaxLength CONSTANT)
  // The picker rows: the value, or the "Please select ..." text while absent.
  Q_PROPERTY(QString ruleSetText READ ruleSetText NOTIFY changed)
  Q_PROPERTY(QString subRuleText READ subRuleText NOTIFY changed)
  Q_PROPERTY(QString targetText READ targetText NOTIFY changed)
  Q_PROPERTY(bool targetInvalid READ targetInvalid NOTIFY changed)
  Q_PROPERTY(QString invalidPolicyText READ invalidPolicyText NOTIFY changed)
  Q_PROPERTY(bool showOptions READ showOptions NOTIFY changed)
  Q_PROPERTY(bool noResolve READ noResolve NOTIFY changed)
  Q_PROPERTY(bool src READ src NOTIFY changed)
  // By kind ("ruleAction", "ruleTarget", "ruleProvider", "subRule"): title, current, emptyText, sections (title,
  // rows of value, title, subtitle).
  Q_PROPERTY(QVariantMap pickers READ pickers NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)

 public:
  RuleEditorState(state::ProviderContainer& root, models::Rule rule, RuleEditorServices services = {},
                  QObject* parent = nullptr);
  ~RuleEditorState() override;

  QQuickItem* context() const { return lookup_.context(); }
  // The first item given also owns an editor that has no owner yet: it lives as long as its sheet.
  void setContext(QQuickItem* item);
  // Without a view: the profile given directly.
  void setProfileId(std::int64_t id);
  std::int64_t profileId() const { return profileId_; }
  QString profileIdText() const { return QString::number(profileId_); }

  models::Rule rule() const;
  const std::optional<models::Rule>& initial() const { return initial_; }
  bool changedSinceInitial() const;
  void updateRule(const std::function<models::Rule(const models::Rule&)>& transform);

  QString title() const;
  bool isNew() const { return given_.id == -1; }
  QString ruleActionName() const;
  QString payloadRow() const;
  QString targetRow() const;
  QString content() const;
  int contentMaxLength() const;
  QString ruleSetText() const;
  QString subRuleText() const;
  QString targetText() const;
  bool targetInvalid() const;
  QString invalidPolicyText() const;
  bool showOptions() const;
  bool noResolve() const { return rule().noResolve; }
  bool src() const { return rule().src; }
  QVariantMap pickers() const;
  bool busy() const { return busy_; }

  // Once, after the sheet's first frame.
  Q_INVOKABLE void takeInitial();
  Q_INVOKABLE void setContent(const QString& text);
  // A picker's value for its field; an unknown kind or type changes nothing.
  Q_INVOKABLE void pick(const QString& kind, const QString& value);
  Q_INVOKABLE void toggleNoResolve();
  Q_INVOKABLE void toggleSrc();

  // The check button: saved → closeRequested.
  Q_INVOKABLE void saveAndClose();
  // Back on the form, or a tap beside the panel while no picker is open.
  Q_INVOKABLE void requestClose();
  // A tap beside the panel while a picker is open: asks first, then as requestClose.
  Q_INVOKABLE void confirmExitThenClose();
  // Asks, deletes the stored rule, closes.
  Q_INVOKABLE void deleteRule();

  // True when the rule went to the profile's custom rules (the write runs after); false after a message.
  QCoro::Task<bool> saveRuleDraft();
  // Completes with true once the sheet is to close.
  QCoro::Task<bool> confirmRuleEditorExit();
  QCoro::Task<bool> deleteRuleDraft();

 signals:
  void changed();
  void busyChanged();
  void closeRequested();

 private:
  template <class Make>
  void run(Make make);
  void bind();
  void changedLater();

  std::unique_ptr<state::ProviderContainer> scope_;
  state::ProviderContainer& root_;
  models::Rule given_;
  RuleEditorServices services_;
  std::int64_t profileId_ = -1;
  ProfileIdLookup lookup_;
  std::optional<models::Rule> initial_;
  bool busy_ = false;
  bool changePending_ = false;
  // Reading the rows may make validity states that report back; those reports are no change of the rows.
  mutable bool computing_ = false;
  std::vector<state::Subscription> subscriptions_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tarvolen::editors
