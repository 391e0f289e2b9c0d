// The plan helpers of the store: the prices a filter offers, a plan holding only some of its prices, the period
// names, the feature lines of a plan's description, the period a card keeps, and the card grid.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <QString>
#include <QStringList>

#include "app/account/panel_records.h"

namespace tarvolen::account {

enum class PlanFilter { all, recurring, oneTime };

// purchasablePrices narrowed: recurring drops "onetime_price", oneTime keeps only it.
std::vector<PlanPrice> pricesForPlanFilter(const PanelPlan& plan, PlanFilter filter);
PanelPlan copyPlanWithPrices(const PanelPlan& plan, std::vector<PlanPrice> prices);
// "Monthly", ...; a key not in the table as it is.
QString planPeriodName(const std::string& period);
// The description as plain text, one line per feature: one list mark off each line, blank lines, the plan's own
// name and the generic plan label dropped.
QStringList planFeatureLines(const PanelPlan& plan);
// The offered price with the same period as `selected`, else the first offered one, else none.
std::optional<PlanPrice> ensureSelectedPeriod(const std::optional<PlanPrice>& selected, const PanelPlan& plan,
                                              PlanFilter filter);

// Three columns from 900 px, two from 620 px, else one; 16 px between columns and rows.
int planGridColumns(double width);
double planGridCardWidth(double width);

}  // namespace tarvolen::account
