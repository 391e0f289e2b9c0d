// The TUN device of the machine: /dev/net/tun (or a descriptor given by the caller), its addresses and MTU, and,
// with automatic routes, a routing table of its own plus policy rules that send the machine's traffic there.
// Everything is set over rtnetlink; the device remembers what it added so that Close takes it all back, even
// after the interface has vanished.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "korvel/common/base/addr.h"
#include "korvel/common/base/error.h"

namespace platform::tun {

using UIDRange = std::pair<uint32_t, uint32_t>;
using PortRange = std::pair<uint16_t, uint16_t>;

class DefaultInterfaceMonitor;

struct Options {
  std::string Name;
  std::vector<korvel::Prefix> Inet4Address;
  std::vector<korvel::Prefix> Inet6Address;
  uint32_t MTU = 9000;
  bool GSO = false;
  bool AutoRoute = false;
  int64_t IPRoute2TableIndex = 2022;
  int64_t IPRoute2RuleIndex = 9000;
  int64_t AutoRedirectFallbackRuleIndex = 32768;
  uint32_t AutoRedirectInputMark = 0x2023;
  uint32_t AutoRedirectOutputMark = 0x2024;
  std::vector<korvel::IP> Inet4LoopbackAddress;
  std::vector<korvel::IP> Inet6LoopbackAddress;
  bool StrictRoute = false;
  std::vector<korvel::Prefix> Inet4RouteAddress;
  std::vector<korvel::Prefix> Inet6RouteAddress;
  std::vector<korvel::Prefix> Inet4RouteExcludeAddress;
  std::vector<korvel::Prefix> Inet6RouteExcludeAddress;
  std::vector<std::string> IncludeInterface;
  std::vector<std::string> ExcludeInterface;
  std::vector<UIDRange> IncludeUID;
  std::vector<UIDRange> ExcludeUID;
  std::vector<PortRange> ExcludeSrcPort;
  std::vector<PortRange> ExcludeDstPort;
  std::vector<int64_t> IncludeAndroidUser;
  std::vector<std::string> IncludePackage;
  std::vector<std::string> ExcludePackage;
  std::vector<std::vector<uint8_t>> IncludeMACAddress;
  std::vector<std::vector<uint8_t>> ExcludeMACAddress;
  DefaultInterfaceMonitor* InterfaceMonitor = nullptr;
  int64_t FileDescriptor = 0;
  bool RecvMsgX = false;
  bool SendMsgX = false;
};

class Device {
 public:
  virtual ~Device() = default;
  virtual const std::string& Name() const = 0;
  // The packet descriptor (one IP packet per read or write, no extra header); -1 once closed.
  virtual int Fd() const = 0;
  virtual uint32_t MTU() const = 0;
  // Removes the rules and routes this device added and closes the descriptor; each step is tried.
  virtual korvel::Error Close() = 0;
};
using DevicePtr = std::unique_ptr<Device>;

// The real driver. On failure the error carries the system's errno (EEXIST, EBUSY...) where there was one, and
// nothing built stays behind.
korvel::Result<DevicePtr> New(const Options& o);

// The priorities the rules of a device take: from IPRoute2RuleIndex up, this many.
inline constexpr int kRulePriorities = 16;

// Removes the rules with a priority in [ruleIndex, ruleIndex + kRulePriorities) and every route of the table,
// for both families: what an earlier run that ended without Close left.
korvel::Error ClearLeftovers(int64_t tableIndex, int64_t ruleIndex);

// Counts of what rtnetlink reports for a table and a priority range (tests check nothing is left).
struct Leftovers {
  size_t Routes = 0;
  size_t Rules = 0;
};
korvel::Result<Leftovers> CountLeftovers(int64_t tableIndex, int64_t ruleIndex);

// A network interface as rtnetlink reports it for the default route of the main table.
struct DefaultInterface {
  int Index = 0;
  std::string Name;
};

// Watches links, addresses and routes; every change calls the callbacks on the monitor's own thread.
class NetworkUpdateMonitor {
 public:
  NetworkUpdateMonitor();
  ~NetworkUpdateMonitor();
  korvel::Error Start();
  korvel::Error Close();
  void RegisterCallback(std::function<void()> f);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The interface of the main table's default route (IPv4 first, else IPv6). Name lookups go through nameOf so that
// the caller's interface cache answers them.
class DefaultInterfaceMonitor {
 public:
  using NameOf = std::function<std::string(int index)>;
  using Callback = std::function<void(const std::optional<DefaultInterface>&)>;
  DefaultInterfaceMonitor(NetworkUpdateMonitor& updates, NameOf nameOf);
  ~DefaultInterfaceMonitor();
  void RegisterCallback(Callback f);
  // Reads the current default route; the callback runs on every later change.
  korvel::Error Start();
  korvel::Error Close();
  std::optional<DefaultInterface> Current() const;
  // Reads the default route again; calls the callback when it changed.
  void Check();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// The default route's interface index of the main table for a family (AF_INET or AF_INET6), or 0.
int MainDefaultRouteIndex(int family);

}  // namespace platform::tun
