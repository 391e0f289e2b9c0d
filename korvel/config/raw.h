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
#include "korvel/common/structure/structure.h"
#include "korvel/common/structure/value.h"
#include "korvel/component/process/process.h"
#include "korvel/constant/codec_fwd.h"
#include "korvel/constant/dns.h"
#include "korvel/constant/tun.h"
#include "korvel/listener/config/tunnel.h"
#include "korvel/log/level.h"

namespace korvel::tunnel {
enum class TunnelMode : int32_t;  // korvel/tunnel/tunnel.h: Global 0, Rule 1, Direct 2
}

namespace korvel::config {

// Every key of the document is optional: a block names only the keys it changes.
#define KORVEL_RAW_KEY(member, key) KORVEL_FIELD(member, "yaml:\"" key ",omitempty\"")

// A policy mapping (nameserver-policy and its proxy-server twin): the keys keep the order they were written
// in, each value a text or a list of texts. Copyable, unlike the map it extends, so raw records are values.
class RawPolicy : public orderedmap::OrderedMap<std::string, structure::Value> {
 public:
  using Base = orderedmap::OrderedMap<std::string, structure::Value>;
  RawPolicy() = default;
  RawPolicy(const RawPolicy& o) : Base() { copyFrom(o); }
  RawPolicy(RawPolicy&&) noexcept = default;
  RawPolicy& operator=(const RawPolicy& o) {
    if (this != &o) {
      Base::operator=(Base());
      copyFrom(o);
    }
    return *this;
  }
  RawPolicy& operator=(RawPolicy&&) noexcept = default;

  // Key, value pairs from oldest to newest.
  std::vector<std::pair<std::string, structure::Value>> Pairs() const {
    std::vector<std::pair<std::string, structure::Value>> out;
    for (auto p = Oldest(); p; p = p->Next()) out.emplace_back(p->Key, p->Value);
    return out;
  }
  friend bool operator==(const RawPolicy& a, const RawPolicy& b) { return a.Pairs() == b.Pairs(); }

 private:
  void copyFrom(const RawPolicy& o) {
    for (auto p = o.Oldest(); p; p = p->Next()) Set(p->Key, p->Value);
  }
};

struct RawCors {
  std::vector<std::string> AllowOrigins;
  bool AllowPrivateNetwork = false;

  friend bool operator==(const RawCors&, const RawCors&) = default;
  KORVEL_FIELDS(RawCors, KORVEL_RAW_KEY(AllowOrigins, "allow-origins"),
                KORVEL_RAW_KEY(AllowPrivateNetwork, "allow-private-network"))
};

struct RawFallbackFilter {
  bool GeoIP = false;
  std::string GeoIPCode;
  std::vector<std::string> IPCIDR;
  std::vector<std::string> Domain;
  std::vector<std::string> GeoSite;

  friend bool operator==(const RawFallbackFilter&, const RawFallbackFilter&) = default;
  KORVEL_FIELDS(RawFallbackFilter, KORVEL_RAW_KEY(GeoIP, "geoip"), KORVEL_RAW_KEY(GeoIPCode, "geoip-code"),
                KORVEL_RAW_KEY(IPCIDR, "ipcidr"), KORVEL_RAW_KEY(Domain, "domain"),
                KORVEL_RAW_KEY(GeoSite, "geosite"))
};

// dns. EnhancedMode, FakeIPFilterMode and the two policies are read by the document decoder itself.
struct RawDNS {
  bool Enable = false;
  bool PreferH3 = false;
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
  std::string FakeIPRange6;
  std::vector<std::string> FakeIPFilter;
  constant::FilterMode FakeIPFilterMode = constant::FilterMode::BlackList;
  int FakeIPTTL = 0;
  std::vector<std::string> DefaultNameserver;
  std::string CacheAlgorithm;
  int CacheMaxSize = 0;
  RawPolicy NameServerPolicy;
  std::vector<std::string> ProxyServerNameserver;
  RawPolicy ProxyServerNameserverPolicy;
  std::vector<std::string> DirectNameServer;
  bool DirectNameServerFollowPolicy = false;

  friend bool operator==(const RawDNS&, const RawDNS&) = default;
  KORVEL_FIELDS(RawDNS, KORVEL_RAW_KEY(Enable, "enable"), KORVEL_RAW_KEY(PreferH3, "prefer-h3"),
                KORVEL_RAW_KEY(IPv6, "ipv6"), KORVEL_RAW_KEY(IPv6Timeout, "ipv6-timeout"),
                KORVEL_RAW_KEY(UseHosts, "use-hosts"), KORVEL_RAW_KEY(UseSystemHosts, "use-system-hosts"),
                KORVEL_RAW_KEY(RespectRules, "respect-rules"), KORVEL_RAW_KEY(NameServer, "nameserver"),
                KORVEL_RAW_KEY(Fallback, "fallback"), KORVEL_RAW_KEY(FallbackFilter, "fallback-filter"),
                KORVEL_RAW_KEY(Listen, "listen"), KORVEL_RAW_KEY(FakeIPRange, "fake-ip-range"),
                KORVEL_RAW_KEY(FakeIPRange6, "fake-ip-range6"), KORVEL_RAW_KEY(FakeIPFilter, "fake-ip-filter"),
                KORVEL_RAW_KEY(FakeIPTTL, "fake-ip-ttl"), KORVEL_RAW_KEY(DefaultNameserver, "default-nameserver"),
                KORVEL_RAW_KEY(CacheAlgorithm, "cache-algorithm"), KORVEL_RAW_KEY(CacheMaxSize, "cache-max-size"),
                KORVEL_RAW_KEY(ProxyServerNameserver, "proxy-server-nameserver"),
                KORVEL_RAW_KEY(DirectNameServer, "direct-nameserver"),
                KORVEL_RAW_KEY(DirectNameServerFollowPolicy, "direct-nameserver-follow-policy"))
};

struct RawNTP {
  bool Enable = false;
  std::string Server;
  int Port = 0;
  int Interval = 0;
  std::string DialerProxy;
  bool WriteToSystem = false;

  friend bool operator==(const RawNTP&, const RawNTP&) = default;
  KORVEL_FIELDS(RawNTP, KORVEL_RAW_KEY(Enable, "enable"), KORVEL_RAW_KEY(Server, "server"),
                KORVEL_RAW_KEY(Port, "port"), KORVEL_RAW_KEY(Interval, "interval"),
                KORVEL_RAW_KEY(DialerProxy, "dialer-proxy"), KORVEL_RAW_KEY(WriteToSystem, "write-to-system"))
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
  std::vector<uint32_t> IncludeUID;
  std::vector<std::string> IncludeUIDRange;
  std::vector<uint32_t> ExcludeUID;
  std::vector<std::string> ExcludeUIDRange;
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
  int64_t FileDescriptor = 0;
  std::vector<Prefix> Inet4RouteAddress;
  std::vector<Prefix> Inet6RouteAddress;
  std::vector<Prefix> Inet4RouteExcludeAddress;
  std::vector<Prefix> Inet6RouteExcludeAddress;
  bool RecvMsgX = false;
  bool SendMsgX = false;

  friend bool operator==(const RawTun&, const RawTun&) = default;
  KORVEL_FIELDS(RawTun, KORVEL_RAW_KEY(Enable, "enable"), KORVEL_RAW_KEY(Device, "device"),
                KORVEL_RAW_KEY(DNSHijack, "dns-hijack"), KORVEL_RAW_KEY(AutoRoute, "auto-route"),
                KORVEL_RAW_KEY(AutoDetectInterface, "auto-detect-interface"), KORVEL_RAW_KEY(MTU, "mtu"),
                KORVEL_RAW_KEY(GSO, "gso"), KORVEL_RAW_KEY(GSOMaxSize, "gso-max-size"),
                KORVEL_RAW_KEY(Inet6Address, "inet6-address"),
                KORVEL_RAW_KEY(IPRoute2TableIndex, "iproute2-table-index"),
                KORVEL_RAW_KEY(IPRoute2RuleIndex, "iproute2-rule-index"),
                KORVEL_RAW_KEY(AutoRedirect, "auto-redirect"),
                KORVEL_RAW_KEY(AutoRedirectInputMark, "auto-redirect-input-mark"),
                KORVEL_RAW_KEY(AutoRedirectOutputMark, "auto-redirect-output-mark"),
                KORVEL_RAW_KEY(AutoRedirectIPRoute2FallbackRuleIndex, "auto-redirect-iproute2-fallback-rule-index"),
                KORVEL_RAW_KEY(LoopbackAddress, "loopback-address"), KORVEL_RAW_KEY(StrictRoute, "strict-route"),
                KORVEL_RAW_KEY(RouteAddress, "route-address"), KORVEL_RAW_KEY(RouteAddressSet, "route-address-set"),
                KORVEL_RAW_KEY(RouteExcludeAddress, "route-exclude-address"),
                KORVEL_RAW_KEY(RouteExcludeAddressSet, "route-exclude-address-set"),
                KORVEL_RAW_KEY(IncludeInterface, "include-interface"),
                KORVEL_RAW_KEY(ExcludeInterface, "exclude-interface"), KORVEL_RAW_KEY(IncludeUID, "include-uid"),
                KORVEL_RAW_KEY(IncludeUIDRange, "include-uid-range"), KORVEL_RAW_KEY(ExcludeUID, "exclude-uid"),
                KORVEL_RAW_KEY(ExcludeUIDRange, "exclude-uid-range"),
                KORVEL_RAW_KEY(ExcludeSrcPort, "exclude-src-port"),
                KORVEL_RAW_KEY(ExcludeSrcPortRange, "exclude-src-port-range"),
                KORVEL_RAW_KEY(ExcludeDstPort, "exclude-dst-port"),
                KORVEL_RAW_KEY(ExcludeDstPortRange, "exclude-dst-port-range"),
                KORVEL_RAW_KEY(IncludeAndroidUser, "include-android-user"),
                KORVEL_RAW_KEY(IncludePackage, "include-package"), KORVEL_RAW_KEY(ExcludePackage, "exclude-package"),
                KORVEL_RAW_KEY(IncludeMACAddress, "include-mac-address"),
                KORVEL_RAW_KEY(ExcludeMACAddress, "exclude-mac-address"),
                KORVEL_RAW_KEY(EndpointIndependentNat, "endpoint-independent-nat"),
                KORVEL_RAW_KEY(UDPTimeout, "udp-timeout"),
                KORVEL_RAW_KEY(DisableICMPForwarding, "disable-icmp-forwarding"),
                KORVEL_RAW_KEY(FileDescriptor, "file-descriptor"),
                KORVEL_RAW_KEY(Inet4RouteAddress, "inet4-route-address"),
                KORVEL_RAW_KEY(Inet6RouteAddress, "inet6-route-address"),
                KORVEL_RAW_KEY(Inet4RouteExcludeAddress, "inet4-route-exclude-address"),
                KORVEL_RAW_KEY(Inet6RouteExcludeAddress, "inet6-route-exclude-address"),
                KORVEL_RAW_KEY(RecvMsgX, "recvmsgx"), KORVEL_RAW_KEY(SendMsgX, "sendmsgx"))
};

struct RawTuicServer {
  bool Enable = false;
  std::string Listen;
  std::vector<std::string> Token;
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
  KORVEL_FIELDS(RawTuicServer, KORVEL_RAW_KEY(Enable, "enable"), KORVEL_RAW_KEY(Listen, "listen"),
                KORVEL_RAW_KEY(Token, "token"), KORVEL_RAW_KEY(Users, "users"),
                KORVEL_RAW_KEY(Certificate, "certificate"), KORVEL_RAW_KEY(PrivateKey, "private-key"),
                KORVEL_RAW_KEY(CongestionController, "congestion-controller"),
                KORVEL_RAW_KEY(MaxIdleTime, "max-idle-time"),
                KORVEL_RAW_KEY(AuthenticationTimeout, "authentication-timeout"), KORVEL_RAW_KEY(ALPN, "alpn"),
                KORVEL_RAW_KEY(MaxUdpRelayPacketSize, "max-udp-relay-packet-size"), KORVEL_RAW_KEY(CWND, "cwnd"))
};

struct RawIPTables {
  bool Enable = false;
  std::string InboundInterface;
  std::vector<std::string> Bypass;
  bool DnsRedirect = false;

  friend bool operator==(const RawIPTables&, const RawIPTables&) = default;
  KORVEL_FIELDS(RawIPTables, KORVEL_RAW_KEY(Enable, "enable"), KORVEL_RAW_KEY(InboundInterface, "inbound-interface"),
                KORVEL_RAW_KEY(Bypass, "bypass"), KORVEL_RAW_KEY(DnsRedirect, "dns-redirect"))
};

struct RawExperimental {
  std::vector<std::string> Fingerprints;
  bool QUICDisableGSO = false;
  bool QUICDisableECN = false;
  bool IP4PEnable = false;

  friend bool operator==(const RawExperimental&, const RawExperimental&) = default;
  KORVEL_FIELDS(RawExperimental, KORVEL_RAW_KEY(Fingerprints, "fingerprints"),
                KORVEL_RAW_KEY(QUICDisableGSO, "quic-disable-gso"),
                KORVEL_RAW_KEY(QUICDisableECN, "quic-disable-ecn"), KORVEL_RAW_KEY(IP4PEnable, "dialer-ip4p-convert"))
};

struct RawProfile {
  bool StoreSelected = false;
  bool StoreFakeIP = false;

  friend bool operator==(const RawProfile&, const RawProfile&) = default;
  KORVEL_FIELDS(RawProfile, KORVEL_RAW_KEY(StoreSelected, "store-selected"),
                KORVEL_RAW_KEY(StoreFakeIP, "store-fake-ip"))
};

struct RawGeoXUrl {
  std::string GeoIp;
  std::string Mmdb;
  std::string ASN;
  std::string GeoSite;

  friend bool operator==(const RawGeoXUrl&, const RawGeoXUrl&) = default;
  KORVEL_FIELDS(RawGeoXUrl, KORVEL_RAW_KEY(GeoIp, "geoip"), KORVEL_RAW_KEY(Mmdb, "mmdb"),
                KORVEL_RAW_KEY(ASN, "asn"), KORVEL_RAW_KEY(GeoSite, "geosite"))
};

// One entry of sniffer.sniff; an absent override-destination defers to the block's.
struct RawSniffingConfig {
  std::vector<std::string> Ports;
  std::optional<bool> OverrideDest;

  friend bool operator==(const RawSniffingConfig&, const RawSniffingConfig&) = default;
  KORVEL_FIELDS(RawSniffingConfig, KORVEL_RAW_KEY(Ports, "ports"),
                KORVEL_RAW_KEY(OverrideDest, "override-destination"))
};

struct RawSniffer {
  bool Enable = false;
  bool OverrideDest = false;
  std::vector<std::string> Sniffing;
  std::vector<std::string> ForceDomain;
  std::vector<std::string> SkipSrcAddress;
  std::vector<std::string> SkipDstAddress;
  std::vector<std::string> SkipDomain;
  std::vector<std::string> Ports;
  bool ForceDnsMapping = false;
  bool ParsePureIp = false;
  std::map<std::string, RawSniffingConfig> Sniff;

  friend bool operator==(const RawSniffer&, const RawSniffer&) = default;
  KORVEL_FIELDS(RawSniffer, KORVEL_RAW_KEY(Enable, "enable"), KORVEL_RAW_KEY(OverrideDest, "override-destination"),
                KORVEL_RAW_KEY(Sniffing, "sniffing"), KORVEL_RAW_KEY(ForceDomain, "force-domain"),
                KORVEL_RAW_KEY(SkipSrcAddress, "skip-src-address"),
                KORVEL_RAW_KEY(SkipDstAddress, "skip-dst-address"), KORVEL_RAW_KEY(SkipDomain, "skip-domain"),
                KORVEL_RAW_KEY(Ports, "port-whitelist"), KORVEL_RAW_KEY(ForceDnsMapping, "force-dns-mapping"),
                KORVEL_RAW_KEY(ParsePureIp, "parse-pure-ip"), KORVEL_RAW_KEY(Sniff, "sniff"))
};

struct RawTLS {
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::vector<std::string> CustomTrustCert;

  friend bool operator==(const RawTLS&, const RawTLS&) = default;
  KORVEL_FIELDS(RawTLS, KORVEL_RAW_KEY(Certificate, "certificate"), KORVEL_RAW_KEY(PrivateKey, "private-key"),
                KORVEL_RAW_KEY(ClientAuthType, "client-auth-type"),
                KORVEL_RAW_KEY(ClientAuthCert, "client-auth-cert"), KORVEL_RAW_KEY(EchKey, "ech-key"),
                KORVEL_RAW_KEY(CustomTrustCert, "custom-certifactes"))
};

struct RawVexloForAndroid {
  bool AppendSystemDNS = false;
  std::string UiSubtitlePattern;

  friend bool operator==(const RawVexloForAndroid&, const RawVexloForAndroid&) = default;
  KORVEL_FIELDS(RawVexloForAndroid, KORVEL_RAW_KEY(AppendSystemDNS, "append-system-dns"),
                KORVEL_RAW_KEY(UiSubtitlePattern, "ui-subtitle-pattern"))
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
  tunnel::TunnelMode Mode = static_cast<tunnel::TunnelMode>(1);
  bool UnifiedDelay = false;
  log::LogLevel LogLevel = log::LogLevel::Info;
  bool IPv6 = false;
  std::string ExternalController;
  std::string ExternalControllerPipe;
  std::string ExternalControllerUnix;
  std::string ExternalControllerTLS;
  RawCors ExternalControllerCors;
  std::string ExternalUI;
  std::string ExternalUIURL;
  std::string ExternalUIName;
  std::string ExternalDohServer;
  std::string Secret;
  std::string Interface;
  int RoutingMark = 0;
  std::vector<listener::Tunnel> Tunnels;
  bool GeoAutoUpdate = false;
  int GeoUpdateInterval = 0;
  bool GeodataMode = false;
  std::string GeodataLoader;
  std::string GeositeMatcher;
  bool TCPConcurrent = false;
  process::FindProcessMode FindProcessMode;
  std::string GlobalClientFingerprint;
  std::string GlobalUA;
  bool ETagSupport = false;
  int KeepAliveIdle = 0;
  int KeepAliveInterval = 0;
  bool DisableKeepAlive = false;
  std::map<std::string, structure::Value> ProxyProvider;  // each value a mapping
  std::map<std::string, structure::Value> RuleProvider;   // each value a mapping
  std::vector<structure::Value> Proxy;                    // each a mapping
  std::vector<structure::Value> ProxyGroup;               // each a mapping
  std::vector<std::string> Rule;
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

  friend bool operator==(const RawConfig&, const RawConfig&) = default;
  KORVEL_FIELDS(RawConfig, KORVEL_RAW_KEY(Port, "port"), KORVEL_RAW_KEY(SocksPort, "socks-port"),
                KORVEL_RAW_KEY(RedirPort, "redir-port"), KORVEL_RAW_KEY(TProxyPort, "tproxy-port"),
                KORVEL_RAW_KEY(MixedPort, "mixed-port"), KORVEL_RAW_KEY(ShadowSocksConfig, "ss-config"),
                KORVEL_RAW_KEY(VmessConfig, "vmess-config"), KORVEL_RAW_KEY(InboundTfo, "inbound-tfo"),
                KORVEL_RAW_KEY(InboundMPTCP, "inbound-mptcp"), KORVEL_RAW_KEY(Authentication, "authentication"),
                KORVEL_RAW_KEY(SkipAuthPrefixes, "skip-auth-prefixes"),
                KORVEL_RAW_KEY(LanAllowedIPs, "lan-allowed-ips"),
                KORVEL_RAW_KEY(LanDisAllowedIPs, "lan-disallowed-ips"), KORVEL_RAW_KEY(AllowLan, "allow-lan"),
                KORVEL_RAW_KEY(BindAddress, "bind-address"), KORVEL_RAW_KEY(UnifiedDelay, "unified-delay"),
                KORVEL_RAW_KEY(IPv6, "ipv6"), KORVEL_RAW_KEY(ExternalController, "external-controller"),
                KORVEL_RAW_KEY(ExternalControllerPipe, "external-controller-pipe"),
                KORVEL_RAW_KEY(ExternalControllerUnix, "external-controller-unix"),
                KORVEL_RAW_KEY(ExternalControllerTLS, "external-controller-tls"),
                KORVEL_RAW_KEY(ExternalControllerCors, "external-controller-cors"),
                KORVEL_RAW_KEY(ExternalUI, "external-ui"), KORVEL_RAW_KEY(ExternalUIURL, "external-ui-url"),
                KORVEL_RAW_KEY(ExternalUIName, "external-ui-name"),
                KORVEL_RAW_KEY(ExternalDohServer, "external-doh-server"), KORVEL_RAW_KEY(Secret, "secret"),
                KORVEL_RAW_KEY(Interface, "interface-name"), KORVEL_RAW_KEY(RoutingMark, "routing-mark"),
                KORVEL_RAW_KEY(GeoAutoUpdate, "geo-auto-update"),
                KORVEL_RAW_KEY(GeoUpdateInterval, "geo-update-interval"),
                KORVEL_RAW_KEY(GeodataMode, "geodata-mode"), KORVEL_RAW_KEY(GeodataLoader, "geodata-loader"),
                KORVEL_RAW_KEY(GeositeMatcher, "geosite-matcher"), KORVEL_RAW_KEY(TCPConcurrent, "tcp-concurrent"),
                KORVEL_RAW_KEY(GlobalClientFingerprint, "global-client-fingerprint"),
                KORVEL_RAW_KEY(GlobalUA, "global-ua"), KORVEL_RAW_KEY(ETagSupport, "etag-support"),
                KORVEL_RAW_KEY(KeepAliveIdle, "keep-alive-idle"),
                KORVEL_RAW_KEY(KeepAliveInterval, "keep-alive-interval"),
                KORVEL_RAW_KEY(DisableKeepAlive, "disable-keep-alive"), KORVEL_RAW_KEY(Rule, "rules"),
                KORVEL_RAW_KEY(SubRules, "sub-rules"), KORVEL_RAW_KEY(DNS, "dns"), KORVEL_RAW_KEY(NTP, "ntp"),
                KORVEL_RAW_KEY(Tun, "tun"), KORVEL_RAW_KEY(TuicServer, "tuic-server"),
                KORVEL_RAW_KEY(IPTables, "iptables"), KORVEL_RAW_KEY(Experimental, "experimental"),
                KORVEL_RAW_KEY(Profile, "profile"), KORVEL_RAW_KEY(GeoXUrl, "geox-url"),
                KORVEL_RAW_KEY(Sniffer, "sniffer"), KORVEL_RAW_KEY(TLS, "tls"),
                KORVEL_RAW_KEY(VexloForAndroid, "vexlo-for-android"))
};

#undef KORVEL_RAW_KEY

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

// Appends to a blacklist fake-ip-filter each connectivity host it lacks (compared trimmed, in lower case).
// Does nothing for a null block or another filter mode.
void ensureWindowsConnectivityFakeIPFilters(RawDNS* dns);

// The JSON form sent to the application: the document's keys, rules under "rule", enumerations as their
// names, the TUN and TUIC-server keys marked so left out when zero.
boost::json::value ToJSON(const RawConfig& raw);
std::string MarshalJSON(const RawConfig& raw);

}  // namespace korvel::config
