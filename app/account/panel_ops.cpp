/*
 * Derives from a PanelState what the account screens show and offer, without changing it. A plan's
 * prices are split by period: "reset_price" goes to trafficResetOffer, the others pass through
 * purchasablePrices into currentPlanOffer.
 */
#include "app/account/panel_ops.h"

#include <algorithm>
#include <limits>

#include "app/models/core_data.h"

namespace tarvolen::account {

bool isPanelSectionReady(const PanelState& state, PanelAccountData section) {
  return !state.loadingSections.contains(section) && !state.sectionErrors.contains(section);
}

bool isTrafficExhausted(const PanelState& state) {
  if (!state.authenticated || !isPanelSectionReady(state, PanelAccountData::subscription)) return false;
  const auto& s = state.subscription;
  // Without a positive allowance, or with a negative count, nothing can be judged and the answer
  // is false.
  if (!s || !s->enabled || s->transferEnable <= 0 || s->upload < 0 || s->download < 0) return false;
  // The panel's counts can be anything: a sum past the int64 range saturates (a signed overflow is undefined).
  std::int64_t used = 0;
  if (__builtin_add_overflow(s->upload, s->download, &used)) used = std::numeric_limits<std::int64_t>::max();
  // Reaching the allowance exactly counts: 60 + 40 of 100 is exhausted.
  return used >= s->transferEnable;
}

std::vector<PlanPrice> purchasablePrices(const PanelPlan& plan) {
  std::vector<PlanPrice> out;
  for (const auto& p : plan.prices)
    if (p.period != "reset_price") out.push_back(p);
  return out;
}

double usedTrafficRatio(const PanelSubscription& s) {
  if (s.transferEnable < 1) return 0;
  // Adding as doubles avoids a signed overflow; the clamp below then caps overuse, so 150 of 100
  // gives 1.0.
  const double used = static_cast<double>(s.upload) + static_cast<double>(s.download);
  return std::clamp(used / static_cast<double>(s.transferEnable), 0.0, 1.0);
}

std::optional<PlanPrice> trafficResetOffer(const PanelState& state) {
  const auto& s = state.subscription;
  // The limit is strict: 80 of 100 gives no offer, 81 of 100 does if the plan has a reset price.
  if (!s || usedTrafficRatio(*s) <= 0.8 || !s->plan || s->plan->id <= 0) return std::nullopt;
  for (const auto& p : s->plan->prices)
    if (p.period == "reset_price") return p;
  return std::nullopt;
}

std::optional<PanelPlan> currentPlanOffer(const PanelState& state) {
  const auto& s = state.subscription;
  if (!s || !s->plan || s->plan->id <= 0) return std::nullopt;
  // Works on a copy, so narrowing the prices leaves the state's plan whole.
  PanelPlan offer = *s->plan;
  offer.prices = purchasablePrices(*s->plan);
  if (offer.prices.empty()) return std::nullopt;
  return offer;
}

std::optional<QColor> usageWarningColor(const QColor& errorColor, double ratio) {
  if (ratio > 0.8) return errorColor;
  return std::nullopt;
}

QString formatBytesSpaced(std::int64_t bytes) {
  const auto show = models::trafficShowOf(static_cast<double>(bytes));
  return QString::fromStdString(show.value + " " + show.unit);
}

// The ISO form begins with the date, so ten characters cut the time off; an invalid date gives an
// empty text.
QString dateText(const QDateTime& date) { return date.toString(Qt::ISODate).left(10); }

}  // namespace tarvolen::account
