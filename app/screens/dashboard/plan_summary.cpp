/*
 * Decides which subscription the dashboard shows and turns it into display texts. The live record
 * wins over the snapshot, and the plan checks build on that choice. The summary takes the current
 * time from its caller and hands the reset date to the countdown, which works in microseconds.
 */
#include "app/screens/dashboard/plan_summary.h"

#include <algorithm>
#include <cmath>

#include "app/account/panel_ops.h"
#include "app/l10n/app_localizations.h"

namespace tarvolen::screens::dashboard {

using account::PanelAccountData;

namespace {

constexpr std::int64_t kMinuteUs = 60'000'000;
constexpr std::int64_t kHourUs = 3'600'000'000;
constexpr std::int64_t kDayUs = 86'400'000'000;
constexpr std::int64_t kUrgentUs = 259'200'000'000;

QString dash() { return QStringLiteral("—"); }

}  // namespace

// The pointer refers into `state`, so it is valid only while that state lives and keeps its
// subscription.
const PanelSubscription* shownSubscription(const PanelState& state) {
  if (state.subscription) return &*state.subscription;
  if (state.subscriptionSnapshot) return &*state.subscriptionSnapshot;
  return nullptr;
}

bool hasActivePlan(const PanelState& state) {
  const PanelSubscription* s = shownSubscription(state);
  // A traffic allowance above zero counts as a plan even when no plan record is attached.
  return s && s->enabled && (s->plan.has_value() || s->transferEnable > 0);
}

bool showsNoPlanCard(const std::optional<PanelState>& state) {
  // Until the subscription section is ready, a missing plan may only mean it has not loaded, so
  // the card waits.
  return state && state->configured && !hasActivePlan(*state) &&
         account::isPanelSectionReady(*state, PanelAccountData::subscription);
}

ResetCountdown resetCountdown(const std::optional<QDateTime>& nextResetAt, const QDateTime& now) {
  const l10n::AppLocalizations m;
  if (!nextResetAt) return {m.trafficResetUnavailable(), false};
  const std::int64_t d = (nextResetAt->toMSecsSinceEpoch() - now.toMSecsSinceEpoch()) * 1000;
  // Exactly 72 hours is not yet urgent; a past date gives a negative value and is.
  const bool urgent = d < kUrgentUs;
  if (d < 1) return {m.trafficResetDue(), urgent};
  const std::int64_t days = d / kDayUs;
  // Hours left after whole days: 25 hours gives 1 day and 25 - 24 = 1 hour.
  const std::int64_t hours = d / kHourUs - 24 * days;
  const std::int64_t minutes = (d / kMinuteUs) % 60;
  auto n = [](std::int64_t v) { return QString::number(v); };
  if (days > 0) return {m.trafficResetInDaysHours(n(days), n(hours)), urgent};
  // Under an hour, minutes round up, so 30 seconds reads as 1 minute, not 0.
  if (hours < 1) return {m.trafficResetInMinutes(n((d + kMinuteUs - 1) / kMinuteUs)), urgent};
  return {m.trafficResetInHoursMinutes(n(hours), n(minutes)), urgent};
}

PlanSummary planSummary(const PanelSubscription* s, const QDateTime& now) {
  PlanSummary out;
  if (!s) {
    out.expiresText = out.usedText = out.percentText = out.countdownText = dash();
    return out;
  }
  const l10n::AppLocalizations m;
  out.expiresText = s->expiredAt ? account::dateText(*s->expiredAt) : m.neverExpires();
  out.usedText = account::formatBytesSpaced(s->upload + s->download) + QStringLiteral(" / ") +
                 account::formatBytesSpaced(s->transferEnable);
  out.ratio = usedTrafficRatio(*s);
  // Only whether a colour comes back matters here; the red passed in is not used further.
  out.warning = account::usageWarningColor(QColor(Qt::red), out.ratio).has_value();
  // Rounded to the nearest whole percent: 0.336 becomes 34%.
  out.percentText = QString::number(static_cast<int>(std::lround(out.ratio * 100))) + QLatin1Char('%');
  if (s->expiredAt) {
    const ResetCountdown c = resetCountdown(s->nextResetAt, now);
    out.countdownText = c.text;
    out.countdownUrgent = c.urgent;
  }
  return out;
}

}  // namespace tarvolen::screens::dashboard
