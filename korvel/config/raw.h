// The kernel configuration document as decoded: every key with its type, decoded over the defaults, and the JSON
// form the core host sends back to the application. The section steps build the running objects from it.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/common/base/addr.h"
#include "korvel/common/base/error.h"
#include "korvel/common/orderedmap/orderedmap.h"
#include "korvel/common/structure/record.h"
#include "korvel/common/structure/structure.h"
#include "korvel/common/structure/text_list.h"
#include "korvel/common/structure/value.h"
#include "korvel/component/process/process.h"
#include "korvel/constant/codec_fwd.h"
#include "korvel/constant/dns.h"
#include "korvel/constant/tun.h"
#include "korvel/listener/config/tunnel.h"
#include "korvel/log/level.h"

namespace korvel::tunnel {
// Declared without its enumerators, which the fixed underlying type allows, so that RawConfig can
// hold the mode by value without including the tunnel header. The definition must keep int32_t, or
// the two declarations clash. Code in this header cannot name an enumerator and has to cast a
// number.
enum class TunnelMode : int32_t;  // korvel/tunnel/tunnel.h: Global 0, Rule 1, Direct 2
}

namespace korvel::config {

// Every key of the document is optional: a block names only the keys it changes. Unread members are read by
// the document decoder itself; JSON keys follow the configuration keys unless given.
namespace record = structure::record;

// A policy mapping (nameserver-policy and its proxy-server twin): the keys keep the order they were written
// in, each value a text or a list of texts. Copyable, unlike the map it extends, so raw records are values.
class RawPolicy : public orderedmap::OrderedMap<std::string, structure::Value> {
 public:
  using Base = orderedmap::OrderedMap<std::string, structure::Value>;
  // Declaring the copy constructor below suppresses the implicit default one, so it is asked for
  // by name.
  RawPolicy() = default;
  // Starts from an empty base and inserts the entries of o one by one, since the base has no copy
  // to call.
  RawPolicy(const RawPolicy& o) : Base() { copyFrom(o); }
  // Without the two defaulted moves, the written copy operations would stand in for them, and
  // handing a raw record along would walk and copy each policy entry. Being noexcept also lets a
  // std::vector move such elements when it grows.
  RawPolicy(RawPolicy&&) noexcept = default;
  // The old entries are dropped before o is read, so assigning a policy to itself would empty it;
  // hence the address test.
  RawPolicy& operator=(const RawPolicy& o) {
    if (this != &o) {
      // copyFrom only adds, so the entries held before must go first: assigning a policy with key
      // b over one with key a would otherwise leave both.
      Base::operator=(Base());
      copyFrom(o);
    }
    return *this;
  }
  RawPolicy& operator=(RawPolicy&&) noexcept = default;

  // Key, value pairs from oldest to newest.
  std::vector<std::pair<std::string, structure::Value>> Pairs() const {
    // Keys and values are copied, so the result stays usable after the policy changes or goes
    // away.
    std::vector<std::pair<std::string, structure::Value>> out;
    for (auto p = Oldest(); p; p = p->Next()) out.emplace_back(p->Key, p->Value);
    return out;
  }
  // Order counts: a then b differs from b then a, even with equal values, because the pairs are
  // compared as sequences. Each comparison copies both policies first.
  friend bool operator==(const RawPolicy& a, const RawPolicy& b) { return a.Pairs() == b.Pairs(); }
  // An object in the written order.
  friend boost::json::value RecordJSON(const RawPolicy& p) {
    // boost::json::object keeps insertion order, which is what carries the written order into the
    // output. An empty policy gives an empty object, not null.
    boost::json::object o;
    for (auto e = p.Oldest(); e; e = e->Next()) o[e->Key] = structure::ToJSON(e->Value);
    return o;
  }

 private:
  // Walks from oldest to newest, as the order of the Set calls gives the copy its order; another
  // walk would make the copy unequal to o. The target has to be empty on entry, which both callers
  // see to.
  void copyFrom(const RawPolicy& o) {
    for (auto p = o.Oldest(); p; p = p->Next()) Set(p->Key, p->Value);
  }
};

// The pattern shared by the records below: data members, a defaulted comparison, and a Members()
// table that ties each member to its name and its document key. A new member needs a row in that
// table by hand; leaving it out still compiles, but no document key is then tied to the member.
struct RawCors {
  std::vector<std::string> AllowOrigins;
  bool AllowPrivateNetwork = false;

  // Being defaulted, the comparison takes in new members without an edit, but it needs each
  // member's type to have its own ==.
  friend bool operator==(const RawCors&, const RawCors&) = default;
  using Self = RawCors;
  // Rows hold pointers to members, not values, so one table serves every record of the type and
  // can be built at compile time.
  static constexpr auto Members() {
    return std::make_tuple(
        record::Field(&Self::AllowOrigins, "AllowOrigins", "allow-origins"),
        record::Field(&Self::AllowPrivateNetwork, "AllowPrivateNetwork", "allow-private-network"));
  }
  KORVEL_RECORD_FIELDS(RawCors, "yaml")
};

// GeoIP is a flag here, while GeoIp in RawGeoXUrl is a text; both answer to the key geoip, each
// within its own block.
struct RawFallbackFilter {
  bool GeoIP = false;
  std::string GeoIPCode;
  std::vector<std::string> IPCIDR;
  std::vector<std::string> Domain;
  std::vector<std::string> GeoSite;

  friend bool operator==(const RawFallbackFilter&, const RawFallbackFilter&) = default;
  using Self = RawFallbackFilter;
  static constexpr auto Members() {
    return std::make_tuple(
        record::Field(&Self::GeoIP, "GeoIP", "geoip"),
        record::Field(&Self::GeoIPCode, "GeoIPCode", "geoip-code"),
        record::Field(&Self::IPCIDR, "IPCIDR", "ipcidr"),
        record::Field(&Self::Domain, "Domain", "domain"),
        record::Field(&Self::GeoSite, "GeoSite", "geosite"));
  }
  KORVEL_RECORD_FIELDS(RawFallbackFilter, "yaml")
};

// dns. EnhancedMode, FakeIPFilterMode and the two policies are read by the document decoder itself.
struct RawDNS {
  bool Enable = false;
  bool PreferH3 = false;
  // This is dns.ipv6, apart from the document's top-level ipv6. ParseRawConfig tests the top-level
  // one when it decides whether to clear FakeIPRange6, and does not change this flag there.
  bool IPv6 = false;
  uint32_t IPv6Timeout = 0;
  bool UseHosts = false;
  bool UseSystemHosts = false;
  bool RespectRules = false;
  std::vector<std::string> NameServer;
  std::vector<std::string> Fallback;
  RawFallbackFilter FallbackFilter;
  std::string Listen;
  constant::DNSMode EnhancedMode = constant::DNSMode::Normal;
  std::string FakeIPRange;
  // Emptied by ParseRawConfig in the caller's record when the document turns IPv6 off or the
  // machine shows no global IPv6 address, so after a parse it may differ from the document.
  std::string FakeIPRange6;
  std::vector<std::string> FakeIPFilter;
  // With BlackList, the initial value, ensureWindowsConnectivityFakeIPFilters may append host
  // names to FakeIPFilter; a record in another mode keeps its filter as written.
  constant::FilterMode FakeIPFilterMode = constant::FilterMode::BlackList;
  int FakeIPTTL = 0;
  std::vector<std::string> DefaultNameserver;
  std::string CacheAlgorithm;
  int CacheMaxSize = 0;
  // A RawPolicy, where a std::map would sort the keys and lose the written order. Its own copy and
  // comparison are also what let RawDNS, and RawConfig around it, be copied and compared with
  // defaulted operators.
  RawPolicy NameServerPolicy;
  std::vector<std::string> ProxyServerNameserver;
  RawPolicy ProxyServerNameserverPolicy;
  std::vector<std::string> DirectNameServer;
  bool DirectNameServerFollowPolicy = false;

  friend bool operator==(const RawDNS&, const RawDNS&) = default;
  using Self = RawDNS;
  // An Unread row still ties the member to its name and key; the mark only leaves the reading of
  // that key to the document decoder. Removing the whole row instead would drop the tie as well.
  static constexpr auto Members() {
    return std::make_tuple(
        record::Field(&Self::Enable, "Enable", "enable"),
        record::Field(&Self::PreferH3, "PreferH3", "prefer-h3"),
        record::Field(&Self::IPv6, "IPv6", "ipv6"),
        record::Field(&Self::IPv6Timeout, "IPv6Timeout", "ipv6-timeout"),
        record::Field(&Self::UseHosts, "UseHosts", "use-hosts"),
        record::Field(&Self::UseSystemHosts, "UseSystemHosts", "use-system-hosts"),
        record::Field(&Self::RespectRules, "RespectRules", "respect-rules"),
        record::Field(&Self::NameServer, "NameServer", "nameserver"),
        record::Field(&Self::Fallback, "Fallback", "fallback"),
        record::Field(&Self::FallbackFilter, "FallbackFilter", "fallback-filter"),
        record::Field(&Self::Listen, "Listen", "listen"),
        record::Field(&Self::EnhancedMode, "EnhancedMode", "enhanced-mode").Unread(),
        record::Field(&Self::FakeIPRange, "FakeIPRange", "fake-ip-range"),
        record::Field(&Self::FakeIPRange6, "FakeIPRange6", "fake-ip-range6"),
        record::Field(&Self::FakeIPFilter, "FakeIPFilter", "fake-ip-filter"),
        record::Field(&Self::FakeIPFilterMode, "FakeIPFilterMode", "fake-ip-filter-mode").Unread(),
        record::Field(&Self::FakeIPTTL, "FakeIPTTL", "fake-ip-ttl"),
        record::Field(&Self::DefaultNameserver, "DefaultNameserver", "default-nameserver"),
        record::Field(&Self::CacheAlgorithm, "CacheAlgorithm", "cache-algorithm"),
        record::Field(&Self::CacheMaxSize, "CacheMaxSize", "cache-max-size"),
        record::Field(&Self::NameServerPolicy, "NameServerPolicy", "nameserver-policy").Unread(),
        record::Field(&Self::ProxyServerNameserver, "ProxyServerNameserver", "proxy-server-nameserver"),
        record::Field(&Self::ProxyServerNameserverPolicy, "ProxyServerNameserverPolicy", "proxy-server-nameserver-policy").Unread(),
        record::Field(&Self::DirectNameServer, "DirectNameServer", "direct-nameserver"),
        record::Field(&Self::DirectNameServerFollowPolicy, "DirectNameServerFollowPolicy", "direct-nameserver-follow-policy"));
  }
  KORVEL_RECORD_FIELDS(RawDNS, "yaml")
};

// ParseRawConfig copies this block member for member into NTP, so a key added here has to be added
// to that copy as well, or it does not reach the parsed configuration. The same goes for the
// iptables, profile and tls blocks.
struct RawNTP {
  bool Enable = false;
  std::string Server;
  int Port = 0;
  int Interval = 0;
  std::string DialerProxy;
  bool WriteToSystem = false;

  friend bool operator==(const RawNTP&, const RawNTP&) = default;
  using Self = RawNTP;
  static constexpr auto Members() {
    return std::make_tuple(
        record::Field(&Self::Enable, "Enable", "enable"),
        record::Field(&Self::Server, "Server", "server"),
        record::Field(&Self::Port, "Port", "port"),
        record::Field(&Self::Interval, "Interval", "interval"),
        record::Field(&Self::DialerProxy, "DialerProxy", "dialer-proxy"),
        record::Field(&Self::WriteToSystem, "WriteToSystem", "write-to-system"));
  }
  KORVEL_RECORD_FIELDS(RawNTP, "yaml")
};

// tun. The types follow the TUN settings record (korvel/listener/config/tun.h) that the TUN step fills from
// it; Stack is read by the document decoder itself.
struct RawTun {
  bool Enable = false;
  std::string Device;
  constant::TUNStack Stack = constant::TUNStack::GVisor;
  std::vector<std::string> DNSHijack;
  bool AutoRoute = false;
  bool AutoDetectInterface = false;
  uint32_t MTU = 0;
  bool GSO = false;
  uint32_t GSOMaxSize = 0;
  // Cleared together with DNS.FakeIPRange6, before the TUN step reads the block, when IPv6 is off
  // or no global address is found. The IPv6 route lists further down are not touched there.
  std::vector<Prefix> Inet6Address;
  int64_t IPRoute2TableIndex = 0;
  int64_t IPRoute2RuleIndex = 0;
  bool AutoRedirect = false;
  uint32_t AutoRedirectInputMark = 0;
  uint32_t AutoRedirectOutputMark = 0;
  int64_t AutoRedirectIPRoute2FallbackRuleIndex = 0;
  std::vector<IP> LoopbackAddress;
  bool StrictRoute = false;
  std::vector<Prefix> RouteAddress;
  std::vector<std::string> RouteAddressSet;
  std::vector<Prefix> RouteExcludeAddress;
  std::vector<std::string> RouteExcludeAddressSet;
  std::vector<std::string> IncludeInterface;
  std::vector<std::string> ExcludeInterface;
  // UIDs come in two forms: single numbers here, held as 32-bit values, and ranges as text in the
  // Range member, left unsplit by this record. The source and destination ports below follow the
  // same division with 16-bit numbers.
  std::vector<uint32_t> IncludeUID;
  std::vector<std::string> IncludeUIDRange;
  std::vector<uint32_t> ExcludeUID;
  std::vector<std::string> ExcludeUIDRange;
  // 16 bits hold exactly the port numbers 0 to 65535, so a number beyond that has no
  // representation here.
  std::vector<uint16_t> ExcludeSrcPort;
  std::vector<std::string> ExcludeSrcPortRange;
  std::vector<uint16_t> ExcludeDstPort;
  std::vector<std::string> ExcludeDstPortRange;
  std::vector<int64_t> IncludeAndroidUser;
  std::vector<std::string> IncludePackage;
  std::vector<std::string> ExcludePackage;
  std::vector<std::string> IncludeMACAddress;
  std::vector<std::string> ExcludeMACAddress;
  bool EndpointIndependentNat = false;
  int64_t UDPTimeout = 0;
  bool DisableICMPForwarding = false;
  // Its row lacks the OmitEmpty mark that the other numbers of this block carry, so 0 is written
  // to the JSON, and a reader cannot tell an unset descriptor from descriptor 0.
  int64_t FileDescriptor = 0;
  // Four separate lists with keys of their own, beside RouteAddress and RouteExcludeAddress. The
  // record merges nothing, so how they combine is up to the code that reads them.
  std::vector<Prefix> Inet4RouteAddress;
  std::vector<Prefix> Inet6RouteAddress;
  std::vector<Prefix> Inet4RouteExcludeAddress;
  std::vector<Prefix> Inet6RouteExcludeAddress;
  // Keys are spelled out in the table rather than derived from member names: RecvMsgX answers to
  // recvmsgx, not to recv-msg-x.
  bool RecvMsgX = false;
  bool SendMsgX = false;

  friend bool operator==(const RawTun&, const RawTun&) = default;
  using Self = RawTun;
  // Rows without OmitEmpty() appear in the JSON even at zero. An all-zero block therefore gives
  // seven keys: enable, device, stack, dns-hijack, auto-route, AutoDetectInterface and
  // file-descriptor. AutoDetectInterface is the one row here given a JSON key of its own; the
  // document spells it auto-detect-interface.
  static constexpr auto Members() {
    return std::make_tuple(
        record::Field(&Self::Enable, "Enable", "enable"),
        record::Field(&Self::Device, "Device", "device"),
        record::Field(&Self::Stack, "Stack", "stack").Unread(),
        record::Field(&Self::DNSHijack, "DNSHijack", "dns-hijack"),
        record::Field(&Self::AutoRoute, "AutoRoute", "auto-route"),
        record::Field(&Self::AutoDetectInterface, "AutoDetectInterface", "auto-detect-interface").JSONKey("AutoDetectInterface"),
        record::Field(&Self::MTU, "MTU", "mtu").OmitEmpty(),
        record::Field(&Self::GSO, "GSO", "gso").OmitEmpty(),
        record::Field(&Self::GSOMaxSize, "GSOMaxSize", "gso-max-size").OmitEmpty(),
        record::Field(&Self::Inet6Address, "Inet6Address", "inet6-address").OmitEmpty(),
        record::Field(&Self::IPRoute2TableIndex, "IPRoute2TableIndex", "iproute2-table-index").OmitEmpty(),
        record::Field(&Self::IPRoute2RuleIndex, "IPRoute2RuleIndex", "iproute2-rule-index").OmitEmpty(),
        record::Field(&Self::AutoRedirect, "AutoRedirect", "auto-redirect").OmitEmpty(),
        record::Field(&Self::AutoRedirectInputMark, "AutoRedirectInputMark", "auto-redirect-input-mark").OmitEmpty(),
        record::Field(&Self::AutoRedirectOutputMark, "AutoRedirectOutputMark", "auto-redirect-output-mark").OmitEmpty(),
        record::Field(&Self::AutoRedirectIPRoute2FallbackRuleIndex, "AutoRedirectIPRoute2FallbackRuleIndex", "auto-redirect-iproute2-fallback-rule-index").OmitEmpty(),
        record::Field(&Self::LoopbackAddress, "LoopbackAddress", "loopback-address").OmitEmpty(),
        record::Field(&Self::StrictRoute, "StrictRoute", "strict-route").OmitEmpty(),
        record::Field(&Self::RouteAddress, "RouteAddress", "route-address").OmitEmpty(),
        record::Field(&Self::RouteAddressSet, "RouteAddressSet", "route-address-set").OmitEmpty(),
        record::Field(&Self::RouteExcludeAddress, "RouteExcludeAddress", "route-exclude-address").OmitEmpty(),
        record::Field(&Self::RouteExcludeAddressSet, "RouteExcludeAddressSet", "route-exclude-address-set").OmitEmpty(),
        record::Field(&Self::IncludeInterface, "IncludeInterface", "include-interface").OmitEmpty(),
        record::Field(&Self::ExcludeInterface, "ExcludeInterface", "exclude-interface").OmitEmpty(),
        record::Field(&Self::IncludeUID, "IncludeUID", "include-uid").OmitEmpty(),
        record::Field(&Self::IncludeUIDRange, "IncludeUIDRange", "include-uid-range").OmitEmpty(),
        record::Field(&Self::ExcludeUID, "ExcludeUID", "exclude-uid").OmitEmpty(),
        record::Field(&Self::ExcludeUIDRange, "ExcludeUIDRange", "exclude-uid-range").OmitEmpty(),
        record::Field(&Self::ExcludeSrcPort, "ExcludeSrcPort", "exclude-src-port").OmitEmpty(),
        record::Field(&Self::ExcludeSrcPortRange, "ExcludeSrcPortRange", "exclude-src-port-range").OmitEmpty(),
        record::Field(&Self::ExcludeDstPort, "ExcludeDstPort", "exclude-dst-port").OmitEmpty(),
        record::Field(&Self::ExcludeDstPortRange, "ExcludeDstPortRange", "exclude-dst-port-range").OmitEmpty(),
        record::Field(&Self::IncludeAndroidUser, "IncludeAndroidUser", "include-android-user").OmitEmpty(),
        record::Field(&Self::IncludePackage, "IncludePackage", "include-package").OmitEmpty(),
        record::Field(&Self::ExcludePackage, "ExcludePackage", "exclude-package").OmitEmpty(),
        record::Field(&Self::IncludeMACAddress, "IncludeMACAddress", "include-mac-address").OmitEmpty(),
        record::Field(&Self::ExcludeMACAddress, "ExcludeMACAddress", "exclude-mac-address").OmitEmpty(),
        record::Field(&Self::EndpointIndependentNat, "EndpointIndependentNat", "endpoint-independent-nat").OmitEmpty(),
        record::Field(&Self::UDPTimeout, "UDPTimeout", "udp-timeout").OmitEmpty(),
        record::Field(&Self::DisableICMPForwarding, "DisableICMPForwarding", "disable-icmp-forwarding").OmitEmpty(),
        record::Field(&Self::FileDescriptor, "FileDescriptor", "file-descriptor"),
        record::Field(&Self::Inet4RouteAddress, "Inet4RouteAddress", "inet4-route-address").OmitEmpty(),
        record::Field(&Self::Inet6RouteAddress, "Inet6RouteAddress", "inet6-route-address").OmitEmpty(),
        record::Field(&Self::Inet4RouteExcludeAddress, "Inet4RouteExcludeAddress", "inet4-route-exclude-address").OmitEmpty(),
        record::Field(&Self::Inet6RouteExcludeAddress, "Inet6RouteExcludeAddress", "inet6-route-exclude-address").OmitEmpty(),
        record::Field(&Self::RecvMsgX, "RecvMsgX", "recvmsgx").OmitEmpty(),
        record::Field(&Self::SendMsgX, "SendMsgX", "sendmsgx").OmitEmpty());
  }
  KORVEL_RECORD_FIELDS(RawTun, "yaml")
};

// ParseRawConfig copies this block into General.TuicServer only after General has been built and
// passed to the temporary-update hook, so the hook does not see these values.
struct RawTuicServer {
  bool Enable = false;
  std::string Listen;
  std::vector<std::string> Token;
  // A std::map, so users are held sorted by key with one entry per key, whatever order the
  // document had.
  std::map<std::string, std::string> Users;
  std::string Certificate;
  std::string PrivateKey;
  std::string CongestionController;
  int MaxIdleTime = 0;
  int AuthenticationTimeout = 0;
  std::vector<std::string> ALPN;
  int MaxUdpRelayPacketSize = 0;
  int CWND = 0;

  friend bool operator==(const RawTuicServer&, const RawTuicServer&) = default;
  using Self = RawTuicServer;
  // As in RawTun, the marked rows vanish from the JSON when zero; enable, listen, token,
  // certificate and private-key stay even when empty.
  static constexpr auto Members() {
    return std::make_tuple(
        record::Field(&Self::Enable, "Enable", "enable"),
        record::Field(&Self::Listen, "Listen", "listen"),
        record::Field(&Self::Token, "Token", "token"),
        record::Field(&Self::Users, "Users", "users").OmitEmpty(),
        record::Field(&Self::Certificate, "Certificate", "certificate"),
        record::Field(&Self::PrivateKey, "PrivateKey", "private-key"),
        record::Field(&Self::CongestionController, "CongestionController", "congestion-controller").OmitEmpty(),
        record::Field(&Self::MaxIdleTime, "MaxIdleTime", "max-idle-time").OmitEmpty(),
        record::Field(&Self::AuthenticationTimeout, "AuthenticationTimeout", "authentication-timeout").OmitEmpty(),
        record::Field(&Self::ALPN, "ALPN", "alpn").OmitEmpty(),
        record::Field(&Self::MaxUdpRelayPacketSize, "MaxUdpRelayPacketSize", "max-udp-relay-packet-size").OmitEmpty(),
        record::Field(&Self::CWND, "CWND", "cwnd").OmitEmpty());
  }
  KORVEL_RECORD_FIELDS(RawTuicServer, "yaml")
};

// The parse carries the block over even when Enable is false, so the flag has to be looked at by
// the code that acts on it.
struct RawIPTables {
  bool Enable = false;
  std::string InboundInterface;
  std::vector<std::string> Bypass;
  bool DnsRedirect = false;

  friend bool operator==(const RawIPTables&, const RawIPTables&) = default;
  using Self = RawIPTables;
  static constexpr auto Members() {
    return std::make_tuple(
        record::Field(&Self::Enable, "Enable", "enable"),
        record::Field(&Self::InboundInterface, "InboundInterface", "inbound-interface"),
        record::Field(&Self::Bypass, "Bypass", "bypass"),
        record::Field(&Self::DnsRedirect, "DnsRedirect", "dns-redirect"));
  }
  KORVEL_RECORD_FIELDS(RawIPTables, "yaml")
};

struct RawExperimental {
  std::vector<std::string> Fingerprints;
  bool QUICDisableGSO = false;
  bool QUICDisableECN = false;
  bool IP4PEnable = false;

  friend bool operator==(const RawExperimental&, const RawExperimental&) = default;
  using Self = RawExperimental;
  // Each row gives its JSON key, since this block goes out under the member names: the document's
  // quic-disable-gso becomes QUICDisableGSO, and dialer-ip4p-convert becomes IP4PEnable. Renaming
  // a member changes neither key, as both are written out as text.
  static constexpr auto Members() {
    return std::make_tuple(
        record::Field(&Self::Fingerprints, "Fingerprints", "fingerprints").JSONKey("Fingerprints"),
        record::Field(&Self::QUICDisableGSO, "QUICDisableGSO", "quic-disable-gso").JSONKey("QUICDisableGSO"),
        record::Field(&Self::QUICDisableECN, "QUICDisableECN", "quic-disable-ecn").JSONKey("QUICDisableECN"),
        record::Field(&Self::IP4PEnable, "IP4PEnable", "dialer-ip4p-convert").JSONKey("IP4PEnable"));
  }
  KORVEL_RECORD_FIELDS(RawExperimental, "yaml")
};

// Both flags are off in a bare record, but a document is decoded over DefaultRawConfig, so that
// function decides what a missing key gives.
struct RawProfile {
  bool StoreSelected = false;
  bool StoreFakeIP = false;

  friend bool operator==(const RawProfile&, const RawProfile&) = default;
  using Self = RawProfile;
  static constexpr auto Members() {
    return std::make_tuple(
        record::Field(&Self::StoreSelected, "StoreSelected", "store-selected"),
        record::Field(&Self::StoreFakeIP, "StoreFakeIP", "store-fake-ip"));
  }
  KORVEL_RECORD_FIELDS(RawProfile, "yaml")
};

// Copied into geodata::GeoXUrl while General is built, and so part of what the temporary-update
// hook is given before any rule is parsed.
struct RawGeoXUrl {
  std::string GeoIp;
  std::string Mmdb;
  std::string ASN;
  std::string GeoSite;

  friend bool operator==(const RawGeoXUrl&, const RawGeoXUrl&) = default;
  using Self = RawGeoXUrl;
  static constexpr auto Members() {
    return std::make_tuple(
        record::Field(&Self::GeoIp, "GeoIp", "geoip"),
        record::Field(&Self::Mmdb, "Mmdb", "mmdb"),
        record::Field(&Self::ASN, "ASN", "asn"),
        record::Field(&Self::GeoSite, "GeoSite", "geosite"));
  }
  KORVEL_RECORD_FIELDS(RawGeoXUrl, "yaml")
};

// One entry of sniffer.sniff; an absent override-destination defers to the block's.
struct RawSniffingConfig {
  // Texts rather than numbers, so an entry need not be a single port; the record itself neither
  // splits nor checks them.
  std::vector<std::string> Ports;
  // Three states: with the block's flag true, an absent value gives true, a written false gives
  // false and a written true gives true. A plain bool would make a missing key look like false and
  // override the block.
  std::optional<bool> OverrideDest;

  friend bool operator==(const RawSniffingConfig&, const RawSniffingConfig&) = default;
  using Self = RawSniffingConfig;
  static constexpr auto Members() {
    return std::make_tuple(
        record::Field(&Self::Ports, "Ports", "ports"),
        record::Field(&Self::OverrideDest, "OverrideDest", "override-destination"));
  }
  KORVEL_RECORD_FIELDS(RawSniffingConfig, "yaml")
};

struct RawSniffer {
  bool Enable = false;
  bool OverrideDest = false;
  std::vector<std::string> Sniffing;
  std::vector<std::string> ForceDomain;
  std::vector<std::string> SkipSrcAddress;
  std::vector<std::string> SkipDstAddress;
  std::vector<std::string> SkipDomain;
  // Read from port-whitelist, not from ports; in an entry of Sniff the member of the same name
  // does use the key ports.
  std::vector<std::string> Ports;
  bool ForceDnsMapping = false;
  bool ParsePureIp = false;
  // Keyed by the names under sniffer.sniff and held sorted, so the order in which the document
  // lists them is lost.
  std::map<std::string, RawSniffingConfig> Sniff;

  friend bool operator==(const RawSniffer&, const RawSniffer&) = default;
  using Self = RawSniffer;
  static constexpr auto Members() {
    return std::make_tuple(
        record::Field(&Self::Enable, "Enable", "enable"),
        record::Field(&Self::OverrideDest, "OverrideDest", "override-destination"),
        record::Field(&Self::Sniffing, "Sniffing", "sniffing"),
        record::Field(&Self::ForceDomain, "ForceDomain", "force-domain"),
        record::Field(&Self::SkipSrcAddress, "SkipSrcAddress", "skip-src-address"),
        record::Field(&Self::SkipDstAddress, "SkipDstAddress", "skip-dst-address"),
        record::Field(&Self::SkipDomain, "SkipDomain", "skip-domain"),
        record::Field(&Self::Ports, "Ports", "port-whitelist"),
        record::Field(&Self::ForceDnsMapping, "ForceDnsMapping", "force-dns-mapping"),
        record::Field(&Self::ParsePureIp, "ParsePureIp", "parse-pure-ip"),
        record::Field(&Self::Sniff, "Sniff", "sniff"));
  }
  KORVEL_RECORD_FIELDS(RawSniffer, "yaml")
};

// Holds the texts as written: this record opens no files and checks no certificates, and
// ParseRawConfig hands the values on unchanged.
struct RawTLS {
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::vector<std::string> CustomTrustCert;

  friend bool operator==(const RawTLS&, const RawTLS&) = default;
  using Self = RawTLS;
  static constexpr auto Members() {
    return std::make_tuple(
        record::Field(&Self::Certificate, "Certificate", "certificate"),
        record::Field(&Self::PrivateKey, "PrivateKey", "private-key"),
        record::Field(&Self::ClientAuthType, "ClientAuthType", "client-auth-type"),
        record::Field(&Self::ClientAuthCert, "ClientAuthCert", "client-auth-cert"),
        record::Field(&Self::EchKey, "EchKey", "ech-key"),
        record::Field(&Self::CustomTrustCert, "CustomTrustCert", "custom-certifactes"));
  }
  KORVEL_RECORD_FIELDS(RawTLS, "yaml")
};

struct RawVexloForAndroid {
  bool AppendSystemDNS = false;
  std::string UiSubtitlePattern;

  friend bool operator==(const RawVexloForAndroid&, const RawVexloForAndroid&) = default;
  using Self = RawVexloForAndroid;
  static constexpr auto Members() {
    return std::make_tuple(
        record::Field(&Self::AppendSystemDNS, "AppendSystemDNS", "append-system-dns"),
        record::Field(&Self::UiSubtitlePattern, "UiSubtitlePattern", "ui-subtitle-pattern"));
  }
  KORVEL_RECORD_FIELDS(RawVexloForAndroid, "yaml")
};

// The whole document. Mode, LogLevel, FindProcessMode, Tunnels and the mappings of mappings are read by the
// document decoder itself (exact enumeration messages, both tunnel forms, entries that must be mappings).
struct RawConfig {
  int Port = 0;
  int SocksPort = 0;
  int RedirPort = 0;
  int TProxyPort = 0;
  int MixedPort = 0;
  std::string ShadowSocksConfig;
  std::string VmessConfig;
  bool InboundTfo = false;
  bool InboundMPTCP = false;
  std::vector<std::string> Authentication;
  std::vector<Prefix> SkipAuthPrefixes;
  std::vector<Prefix> LanAllowedIPs;
  std::vector<Prefix> LanDisAllowedIPs;
  bool AllowLan = false;
  std::string BindAddress;
  // The number stands for Rule, whose name is not visible through the forward declaration above;
  // it has to change together with the enumeration.
  tunnel::TunnelMode Mode = static_cast<tunnel::TunnelMode>(1);
  bool UnifiedDelay = false;
  log::LogLevel LogLevel = log::LogLevel::Info;
  bool IPv6 = false;
  std::string ExternalController;
  std::string ExternalControllerPipe;
  std::string ExternalControllerUnix;
  std::string ExternalControllerTLS;
  RawCors ExternalControllerCors;
  // A non-empty value has to pass constant::Path().IsSafePath, or ParseRawConfig fails before any
  // proxy is built.
  std::string ExternalUI;
  std::string ExternalUIURL;
  // If set, it must be a relative path without ".." or Windows device names, on every platform:
  // "panel/v2" passes, "../panel" and "C:panel" fail.
  std::string ExternalUIName;
  std::string ExternalDohServer;
  std::string Secret;
  std::string Interface;
  int RoutingMark = 0;
  // Handed to their parse step together with the finished proxy map, so groups are known by then
  // as well as single proxies.
  std::vector<listener::Tunnel> Tunnels;
  bool GeoAutoUpdate = false;
  int GeoUpdateInterval = 0;
  bool GeodataMode = false;
  std::string GeodataLoader;
  std::string GeositeMatcher;
  bool TCPConcurrent = false;
  process::FindProcessMode FindProcessMode;
  // Kept so that a document still using the key gets a message: parseGeneral logs an error for a
  // non-empty value and does nothing else with it.
  std::string GlobalClientFingerprint;
  std::string GlobalUA;
  bool ETagSupport = false;
  int KeepAliveIdle = 0;
  int KeepAliveInterval = 0;
  bool DisableKeepAlive = false;
  // The map yields providers in name order, so when several are faulty the error is for the first
  // by name. The name default is refused, because the parse adds a provider of its own under it.
  std::map<std::string, structure::Value> ProxyProvider;  // each value a mapping
  std::map<std::string, structure::Value> RuleProvider;   // each value a mapping
  // Document order matters: it sets the order of the proxy name list, and parse errors give the
  // zero-based position in this list.
  std::vector<structure::Value> Proxy;                    // each a mapping
  // ParseRawConfig sorts this list in place, members before the groups that list them, so a record
  // can compare unequal to a copy taken before the parse.
  std::vector<structure::Value> ProxyGroup;               // each a mapping
  // Moved away when the record is passed to ParseRawConfig as an rvalue, copied when passed as an
  // lvalue; SubRules and RuleLines go the same way. If RuleLines has content, this list is not
  // used for the main rules.
  std::vector<std::string> Rule;
  // The rule lines of a record read for ParseRawConfig (UnmarshalRawConfigToParse), in place of Rule.
  structure::TextList RuleLines;
  // Each name maps to its own rule lines. These are built before the main rules, which are given
  // the result.
  std::map<std::string, std::vector<std::string>> SubRules;
  std::vector<structure::Value> Listeners;               // each a mapping
  std::map<std::string, structure::Value> Hosts;         // each a text or a list of texts
  RawDNS DNS;
  RawNTP NTP;
  RawTun Tun;
  RawTuicServer TuicServer;
  RawIPTables IPTables;
  RawExperimental Experimental;
  RawProfile Profile;
  RawGeoXUrl GeoXUrl;
  RawSniffer Sniffer;
  RawTLS TLS;
  RawVexloForAndroid VexloForAndroid;

  // RuleLines takes part as well: the same document read by UnmarshalRawConfig and by
  // UnmarshalRawConfigToParse compares unequal when its rules are a plain, non-empty list, because
  // one record fills Rule and the other RuleLines.
  friend bool operator==(const RawConfig&, const RawConfig&) = default;
  using Self = RawConfig;
  // RuleLines has no row, because the key rules already belongs to Rule; code that needs the lines
  // of a record read for parsing has to look at both members. The Rule row also shows that
  // document and JSON keys may differ: rules is read, rule is written.
  static constexpr auto Members() {
    return std::make_tuple(
        record::Field(&Self::Port, "Port", "port"),
        record::Field(&Self::SocksPort, "SocksPort", "socks-port"),
        record::Field(&Self::RedirPort, "RedirPort", "redir-port"),
        record::Field(&Self::TProxyPort, "TProxyPort", "tproxy-port"),
        record::Field(&Self::MixedPort, "MixedPort", "mixed-port"),
        record::Field(&Self::ShadowSocksConfig, "ShadowSocksConfig", "ss-config"),
        record::Field(&Self::VmessConfig, "VmessConfig", "vmess-config"),
        record::Field(&Self::InboundTfo, "InboundTfo", "inbound-tfo"),
        record::Field(&Self::InboundMPTCP, "InboundMPTCP", "inbound-mptcp"),
        record::Field(&Self::Authentication, "Authentication", "authentication"),
        record::Field(&Self::SkipAuthPrefixes, "SkipAuthPrefixes", "skip-auth-prefixes"),
        record::Field(&Self::LanAllowedIPs, "LanAllowedIPs", "lan-allowed-ips"),
        record::Field(&Self::LanDisAllowedIPs, "LanDisAllowedIPs", "lan-disallowed-ips"),
        record::Field(&Self::AllowLan, "AllowLan", "allow-lan"),
        record::Field(&Self::BindAddress, "BindAddress", "bind-address"),
        record::Field(&Self::Mode, "Mode", "mode").Unread(),
        record::Field(&Self::UnifiedDelay, "UnifiedDelay", "unified-delay"),
        record::Field(&Self::LogLevel, "LogLevel", "log-level").Unread(),
        record::Field(&Self::IPv6, "IPv6", "ipv6"),
        record::Field(&Self::ExternalController, "ExternalController", "external-controller"),
        record::Field(&Self::ExternalControllerPipe, "ExternalControllerPipe", "external-controller-pipe"),
        record::Field(&Self::ExternalControllerUnix, "ExternalControllerUnix", "external-controller-unix"),
        record::Field(&Self::ExternalControllerTLS, "ExternalControllerTLS", "external-controller-tls"),
        record::Field(&Self::ExternalControllerCors, "ExternalControllerCors", "external-controller-cors"),
        record::Field(&Self::ExternalUI, "ExternalUI", "external-ui"),
        record::Field(&Self::ExternalUIURL, "ExternalUIURL", "external-ui-url"),
        record::Field(&Self::ExternalUIName, "ExternalUIName", "external-ui-name"),
        record::Field(&Self::ExternalDohServer, "ExternalDohServer", "external-doh-server"),
        record::Field(&Self::Secret, "Secret", "secret"),
        record::Field(&Self::Interface, "Interface", "interface-name"),
        record::Field(&Self::RoutingMark, "RoutingMark", "routing-mark"),
        record::Field(&Self::Tunnels, "Tunnels", "tunnels").Unread(),
        record::Field(&Self::GeoAutoUpdate, "GeoAutoUpdate", "geo-auto-update"),
        record::Field(&Self::GeoUpdateInterval, "GeoUpdateInterval", "geo-update-interval"),
        record::Field(&Self::GeodataMode, "GeodataMode", "geodata-mode"),
        record::Field(&Self::GeodataLoader, "GeodataLoader", "geodata-loader"),
        record::Field(&Self::GeositeMatcher, "GeositeMatcher", "geosite-matcher"),
        record::Field(&Self::TCPConcurrent, "TCPConcurrent", "tcp-concurrent"),
        record::Field(&Self::FindProcessMode, "FindProcessMode", "find-process-mode").Unread(),
        record::Field(&Self::GlobalClientFingerprint, "GlobalClientFingerprint", "global-client-fingerprint"),
        record::Field(&Self::GlobalUA, "GlobalUA", "global-ua"),
        record::Field(&Self::ETagSupport, "ETagSupport", "etag-support"),
        record::Field(&Self::KeepAliveIdle, "KeepAliveIdle", "keep-alive-idle"),
        record::Field(&Self::KeepAliveInterval, "KeepAliveInterval", "keep-alive-interval"),
        record::Field(&Self::DisableKeepAlive, "DisableKeepAlive", "disable-keep-alive"),
        record::Field(&Self::ProxyProvider, "ProxyProvider", "proxy-providers").Unread(),
        record::Field(&Self::RuleProvider, "RuleProvider", "rule-providers").Unread(),
        record::Field(&Self::Proxy, "Proxy", "proxies").Unread(),
        record::Field(&Self::ProxyGroup, "ProxyGroup", "proxy-groups").Unread(),
        record::Field(&Self::Rule, "Rule", "rules").JSONKey("rule"),
        record::Field(&Self::SubRules, "SubRules", "sub-rules"),
        record::Field(&Self::Listeners, "Listeners", "listeners").Unread(),
        record::Field(&Self::Hosts, "Hosts", "hosts").Unread(),
        record::Field(&Self::DNS, "DNS", "dns"),
        record::Field(&Self::NTP, "NTP", "ntp"),
        record::Field(&Self::Tun, "Tun", "tun"),
        record::Field(&Self::TuicServer, "TuicServer", "tuic-server"),
        record::Field(&Self::IPTables, "IPTables", "iptables"),
        record::Field(&Self::Experimental, "Experimental", "experimental"),
        record::Field(&Self::Profile, "Profile", "profile"),
        record::Field(&Self::GeoXUrl, "GeoXUrl", "geox-url"),
        record::Field(&Self::Sniffer, "Sniffer", "sniffer"),
        record::Field(&Self::TLS, "TLS", "tls"),
        record::Field(&Self::VexloForAndroid, "VexloForAndroid", "vexlo-for-android"));
  }
  KORVEL_RECORD_FIELDS(RawConfig, "yaml")
};

// The host names Windows' connectivity indicator probes: two of its DNS probe, then two of its web probe (the
// second the IPv6 one). Never answered with fake addresses while the fake-IP filter is a blacklist.
inline constexpr std::array<std::string_view, 4> windowsConnectivityHosts = {
    "dns.msftncsi.com", "www.msftncsi.com", "www.msftconnecttest.com", "ipv6.msftconnecttest.com"};

// A fresh record holding every default; nothing is shared between two results.
RawConfig DefaultRawConfig();

// The bytes of a document (plain, or armored age for an identity the kernel holds) decoded over the defaults.
// Errors: "decrypt config error: %w", the YAML reader's or decoder's message, or an enumeration's message
// ("invalid mode", "invalid log-level", "invalid tun stack", "invalid find process mode").
Result<RawConfig> UnmarshalRawConfig(std::string_view bytes);
// The same for a record that goes on to ParseRawConfig: rule lines written as a plain list of texts under
// "rules" are kept packed in RuleLines and Rule stays empty, so that 100 000 lines are not as many blocks.
Result<RawConfig> UnmarshalRawConfigToParse(std::string_view bytes);
// A profile's content: a configuration as UnmarshalRawConfig reads it, or a list of share links (plain or base64,
// one a line) made into a configuration of those nodes, the selector kShareLinkGroup of them all and a final rule
// through it. Content that is neither gives one error saying what it was (the YAML reader's own when it does not
// read as YAML, "not text" for bytes with a NUL).
Result<RawConfig> UnmarshalProfile(std::string_view bytes);
// Code that looks up the generated group should use this constant, so that the name stays the same
// on both sides. Being inline constexpr, it can be included from many files without a definition
// elsewhere.
inline constexpr std::string_view kShareLinkGroup = "Proxy";

// Appends to a blacklist fake-ip-filter each connectivity host it lacks (compared trimmed, in lower case).
// Does nothing for a null block or another filter mode.
void ensureWindowsConnectivityFakeIPFilters(RawDNS* dns);

// The JSON form sent to the application: the document's keys, rules under "rule", enumerations as their
// names, the TUN and TUIC-server keys marked so left out when zero.
boost::json::value ToJSON(const RawConfig& raw);
// Returns text, where ToJSON returns a value tree that can still be changed or nested in a larger
// one.
std::string MarshalJSON(const RawConfig& raw);

}  // namespace korvel::config
