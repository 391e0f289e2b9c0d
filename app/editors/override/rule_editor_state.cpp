/*
 * Keeps the draft of one custom rule in a child container, so edits stay out of the profile's rule
 * list until a save writes a copy through the root container. Changes made by updateRule reach the
 * scoped ruleProvider, whose listener queues one changed signal, and the view then reads the rows
 * and pickers again. The invokable save, close and delete actions go through run, which admits one
 * at a time and emits closeRequested when the action ends with true. Those actions wait on dialogs
 * that may outlast the editor, so they copy what they need beforehand and test alive_ before
 * touching members again.
 */
#include "app/editors/override/rule_editor_state.h"

#include <exception>
#include <stdexcept>

#include "app/editors/override/custom_rules_state.h"
#include "app/editors/rules/rule_content.h"
#include "app/l10n/app_localizations.h"
#include "app/models/snowflake.h"
#include "app/state/global/global_app_state.h"
#include "app/state/providers/families.h"
#include "app/state/providers/other_state.h"
#include "app/state/providers/override_state.h"
#include "app/ui_kit/app_routes.h"

namespace tarvolen::editors {

namespace {

using models::RuleAction;
const l10n::LocalizedMessages& texts() { return l10n::currentAppLocalizations(); }
// Meant for coroutines resuming after a wait: false once the destructor has cleared the flag or
// the flag itself is gone.
bool isAlive(const std::weak_ptr<bool>& alive) { return !alive.expired() && *alive.lock(); }
QString q(const std::string& s) { return QString::fromStdString(s); }
// Takes the length from the view, since a string_view need not end in a null character.
QString q(std::string_view s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }
// An empty string counts as absent, because setContent and pick store whatever text they get,
// including "".
bool missing(const std::optional<std::string>& s) { return !s || s->empty(); }

// Stands in when the caller supplies no confirm service; the constructor installs it.
QCoro::Task<bool> editorDefaultConfirm(QString message, bool cancel) {
  return ui_kit::showConfirmDialog(std::move(message), std::nullopt, cancel);
}

QVariantMap pickerRow(const QString& value, const QString& title, const QString& subtitle = {}) {
  return {{QStringLiteral("value"), value}, {QStringLiteral("title"), title}, {QStringLiteral("subtitle"), subtitle}};
}
QVariantMap pickerSection(const QString& title, QVariantList rows) {
  return {{QStringLiteral("title"), title}, {QStringLiteral("rows"), rows}};
}
// An absent current value becomes an empty string, so no row is marked by a null in the map.
QVariantMap picker(const QString& title, const std::optional<std::string>& current, QVariantList sections,
                   const QString& emptyText = {}) {
  return {{QStringLiteral("title"), title},
          {QStringLiteral("current"), current ? q(*current) : QString()},
          {QStringLiteral("emptyText"), emptyText},
          {QStringLiteral("sections"), sections}};
}

}  // namespace

std::optional<QString> ruleDraftProblem(const models::Rule& rule) {
  // The payload is checked before the target, so a draft lacking both reports the payload first.
  // The type decides which fields count: RULE_SET needs ruleProvider and ruleTarget, SUB_RULE
  // needs content and subRule, and MATCH needs ruleTarget alone. Leftover values in the other
  // fields are ignored, as pick keeps them when the type changes.
  const RuleAction a = rule.ruleAction;
  if (a == RuleAction::RULE_SET) {
    if (missing(rule.ruleProvider)) return texts().proxyProvidersNotEmpty();
  } else if (a != RuleAction::MATCH) {
    if (missing(rule.content)) return texts().contentNotEmpty();
    // The rule dialog's refusal: the kernel would read the rest of the content as the target, or never match.
    if (validateRuleContent(a, q(*rule.content)) == RuleContentValidation::forbiddenCharacters)
      return texts().ruleContentInvalidChars();
  }
  if (a == RuleAction::SUB_RULE) {
    if (missing(rule.subRule)) return texts().subRuleNotEmpty();
  } else if (missing(rule.ruleTarget)) {
    return texts().splitStrategyNotEmpty();
  }
  return std::nullopt;
}

models::Rule newCustomRule() {
  models::Rule r;
  // The id -1 marks a rule that is not stored yet; title, isNew and saveRuleDraft all test for it.
  r.id = -1;
  r.ruleAction = RuleAction::DOMAIN;
  r.ruleTarget = std::string(models::valueName(models::RuleTarget::DIRECT));
  return r;
}

// Members are initialized in declaration order, so scope_ copies the rule before given_ moves it
// away. Declaring given_ ahead of scope_ would seed the draft from a moved-from rule.
RuleEditorState::RuleEditorState(state::ProviderContainer& root, models::Rule rule, RuleEditorServices services,
                                 QObject* parent)
    : QObject(parent),
      scope_(std::make_unique<state::ProviderContainer>(
          std::vector<state::Override>{state::ruleProvider.overrideWithState(rule)}, &root)),
      root_(root),
      given_(std::move(rule)),
      services_(std::move(services)),
      lookup_([this](std::int64_t id) { setProfileId(id); }) {
  // Filled in here so that the coroutines can call both services without testing for an empty
  // function.
  if (!services_.confirm) services_.confirm = editorDefaultConfirm;
  if (!services_.showNotice)
    services_.showNotice = [](QString text) { state::GlobalAppState::instance().showNotice(text); };
  bind();
}

// The flag is cleared first, so a coroutine that is still waiting on a dialog finds the editor
// gone when it resumes.
RuleEditorState::~RuleEditorState() {
  *alive_ = false;
  subscriptions_.clear();
}

void RuleEditorState::setContext(QQuickItem* item) {
  // An existing parent is kept; otherwise the editor is deleted together with the item.
  if (item && !parent()) setParent(item);
  // May call setProfileId before it returns, when the item lies in a scope with another id.
  lookup_.setContext(item);
}

void RuleEditorState::setProfileId(std::int64_t id) {
  if (id == profileId_) return;
  profileId_ = id;
  // The listeners move to the new profile's providers before the change is announced, so a later
  // update of those providers is not missed.
  bind();
  changedLater();
}

void RuleEditorState::bind() {
  // Dropping the old subscriptions first keeps a former profile's providers from reporting here
  // after a switch.
  subscriptions_.clear();
  auto again = [this](const auto&, const auto&) {
    // targetInvalid and pickers set computing_ while they read. Without this test a provider
    // created by such a read could announce a change, the view would read again, and the cycle
    // could repeat.
    if (!computing_) changedLater();
  };
  subscriptions_.push_back(scope_->listen<models::Rule>(state::ruleProvider, again));
  // Without a profile only the draft itself is watched; the providers below are keyed by a profile
  // id.
  if (profileId_ < 0) return;
  subscriptions_.push_back(
      scope_->listen<models::CustomOverwriteDate>(state::customOverwriteDateProvider(profileId_), again));
  subscriptions_.push_back(
      scope_->listen<state::AsyncValue<models::VexloConfig>>(state::vexloConfigProvider(profileId_), again));
  // The custom rules stay loaded while the sheet is open, so a save lands on the stored list.
  subscriptions_.push_back(scope_->listen<state::AsyncValue<models::List<models::Rule>>>(
      state::profileCustomRulesProvider(profileId_), [](const auto&, const auto&) {}));
}

void RuleEditorState::changedLater() {
  // Several changes in one turn of the event loop give a single signal: if pick and setContent
  // both run before the queued call, the second finds the flag set and returns.
  if (changePending_) return;
  changePending_ = true;
  QMetaObject::invokeMethod(
      this,
      [this] {
        // Reset before the signal, so a change made by a slot queues another signal instead of
        // being lost.
        changePending_ = false;
        emit changed();
      },
      Qt::QueuedConnection);
}

models::Rule RuleEditorState::rule() const { return scope_->read(state::ruleProvider); }

// False until takeInitial has run, so closing before then asks nothing.
bool RuleEditorState::changedSinceInitial() const { return initial_ && !(*initial_ == rule()); }

void RuleEditorState::updateRule(const std::function<models::Rule(const models::Rule&)>& transform) {
  scope_->notifier(state::ruleProvider)->updateStateIfChanged(transform);
}

void RuleEditorState::takeInitial() {
  // Only the first call counts; a later one would make edits already made look like the starting
  // point.
  if (!initial_) initial_ = rule();
}

QString RuleEditorState::title() const { return rule().id == -1 ? texts().addRule() : texts().editRule(); }

QString RuleEditorState::ruleActionName() const { return q(models::valueName(rule().ruleAction)); }

QString RuleEditorState::payloadRow() const {
  switch (rule().ruleAction) {
    case RuleAction::MATCH: return QStringLiteral("none");
    case RuleAction::RULE_SET: return QStringLiteral("ruleSet");
    default: return QStringLiteral("content");
  }
}

QString RuleEditorState::targetRow() const {
  // Independent of payloadRow: a SUB_RULE shows the content row together with the sub-rule row,
  // while MATCH shows a target row and no payload.
  return rule().ruleAction == RuleAction::SUB_RULE ? QStringLiteral("subRule") : QStringLiteral("splitStrategy");
}

QString RuleEditorState::content() const { return q(rule().content.value_or("")); }
int RuleEditorState::contentMaxLength() const { return kRuleContentMaxLength; }

QString RuleEditorState::ruleSetText() const {
  const auto r = rule();
  return r.ruleProvider ? q(*r.ruleProvider) : texts().selectRuleSet();
}

QString RuleEditorState::subRuleText() const {
  const auto r = rule();
  return r.subRule ? q(*r.subRule) : texts().selectSubRule();
}

QString RuleEditorState::targetText() const {
  const auto r = rule();
  return r.ruleTarget ? q(*r.ruleTarget) : texts().selectSplitStrategy();
}

bool RuleEditorState::targetInvalid() const {
  // With no profile there is nothing to check the target against, so it is reported as invalid.
  if (profileId_ < 0) return true;
  computing_ = true;
  const bool valid = scope_->read(state::customOverwriteTargetIsValidProvider(state::TargetKey{profileId_, rule().ruleTarget}));
  computing_ = false;
  return !valid;
}

QString RuleEditorState::invalidPolicyText() const { return texts().invalidPolicy(q(rule().ruleTarget.value_or(""))); }

bool RuleEditorState::showOptions() const { return models::ruleActionSupportsNoResolve(rule().ruleAction); }

QVariantMap RuleEditorState::pickers() const {
  const models::Rule r = rule();
  QVariantList types;
  for (RuleAction a : models::enumValues<RuleAction>())
    types.push_back(pickerRow(q(models::valueName(a)), q(models::valueName(a)), ruleActionDescription(a)));

  // The basic targets come from the enum and are offered even without a profile. Groups and
  // proxies need a profile, and rule sets and sub-rules also need the config to hold a value;
  // until then those lists stay empty and the last two pickers show their emptyText.
  QVariantList basic, groups, proxies, ruleSets, subRules;
  for (auto t : models::enumValues<models::RuleTarget>()) basic.push_back(pickerRow(q(models::valueName(t)), q(models::valueName(t))));
  if (profileId_ >= 0) {
    computing_ = true;
    const auto choices = scope_->read(state::customOverwriteDateProvider(profileId_));
    const auto config = scope_->read(state::vexloConfigProvider(profileId_));
    computing_ = false;
    for (const auto& g : choices.proxyGroups) groups.push_back(pickerRow(q(g.name), q(g.name), q(models::valueName(g.type))));
    for (const auto& p : choices.proxies) proxies.push_back(pickerRow(q(p.name), q(p.name), q(p.type)));
    if (const auto* c = config.valueOrNull()) {
      for (const auto& n : c->ruleProviders) ruleSets.push_back(pickerRow(q(n), q(n)));
      for (const auto& n : c->subRules) subRules.push_back(pickerRow(q(n), q(n)));
    }
  }
  // The type is held as an optional only to fit picker, which takes the current value that way.
  const std::optional<std::string> action(std::string(models::valueName(r.ruleAction)));
  return {{QStringLiteral("ruleAction"), picker(texts().proxyType(), action, {pickerSection({}, types)})},
          {QStringLiteral("ruleTarget"),
           picker(texts().splitStrategy(), r.ruleTarget,
                  {pickerSection(texts().basicStrategy(), basic), pickerSection(texts().ruleTarget(), groups),
                   pickerSection(texts().proxies(), proxies)})},
          {QStringLiteral("ruleProvider"),
           picker(texts().ruleSet(), r.ruleProvider, {pickerSection({}, ruleSets)}, texts().proxyProvidersEmpty())},
          {QStringLiteral("subRule"),
           picker(texts().subRule(), r.subRule, {pickerSection({}, subRules)}, texts().subRuleEmpty())}};
}

void RuleEditorState::setContent(const QString& text) {
  const std::string content = text.toStdString();
  // The transform works on a copy, and updateStateIfChanged receives the whole new rule.
  updateRule([&](const models::Rule& r) {
    auto next = r;
    next.content = content;
    return next;
  });
}

void RuleEditorState::pick(const QString& kind, const QString& value) {
  const std::string v = value.toStdString();
  if (kind == QLatin1String("ruleAction")) {
    for (RuleAction a : models::enumValues<RuleAction>()) {
      if (models::valueName(a) != v) continue;
      // Every other field stays: a rule set chosen before is there again when the type comes back.
      updateRule([a](const models::Rule& r) {
        auto next = r;
        next.ruleAction = a;
        return next;
      });
    }
    // A name that matches no enum member ends here with the rule untouched.
    return;
  }
  // A pointer to member lets one transform serve three fields: the kind "ruleProvider" with the
  // value "ads" sets only ruleProvider to "ads". An unknown kind leaves the pointer null and
  // changes nothing.
  std::optional<std::string> models::Rule::*field = nullptr;
  if (kind == QLatin1String("ruleTarget")) field = &models::Rule::ruleTarget;
  if (kind == QLatin1String("ruleProvider")) field = &models::Rule::ruleProvider;
  if (kind == QLatin1String("subRule")) field = &models::Rule::subRule;
  if (!field) return;
  updateRule([&](const models::Rule& r) {
    auto next = r;
    next.*field = v;
    return next;
  });
}

void RuleEditorState::toggleNoResolve() {
  updateRule([](const models::Rule& r) {
    auto next = r;
    next.noResolve = !r.noResolve;
    return next;
  });
}

void RuleEditorState::toggleSrc() {
  updateRule([](const models::Rule& r) {
    auto next = r;
    next.src = !r.src;
    return next;
  });
}

template <class Make>
void RuleEditorState::run(Make make) {
  // A second tap while a dialog is open is dropped, not queued, so no second dialog or save
  // starts.
  if (busy_) return;
  busy_ = true;
  emit busyChanged();
  // The lambda captures nothing and takes its state as parameters, because parameters are copied
  // into the coroutine frame while captures would die with the temporary lambda.
  [](RuleEditorState* self, std::weak_ptr<bool> alive, Make make) -> QCoro::Task<void> {
    bool close = false;
    // Copied while the editor surely exists; services_ may be gone after the wait.
    auto notice = self->services_.showNotice;
    try {
      auto task = make(self);
      close = co_await std::move(task);
    } catch (const std::exception& e) {
      // An exception leaves close false, so the sheet stays open with the draft and the user can
      // try again.
      if (isAlive(alive)) notice(QString::fromUtf8(e.what()));
    }
    // Past this point self is used again, so a destroyed editor must end the coroutine here.
    if (!isAlive(alive)) co_return;
    self->busy_ = false;
    emit self->busyChanged();
    if (close) emit self->closeRequested();
  }(this, alive_, std::move(make));
}

void RuleEditorState::saveAndClose() {
  run([](RuleEditorState* self) { return self->saveRuleDraft(); });
}

void RuleEditorState::requestClose() {
  run([](RuleEditorState* self) { return self->confirmRuleEditorExit(); });
}

void RuleEditorState::confirmExitThenClose() {
  run([](RuleEditorState* self) -> QCoro::Task<bool> {
    std::weak_ptr<bool> alive = self->alive_;
    auto confirm = self->services_.confirm;
    // Up to two questions follow each other: refusing this one keeps the sheet open, and accepting
    // it can still lead to the one about unsaved changes. Both run under the same busy state.
    if (!co_await confirm(texts().confirmExitWindow(), true)) co_return false;
    if (!isAlive(alive)) co_return false;
    co_return co_await self->confirmRuleEditorExit();
  });
}

void RuleEditorState::deleteRule() {
  // A new rule has no stored entry to delete.
  if (isNew()) return;
  run([](RuleEditorState* self) { return self->deleteRuleDraft(); });
}

QCoro::Task<bool> RuleEditorState::saveRuleDraft() {
  auto confirm = services_.confirm;
  // A copy of the draft, so the id assigned below never reaches the scoped rule.
  models::Rule r = rule();
  if (auto problem = ruleDraftProblem(r)) {
    // Nothing after this wait touches a member, so no alive test is needed.
    co_await confirm(*problem, false);
    co_return false;
  }
  // Exceptions from here reach the user as a notice when the call came through run.
  if (profileId_ < 0) throw std::runtime_error("rule editor: no profile");
  // The edited rule keeps -1; each save of a new rule takes a fresh id.
  if (r.id == -1) {
    auto id = models::nextSnowflakeId();
    if (!id) throw std::runtime_error(id.error().message);
    r.id = *id;
  }
  // The sheet closes before the write ends: its failure is told by a notice, not by the sheet.
  auto notice = services_.showNotice;
  // The write uses root_ and a copied notice, neither of which depends on scope_ or on the editor
  // living on.
  addCustomRule(root_, profileId_, std::move(r), [notice](const std::string& e) { notice(q(e)); });
  co_return true;
}

QCoro::Task<bool> RuleEditorState::confirmRuleEditorExit() {
  if (!changedSinceInitial()) co_return true;
  std::weak_ptr<bool> alive = alive_;
  auto confirm = services_.confirm;
  const bool save = co_await confirm(texts().dataChangedSave(), true);
  if (!isAlive(alive)) co_return false;
  // Declining the save still returns true: the sheet closes and the draft is dropped. Only a
  // refused save, such as one with a missing field, keeps it open.
  if (!save) co_return true;
  co_return co_await saveRuleDraft();
}

QCoro::Task<bool> RuleEditorState::deleteRuleDraft() {
  std::weak_ptr<bool> alive = alive_;
  auto confirm = services_.confirm;
  if (!co_await confirm(texts().deleteTip(texts().rule()), true)) co_return false;
  // The profile is tested after the question, since the sheet may have moved to another scope
  // while the dialog was open.
  if (!isAlive(alive) || profileId_ < 0) co_return false;
  auto notice = services_.showNotice;
  // Deletes by the id of the rule as it was handed in, whatever the draft holds by now.
  deleteCustomRules(root_, profileId_, {given_.id}, [notice](const std::string& e) { notice(q(e)); });
  co_return true;
}

}  // namespace tarvolen::editors
