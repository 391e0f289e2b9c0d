// The entries that speak no proxy protocol: `tun` (a virtual interface, its settings copied into the TUN
// record) and `tunnel` (port forwarders to one fixed target on every listen address).
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "korvel/listener/config/tun.h"
#include "korvel/listener/entries/local.h"

namespace korvel::listener::tunnel {
class Listener;
class PacketConn;
}  // namespace korvel::listener::tunnel

namespace korvel::listener::entries {

// A running TUN device, as the listener slots hold it.
class TunDevice {
 public:
  virtual ~TunDevice() = default;
  virtual Error Close() = 0;
  virtual std::string Address() const = 0;
  virtual const listener::Tun& Config() const = 0;
  virtual void OnReload() = 0;
};

// The TUN device's builder, registered under "tun" by the package that makes devices (so that the listener slots
// need not link it). Without it a start fails with "TUN is not supported yet".
struct TunKind {
  std::function<Result<std::unique_ptr<TunDevice>>(const listener::Tun&, constant::TunnelPtr, inbound::Additions)>
      New;
};
Result<std::unique_ptr<TunDevice>> NewTunDevice(const listener::Tun& config, constant::TunnelPtr tunnel,
                                                inbound::Additions additions);

// The settings' JSON keeps every key, zero or not.
struct TunOption : Option<TunOption>, listener::TunSettings {
  BaseOption Base;

  using Self = TunOption;
  static constexpr auto Members() {
    return std::tuple_cat(std::make_tuple(record::Embed(&Self::Base, "Base")),
                          listener::TunSettings::MembersOf<Self>(false));
  }
  KORVEL_RECORD_FIELDS(TunOption, "inbound")
};

struct TunnelOption : Option<TunnelOption> {
  BaseOption Base;
  std::vector<std::string> Network;
  std::string Target;

  using Self = TunnelOption;
  static constexpr auto Members() {
    return std::make_tuple(record::Embed(&Self::Base, "Base"), record::Field(&Self::Network, "Network", "network"),
                           record::Field(&Self::Target, "Target", "target"));
  }
  KORVEL_RECORD_FIELDS(TunnelOption, "inbound")
};

class Tun final : public Entry {
 public:
  static Result<std::shared_ptr<Tun>> New(TunOption option);

  ~Tun() override;
  // Empty while no TUN device runs.
  std::string Address() const override;
  Error Close() override;
  constant::InboundConfigPtr Config() const override { return config_; }
  // Makes the device from the TUN settings with this entry's additions.
  Error Listen(constant::TunnelPtr tunnel) override;
  // The TUN settings the device would be made from (Enable on, every other field copied).
  const listener::Tun& TunConfig() const { return tun_; }

 private:
  std::shared_ptr<TunOption> config_;
  listener::Tun tun_;
  std::unique_ptr<TunDevice> device_;
};

class Tunnel final : public Entry {
 public:
  static Result<std::shared_ptr<Tunnel>> New(TunnelOption option);
  ~Tunnel() override;

  // "tcp://<bound>" for each TCP forwarder, then "udp://<bound>" for each UDP one, joined with ",".
  std::string Address() const override;
  Error Close() override;
  constant::InboundConfigPtr Config() const override { return config_; }
  Error Listen(constant::TunnelPtr tunnel) override;

 private:
  std::shared_ptr<TunnelOption> config_;
  std::vector<std::shared_ptr<tunnel::Listener>> ttl_;
  std::vector<std::shared_ptr<tunnel::PacketConn>> tul_;
};

Result<InboundListenerPtr> NewTun(TunOption option);
Result<InboundListenerPtr> NewTunnel(TunnelOption option);

}  // namespace korvel::listener::entries
