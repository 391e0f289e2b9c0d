/*
 * Builds the plan cards from the session's plans, the currency symbol of the service config, the
 * filter and the price chosen per plan. View, body and cards are derived in rebuild(), which
 * session and config changes, a new filter, a chip choice and a refresh all lead to, and which
 * ends with changed(). The choices in selected_ carry over from one rebuild to the next, while
 * offered_ and cards_ are made anew with matching indexes, the ones selectPrice and purchase
 * receive. Without a container rebuild() returns at once and the cards stay empty.
 */
#include "app/account/screens/plans/plans_page_state.h"

#include "app/account/api/panel_error.h"
#include "app/account/panel_ops.h"
#include "app/account/panel_providers.h"
#include "app/account/screens/checkout/checkout_state.h"
#include "app/account/session/panel_session.h"
#include "app/account/views/store_views.h"
#include "app/state/qml/state_scope.h"

namespace tarvolen::account {

PlansPageState::PlansPageState(QObject* parent) : QObject(parent) {
  container_ = state::qml::stateContainer();
  bind();
}

PlansPageState::PlansPageState(state::ProviderContainer& container, OpenCheckout open, QObject* parent)
    : QObject(parent), container_(&container), open_(std::move(open)) {
  bind();
}

void PlansPageState::bind() {
  if (!open_)
    open_ = [](PanelPlan plan, std::optional<PlanPrice> price) { return openCheckout(std::move(plan), price); };
  if (!container_) return;
  subscriptions_.push_back(container_->listen<state::AsyncValue<PanelState>>(
      panelSessionProvider, [this](const auto&, const auto&) { rebuildSoon_.request(); }));
  // The price texts carry the config's currency symbol, so a new config needs new cards as well.
  subscriptions_.push_back(container_->listen<ServiceConfig>(
      serviceConfigProvider, [this](const auto&, const auto&) { rebuildSoon_.request(); }));
  rebuild();
}

void PlansPageState::setFilterIndex(int index) {
  // The range check guards the cast below: 0, 1 and 2 must stay in the order of PlanFilter's
  // values.
  if (index < 0 || index > 2 || index == filterIndex()) return;
  filter_ = static_cast<PlanFilter>(index);
  rebuild();
}

const std::optional<PlanPrice>& PlansPageState::selectedPrice(std::int64_t planId) const {
  // Static, so that the reference returned for an unknown plan stays valid. A reference into
  // selected_ lasts until the next rebuild replaces the map.
  static const std::optional<PlanPrice> none;
  const auto it = selected_.find(planId);
  return it == selected_.end() ? none : it->second;
}

void PlansPageState::rebuild() {
  if (!container_) return;
  const auto session = container_->read(panelSessionProvider);
  const PanelState* s = session.valueOrNull();
  refreshEnabled_ = !s || !s->loadingSections.contains(PanelAccountData::plans);
  // Cleared before the cases, so a failed or signed-out session leaves no old card behind.
  // selected_ is left alone there, and the choices are back when the list returns.
  offered_.clear();
  cards_.clear();
  body_ = QStringLiteral("none");
  errorText_.clear();
  // The error is tested first and wins over a value the session may still hold.
  if (session.hasError()) {
    view_ = QStringLiteral("failed");
    errorText_ = panelErrorText(session.error());
  } else if (!s) {
    view_ = QStringLiteral("loading");
  } else if (!s->configured || !s->authenticated) {
    view_ = QStringLiteral("signedOut");
  } else {
    view_ = QStringLiteral("list");
    // A plan with no price under the filter gets no card; skipping it here rather than in the loop
    // below keeps offered_[i] and cards_[i] the same plan.
    for (const auto& plan : s->plans)
      if (!pricesForPlanFilter(plan, filter_).empty()) offered_.push_back(plan);
    // A card lives with its plan: the choices of plans no longer listed go.
    std::map<std::int64_t, std::optional<PlanPrice>> kept;
    const QString symbol = QString::fromStdString(container_->read(serviceConfigProvider).currencySymbol);
    for (const auto& plan : offered_) {
      auto& choice = kept[plan.id];
      // A monthly choice under the one-time filter moves to the plan's first one-time price, and
      // stays there when the filter goes back to all, as that price is still offered.
      choice = ensureSelectedPeriod(selectedPrice(plan.id), plan, filter_);
      QVariantList chips;
      for (const auto& p : pricesForPlanFilter(plan, filter_))
        chips << QVariantMap{{QStringLiteral("title"), planPeriodName(p.period)},
                             {QStringLiteral("selected"), choice && *choice == p}};
      cards_ << QVariantMap{
          {QStringLiteral("id"), QVariant::fromValue(plan.id)},
          {QStringLiteral("name"), QString::fromStdString(plan.name)},
          {QStringLiteral("priceText"), choice ? formatMoney(choice->amount, symbol) : QString()},
          {QStringLiteral("periodText"), choice ? planPeriodName(choice->period) : QString()},
          {QStringLiteral("chips"), chips},
          {QStringLiteral("features"), planFeatureLines(plan)},
          {QStringLiteral("canPurchase"), choice.has_value()}};
    }
    selected_ = std::move(kept);
    const bool ready = isPanelSectionReady(*s, PanelAccountData::plans);
    // Plans in hand keep the grid during a reload; placeholders need an empty list. A section
    // neither ready nor loading stays at "none".
    if (!offered_.empty()) body_ = QStringLiteral("grid");
    else if (ready) body_ = QStringLiteral("empty");
    else if (s->loadingSections.contains(PanelAccountData::plans)) body_ = QStringLiteral("placeholders");
  }
  emit changed();
}

void PlansPageState::refresh() {
  if (!container_ || !refreshEnabled_) return;
  auto running = container_->notifier(panelSessionProvider)->refreshPanelSection(PanelAccountData::plans);
  (void)running;
  // The refresh is not awaited; rebuilding now shows whatever loading state it has already set.
  rebuild();
}

void PlansPageState::retry() {
  if (container_) container_->invalidate(panelSessionProvider);
}

void PlansPageState::selectPrice(int cardIndex, int chipIndex) {
  if (cardIndex < 0 || cardIndex >= static_cast<int>(offered_.size())) return;
  const PanelPlan& plan = offered_[static_cast<std::size_t>(cardIndex)];
  const auto prices = pricesForPlanFilter(plan, filter_);
  if (chipIndex < 0 || chipIndex >= static_cast<int>(prices.size())) return;
  selected_[plan.id] = prices[static_cast<std::size_t>(chipIndex)];
  // Must come last: rebuild() clears offered_, which `plan` refers to.
  rebuild();
}

void PlansPageState::purchase(int cardIndex) {
  if (cardIndex < 0 || cardIndex >= static_cast<int>(offered_.size())) return;
  const PanelPlan& plan = offered_[static_cast<std::size_t>(cardIndex)];
  const auto& choice = selectedPrice(plan.id);
  if (!choice) return;
  // The checkout receives copies, so a rebuild while it is open changes neither its plan nor its
  // price.
  auto running = open_(copyPlanWithPrices(plan, pricesForPlanFilter(plan, filter_)), choice);
  (void)running;
}

}  // namespace tarvolen::account
