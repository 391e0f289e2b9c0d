// The engine device: the protocol engine between a stack device (inside) and a bind (outside), configured with
// the "set" text; its packet tasks start with Up. The AmneziaWG device is the same engine, its wire changed by the
// obfuscation keys of the text.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "korvel/component/netstack/device.h"
#include "korvel/transport/wireguard/bind.h"
#include "korvel/transport/wireguard/engine.h"

namespace korvel::wireguard {

struct Logger {
  std::function<void(const std::string&)> Verbosef;
  std::function<void(const std::string&)> Errorf;
};

class Device {
 public:
  virtual ~Device() = default;
  virtual Error IpcSet(std::string_view text) = 0;
  // Starts the packet tasks: workers readers of the stack device, each sealing what it reads (0: the engine
  // chooses, one), one reader of the bind, one timer task.
  virtual Error Up() = 0;
  virtual Error Close() = 0;
  virtual Engine* engine() = 0;
};
using DevicePtr = std::shared_ptr<Device>;

DevicePtr NewDevice(netstack::DevicePtr tun, BindPtr bind, Logger log, int workers, Options o = {});

DevicePtr NewAmneziaDevice(netstack::DevicePtr tun, BindPtr bind, Logger log, int workers);

}  // namespace korvel::wireguard
