// The NTP service: measures the clock offset against a server at once and then once per interval, stores it
// as the corrected clock's offset and can also set the operating system's clock. At most one service runs;
// each configuration apply replaces it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "korvel/common/base/addr.h"
#include "korvel/common/base/context.h"
#include "korvel/component/proxydialer/proxydialer.h"
#include "korvel/constant/iface/tunnel.h"

namespace korvel::ntp::ntp {

// Sets the operating system's clock.
using ClockSetter = std::function<Error(std::chrono::system_clock::time_point)>;

class Service : public std::enable_shared_from_this<Service> {
 public:
  struct Private {};
  Service(Private, HostPort server, Error serverErr, proxydialer::AddrDialerPtr dialer,
          std::chrono::nanoseconds period, bool syncSystemTime, ClockSetter setClock, uint64_t generation);
  ~Service();

  void Start();
  // Ends the loop; once it has ended the offset returns to 0 unless a newer service has measured since.
  void Stop();

 private:
  struct periodicTimer;

  net::Task<void> loopUpdate();
  net::Task<Error> update();

  HostPort server;
  proxydialer::AddrDialerPtr dialer;
  std::shared_ptr<periodicTimer> ticker;
  ContextPtr ctx;
  CancelFunc cancel;
  bool syncSystemTime;  // the loop task's own

  Error serverErr_;  // why the server text did not parse; every exchange fails with it
  ClockSetter setClock_;
  uint64_t generation_;
};
using ServicePtr = std::shared_ptr<Service>;

// Stops the current service, when one was ever created, and starts a new one unless server is empty or
// interval (minutes) is not positive. dialerProxy, when not empty, names the proxy of the tunnel to dial through.
void ReCreateNTPService(std::string server, int64_t interval, std::string dialerProxy, constant::TunnelPtr tunnel,
                        bool writeToSystem);

// How services created from now on set the system clock; the platform's setter by default.
void SetClockSetter(ClockSetter setter);
// The length of one interval unit for services created from now on: a minute by default (tests shorten it).
void SetIntervalUnit(std::chrono::nanoseconds unit);

// Durations in hours, minutes and seconds with units: 1.5s, 2m3.004s, 350ms, 1h0m0s.
std::string FormatDuration(std::chrono::nanoseconds d);
// t in local time: "2025-03-04 05:06:07 +0800".
std::string FormatLocalTime(std::chrono::system_clock::time_point t);

}  // namespace korvel::ntp::ntp
