// The plan rules of the dashboard: which subscription is shown, whether a plan is active, the reset offer and the
// renewal offer, and the texts of the plan summary (expiry, usage, reset countdown) at a given time.
#pragma once

#include <cstdint>
#include <optional>

#include <QDateTime>
#include <QString>

#include "app/account/panel_records.h"

namespace tarvolen::screens::dashboard {

using account::PanelPlan;
using account::PanelState;
using account::PanelSubscription;
using account::PlanPrice;

// The live subscription, else the snapshot.
const PanelSubscription* shownSubscription(const PanelState& state);
// 0..1; 0 without an allowance.
double usedTrafficRatio(const PanelSubscription& subscription);
bool hasActivePlan(const PanelState& state);
// The plan's "reset_price" once more than 80 % is used.
std::optional<PlanPrice> trafficResetOffer(const PanelState& state);
// The live plan holding only its purchasable prices.
std::optional<PanelPlan> currentPlanOffer(const PanelState& state);
// The "No plan yet" card replaces the connection card: a configured panel whose ready subscription section has
// no active plan. Without a configured panel nobody could ever connect.
bool showsNoPlanCard(const std::optional<PanelState>& state);

struct ResetCountdown {
  QString text;
  bool urgent = false;  // under 72 hours, or past: the error colour
};
ResetCountdown resetCountdown(const std::optional<QDateTime>& nextResetAt, const QDateTime& now);

// The summary block's texts for the shown subscription (none: dashes).
struct PlanSummary {
  QString expiresText;
  QString usedText;
  double ratio = 0;
  bool warning = false;  // the usage warning colour applies
  QString percentText;
  QString countdownText;  // empty when the subscription never expires
  bool countdownUrgent = false;
};
PlanSummary planSummary(const PanelSubscription* subscription, const QDateTime& now);

}  // namespace tarvolen::screens::dashboard
