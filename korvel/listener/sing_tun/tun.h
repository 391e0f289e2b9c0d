// The TUN inbound: a virtual device with the machine's routes pointing into it, a TCP/IP stack on it, and every
// flow the stack sees handed to the tunnel (or answered here: DNS hijack, fake pings).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "korvel/adapter/inbound/inbound.h"
#include "korvel/constant/iface/tunnel.h"
#include "korvel/listener/config/tun.h"
#include "korvel/listener/entries/tun.h"
#include "korvel/listener/sing_tun/finder.h"
#include "korvel/listener/sing_tun/handler.h"
#include "korvel/listener/sing_tun/stack.h"
#include "platform/tun/tun.h"

namespace korvel::listener::sing_tun {

inline constexpr std::string_view kDefaultDeviceName = "Kalvo";

// The platform pieces New uses; tests replace the device driver, the stack maker and the waits.
struct Platform {
  std::function<Result<platform::tun::DevicePtr>(const platform::tun::Options&)> NewDevice;
  std::function<Result<StackPtr>(std::string_view kind, StackOptions)> NewStack;
  std::function<void(std::chrono::milliseconds)> Sleep;
  std::function<std::chrono::steady_clock::time_point()> Now;
};
Platform DefaultPlatform();
// Replaces the platform for the calls that follow; an empty member keeps the default one.
void SetPlatformForTest(Platform p);

class Listener final : public entries::TunDevice {
 public:
  ~Listener() override;
  Error Close() override;
  std::string Address() const override { return addrStr_; }
  const Tun& Config() const override { return options_; }
  void OnReload() override;

  const ListenerHandlerPtr& Handler() const { return handler_; }
  const std::vector<std::string>& DnsServerIp() const { return dnsServerIp_; }
  const platform::tun::Options& DeviceOptions() const { return deviceOptions_; }

 private:
  friend Result<std::unique_ptr<Listener>> New(Tun options, constant::TunnelPtr tunnel, inbound::Additions additions);

  bool closed_ = false;
  Tun options_;
  ListenerHandlerPtr handler_;
  std::string tunName_;
  std::string addrStr_;
  platform::tun::Options deviceOptions_;
  platform::tun::DevicePtr tunIf_;
  StackPtr tunStack_;
  std::shared_ptr<platform::tun::NetworkUpdateMonitor> networkUpdateMonitor_;
  std::shared_ptr<platform::tun::DefaultInterfaceMonitor> defaultInterfaceMonitor_;
  std::shared_ptr<cDialerInterfaceFinder> cDialerInterfaceFinder_;
  std::vector<std::string> dnsServerIp_;
};

Result<std::unique_ptr<Listener>> New(Tun options, constant::TunnelPtr tunnel, inbound::Additions additions = {});

// The device with up to four attempts, waiting 250 ms, 500 ms and 1 s between them when the failure may pass.
Result<platform::tun::DevicePtr> tunNew(const platform::tun::Options& o);
bool isRetryableTunError(const Error& err, std::chrono::nanoseconds took);

// The DNS hijack entries as addresses ("udp://any:53", "tcp://1.1.1.1:53", "[::]:53").
Result<std::vector<AddrPort>> parseDnsHijack(const std::vector<std::string>& entries);

}  // namespace korvel::listener::sing_tun
