/*
 * Joins the stored global rules, the current profile and a selection into the rows of one page.
 * Changes in the rules or the profile run rebuild, which refreshes the copied rules and the
 * listener on that profile's choices; rows are then computed on each read, so a changed colour or
 * selection needs only the signal. User actions go through run, which starts a detached coroutine
 * on the shared GlobalRuleActions and shows what it throws. Such a coroutine can outlast the page,
 * so callbacks test a shared flag before they touch page state.
 */
#include "app/editors/rules/added_rules_page_state.h"

#include "app/core_link/random_id.h"
#include "app/editors/rules/rule_rows.h"
#include "app/l10n/app_localizations.h"
#include "app/state/providers/families.h"
#include "app/state/providers/override_state.h"
#include "app/state/providers/run_state.h"
#include "app/state/qml/state_scope.h"

namespace tarvolen::editors {

namespace {

const l10n::LocalizedMessages& pageTexts() { return l10n::currentAppLocalizations(); }
GlobalRuleActions* g_actions = nullptr;
// False once the page's destructor has cleared the flag, and also when the flag itself is gone.
bool isAlive(const std::weak_ptr<bool>& alive) { return !alive.expired() && *alive.lock(); }
color::Argb argbOf(const QColor& c) { return c.rgba(); }

}  // namespace

void setAppGlobalRuleActions(GlobalRuleActions* actions) { g_actions = actions; }
GlobalRuleActions* appGlobalRuleActions() { return g_actions; }

// `actions_` stays null here, so the page uses the application's actions.
AddedRulesPageState::AddedRulesPageState(QObject* parent)
    : QObject(parent), container_(state::qml::stateContainer()), pageKey_(corelink::newRandomId()) {
  bind();
}

AddedRulesPageState::AddedRulesPageState(state::ProviderContainer& container, GlobalRuleActions* actions,
                                         QObject* parent)
    : QObject(parent), container_(&container), actions_(actions), pageKey_(corelink::newRandomId()) {
  bind();
}

// Cleared before the members are destroyed, so a coroutine that resumes later finds the page gone.
AddedRulesPageState::~AddedRulesPageState() { *alive_ = false; }

// Looked up on each use, so application actions set after the page was made are still found.
GlobalRuleActions* AddedRulesPageState::actions() const { return actions_ ? actions_ : appGlobalRuleActions(); }

void AddedRulesPageState::bind() {
  if (!container_) return;
  auto& c = *container_;
  // Made before the listeners and the first rebuild, since its own listener is attached below and
  // rows read the selection.
  selection_.emplace(c, pageKey_.toStdString());
  auto again = [this](const auto&, const auto&) { rebuild(); };
  subscriptions_.push_back(c.listen<state::AsyncValue<state::RuleList>>(state::globalRulesProvider, again));
  subscriptions_.push_back(c.listen<std::optional<models::Profile>>(state::currentProfileProvider, again));
  subscriptions_.push_back(selection_->listen([this] { emit changed(); }));
  rebuild();
}

void AddedRulesPageState::rebuild() {
  auto& c = *container_;
  rules_ = c.notifier(state::globalRulesProvider)->rulesOrEmpty().items();
  const auto current = c.read(state::currentProfileProvider);
  currentProfileId_ = current ? std::optional<std::int64_t>(current->id) : std::nullopt;
  // The marks follow the current profile's choices.
  if (currentProfileId_ != choicesOf_) {
    choices_.reset();
    choicesOf_ = currentProfileId_;
    if (currentProfileId_)
      choices_.emplace(c.listen<models::CustomOverwriteDate>(state::customOverwriteDateProvider(*currentProfileId_),
                                                             [this](const auto&, const auto&) { emit changed(); }));
  }
  emit changed();
}

QString AddedRulesPageState::title() const { return pageTexts().addedRules(); }
QString AddedRulesPageState::emptyText() const { return pageTexts().nullTip(pageTexts().rule()); }

bool AddedRulesPageState::hasSelection() const { return selection_ && !selection_->empty(); }

AddedRulesPageState::RowMark AddedRulesPageState::markOf(int index) const {
  if (index < 0 || index >= count()) return {};
  const models::Rule& rule = rules_[std::size_t(index)];
  // Stays empty without a current profile, as there is then no set of policies to judge a target
  // by.
  RuleCheck check;
  if (currentProfileId_) {
    const std::int64_t id = *currentProfileId_;
    auto* c = container_;
    check = [c, id](const models::Rule& r) {
      // The check answers whether the target is invalid, hence the negation of the provider's
      // value.
      return !c->read(state::customOverwriteTargetIsValidProvider(state::TargetKey{id, r.ruleTarget}));
    };
  }
  RuleThemeColours theme;
  theme.primary = argbOf(primary_);
  theme.secondary = argbOf(secondary_);
  // The tertiary colour is passed on only when it is a valid QColor; otherwise the theme keeps its
  // own default for it.
  if (tertiary_.isValid()) theme.tertiary = argbOf(tertiary_);
  theme.error = argbOf(error_);
  const RuleTargetStyle style = ruleTargetStyle(rule, true, check, theme);
  return {style.invalid, QColor::fromRgba(style.colour)};
}

QVariantList AddedRulesPageState::rows() const {
  QVariantList out;
  for (int i = 0; i < count(); ++i) {
    const models::Rule& r = rules_[std::size_t(i)];
    const RowMark mark = markOf(i);
    out.push_back(QVariantMap{
        {QStringLiteral("typeName"), QString::fromStdString(std::string(models::valueName(r.ruleAction)))},
        {QStringLiteral("payload"), QString::fromStdString(shownRulePayload(r))},
        {QStringLiteral("target"), QString::fromStdString(shownRuleTarget(r).value_or(""))},
        {QStringLiteral("targetColor"), mark.colour},
        {QStringLiteral("invalid"), mark.invalid},
        {QStringLiteral("selected"), selection_ && selection_->contains(std::to_string(r.id))}});
  }
  return out;
}

void AddedRulesPageState::setPrimaryColor(const QColor& c) {
  if (c == primary_) return;
  primary_ = c;
  emit changed();
}
void AddedRulesPageState::setSecondaryColor(const QColor& c) {
  if (c == secondary_) return;
  secondary_ = c;
  emit changed();
}
void AddedRulesPageState::setTertiaryColor(const QColor& c) {
  if (c == tertiary_) return;
  tertiary_ = c;
  emit changed();
}
void AddedRulesPageState::setErrorColor(const QColor& c) {
  if (c == error_) return;
  error_ = c;
  emit changed();
}

template <class Make>
void AddedRulesPageState::run(Make make) {
  auto* a = actions();
  if (!a) return;
  // The lambda captures nothing and takes all it needs as parameters: those are copied into the
  // coroutine's frame, while captures would die with this temporary at the end of the statement.
  // The returned task is dropped and the coroutine runs on by itself.
  [](std::weak_ptr<bool> alive, GlobalRuleActions* a, Make make) -> QCoro::Task<void> {
    try {
      // `make` also lives in the frame, so whatever it captured stays valid until the task has
      // finished.
      auto task = make(a);
      co_await std::move(task);
    } catch (...) {
      // Shown as editGlobalRule shows its own failures, while the page is shown.
      if (isAlive(alive)) a->showFailure(std::current_exception());
    }
  }(alive_, a, std::move(make));
}

void AddedRulesPageState::add() {
  std::weak_ptr<bool> alive = alive_;
  // The second argument lets the action ask, after its dialog and its writes, whether the page is
  // still there to show a failure on.
  run([alive](GlobalRuleActions* a) { return a->editGlobalRule(std::nullopt, [alive] { return isAlive(alive); }); });
}

void AddedRulesPageState::tap(int index) {
  // With a selection a tap must not open the dialog, so this comes before the rule is looked up.
  if (hasSelection()) return toggle(index);
  if (index < 0 || index >= count()) return;
  // A copy, because a rebuild may replace `rules_` while the dialog is open.
  const models::Rule rule = rules_[std::size_t(index)];
  std::weak_ptr<bool> alive = alive_;
  run([rule, alive](GlobalRuleActions* a) { return a->editGlobalRule(rule, [alive] { return isAlive(alive); }); });
}

void AddedRulesPageState::toggle(int index) {
  if (!selection_ || index < 0 || index >= count()) return;
  selection_->toggle(std::to_string(rules_[std::size_t(index)].id));
}

void AddedRulesPageState::selectAll() {
  if (!selection_) return;
  std::vector<std::string> all;
  for (const auto& r : rules_) all.push_back(std::to_string(r.id));
  selection_->selectAll(all);
}

void AddedRulesPageState::deleteSelected() {
  if (!selection_) return;
  std::vector<std::int64_t> ids;
  // Turns back the decimal ids that toggle and selectAll put in: rule 42 is selected as "42".
  // Other text would make stoll throw.
  for (const auto& t : selection_->texts()) ids.push_back(std::stoll(t));
  std::weak_ptr<bool> alive = alive_;
  // Points into the page itself, so it may be followed only after the flag has been tested, as the
  // callback below does.
  PageSelection* selection = &*selection_;
  run([ids, alive, selection](GlobalRuleActions* a) {
    return a->deleteSelectedGlobalRules(ids, [alive, selection] {
      if (isAlive(alive)) selection->clear();
    });
  });
}

void AddedRulesPageState::move(int from, int to) {
  run([from, to](GlobalRuleActions* a) { return a->moveGlobalRule(from, to); });
}

int AddedRulesPageState::dropIndex(int from, double centreY, double rowHeight) const {
  return reorderDropIndex(from, centreY, rowHeight, count());
}

bool AddedRulesPageState::back() {
  if (hasSelection()) {
    // The first back only drops the selection; the next one finds none and returns true.
    selection_->clear();
    return false;
  }
  return true;
}

}  // namespace tarvolen::editors
