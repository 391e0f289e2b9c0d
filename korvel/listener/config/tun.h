// The TUN settings record: what the TUN block and `tun` listener entries become, and whether two of them
// describe the same device (a re-creation drops every connection through it, so only fields that change the
// device count).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "korvel/common/base/addr.h"
#include "korvel/constant/tun.h"
#include "korvel/listener/config/option_record.h"

// The 47 settings after `Enable`, in declaration order: type, name, key, left out of JSON when zero, sorted by
// Sort, compared by Equal. The TUN entry's option record carries the same list.
#define KORVEL_TUN_SETTINGS(X)                                                                        \
  X(std::string, Device, "device", false, false, true)                                               \
  X(::korvel::constant::TUNStack, Stack, "stack", false, false, true)                                \
  X(std::vector<std::string>, DNSHijack, "dns-hijack", false, true, true)                            \
  X(bool, AutoRoute, "auto-route", false, false, true)                                               \
  X(bool, AutoDetectInterface, "auto-detect-interface", false, false, true)                          \
  X(uint32_t, MTU, "mtu", true, false, true)                                                         \
  X(bool, GSO, "gso", true, false, true)                                                             \
  X(uint32_t, GSOMaxSize, "gso-max-size", true, false, true)                                         \
  X(std::vector<::korvel::Prefix>, Inet4Address, "inet4-address", true, true, true)                  \
  X(std::vector<::korvel::Prefix>, Inet6Address, "inet6-address", true, true, true)                  \
  X(int64_t, IPRoute2TableIndex, "iproute2-table-index", true, false, true)                          \
  X(int64_t, IPRoute2RuleIndex, "iproute2-rule-index", true, false, true)                            \
  X(bool, AutoRedirect, "auto-redirect", true, false, true)                                          \
  X(uint32_t, AutoRedirectInputMark, "auto-redirect-input-mark", true, false, true)                  \
  X(uint32_t, AutoRedirectOutputMark, "auto-redirect-output-mark", true, false, true)                \
  X(int64_t, AutoRedirectIPRoute2FallbackRuleIndex, "auto-redirect-iproute2-fallback-rule-index", true, false, \
    true)                                                                                            \
  X(std::vector<::korvel::IP>, LoopbackAddress, "loopback-address", true, false, true)               \
  X(bool, StrictRoute, "strict-route", true, false, true)                                            \
  X(std::vector<::korvel::Prefix>, RouteAddress, "route-address", true, true, true)                  \
  X(std::vector<std::string>, RouteAddressSet, "route-address-set", true, true, true)                \
  X(std::vector<::korvel::Prefix>, RouteExcludeAddress, "route-exclude-address", true, true, true)   \
  X(std::vector<std::string>, RouteExcludeAddressSet, "route-exclude-address-set", true, true, true) \
  X(std::vector<std::string>, IncludeInterface, "include-interface", true, true, true)               \
  X(std::vector<std::string>, ExcludeInterface, "exclude-interface", true, true, true)               \
  X(std::vector<uint32_t>, IncludeUID, "include-uid", true, true, true)                              \
  X(std::vector<std::string>, IncludeUIDRange, "include-uid-range", true, true, true)                \
  X(std::vector<uint32_t>, ExcludeUID, "exclude-uid", true, true, true)                              \
  X(std::vector<std::string>, ExcludeUIDRange, "exclude-uid-range", true, true, true)                \
  X(std::vector<uint16_t>, ExcludeSrcPort, "exclude-src-port", true, false, false)                   \
  X(std::vector<std::string>, ExcludeSrcPortRange, "exclude-src-port-range", true, false, false)     \
  X(std::vector<uint16_t>, ExcludeDstPort, "exclude-dst-port", true, false, false)                   \
  X(std::vector<std::string>, ExcludeDstPortRange, "exclude-dst-port-range", true, false, false)     \
  X(std::vector<int64_t>, IncludeAndroidUser, "include-android-user", true, true, true)              \
  X(std::vector<std::string>, IncludePackage, "include-package", true, true, true)                   \
  X(std::vector<std::string>, ExcludePackage, "exclude-package", true, true, true)                   \
  X(std::vector<std::string>, IncludeMACAddress, "include-mac-address", true, true, true)            \
  X(std::vector<std::string>, ExcludeMACAddress, "exclude-mac-address", true, true, true)            \
  X(bool, EndpointIndependentNat, "endpoint-independent-nat", true, false, true)                     \
  X(int64_t, UDPTimeout, "udp-timeout", true, false, true)                                           \
  X(bool, DisableICMPForwarding, "disable-icmp-forwarding", true, false, true)                       \
  X(int64_t, FileDescriptor, "file-descriptor", false, false, true)                                  \
  X(std::vector<::korvel::Prefix>, Inet4RouteAddress, "inet4-route-address", true, true, true)       \
  X(std::vector<::korvel::Prefix>, Inet6RouteAddress, "inet6-route-address", true, true, true)       \
  X(std::vector<::korvel::Prefix>, Inet4RouteExcludeAddress, "inet4-route-exclude-address", true, true, true) \
  X(std::vector<::korvel::Prefix>, Inet6RouteExcludeAddress, "inet6-route-exclude-address", true, true, true) \
  X(bool, RecvMsgX, "recvmsgx", true, false, true)                                                   \
  X(bool, SendMsgX, "sendmsgx", true, false, true)

#define KORVEL_TUN_DECLARE(T, N, K, O, S, C) T N{};
#define KORVEL_TUN_MEMBER(T, N, K, O, S, C) , ::korvel::listener::record::Field(&Self::N, #N, K, O)

namespace korvel::listener {

struct Tun {
  bool Enable = false;
  KORVEL_TUN_SETTINGS(KORVEL_TUN_DECLARE)

  // Orders the sorted lists in place; LoopbackAddress and the port exclusions keep their order.
  void Sort();
  // Field by field in declaration order; the four port exclusions take no part.
  bool Equal(const Tun& other) const;

  using Self = Tun;
  static constexpr auto Members() {
    return std::make_tuple(record::Field(&Self::Enable, "Enable", "enable") KORVEL_TUN_SETTINGS(KORVEL_TUN_MEMBER));
  }
  KORVEL_RECORD_FIELDS(Tun, "yaml")
};

// Keys as in YAML; the fields marked above are left out when zero.
boost::json::value ToJSON(const Tun& t);

}  // namespace korvel::listener
