/*
 * Turns a plan's stored prices, period keys and HTML description into what a plan card can show
 * and offer. The filter narrows the purchasable prices, the selection rule picks one of that
 * narrowed list, and the text helpers give display lines. Results are returned by value, so a
 * caller may keep them after the plan is gone.
 */
#include "app/account/screens/plans/plan_offers.h"

#include <QRegularExpression>

#include "app/account/api/html_text.h"
#include "app/account/panel_ops.h"
#include "app/l10n/app_localizations.h"

namespace tarvolen::account {

std::vector<PlanPrice> pricesForPlanFilter(const PanelPlan& plan, PlanFilter filter) {
  std::vector<PlanPrice> out;
  for (auto& p : purchasablePrices(plan)) {
    const bool oneTime = p.period == "onetime_price";
    // For a filter other than all, a price stays when the inner test holds: recurring with
    // "month_price" gives true != false and keeps it, with "onetime_price" true != true and drops
    // it. Any other key, "reset_price" included, counts as recurring.
    if (filter == PlanFilter::all || (filter == PlanFilter::recurring) != oneTime) out.push_back(std::move(p));
  }
  return out;
}

PanelPlan copyPlanWithPrices(const PanelPlan& plan, std::vector<PlanPrice> prices) {
  PanelPlan copy = plan;
  copy.prices = std::move(prices);
  return copy;
}

QString planPeriodName(const std::string& period) {
  const l10n::AppLocalizations m;
  if (period == "month_price") return m.monthly();
  if (period == "quarter_price") return m.quarterly();
  if (period == "half_year_price") return m.halfYearly();
  if (period == "year_price") return m.yearly();
  if (period == "two_year_price") return m.twoYearly();
  if (period == "three_year_price") return m.threeYearly();
  if (period == "onetime_price") return m.oneTime();
  if (period == "reset_price") return m.resetTraffic();
  return QString::fromStdString(period);
}

QStringList planFeatureLines(const PanelPlan& plan) {
  const QString text = htmlToPlainText(QString::fromStdString(plan.content));
  if (text.isEmpty()) return {};
  // Anchored to the start, so "- * Fast" becomes "* Fast". A mark behind leading blanks stays, as
  // the trim comes after.
  static const QRegularExpression mark(QStringLiteral("^[•·\\-*]\\s*"));
  const QString name = QString::fromStdString(plan.name).trimmed().toLower();
  const QString generic = QStringLiteral("轻量套餐");
  QStringList out;
  for (QString line : text.split(u'\n')) {
    line = line.replace(mark, QString()).trimmed();
    if (line.isEmpty()) continue;
    const QString key = line.toLower();
    if (key == name || key == generic) continue;
    out << line;
  }
  return out;
}

std::optional<PlanPrice> ensureSelectedPeriod(const std::optional<PlanPrice>& selected, const PanelPlan& plan,
                                              PlanFilter filter) {
  const std::vector<PlanPrice> offered = pricesForPlanFilter(plan, filter);
  // Periods alone are compared and the offered entry is returned, so a choice made at 1000 follows
  // the plan to 1200.
  if (selected)
    for (const auto& p : offered)
      if (p.period == selected->period) return p;
  if (offered.empty()) return std::nullopt;
  return offered.front();
}

int planGridColumns(double width) { return width >= 900 ? 3 : width >= 620 ? 2 : 1; }

// The gaps come off before the division: 700 px gives two columns of (700 - 16) / 2 = 342.
double planGridCardWidth(double width) {
  const int c = planGridColumns(width);
  return (width - 16.0 * (c - 1)) / c;
}

}  // namespace tarvolen::account
