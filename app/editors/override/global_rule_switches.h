// Which global rules a profile skips: a switched-off rule is a link of scene disabled between the profile and the
// rule. The list changes at once; a failed write puts it back (the switch flips back) and its text goes to
// `failed`, which the page shows.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include "app/models/profile.h"
#include "app/state/container/container.h"
#include "app/state/utils/queued_once.h"
#include "app/editors/override/rule_list_writes.h"

namespace tarvolen::editors {

using SwitchFailed = std::function<void(const std::string&)>;
// Off: the id goes first unless it is there already; the link is written (again) either way.
void disableGlobalRuleForProfile(state::ProviderContainer& container, std::int64_t profileId, std::int64_t ruleId,
                                 SwitchFailed failed = {});
// On: every copy of the id goes, and the link is deleted.
void enableGlobalRuleForProfile(state::ProviderContainer& container, std::int64_t profileId, std::int64_t ruleId,
                                SwitchFailed failed = {});

class GlobalRuleSwitchesState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QVariant profileId READ profileIdValue WRITE setProfileIdValue NOTIFY changed)
  Q_PROPERTY(QString title READ title CONSTANT)
  Q_PROPERTY(QString emptyText READ emptyText CONSTANT)
  // One map per global rule: text, on, position.
  Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)

 public:
  explicit GlobalRuleSwitchesState(QObject* parent = nullptr);
  GlobalRuleSwitchesState(state::ProviderContainer& container, std::int64_t profileId,
                          std::function<void(QString)> showNotice, QObject* parent = nullptr);
  ~GlobalRuleSwitchesState() override;

  QVariant profileIdValue() const { return QString::number(profileId_); }
  void setProfileIdValue(const QVariant& id);
  QString title() const;
  QString emptyText() const;
  QVariantList rows() const;
  std::vector<std::int64_t> disabledIds() const;

  // The switch of row `index` flipped.
  Q_INVOKABLE void toggle(int index);

 signals:
  void changed();

 private:
  void bind();
  void changedLater();
  std::vector<models::Rule> rules() const;

  state::ProviderContainer* container_ = nullptr;
  std::int64_t profileId_ = -1;
  std::function<void(QString)> showNotice_;
  state::QueuedOnce changedSoon_{this, [this] { emit changed(); }};
  std::vector<state::Subscription> subscriptions_;
};

}  // namespace tarvolen::editors
