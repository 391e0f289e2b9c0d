// The user's patch of the kernel configuration (kernel-style hyphenated JSON keys) and its TUN, DNS and
// fallback-filter blocks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/models/enums.h"
#include "app/models/record.h"

namespace tarvolen::models {

inline constexpr std::string_view kDefaultTunDevice = "tarvolen";
inline constexpr std::string_view kDohResolverA = "https://doh.pub/dns-query";
inline constexpr std::string_view kDohResolverB = "https://dns.alidns.com/dns-query";

struct Tun {
  bool enable = false;
  std::string device{kDefaultTunDevice};
  bool autoRoute = true;
  TunStack stack = TunStack::mixed;
  std::int64_t mtu = 0;
  List<std::string> dnsHijack = {"any:53"};
  List<std::string> routeAddress;
  bool autoDetectInterface = true;
  bool strictRoute = false;

  TV_RECORD(Tun, TV_FIELD(enable), TV_FIELD(device), TV_FIELD(autoRoute).key("auto-route"), TV_FIELD(stack),
            TV_FIELD(mtu), TV_FIELD(dnsHijack).key("dns-hijack"), TV_FIELD(routeAddress).key("route-address"),
            TV_FIELD(autoDetectInterface).key("auto-detect-interface"), TV_FIELD(strictRoute).key("strict-route"))
};

struct FallbackFilter {
  bool geoip = true;
  std::string geoipCode = "CN";
  List<std::string> geosite;
  List<std::string> ipcidr = {"240.0.0.0/4"};
  List<std::string> domain = {"+.google.com", "+.youtube.com", "+.facebook.com"};

  TV_RECORD(FallbackFilter, TV_FIELD(geoip), TV_FIELD(geoipCode).key("geoip-code"), TV_FIELD(geosite),
            TV_FIELD(ipcidr), TV_FIELD(domain))
};

struct Dns {
  bool enable = true;
  // Stored as given; kernelDnsToJson() keeps it on loopback unless LAN access is allowed.
  std::string listen = "0.0.0.0:1053";
  bool preferH3 = false;
  bool useHosts = true;
  bool useSystemHosts = true;
  bool respectRules = false;
  bool ipv6 = false;
  List<std::string> defaultNameserver = {"223.5.5.5"};
  DnsMode enhancedMode = DnsMode::fakeIp;
  std::string fakeIpRange = "198.18.0.1/16";
  List<std::string> fakeIpFilter = {"*.lan", "localhost.ptlogin2.qq.com"};
  Map<std::string, std::string> nameserverPolicy = {
      {"www.baidu.com", "114.114.114.114"},
      {"+.internal.example.com", "10.0.0.1"},
      {"geosite:cn", std::string(kDohResolverA)},
  };
  List<std::string> nameserver = {std::string(kDohResolverA), std::string(kDohResolverB)};
  List<std::string> fallback = {"tls://8.8.4.4", "tls://1.1.1.1"};
  List<std::string> proxyServerNameserver = {std::string(kDohResolverA)};
  FallbackFilter fallbackFilter;

  TV_RECORD(Dns, TV_FIELD(enable), TV_FIELD(listen), TV_FIELD(preferH3).key("prefer-h3"),
            TV_FIELD(useHosts).key("use-hosts"), TV_FIELD(useSystemHosts).key("use-system-hosts"),
            TV_FIELD(respectRules).key("respect-rules"), TV_FIELD(ipv6),
            TV_FIELD(defaultNameserver).key("default-nameserver"), TV_FIELD(enhancedMode).key("enhanced-mode"),
            TV_FIELD(fakeIpRange).key("fake-ip-range"), TV_FIELD(fakeIpFilter).key("fake-ip-filter"),
            TV_FIELD(nameserverPolicy).key("nameserver-policy"), TV_FIELD(nameserver), TV_FIELD(fallback),
            TV_FIELD(proxyServerNameserver).key("proxy-server-nameserver"),
            TV_FIELD(fallbackFilter).key("fallback-filter"))
};

// Download URL of each geodata file, keyed by resource.
using GeoXUrl = Map<GeoResource, std::string>;
GeoXUrl defaultGeoXUrl();

namespace detail {
Tun readTunBlock(const json::value& v, const JsonContext& ctx);
Dns readDnsBlock(const json::value& v, const JsonContext& ctx);
GeoXUrl readGeoXUrl(const json::value& v, const JsonContext& ctx);
FindProcessMode readFindProcessMode(const json::value& v, const JsonContext& ctx);
}  // namespace detail

struct PatchVexloConfig {
  std::int64_t mixedPort = 7892;
  std::int64_t socksPort = 0;
  std::int64_t port = 0;
  std::int64_t redirPort = 0;
  std::int64_t tproxyPort = 0;
  Mode mode = Mode::rule;
  bool allowLan = false;
  LogLevel logLevel = LogLevel::error;
  bool ipv6 = true;
  FindProcessMode findProcessMode = FindProcessMode::off;
  std::int64_t keepAliveInterval = 30;
  bool unifiedDelay = true;
  bool tcpConcurrent = true;
  Tun tun;
  Dns dns;
  GeoXUrl geoXUrl = defaultGeoXUrl();
  GeodataLoader geodataLoader = GeodataLoader::memconservative;
  std::optional<std::string> globalUa;
  ExternalControllerStatus externalController = ExternalControllerStatus::close;
  Map<std::string, std::string> hosts;
  bool geoAutoUpdate = false;
  std::int64_t geoUpdateInterval = 24;
  // The controller's secret: made when the controller is turned on without one, stored protected.
  std::string secret;

  TV_RECORD(PatchVexloConfig, TV_FIELD(mixedPort).key("mixed-port"), TV_FIELD(socksPort).key("socks-port"),
            TV_FIELD(port), TV_FIELD(redirPort).key("redir-port"), TV_FIELD(tproxyPort).key("tproxy-port"),
            TV_FIELD(mode), TV_FIELD(allowLan).key("allow-lan"), TV_FIELD(logLevel).key("log-level"),
            TV_FIELD(ipv6), TV_FIELD(findProcessMode).key("find-process-mode").reader(&detail::readFindProcessMode),
            TV_FIELD(keepAliveInterval).key("keep-alive-interval"), TV_FIELD(unifiedDelay).key("unified-delay"),
            TV_FIELD(tcpConcurrent).key("tcp-concurrent"), TV_FIELD(tun).reader(&detail::readTunBlock),
            TV_FIELD(dns).reader(&detail::readDnsBlock), TV_FIELD(geoXUrl).key("geox-url").reader(&detail::readGeoXUrl),
            TV_FIELD(geodataLoader).key("geodata-loader"), TV_FIELD(globalUa).key("global-ua"),
            TV_FIELD(externalController).key("external-controller"), TV_FIELD(hosts),
            TV_FIELD(geoAutoUpdate).key("geo-auto-update"), TV_FIELD(geoUpdateInterval).key("geo-update-interval"),
            TV_FIELD(secret))
};

inline json::object tunToJson(const Tun& tun) { return toJson(tun); }
inline Expected<Tun> tunFromJson(const json::value& v) { return fromJson<Tun>(v); }
// None gives the default Tun with stack gvisor; a read error too. An empty device becomes "tarvolen"; an object
// without "stack" gets gvisor.
Tun tunFromJsonOrDefault(const json::value* v);
// The Tun with the default device name when its device is empty.
Tun withDefaultTunDevice(const Tun& tun);
// The TUN block the core runs with: enable, stack, DNS hijack and device from the settings (the default device
// when empty), auto-route on, the rest off or empty.
Tun runtimeTun(const Tun& tun);

inline json::object dnsToJson(const Dns& dns) { return toJson(dns); }
inline Expected<Dns> dnsFromJson(const json::value& v) { return fromJson<Dns>(v); }
// The default Dns on any read error.
Dns dnsFromJsonOrDefault(const json::value& v);

inline json::object fallbackFilterToJson(const FallbackFilter& f) { return toJson(f); }
inline Expected<FallbackFilter> fallbackFilterFromJson(const json::value& v) { return fromJson<FallbackFilter>(v); }

json::object geoXUrlToJson(const GeoXUrl& map);
// The map as the kernel's configuration reads it: "mmdb", "asn", "geoip", "geosite" (the stored keys "geo-ip" and
// "geo-site" are not the kernel's and would leave its built-in addresses in place).
json::object geoXUrlToKernelKeys(const GeoXUrl& map);
// None gives the default sources; otherwise exactly the stored entries, keys through parseGeoResource.
Expected<GeoXUrl> geoXUrlFromJson(const json::value* v);

inline json::object patchVexloConfigToJson(const PatchVexloConfig& p) { return toJson(p); }
inline Expected<PatchVexloConfig> patchVexloConfigFromJson(const json::value& v) {
  return fromJson<PatchVexloConfig>(v);
}

// The DNS listen address the kernel gets: with LAN access off, a listen address on anything but loopback (the
// stored default "0.0.0.0:1053" included) moves to 127.0.0.1 on the same port, so the resolver is not open to the
// network while the proxy ports are not.
std::string kernelDnsListen(std::string_view listen, bool allowLan);
// The DNS block as the configuration assembly writes it into the kernel configuration.
json::object kernelDnsToJson(const PatchVexloConfig& patch);

}  // namespace tarvolen::models
