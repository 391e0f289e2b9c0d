/*
 * Turns connectivity reports into provider updates: the local address, and the counter that asks
 * for a public-IP check. onConnectivityChanged starts refreshLocalIp without waiting for it and
 * raises networkChanged_, which runCheckIp later reads to decide whether a repeated check while
 * disconnected can be skipped. The alive_ flag is shared with suspended coroutines, so they can
 * tell after a wait that the object is gone.
 */
#include "app/state/http/network_status.h"

#include <algorithm>
#include <utility>

#include <QNetworkInterface>

#include "app/state/logger/app_logger.h"
#include "app/state/providers/app_state.h"
#include "app/state/providers/other_state.h"
#include "app/state/providers/run_state.h"
#include "app/state/utils/clock.h"

namespace tarvolen::state {

namespace {

bool isIpv4(const QHostAddress& a) { return a.protocol() == QAbstractSocket::IPv4Protocol; }

bool hasIpv4(const InterfaceAddresses& i) { return std::any_of(i.addresses.begin(), i.addresses.end(), isIpv4); }

bool isPreferred(const InterfaceAddresses& i) {
  const QString name = i.name.toLower();
  return name.contains(QStringLiteral("wlan")) || name.contains(QStringLiteral("wi-fi")) ||
         name == QStringLiteral("en0") || name == QStringLiteral("eth0");
}

const char* kindName(ConnectionKind k) {
  switch (k) {
    case ConnectionKind::wifi: return "wifi";
    case ConnectionKind::ethernet: return "ethernet";
    case ConnectionKind::mobile: return "mobile";
    case ConnectionKind::vpn: return "vpn";
    case ConnectionKind::bluetooth: return "bluetooth";
    case ConnectionKind::other: return "other";
    case ConnectionKind::none: return "none";
  }
  return "other";
}

}  // namespace

QString chooseLocalIp(std::vector<InterfaceAddresses> interfaces) {
  // Preference outranks IPv4: "wlan0" with only an IPv6 address sorts ahead of "eth1" with an IPv4
  // one, and its IPv6 address is then returned. The stable sort keeps the given order among
  // equals.
  std::stable_sort(interfaces.begin(), interfaces.end(), [](const InterfaceAddresses& a, const InterfaceAddresses& b) {
    if (isPreferred(a) != isPreferred(b)) return isPreferred(a);
    return hasIpv4(a) && !hasIpv4(b);
  });
  for (auto& i : interfaces) {
    // A preferred interface without an address must not end the search, so the next one in order
    // is tried.
    if (i.addresses.empty()) continue;
    std::stable_partition(i.addresses.begin(), i.addresses.end(), isIpv4);
    return i.addresses.front().toString();
  }
  return QString();
}

std::vector<InterfaceAddresses> listInterfaces() {
  std::vector<InterfaceAddresses> out;
  for (const QNetworkInterface& i : QNetworkInterface::allInterfaces()) {
    InterfaceAddresses entry;
    entry.name = i.humanReadableName();
    for (const QNetworkAddressEntry& a : i.addressEntries()) entry.addresses.push_back(a.ip());
    out.push_back(std::move(entry));
  }
  return out;
}

QString connectionKindsText(const std::vector<ConnectionKind>& kinds) {
  QString text = QStringLiteral("[");
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    if (i > 0) text += QStringLiteral(", ");
    text += QLatin1String(kindName(kinds[i]));
  }
  return text + QStringLiteral("]");
}

NetworkStatus::NetworkStatus(ProviderContainer& container, AppLogger& logger, Clock& clock, ListInterfaces list)
    : container_(container), logger_(logger), clock_(clock), list_(std::move(list)) {}

NetworkStatus::~NetworkStatus() { *alive_ = false; }

void NetworkStatus::onConnectivityChanged(const std::vector<ConnectionKind>& kinds) {
  logger_.logAppMessage(QStringLiteral("connectivityChanged ") + connectionKindsText(kinds), models::LogLevel::info);
  // Not awaited: the address shows when it is read.
  [](NetworkStatus* self, std::shared_ptr<bool> alive) -> QCoro::Task<void> {
    if (*alive) co_await self->refreshLocalIp();
  }(this, alive_);
  // Whatever the VPN did, the address seen from outside may differ now.
  networkChanged_ = true;
  const bool hasVpn = std::find(kinds.begin(), kinds.end(), ConnectionKind::vpn) != kinds.end();
  // A VPN coming or going asks for no check by itself: its own switch does.
  if (hasVpn == hasVpn_) {
    // hasVpn_ starts as false, so a first report without a VPN raises the counter and a first
    // report with one does not.
    auto counter = container_.notifier(checkIpNumProvider);
    counter->setState(container_.read(checkIpNumProvider) + 1);
  }
  hasVpn_ = hasVpn;
}

QCoro::Task<void> NetworkStatus::refreshLocalIp() {
  std::shared_ptr<bool> alive = alive_;
  // No value means the address is being read; an empty string, set below, means the read found
  // none.
  container_.notifier(localIpProvider)->setState(std::nullopt);
  co_await clock_.sleep(kLocalIpSettle);
  // The flag is tested through the coroutine's own copy, because after the wait the members may
  // already be destroyed.
  if (!*alive) co_return;
  const QString ip = chooseLocalIp(list_ ? list_() : std::vector<InterfaceAddresses>{});
  container_.notifier(localIpProvider)->setState(ip.toStdString());
}

QCoro::Task<void> NetworkStatus::runCheckIp(QNetworkAccessManager& http, std::vector<IpLookupService> services) {
  if (!container_.read(initProvider)) co_return;
  // lastCheckWhileStarted_ is empty before the first check, and an empty optional does not equal
  // false, so that check is not skipped even while disconnected.
  const bool started = container_.read(isStartProvider);
  // Disconnected both times on the same network: the public address cannot have changed.
  if (!started && lastCheckWhileStarted_ == false && !networkChanged_ &&
      container_.read(networkDetectionProvider).ipInfo)
    co_return;
  lastCheckWhileStarted_ = started;
  // Cleared before the lookup is awaited: a network change that arrives during the lookup raises
  // the flag again and still counts for the next check.
  networkChanged_ = false;
  co_await runNetworkDetection(container_, http, std::move(services), logger_, clock_);
}

}  // namespace tarvolen::state
