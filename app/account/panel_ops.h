// The panel operations the dashboard and the Mine page share: section readiness, the exhausted allowance, the
// prices a plan sells, the usage warning colour and the byte and date texts.
#pragma once

#include <optional>
#include <vector>

#include <QColor>
#include <QDateTime>
#include <QString>

#include "app/account/panel_records.h"

namespace tarvolen::account {

// Neither loading nor failed.
bool isPanelSectionReady(const PanelState& state, PanelAccountData section);
bool isTrafficExhausted(const PanelState& state);
// Every price but "reset_price".
std::vector<PlanPrice> purchasablePrices(const PanelPlan& plan);
// (upload + download) / transferEnable within 0..1; 0 without an allowance.
double usedTrafficRatio(const PanelSubscription& subscription);
// The subscription plan's first "reset_price" once more than 80 % is used (a plan id above 0).
std::optional<PlanPrice> trafficResetOffer(const PanelState& state);
// The subscription's plan holding only its purchasable prices, when its id is above 0 and it sells any.
std::optional<PanelPlan> currentPlanOffer(const PanelState& state);
// The theme's error colour above 80 %, else none.
std::optional<QColor> usageWarningColor(const QColor& errorColor, double ratio);
// "1.5 GB".
QString formatBytesSpaced(std::int64_t bytes);
// YYYY-MM-DD.
QString dateText(const QDateTime& date);

}  // namespace tarvolen::account
