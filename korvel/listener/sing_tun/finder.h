// Interface finding while a TUN captures the machine's traffic: the kernel's own connections must leave through
// a physical interface, never back into the TUN.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "korvel/common/base/addr.h"
#include "korvel/component/dialer/dialer.h"
#include "korvel/component/iface/iface.h"
#include "platform/tun/tun.h"

namespace korvel::listener::sing_tun {

// Answers the platform's questions about interfaces from the kernel's interface cache.
class defaultInterfaceFinder {
 public:
  Error Update();
  std::vector<iface::Interface> Interfaces();
  Result<iface::Interface> ByName(const std::string& name);
  Result<iface::Interface> ByIndex(int index);
  Result<iface::Interface> ByAddr(const IP& addr);
};
defaultInterfaceFinder& DefaultInterfaceFinder();

// Installed into the dialer while a TUN with auto-detect-interface runs.
class cDialerInterfaceFinder final : public dialer::InterfaceFinder {
 public:
  // current: the monitor's current default interface name (empty when none).
  cDialerInterfaceFinder(std::string tunName, std::function<std::string()> current)
      : tunName_(std::move(tunName)), current_(std::move(current)) {}
  std::string FindInterfaceName(const IP& destination) override;
  std::string DefaultInterfaceName(const IP& addr);

 private:
  std::string tunName_;
  std::function<std::string()> current_;
};

// The default-interface monitor's change callback.
void defaultInterfaceChanged(const std::optional<platform::tun::DefaultInterface>& now);

}  // namespace korvel::listener::sing_tun
