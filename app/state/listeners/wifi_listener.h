// The Wi-Fi listener: on each connectivity change, the current network's name when the machine is on Wi-Fi.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "app/state/container/container.h"
#include "platform/wifi/wifi_ssid.h"

namespace tarvolen::state {

class AppLogger;

enum class ConnectionKind { wifi, ethernet, mobile, vpn, bluetooth, other, none };

class WifiListener {
 public:
  // `next` is the connectivity listener the list is handed on to.
  WifiListener(ProviderContainer& container, platform::WifiSsidSource& source, AppLogger& logger,
               std::function<void(const std::vector<ConnectionKind>&)> next = {});
  ~WifiListener();
  void onConnectivityChanged(const std::vector<ConnectionKind>& kinds);

 private:
  QCoro::Task<void> querySsid();

  ProviderContainer& container_;
  platform::WifiSsidSource& source_;
  AppLogger& logger_;
  std::function<void(const std::vector<ConnectionKind>&)> next_;
  std::shared_ptr<bool> alive_;
};

}  // namespace tarvolen::state
