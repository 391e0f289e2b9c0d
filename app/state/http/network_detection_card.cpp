/*
 * Scales the dashboard cards with the text size and mirrors the network detection provider into a
 * QObject for the interface. The constructor copies the current state once; after that the
 * subscription overwrites both fields before it emits changed, so the derived properties are read
 * from one consistent state.
 */
#include "app/state/http/network_detection_card.h"

#include <algorithm>

#include "app/state/global/global_app_state.h"
#include "app/state/http/ip_lookup.h"
#include "app/state/providers/other_state.h"

namespace tarvolen::state {

namespace {

// Half of the text's growth reaches the layout: a text scale of 1.4 gives a factor of 1.2.
double scaleFactor(double textScale) { return (textScale - 1) * 0.5 + 1; }

}  // namespace

double shrinkSizeForTextScale(double size, double textScale) { return size * std::min(1.0, scaleFactor(textScale)); }

// Two rows at text scale 1 give 2 × (160 + 14) − 14 = 334; zero rows would give −14 and are raised
// to 0.
double dashboardCardHeight(int rows, double textScale) {
  const double gap = shrinkSizeForTextScale(14, textScale);
  return std::max(0.0, rows * (160 * scaleFactor(textScale) + gap) - gap);
}

NetworkDetectionCard::NetworkDetectionCard(QObject* parent, ProviderContainer* container) : QObject(parent) {
  if (!container) container = GlobalAppState::instance().container();
  if (!container) return;
  const auto& now = container->read(networkDetectionProvider);
  isLoading_ = now.isLoading;
  info_ = now.ipInfo;
  subscription_ = container->listen<models::NetworkDetectionState>(
      networkDetectionProvider, [this](const models::NetworkDetectionState&, const models::NetworkDetectionState& next) {
        isLoading_ = next.isLoading;
        info_ = next.ipInfo;
        emit changed();
      });
}

NetworkDetectionCard::~NetworkDetectionCard() = default;

QString NetworkDetectionCard::flag() const {
  return info_ ? countryFlag(QString::fromStdString(info_->countryCode)) : QString();
}

QString NetworkDetectionCard::ip() const {
  return info_ ? QString::fromStdString(info_->ip) : QString();
}

}  // namespace tarvolen::state
