// The entries that speak no proxy protocol: `tun` (a virtual interface, its settings copied into the TUN
// record) and `tunnel` (port forwarders to one fixed target on every listen address).
#pragma once

#include <memory>
#include <vector>

#include "korvel/listener/config/tun.h"
#include "korvel/listener/entries/local.h"

namespace korvel::listener::tunnel {
class Listener;
class PacketConn;
}  // namespace korvel::listener::tunnel

namespace korvel::listener::entries {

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

  // Empty while no TUN device runs.
  std::string Address() const override { return {}; }
  Error Close() override { return {}; }
  constant::InboundConfigPtr Config() const override { return config_; }
  // The TUN device is not built yet: fails with "TUN is not supported yet" and opens nothing.
  Error Listen(constant::TunnelPtr tunnel) override;
  // The TUN settings the device would be made from (Enable on, every other field copied).
  const listener::Tun& TunConfig() const { return tun_; }

 private:
  std::shared_ptr<TunOption> config_;
  listener::Tun tun_;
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
