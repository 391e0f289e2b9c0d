// The rule dialog's state: the type, content, policy and the two options of one rule being added or edited, the
// type and policy lists it offers (the kernel's groups, the profile's configuration and override choices), the
// checks made on Confirm and the rule it gives back. It writes nothing itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include "app/models/profile.h"
#include "app/state/container/container.h"

namespace tarvolen::editors {

enum class PolicyKind { group, proxy, other };
struct PolicyEntry {
  std::string name;
  PolicyKind kind = PolicyKind::other;
  friend bool operator==(const PolicyEntry&, const PolicyEntry&) = default;
};

// The policies offered, each once: DIRECT, REJECT, MATCH; the kernel's groups; the profile's configured and stored
// groups; the proxies that are no group; the override choices' targets; last the selected policy.
std::vector<PolicyEntry> rulePolicyList(const std::vector<std::string>& kernelGroups,
                                        const models::VexloConfig* config,
                                        const models::CustomOverwriteDate* choices, const std::string& selected);

class RuleDialogState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the rule actions")
  Q_PROPERTY(QString title READ title NOTIFY changed)
  Q_PROPERTY(QVariantList types READ types NOTIFY changed)
  Q_PROPERTY(int typeIndex READ typeIndex WRITE setTypeIndex NOTIFY changed)
  Q_PROPERTY(QString content READ content WRITE setContent NOTIFY changed)
  Q_PROPERTY(QString contentHint READ contentHint NOTIFY changed)
  Q_PROPERTY(int contentMaxLength READ contentMaxLength CONSTANT)
  Q_PROPERTY(QString contentError READ contentError NOTIFY changed)
  Q_PROPERTY(QVariantList policies READ policies NOTIFY changed)
  Q_PROPERTY(QString policy READ policy WRITE setPolicy NOTIFY changed)
  Q_PROPERTY(QString policyError READ policyError NOTIFY changed)
  Q_PROPERTY(bool showOptions READ showOptions NOTIFY changed)
  Q_PROPERTY(bool noResolve READ noResolve WRITE setNoResolve NOTIFY changed)
  Q_PROPERTY(bool src READ src WRITE setSrc NOTIFY changed)

 public:
  RuleDialogState(state::ProviderContainer& container, std::optional<models::Rule> rule,
                  std::optional<std::int64_t> profileId, QObject* parent = nullptr);
  ~RuleDialogState() override;

  // Rebuilt with another rule (compared by value): the typed content goes and the fields start again from it.
  void setRule(std::optional<models::Rule> rule);

  QString title() const;
  QVariantList types() const;
  const std::vector<models::RuleAction>& typeList() const { return typeList_; }
  int typeIndex() const;
  void setTypeIndex(int index);
  models::RuleAction type() const { return type_; }
  void setType(models::RuleAction type);
  QString content() const { return content_; }
  void setContent(const QString& text);
  QString contentHint() const;
  int contentMaxLength() const;
  QString contentError() const { return contentError_; }
  QVariantList policies() const;
  const std::vector<PolicyEntry>& policyList() const { return policies_; }
  QString policy() const { return policy_; }
  void setPolicy(const QString& p);
  QString policyError() const { return policyError_; }
  bool showOptions() const;
  bool noResolve() const { return noResolve_; }
  void setNoResolve(bool on);
  bool src() const { return src_; }
  void setSrc(bool on);

  // Confirm: the fields checked (their texts set); the rule built and accepted() emitted when they pass.
  Q_INVOKABLE bool submit();
  const std::optional<models::Rule>& result() const { return result_; }

 signals:
  void changed();
  void accepted();

 private:
  void reset();
  void rebuildPolicies();

  state::ProviderContainer& container_;
  std::optional<models::Rule> rule_;
  std::optional<std::int64_t> profileId_;
  std::vector<models::RuleAction> typeList_;
  models::RuleAction type_ = models::RuleAction::DOMAIN;
  QString content_, policy_, contentError_, policyError_;
  bool noResolve_ = false, src_ = false;
  std::vector<PolicyEntry> policies_;
  std::optional<models::Rule> result_;
  std::vector<state::Subscription> subscriptions_;
};

}  // namespace tarvolen::editors
