// Platform queries whose answers are constant on this platform.
#pragma once

#include <optional>

#include <QByteArray>
#include <QString>

namespace tarvolen::state {

class SystemHelper {
 public:
  static SystemHelper& instance();

  // The platform flag asked before secure-storage reads and after a failed core start.
  bool platformFlag() const { return false; }
  // The icon of a connection's process: there is none here.
  std::optional<QByteArray> processIcon(const QString& /*process*/) const { return std::nullopt; }
  // Whether battery optimisation is disabled: the platform gives no answer.
  std::optional<bool> batteryOptimizationDisabled() const { return std::nullopt; }
};

}  // namespace tarvolen::state
