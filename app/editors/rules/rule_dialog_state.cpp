/*
 * Holds the edits to one rule while its dialog is open and turns them into a models::Rule on
 * submit. The constructor and setRule fill the fields through reset, the setters change them one
 * at a time, and changed() is the one signal that tells the bound properties to read again. The
 * policy list is never edited in place: rebuildPolicies computes it afresh when a watched provider
 * or the chosen policy changes. A submit that passes puts the rule in result() before it emits
 * accepted(), so a slot can read it there.
 */
#include "app/editors/rules/rule_dialog_state.h"

#include <algorithm>

#include "app/editors/rules/rule_content.h"
#include "app/l10n/app_localizations.h"
#include "app/models/snowflake.h"
#include "app/state/providers/app_state.h"
#include "app/state/providers/override_state.h"

namespace tarvolen::editors {

namespace {

using models::RuleAction;
const l10n::LocalizedMessages& dialogTexts() { return l10n::currentAppLocalizations(); }

// These words go out as `kind` in policies() and are not translated, so a view can compare against
// them.
QString kindName(PolicyKind k) {
  switch (k) {
    case PolicyKind::group: return QStringLiteral("group");
    case PolicyKind::proxy: return QStringLiteral("proxy");
    case PolicyKind::other: return QStringLiteral("other");
  }
  return {};
}

}  // namespace

// A null config or choices only leaves out its own entries. With a kernel group Auto, configured
// proxies Auto and P1, no choices and Old selected, the list is DIRECT, REJECT, MATCH, Auto
// (group), P1 (proxy), Old (other).
std::vector<PolicyEntry> rulePolicyList(const std::vector<std::string>& kernelGroups,
                                        const models::VexloConfig* config,
                                        const models::CustomOverwriteDate* choices, const std::string& selected) {
  std::vector<PolicyEntry> out;
  // The first use of a name wins, its kind included, so a group called DIRECT stays the built-in
  // entry of kind other.
  auto add = [&](const std::string& name, PolicyKind kind) {
    if (std::none_of(out.begin(), out.end(), [&](const PolicyEntry& e) { return e.name == name; }))
      out.push_back({name, kind});
  };
  add("DIRECT", PolicyKind::other);
  add("REJECT", PolicyKind::other);
  add("MATCH", PolicyKind::other);
  // The names from the kernel, the configuration and the choices are gathered first, because
  // isGroup below has to know them all before a proxy is added.
  std::vector<std::string> groups = kernelGroups;
  if (config)
    for (const auto& g : config->proxyGroups) groups.push_back(g.name);
  if (choices)
    for (const auto& g : choices->proxyGroups) groups.push_back(g.name);
  for (const auto& g : groups) add(g, PolicyKind::group);
  auto isGroup = [&](const std::string& n) { return std::find(groups.begin(), groups.end(), n) != groups.end(); };
  if (config)
    for (const auto& p : config->proxies)
      if (!isGroup(p.name)) add(p.name, PolicyKind::proxy);
  if (choices) {
    for (const auto& p : choices->proxies)
      if (!isGroup(p.name)) add(p.name, PolicyKind::proxy);
    for (const auto& t : choices->ruleTargets) add(t, PolicyKind::other);
  }
  // This keeps the chosen policy in the list even when no source names it any more. An empty one
  // adds no blank row.
  if (!selected.empty()) add(selected, PolicyKind::other);
  return out;
}

RuleDialogState::RuleDialogState(state::ProviderContainer& container, std::optional<models::Rule> rule,
                                 std::optional<std::int64_t> profileId, QObject* parent)
    : QObject(parent), container_(container), rule_(std::move(rule)), profileId_(profileId) {
  // The callback uses this object's fields. subscriptions_ is the last member declared, so it is
  // destroyed first, before the fields that rebuildPolicies writes.
  auto again = [this](const auto&, const auto&) { rebuildPolicies(); };
  subscriptions_.push_back(container_.listen<models::List<models::Group>>(state::groupsProvider, again));
  if (profileId_) {
    subscriptions_.push_back(container_.listen<state::AsyncValue<models::VexloConfig>>(
        state::vexloConfigProvider(*profileId_), again));
    subscriptions_.push_back(container_.listen<models::CustomOverwriteDate>(
        state::customOverwriteDateProvider(*profileId_), again));
  }
  reset();
}

RuleDialogState::~RuleDialogState() = default;

void RuleDialogState::setRule(std::optional<models::Rule> rule) {
  // An equal rule changes nothing, so passing the same rule again does not wipe what the user has
  // typed.
  if (rule == rule_) return;
  rule_ = std::move(rule);
  reset();
}

// Puts every field back to the rule's values. A new rule starts with the first plain type and
// DIRECT; an edited rule that has no target starts with DIRECT as well.
void RuleDialogState::reset() {
  type_ = rule_ ? rule_->ruleAction : plainRuleActions().front();
  content_ = rule_ && rule_->content ? QString::fromStdString(*rule_->content) : QString();
  policy_ = rule_ && rule_->ruleTarget ? QString::fromStdString(*rule_->ruleTarget) : QStringLiteral("DIRECT");
  noResolve_ = rule_ && rule_->noResolve;
  src_ = rule_ && rule_->src;
  contentError_.clear();
  policyError_.clear();
  result_.reset();
  typeList_ = plainRuleActions();
  // An edited rule can have a type that is not on offer, such as MATCH or RULE_SET. Putting it in
  // front keeps it selected; without this typeIndex() would fall back to 0 and point at another
  // type.
  if (std::find(typeList_.begin(), typeList_.end(), type_) == typeList_.end()) typeList_.insert(typeList_.begin(), type_);
  // This comes last because it reads policy_ and emits changed() for all the fields set above.
  rebuildPolicies();
}

void RuleDialogState::rebuildPolicies() {
  std::vector<std::string> kernelGroups;
  for (const auto& g : container_.read(state::groupsProvider)) kernelGroups.push_back(g.name);
  std::optional<models::VexloConfig> config;
  std::optional<models::CustomOverwriteDate> choices;
  if (profileId_) {
    const auto loaded = container_.read(state::vexloConfigProvider(*profileId_));
    // Until the configuration has a value its groups and proxies are left out; the listener set up
    // in the constructor runs this again when the provider changes.
    if (const auto* v = loaded.valueOrNull()) config = *v;
    choices = container_.read(state::customOverwriteDateProvider(*profileId_));
  }
  // The pointers lead to local copies and hold for this call only; rulePolicyList copies the names
  // it returns.
  policies_ = rulePolicyList(kernelGroups, config ? &*config : nullptr, choices ? &*choices : nullptr,
                             policy_.toStdString());
  emit changed();
}

QString RuleDialogState::title() const { return rule_ ? dialogTexts().editRule() : dialogTexts().addRule(); }

QVariantList RuleDialogState::types() const {
  QVariantList out;
  for (RuleAction a : typeList_)
    out.push_back(QVariantMap{{QStringLiteral("value"), QString::fromStdString(std::string(models::valueName(a)))},
                              {QStringLiteral("label"), ruleActionLabel(a)}});
  return out;
}

int RuleDialogState::typeIndex() const {
  const auto it = std::find(typeList_.begin(), typeList_.end(), type_);
  // 0 stands in for a type outside the list, which setType accepts.
  return it == typeList_.end() ? 0 : int(it - typeList_.begin());
}

void RuleDialogState::setTypeIndex(int index) {
  if (index < 0 || index >= int(typeList_.size())) return;
  setType(typeList_[std::size_t(index)]);
}

void RuleDialogState::setType(RuleAction type) {
  // Content and options stay as they are.
  if (type == type_) return;
  type_ = type;
  emit changed();
}

void RuleDialogState::setContent(const QString& text) {
  const QString cut = text.left(kRuleContentMaxLength);
  // Like the other setters, this stays silent when nothing changed, so a two-way binding does not
  // keep echoing.
  if (cut == content_) return;
  content_ = cut;
  emit changed();
}

QString RuleDialogState::contentHint() const { return ruleContentExample(type_); }
int RuleDialogState::contentMaxLength() const { return kRuleContentMaxLength; }

QVariantList RuleDialogState::policies() const {
  QVariantList out;
  for (const auto& p : policies_)
    out.push_back(QVariantMap{{QStringLiteral("name"), QString::fromStdString(p.name)},
                              {QStringLiteral("kind"), kindName(p.kind)}});
  return out;
}

void RuleDialogState::setPolicy(const QString& p) {
  if (p == policy_) return;
  policy_ = p;
  // A rebuild, not just a signal: the last entry may be there only because it was selected, so
  // going from Old to DIRECT can drop Old. The rebuild emits changed() itself.
  rebuildPolicies();
}

// Both options depend on this one test. setType leaves their flags alone, so they come back as
// they were when the user returns to a type that has them.
bool RuleDialogState::showOptions() const { return models::ruleActionSupportsNoResolve(type_); }

void RuleDialogState::setNoResolve(bool on) {
  if (on == noResolve_) return;
  noResolve_ = on;
  emit changed();
}

void RuleDialogState::setSrc(bool on) {
  if (on == src_) return;
  src_ = on;
  emit changed();
}

bool RuleDialogState::submit() {
  // Both fields are checked before either can stop the submit, so two errors show together and a
  // corrected field loses its text.
  contentError_ = ruleContentErrorText(validateRuleContent(type_, content_));
  policyError_ = policy_.trimmed().isEmpty() ? dialogTexts().emptyTip(dialogTexts().proxyPolicy()) : QString();
  emit changed();
  if (!contentError_.isEmpty() || !policyError_.isEmpty()) return false;
  // The rule is built from defaults, not from a copy of rule_, so a field of Rule carries over
  // only if it is set here.
  models::Rule r;
  if (rule_) {
    r.id = rule_->id;
    // The dialog has no field for them: an edited rule keeps its rule set and sub-rule.
    r.ruleProvider = rule_->ruleProvider;
    r.subRule = rule_->subRule;
  } else {
    // The id is made only once the checks have passed. If that fails, the exception leaves before
    // result_ is set or accepted() is emitted.
    auto id = models::nextSnowflakeId();
    if (!id) throw std::runtime_error(id.error().text());
    r.id = *id;
  }
  r.ruleAction = type_;
  r.content = content_.toStdString();
  r.ruleTarget = policy_.toStdString();
  r.noResolve = noResolve_;
  r.src = src_;
  result_ = r;
  emit accepted();
  return true;
}

}  // namespace tarvolen::editors
