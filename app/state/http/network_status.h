// The machine's network as the application shows it: the connectivity callback (local address re-read, public-IP
// check asked unless a VPN came or went), the choice of the local address, and the public-IP check's own steps in
// front of the lookup race.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QHostAddress>
#include <QString>
#include <QCoro/QCoroTask>

#include "app/state/container/container.h"
#include "app/state/http/ip_check.h"
#include "app/state/listeners/wifi_listener.h"

class QNetworkAccessManager;

namespace tarvolen::state {

class AppLogger;
class Clock;

struct InterfaceAddresses {
  QString name;
  std::vector<QHostAddress> addresses;
};

inline constexpr std::chrono::milliseconds kLocalIpSettle{300};

// A Wi-Fi or first wired interface ("wlan", "wi-fi", "en0", "eth0") before others, one with IPv4 before one
// without; the first with an address gives its first address, IPv4 first. "" when none has one.
QString chooseLocalIp(std::vector<InterfaceAddresses> interfaces);
// The machine's interfaces with their addresses.
std::vector<InterfaceAddresses> listInterfaces();
// "[wifi, vpn]".
QString connectionKindsText(const std::vector<ConnectionKind>& kinds);

class NetworkStatus {
 public:
  using ListInterfaces = std::function<std::vector<InterfaceAddresses>()>;

  NetworkStatus(ProviderContainer& container, AppLogger& logger, Clock& clock, ListInterfaces list = listInterfaces);
  ~NetworkStatus();
  NetworkStatus(const NetworkStatus&) = delete;
  NetworkStatus& operator=(const NetworkStatus&) = delete;

  // After the Wi-Fi listener: every change re-reads the local address; a change that keeps the VPN as it was
  // (present or absent) asks for a new public-IP check.
  void onConnectivityChanged(const std::vector<ConnectionKind>& kinds);
  // The local address cleared, re-read 300 ms later.
  QCoro::Task<void> refreshLocalIp();

  // Nothing before the core is initialised, nor while disconnected after a check that also ran disconnected and
  // still shows its result (unless the network changed since); otherwise the lookup race on `http`.
  QCoro::Task<void> runCheckIp(QNetworkAccessManager& http, std::vector<IpLookupService> services);

 private:
  ProviderContainer& container_;
  AppLogger& logger_;
  Clock& clock_;
  ListInterfaces list_;
  bool hasVpn_ = false;
  bool networkChanged_ = false;
  std::optional<bool> lastCheckWhileStarted_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tarvolen::state
