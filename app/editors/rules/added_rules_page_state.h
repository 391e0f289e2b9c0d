// The added-rules page's state: the global rules with their row marks (selection, the target's colour and
// whether it is a valid policy of the current profile), the selection kept under the page's own key, and the
// page's actions. Failures of every action are shown on the page.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <QColor>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include "app/editors/lists/list_kit.h"
#include "app/editors/rules/global_rule_actions.h"
#include "app/models/profile.h"
#include "app/state/container/container.h"

namespace tarvolen::editors {

// The page's actions as the application makes them; not owned; null before.
void setAppGlobalRuleActions(GlobalRuleActions* actions);
GlobalRuleActions* appGlobalRuleActions();

class AddedRulesPageState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString title READ title CONSTANT)
  Q_PROPERTY(QString emptyText READ emptyText CONSTANT)
  Q_PROPERTY(QString pageKey READ pageKey CONSTANT)
  Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
  Q_PROPERTY(int count READ count NOTIFY changed)
  Q_PROPERTY(bool hasSelection READ hasSelection NOTIFY changed)
  Q_PROPERTY(QColor primaryColor READ primaryColor WRITE setPrimaryColor NOTIFY changed)
  Q_PROPERTY(QColor secondaryColor READ secondaryColor WRITE setSecondaryColor NOTIFY changed)
  Q_PROPERTY(QColor tertiaryColor READ tertiaryColor WRITE setTertiaryColor NOTIFY changed)
  Q_PROPERTY(QColor errorColor READ errorColor WRITE setErrorColor NOTIFY changed)

 public:
  explicit AddedRulesPageState(QObject* parent = nullptr);
  AddedRulesPageState(state::ProviderContainer& container, GlobalRuleActions* actions, QObject* parent = nullptr);
  ~AddedRulesPageState() override;

  QString title() const;
  QString emptyText() const;
  QString pageKey() const { return pageKey_; }
  // One map per rule: typeName, payload, target, targetColor, invalid, selected.
  QVariantList rows() const;
  int count() const { return int(rules_.size()); }
  bool hasSelection() const;
  const std::vector<models::Rule>& rules() const { return rules_; }
  // The target's look of row `index`.
  struct RowMark {
    bool invalid = false;
    QColor colour;
  };
  RowMark markOf(int index) const;

  QColor primaryColor() const { return primary_; }
  void setPrimaryColor(const QColor& c);
  QColor secondaryColor() const { return secondary_; }
  void setSecondaryColor(const QColor& c);
  QColor tertiaryColor() const { return tertiary_; }
  void setTertiaryColor(const QColor& c);
  QColor errorColor() const { return error_; }
  void setErrorColor(const QColor& c);

  Q_INVOKABLE void add();
  // The tap on a row: opens the rule, or toggles it while something is selected.
  Q_INVOKABLE void tap(int index);
  Q_INVOKABLE void toggle(int index);
  Q_INVOKABLE void selectAll();
  Q_INVOKABLE void deleteSelected();
  Q_INVOKABLE void move(int from, int to);
  Q_INVOKABLE int dropIndex(int from, double centreY, double rowHeight) const;
  // The back action: false when it only cleared the selection (the page stays).
  Q_INVOKABLE bool back();

 signals:
  void changed();

 private:
  void bind();
  void rebuild();
  GlobalRuleActions* actions() const;
  template <class Make>
  void run(Make make);

  state::ProviderContainer* container_ = nullptr;
  GlobalRuleActions* actions_ = nullptr;
  QString pageKey_;
  std::optional<PageSelection> selection_;
  std::vector<models::Rule> rules_;
  std::optional<std::int64_t> currentProfileId_;
  QColor primary_{0x67, 0x50, 0xA4}, secondary_{0x62, 0x5B, 0x71}, tertiary_{0x7D, 0x52, 0x60}, error_{0xB3, 0x26, 0x1E};
  std::vector<state::Subscription> subscriptions_;
  std::optional<std::int64_t> choicesOf_;
  std::optional<state::Subscription> choices_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tarvolen::editors
