// The plan rules of the dashboard: which subscription is shown, whether a plan is active, the reset offer and the
// renewal offer, and the texts of the plan summary (expiry, usage, reset countdown) at a given time.
#pragma once

#include <cstdint>
#include <optional>

#include <QDateTime>
#include <QString>

#include "app/account/panel_ops.h"
#include "app/account/panel_records.h"

namespace tarvolen::screens::dashboard {

using account::PanelPlan;
using account::PanelState;
using account::PanelSubscription;
using account::PlanPrice;

// The live subscription, else the snapshot.
const PanelSubscription* shownSubscription(const PanelState& state);
// The account's plan rules, shared with the Mine page.
using account::currentPlanOffer;
using account::trafficResetOffer;
using account::usedTrafficRatio;
bool hasActivePlan(const PanelState& state);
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
