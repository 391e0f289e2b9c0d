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
// The theme's error colour above 80 %, else none.
std::optional<QColor> usageWarningColor(const QColor& errorColor, double ratio);
// "1.5 GB".
QString formatBytesSpaced(std::int64_t bytes);
// YYYY-MM-DD.
QString dateText(const QDateTime& date);

}  // namespace tarvolen::account
