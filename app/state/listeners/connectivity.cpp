/*
 * Translates Qt's reachability and transport medium into the application's connection kinds and
 * hands them to a callback. Both Qt signals lead to report(), which drops a result equal to the
 * last one, so two signals for the same change cause one call.
 */
#include "app/state/listeners/connectivity.h"

namespace tarvolen::state {

std::vector<ConnectionKind> connectionKindsOf(QNetworkInformation::Reachability reachability,
                                              QNetworkInformation::TransportMedium medium) {
  using R = QNetworkInformation::Reachability;
  using M = QNetworkInformation::TransportMedium;
  // Only Disconnected gives none; an unknown or merely local reachability still goes by the
  // medium.
  if (reachability == R::Disconnected) return {ConnectionKind::none};
  switch (medium) {
    case M::WiFi: return {ConnectionKind::wifi};
    case M::Ethernet: return {ConnectionKind::ethernet};
    case M::Cellular: return {ConnectionKind::mobile};
    case M::Bluetooth: return {ConnectionKind::bluetooth};
    default: return {ConnectionKind::other};
  }
}

ConnectivityWatcher::ConnectivityWatcher(OnChange onChange, QObject* parent)
    : QObject(parent), onChange_(std::move(onChange)) {
  if (!QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::TransportMedium)) return;
  info_ = QNetworkInformation::instance();
  if (!info_) return;
  connect(info_, &QNetworkInformation::transportMediumChanged, this, [this] { report(); });
  connect(info_, &QNetworkInformation::reachabilityChanged, this, [this] { report(); });
  // This first report calls onChange from inside the constructor, so whatever the callback uses
  // must exist by then.
  report();
}

void ConnectivityWatcher::report() {
  auto kinds = connectionKindsOf(info_->reachability(), info_->transportMedium());
  if (reported_ && kinds == last_) return;
  reported_ = true;
  last_ = kinds;
  if (onChange_) onChange_(last_);
}

}  // namespace tarvolen::state
