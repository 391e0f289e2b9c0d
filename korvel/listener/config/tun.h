// The TUN settings record: what the TUN block and `tun` listener entries become, and whether two of them
// describe the same device (a re-creation drops every connection through it, so only fields that change the
// device count).
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "korvel/common/base/addr.h"
#include "korvel/constant/tun.h"
#include "korvel/listener/config/option_record.h"

namespace korvel::listener {

// The 47 settings that the TUN record and the `tun` entry's option record share.
struct TunSettings {
  // A new setting also needs a row in `List`: without one it is neither sorted nor compared, and
  // no record gets it as a member.
  std::string Device{};
  // `ToJSON` replaces this value under the literal key "stack", so the key in `List` and that
  // literal have to change together; otherwise the JSON would hold two entries for the stack.
  constant::TUNStack Stack{};
  std::vector<std::string> DNSHijack{};
  bool AutoRoute{};
  bool AutoDetectInterface{};
  uint32_t MTU{};
  bool GSO{};
  uint32_t GSOMaxSize{};
  std::vector<Prefix> Inet4Address{};
  std::vector<Prefix> Inet6Address{};
  int64_t IPRoute2TableIndex{};
  int64_t IPRoute2RuleIndex{};
  bool AutoRedirect{};
  uint32_t AutoRedirectInputMark{};
  uint32_t AutoRedirectOutputMark{};
  int64_t AutoRedirectIPRoute2FallbackRuleIndex{};
  // `Sort` leaves this list alone while `Equal` still compares it, so the same addresses in
  // another order count as a different device.
  std::vector<IP> LoopbackAddress{};
  bool StrictRoute{};
  std::vector<Prefix> RouteAddress{};
  std::vector<std::string> RouteAddressSet{};
  std::vector<Prefix> RouteExcludeAddress{};
  std::vector<std::string> RouteExcludeAddressSet{};
  std::vector<std::string> IncludeInterface{};
  std::vector<std::string> ExcludeInterface{};
  std::vector<uint32_t> IncludeUID{};
  // Sorted as text, unlike the numeric IDs above: "1000" comes before "999" here, while 999 comes
  // before 1000 in IncludeUID. That is enough for `Equal`, which needs the same order on both
  // sides, not a numeric one.
  std::vector<std::string> IncludeUIDRange{};
  std::vector<uint32_t> ExcludeUID{};
  std::vector<std::string> ExcludeUIDRange{};
  // A record excluding port 80 and one excluding port 443 pass `Equal` as the same device. Their
  // JSON still shows the difference, because `MembersOf` hands over these settings too.
  std::vector<uint16_t> ExcludeSrcPort{};
  std::vector<std::string> ExcludeSrcPortRange{};
  std::vector<uint16_t> ExcludeDstPort{};
  std::vector<std::string> ExcludeDstPortRange{};
  std::vector<int64_t> IncludeAndroidUser{};
  std::vector<std::string> IncludePackage{};
  std::vector<std::string> ExcludePackage{};
  std::vector<std::string> IncludeMACAddress{};
  std::vector<std::string> ExcludeMACAddress{};
  bool EndpointIndependentNat{};
  int64_t UDPTimeout{};
  bool DisableICMPForwarding{};
  // Not marked omitEmpty, so a 0 is written to the JSON, while the timeout and the switches around
  // it are left out when zero.
  int64_t FileDescriptor{};
  std::vector<Prefix> Inet4RouteAddress{};
  std::vector<Prefix> Inet6RouteAddress{};
  std::vector<Prefix> Inet4RouteExcludeAddress{};
  std::vector<Prefix> Inet6RouteExcludeAddress{};
  bool RecvMsgX{};
  bool SendMsgX{};

  // One setting: its configuration key, whether the TUN record's JSON leaves it out when zero, whether `Sort`
  // orders it and whether `Equal` compares it.
  template <class F>
  struct Setting {
    F TunSettings::*ptr;
    std::string_view name;
    std::string_view key;
    bool omitEmpty;
    // Takes effect on vectors alone; `sortIf` ignores it for a bool or a number. As the flag is
    // read at run time, `sortList` is compiled for the unsorted lists too, so the elements of each
    // listed vector need an ordering.
    bool sorted;
    // When false, the setting counts as matching in `Equal`, whatever the two values are.
    bool compared;
  };

  // In declaration order.
  static constexpr auto List() {
    // A tuple, since the rows differ in their `Setting<F>` type; readers unfold it with
    // `std::apply`. The trailing flags are omitEmpty, sorted and compared, and as plain bools they
    // compile in a wrong order too. DNSHijack with false, true, true is written even when empty,
    // sorted and compared; ExcludeSrcPort with true, false, false is dropped when empty and
    // neither sorted nor compared. Row order is also the order of comparison and of the record
    // members.
    return std::make_tuple(
        Setting<std::string>{&TunSettings::Device, "Device", "device", false, false, true},
        Setting<constant::TUNStack>{&TunSettings::Stack, "Stack", "stack", false, false, true},
        Setting<std::vector<std::string>>{&TunSettings::DNSHijack, "DNSHijack", "dns-hijack", false, true, true},
        Setting<bool>{&TunSettings::AutoRoute, "AutoRoute", "auto-route", false, false, true},
        Setting<bool>{&TunSettings::AutoDetectInterface, "AutoDetectInterface", "auto-detect-interface", false, false, true},
        Setting<uint32_t>{&TunSettings::MTU, "MTU", "mtu", true, false, true},
        Setting<bool>{&TunSettings::GSO, "GSO", "gso", true, false, true},
        Setting<uint32_t>{&TunSettings::GSOMaxSize, "GSOMaxSize", "gso-max-size", true, false, true},
        Setting<std::vector<Prefix>>{&TunSettings::Inet4Address, "Inet4Address", "inet4-address", true, true, true},
        Setting<std::vector<Prefix>>{&TunSettings::Inet6Address, "Inet6Address", "inet6-address", true, true, true},
        Setting<int64_t>{&TunSettings::IPRoute2TableIndex, "IPRoute2TableIndex", "iproute2-table-index", true, false, true},
        Setting<int64_t>{&TunSettings::IPRoute2RuleIndex, "IPRoute2RuleIndex", "iproute2-rule-index", true, false, true},
        Setting<bool>{&TunSettings::AutoRedirect, "AutoRedirect", "auto-redirect", true, false, true},
        Setting<uint32_t>{&TunSettings::AutoRedirectInputMark, "AutoRedirectInputMark", "auto-redirect-input-mark", true, false, true},
        Setting<uint32_t>{&TunSettings::AutoRedirectOutputMark, "AutoRedirectOutputMark", "auto-redirect-output-mark", true, false, true},
        Setting<int64_t>{&TunSettings::AutoRedirectIPRoute2FallbackRuleIndex, "AutoRedirectIPRoute2FallbackRuleIndex", "auto-redirect-iproute2-fallback-rule-index", true, false, true},
        Setting<std::vector<IP>>{&TunSettings::LoopbackAddress, "LoopbackAddress", "loopback-address", true, false, true},
        Setting<bool>{&TunSettings::StrictRoute, "StrictRoute", "strict-route", true, false, true},
        Setting<std::vector<Prefix>>{&TunSettings::RouteAddress, "RouteAddress", "route-address", true, true, true},
        Setting<std::vector<std::string>>{&TunSettings::RouteAddressSet, "RouteAddressSet", "route-address-set", true, true, true},
        Setting<std::vector<Prefix>>{&TunSettings::RouteExcludeAddress, "RouteExcludeAddress", "route-exclude-address", true, true, true},
        Setting<std::vector<std::string>>{&TunSettings::RouteExcludeAddressSet, "RouteExcludeAddressSet", "route-exclude-address-set", true, true, true},
        Setting<std::vector<std::string>>{&TunSettings::IncludeInterface, "IncludeInterface", "include-interface", true, true, true},
        Setting<std::vector<std::string>>{&TunSettings::ExcludeInterface, "ExcludeInterface", "exclude-interface", true, true, true},
        Setting<std::vector<uint32_t>>{&TunSettings::IncludeUID, "IncludeUID", "include-uid", true, true, true},
        Setting<std::vector<std::string>>{&TunSettings::IncludeUIDRange, "IncludeUIDRange", "include-uid-range", true, true, true},
        Setting<std::vector<uint32_t>>{&TunSettings::ExcludeUID, "ExcludeUID", "exclude-uid", true, true, true},
        Setting<std::vector<std::string>>{&TunSettings::ExcludeUIDRange, "ExcludeUIDRange", "exclude-uid-range", true, true, true},
        Setting<std::vector<uint16_t>>{&TunSettings::ExcludeSrcPort, "ExcludeSrcPort", "exclude-src-port", true, false, false},
        Setting<std::vector<std::string>>{&TunSettings::ExcludeSrcPortRange, "ExcludeSrcPortRange", "exclude-src-port-range", true, false, false},
        Setting<std::vector<uint16_t>>{&TunSettings::ExcludeDstPort, "ExcludeDstPort", "exclude-dst-port", true, false, false},
        Setting<std::vector<std::string>>{&TunSettings::ExcludeDstPortRange, "ExcludeDstPortRange", "exclude-dst-port-range", true, false, false},
        Setting<std::vector<int64_t>>{&TunSettings::IncludeAndroidUser, "IncludeAndroidUser", "include-android-user", true, true, true},
        Setting<std::vector<std::string>>{&TunSettings::IncludePackage, "IncludePackage", "include-package", true, true, true},
        Setting<std::vector<std::string>>{&TunSettings::ExcludePackage, "ExcludePackage", "exclude-package", true, true, true},
        Setting<std::vector<std::string>>{&TunSettings::IncludeMACAddress, "IncludeMACAddress", "include-mac-address", true, true, true},
        Setting<std::vector<std::string>>{&TunSettings::ExcludeMACAddress, "ExcludeMACAddress", "exclude-mac-address", true, true, true},
        Setting<bool>{&TunSettings::EndpointIndependentNat, "EndpointIndependentNat", "endpoint-independent-nat", true, false, true},
        Setting<int64_t>{&TunSettings::UDPTimeout, "UDPTimeout", "udp-timeout", true, false, true},
        Setting<bool>{&TunSettings::DisableICMPForwarding, "DisableICMPForwarding", "disable-icmp-forwarding", true, false, true},
        Setting<int64_t>{&TunSettings::FileDescriptor, "FileDescriptor", "file-descriptor", false, false, true},
        Setting<std::vector<Prefix>>{&TunSettings::Inet4RouteAddress, "Inet4RouteAddress", "inet4-route-address", true, true, true},
        Setting<std::vector<Prefix>>{&TunSettings::Inet6RouteAddress, "Inet6RouteAddress", "inet6-route-address", true, true, true},
        Setting<std::vector<Prefix>>{&TunSettings::Inet4RouteExcludeAddress, "Inet4RouteExcludeAddress", "inet4-route-exclude-address", true, true, true},
        Setting<std::vector<Prefix>>{&TunSettings::Inet6RouteExcludeAddress, "Inet6RouteExcludeAddress", "inet6-route-exclude-address", true, true, true},
        Setting<bool>{&TunSettings::RecvMsgX, "RecvMsgX", "recvmsgx", true, false, true},
        Setting<bool>{&TunSettings::SendMsgX, "SendMsgX", "sendmsgx", true, false, true});
  }

  // The settings as members of a record deriving from this one; omitEmpty as each setting says or never.
  template <class Self>
  static constexpr auto MembersOf(bool withOmitEmpty) {
    return std::apply(
        [withOmitEmpty](const auto&... s) {
          // With withOmitEmpty true, MTU (marked true) is left out when zero and Device (marked
          // false) is kept; with it false, both are kept.
          return std::make_tuple(memberOf<Self>(s, withOmitEmpty && s.omitEmpty)...);
        },
        List());
  }

 private:
  template <class Self, class F>
  static constexpr auto memberOf(const Setting<F>& s, bool omitEmpty) {
    // Implicit conversion from a pointer to a base member to one of Self. It lets `record::Field`
    // see Self as the owning type, and compiles only while Self derives unambiguously from
    // TunSettings.
    F Self::*ptr = s.ptr;
    return record::Field(ptr, s.name, s.key, omitEmpty);
  }
};

// `Equal` compares lists element by element and does not sort, so both records must go through
// `Sort` first if a mere reordering should not count: DNSHijack lists {"b", "a"} and {"a", "b"}
// differ until then.
struct Tun : TunSettings {
  // Has no row in `List`, which is why `Equal` checks it by hand before the others and `Members`
  // adds it separately.
  bool Enable = false;

  // Orders the sorted lists in place; LoopbackAddress and the port exclusions keep their order.
  void Sort();
  // Field by field in declaration order; the four port exclusions take no part.
  bool Equal(const Tun& other) const;

  using Self = Tun;
  static constexpr auto Members() {
    // Enable comes first, then the shared settings, 48 members in all; passing true keeps each
    // setting's own omitEmpty mark.
    return std::tuple_cat(std::make_tuple(record::Field(&Self::Enable, "Enable", "enable")),
                          TunSettings::MembersOf<Self>(true));
  }
  KORVEL_RECORD_FIELDS(Tun, "yaml")
};

// Keys as in YAML; the settings marked omitEmpty are left out when zero.
boost::json::value ToJSON(const Tun& t);

}  // namespace korvel::listener
