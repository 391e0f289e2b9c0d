// The name of the current Wi-Fi network: a small source interface, and NetworkManager's over the system D-Bus.
#pragma once

#include <optional>

#include <QString>
#include <qcoro/qcorotask.h>

namespace tarvolen::platform {

class WifiSsidSource {
 public:
  virtual ~WifiSsidSource() = default;
  // The SSID of the active Wi-Fi connection, or nothing (no Wi-Fi, no bus, no answer within its time-out).
  virtual QCoro::Task<std::optional<QString>> getSsid() = 0;
};

// Asks NetworkManager for its wireless devices' active access point. Every call has a 2 s time-out.
class NetworkManagerSsidSource final : public WifiSsidSource {
 public:
  QCoro::Task<std::optional<QString>> getSsid() override;
};

}  // namespace tarvolen::platform
