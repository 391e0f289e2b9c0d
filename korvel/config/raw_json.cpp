// The JSON form of the raw record: the document's keys in field order, enumerations by name, addresses and
// prefixes as text, the marked TUN and TUIC-server keys left out when they hold their zero value.
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "korvel/common/base/utf8.h"
#include "korvel/common/structure/json.h"
#include "korvel/config/raw.h"
#include "korvel/tunnel/tunnel.h"

namespace korvel::config {
namespace {

namespace json = boost::json;

json::value j(const std::string& s) { return json::value(s); }
json::value j(bool b) { return json::value(b); }
template <std::integral T>
  requires(!std::same_as<T, bool>)
json::value j(T v) {
  if constexpr (std::is_signed_v<T>)
    return json::value(static_cast<int64_t>(v));
  else
    return json::value(static_cast<uint64_t>(v));
}
json::value j(const Prefix& p) { return json::value(p.String()); }
json::value j(const IP& ip) { return json::value(ip.String()); }
json::value j(const structure::Value& v) { return structure::ToJSON(v); }
json::value j(tunnel::TunnelMode m) { return json::value(tunnel::String(m)); }
json::value j(log::LogLevel l) { return json::value(log::String(l)); }
json::value j(constant::DNSMode m) { return json::value(constant::String(m)); }
json::value j(constant::FilterMode m) { return json::value(constant::String(m)); }
json::value j(constant::TUNStack s) { return json::value(constant::String(s)); }
json::value j(const process::FindProcessMode& m) { return json::value(m.String()); }
json::value j(const std::optional<bool>& b) { return b ? json::value(*b) : json::value(nullptr); }
json::value j(const RawPolicy& p) {
  json::object o;
  for (auto e = p.Oldest(); e; e = e->Next()) o[e->Key] = structure::ToJSON(e->Value);
  return o;
}
json::value j(const RawSniffingConfig& c);
json::value j(const listener::Tunnel& t);
template <class T>
json::value j(const std::vector<T>& list) {
  json::array a;
  a.reserve(list.size());
  for (const auto& e : list) a.push_back(j(e));
  return a;
}
template <class T>
json::value j(const std::map<std::string, T>& m) {
  json::object o;
  for (const auto& [k, v] : m) o[k] = j(v);
  return o;
}

template <class T>
bool zero(const T& v) {
  if constexpr (std::is_arithmetic_v<T>)
    return v == T{};
  else
    return v.empty();
}

// A key marked to be left out when it holds its zero value.
template <class T>
void omitEmpty(json::object& o, std::string_view key, const T& v) {
  if (!zero(v)) o[key] = j(v);
}

json::value j(const RawSniffingConfig& c) {
  return json::object{{"ports", j(c.Ports)}, {"override-destination", j(c.OverrideDest)}};
}

// The tunnel entry has YAML keys only, so its JSON keys are its field names.
json::value j(const listener::Tunnel& t) {
  return json::object{{"Network", j(t.Network)}, {"Address", j(t.Address)}, {"Target", j(t.Target)},
                      {"Proxy", j(t.Proxy)}};
}

json::value cors(const RawCors& c) {
  return json::object{{"allow-origins", j(c.AllowOrigins)}, {"allow-private-network", c.AllowPrivateNetwork}};
}

json::value fallbackFilter(const RawFallbackFilter& f) {
  return json::object{{"geoip", f.GeoIP}, {"geoip-code", j(f.GeoIPCode)}, {"ipcidr", j(f.IPCIDR)},
                      {"domain", j(f.Domain)}, {"geosite", j(f.GeoSite)}};
}

json::value dns(const RawDNS& d) {
  json::object o;
  o["enable"] = d.Enable;
  o["prefer-h3"] = d.PreferH3;
  o["ipv6"] = d.IPv6;
  o["ipv6-timeout"] = j(d.IPv6Timeout);
  o["use-hosts"] = d.UseHosts;
  o["use-system-hosts"] = d.UseSystemHosts;
  o["respect-rules"] = d.RespectRules;
  o["nameserver"] = j(d.NameServer);
  o["fallback"] = j(d.Fallback);
  o["fallback-filter"] = fallbackFilter(d.FallbackFilter);
  o["listen"] = j(d.Listen);
  o["enhanced-mode"] = j(d.EnhancedMode);
  o["fake-ip-range"] = j(d.FakeIPRange);
  o["fake-ip-range6"] = j(d.FakeIPRange6);
  o["fake-ip-filter"] = j(d.FakeIPFilter);
  o["fake-ip-filter-mode"] = j(d.FakeIPFilterMode);
  o["fake-ip-ttl"] = j(d.FakeIPTTL);
  o["default-nameserver"] = j(d.DefaultNameserver);
  o["cache-algorithm"] = j(d.CacheAlgorithm);
  o["cache-max-size"] = j(d.CacheMaxSize);
  o["nameserver-policy"] = j(d.NameServerPolicy);
  o["proxy-server-nameserver"] = j(d.ProxyServerNameserver);
  o["proxy-server-nameserver-policy"] = j(d.ProxyServerNameserverPolicy);
  o["direct-nameserver"] = j(d.DirectNameServer);
  o["direct-nameserver-follow-policy"] = d.DirectNameServerFollowPolicy;
  return o;
}

json::value ntp(const RawNTP& n) {
  return json::object{{"enable", n.Enable},           {"server", j(n.Server)},
                      {"port", j(n.Port)},            {"interval", j(n.Interval)},
                      {"dialer-proxy", j(n.DialerProxy)}, {"write-to-system", n.WriteToSystem}};
}

json::value tun(const RawTun& t) {
  json::object o;
  o["enable"] = t.Enable;
  o["device"] = j(t.Device);
  o["stack"] = j(t.Stack);
  o["dns-hijack"] = j(t.DNSHijack);
  o["auto-route"] = t.AutoRoute;
  o["AutoDetectInterface"] = t.AutoDetectInterface;
  omitEmpty(o, "mtu", t.MTU);
  omitEmpty(o, "gso", t.GSO);
  omitEmpty(o, "gso-max-size", t.GSOMaxSize);
  omitEmpty(o, "inet6-address", t.Inet6Address);
  omitEmpty(o, "iproute2-table-index", t.IPRoute2TableIndex);
  omitEmpty(o, "iproute2-rule-index", t.IPRoute2RuleIndex);
  omitEmpty(o, "auto-redirect", t.AutoRedirect);
  omitEmpty(o, "auto-redirect-input-mark", t.AutoRedirectInputMark);
  omitEmpty(o, "auto-redirect-output-mark", t.AutoRedirectOutputMark);
  omitEmpty(o, "auto-redirect-iproute2-fallback-rule-index", t.AutoRedirectIPRoute2FallbackRuleIndex);
  omitEmpty(o, "loopback-address", t.LoopbackAddress);
  omitEmpty(o, "strict-route", t.StrictRoute);
  omitEmpty(o, "route-address", t.RouteAddress);
  omitEmpty(o, "route-address-set", t.RouteAddressSet);
  omitEmpty(o, "route-exclude-address", t.RouteExcludeAddress);
  omitEmpty(o, "route-exclude-address-set", t.RouteExcludeAddressSet);
  omitEmpty(o, "include-interface", t.IncludeInterface);
  omitEmpty(o, "exclude-interface", t.ExcludeInterface);
  omitEmpty(o, "include-uid", t.IncludeUID);
  omitEmpty(o, "include-uid-range", t.IncludeUIDRange);
  omitEmpty(o, "exclude-uid", t.ExcludeUID);
  omitEmpty(o, "exclude-uid-range", t.ExcludeUIDRange);
  omitEmpty(o, "exclude-src-port", t.ExcludeSrcPort);
  omitEmpty(o, "exclude-src-port-range", t.ExcludeSrcPortRange);
  omitEmpty(o, "exclude-dst-port", t.ExcludeDstPort);
  omitEmpty(o, "exclude-dst-port-range", t.ExcludeDstPortRange);
  omitEmpty(o, "include-android-user", t.IncludeAndroidUser);
  omitEmpty(o, "include-package", t.IncludePackage);
  omitEmpty(o, "exclude-package", t.ExcludePackage);
  omitEmpty(o, "include-mac-address", t.IncludeMACAddress);
  omitEmpty(o, "exclude-mac-address", t.ExcludeMACAddress);
  omitEmpty(o, "endpoint-independent-nat", t.EndpointIndependentNat);
  omitEmpty(o, "udp-timeout", t.UDPTimeout);
  omitEmpty(o, "disable-icmp-forwarding", t.DisableICMPForwarding);
  o["file-descriptor"] = j(t.FileDescriptor);
  omitEmpty(o, "inet4-route-address", t.Inet4RouteAddress);
  omitEmpty(o, "inet6-route-address", t.Inet6RouteAddress);
  omitEmpty(o, "inet4-route-exclude-address", t.Inet4RouteExcludeAddress);
  omitEmpty(o, "inet6-route-exclude-address", t.Inet6RouteExcludeAddress);
  omitEmpty(o, "recvmsgx", t.RecvMsgX);
  omitEmpty(o, "sendmsgx", t.SendMsgX);
  return o;
}

json::value tuicServer(const RawTuicServer& t) {
  json::object o;
  o["enable"] = t.Enable;
  o["listen"] = j(t.Listen);
  o["token"] = j(t.Token);
  omitEmpty(o, "users", t.Users);
  o["certificate"] = j(t.Certificate);
  o["private-key"] = j(t.PrivateKey);
  omitEmpty(o, "congestion-controller", t.CongestionController);
  omitEmpty(o, "max-idle-time", t.MaxIdleTime);
  omitEmpty(o, "authentication-timeout", t.AuthenticationTimeout);
  omitEmpty(o, "alpn", t.ALPN);
  omitEmpty(o, "max-udp-relay-packet-size", t.MaxUdpRelayPacketSize);
  omitEmpty(o, "cwnd", t.CWND);
  return o;
}

json::value iptables(const RawIPTables& t) {
  return json::object{{"enable", t.Enable}, {"inbound-interface", j(t.InboundInterface)},
                      {"bypass", j(t.Bypass)}, {"dns-redirect", t.DnsRedirect}};
}

// YAML keys only, so the JSON keys are the field names.
json::value experimental(const RawExperimental& e) {
  return json::object{{"Fingerprints", j(e.Fingerprints)}, {"QUICDisableGSO", e.QUICDisableGSO},
                      {"QUICDisableECN", e.QUICDisableECN}, {"IP4PEnable", e.IP4PEnable}};
}

json::value profile(const RawProfile& p) {
  return json::object{{"store-selected", p.StoreSelected}, {"store-fake-ip", p.StoreFakeIP}};
}

json::value geoxUrl(const RawGeoXUrl& g) {
  return json::object{{"geoip", j(g.GeoIp)}, {"mmdb", j(g.Mmdb)}, {"asn", j(g.ASN)}, {"geosite", j(g.GeoSite)}};
}

json::value sniffer(const RawSniffer& s) {
  json::object o;
  o["enable"] = s.Enable;
  o["override-destination"] = s.OverrideDest;
  o["sniffing"] = j(s.Sniffing);
  o["force-domain"] = j(s.ForceDomain);
  o["skip-src-address"] = j(s.SkipSrcAddress);
  o["skip-dst-address"] = j(s.SkipDstAddress);
  o["skip-domain"] = j(s.SkipDomain);
  o["port-whitelist"] = j(s.Ports);
  o["force-dns-mapping"] = s.ForceDnsMapping;
  o["parse-pure-ip"] = s.ParsePureIp;
  o["sniff"] = j(s.Sniff);
  return o;
}

json::value tls(const RawTLS& t) {
  return json::object{{"certificate", j(t.Certificate)},       {"private-key", j(t.PrivateKey)},
                      {"client-auth-type", j(t.ClientAuthType)}, {"client-auth-cert", j(t.ClientAuthCert)},
                      {"ech-key", j(t.EchKey)},                {"custom-certifactes", j(t.CustomTrustCert)}};
}

json::value vexloForAndroid(const RawVexloForAndroid& v) {
  return json::object{{"append-system-dns", v.AppendSystemDNS}, {"ui-subtitle-pattern", j(v.UiSubtitlePattern)}};
}


}  // namespace

json::value ToJSON(const RawConfig& r) {
  json::object o;
  o["port"] = j(r.Port);
  o["socks-port"] = j(r.SocksPort);
  o["redir-port"] = j(r.RedirPort);
  o["tproxy-port"] = j(r.TProxyPort);
  o["mixed-port"] = j(r.MixedPort);
  o["ss-config"] = j(r.ShadowSocksConfig);
  o["vmess-config"] = j(r.VmessConfig);
  o["inbound-tfo"] = r.InboundTfo;
  o["inbound-mptcp"] = r.InboundMPTCP;
  o["authentication"] = j(r.Authentication);
  o["skip-auth-prefixes"] = j(r.SkipAuthPrefixes);
  o["lan-allowed-ips"] = j(r.LanAllowedIPs);
  o["lan-disallowed-ips"] = j(r.LanDisAllowedIPs);
  o["allow-lan"] = r.AllowLan;
  o["bind-address"] = j(r.BindAddress);
  o["mode"] = j(r.Mode);
  o["unified-delay"] = r.UnifiedDelay;
  o["log-level"] = j(r.LogLevel);
  o["ipv6"] = r.IPv6;
  o["external-controller"] = j(r.ExternalController);
  o["external-controller-pipe"] = j(r.ExternalControllerPipe);
  o["external-controller-unix"] = j(r.ExternalControllerUnix);
  o["external-controller-tls"] = j(r.ExternalControllerTLS);
  o["external-controller-cors"] = cors(r.ExternalControllerCors);
  o["external-ui"] = j(r.ExternalUI);
  o["external-ui-url"] = j(r.ExternalUIURL);
  o["external-ui-name"] = j(r.ExternalUIName);
  o["external-doh-server"] = j(r.ExternalDohServer);
  o["secret"] = j(r.Secret);
  o["interface-name"] = j(r.Interface);
  o["routing-mark"] = j(r.RoutingMark);
  o["tunnels"] = j(r.Tunnels);
  o["geo-auto-update"] = r.GeoAutoUpdate;
  o["geo-update-interval"] = j(r.GeoUpdateInterval);
  o["geodata-mode"] = r.GeodataMode;
  o["geodata-loader"] = j(r.GeodataLoader);
  o["geosite-matcher"] = j(r.GeositeMatcher);
  o["tcp-concurrent"] = r.TCPConcurrent;
  o["find-process-mode"] = j(r.FindProcessMode);
  o["global-client-fingerprint"] = j(r.GlobalClientFingerprint);
  o["global-ua"] = j(r.GlobalUA);
  o["etag-support"] = r.ETagSupport;
  o["keep-alive-idle"] = j(r.KeepAliveIdle);
  o["keep-alive-interval"] = j(r.KeepAliveInterval);
  o["disable-keep-alive"] = r.DisableKeepAlive;
  o["proxy-providers"] = j(r.ProxyProvider);
  o["rule-providers"] = j(r.RuleProvider);
  o["proxies"] = j(r.Proxy);
  o["proxy-groups"] = j(r.ProxyGroup);
  o["rule"] = j(r.Rule);
  o["sub-rules"] = j(r.SubRules);
  o["listeners"] = j(r.Listeners);
  o["hosts"] = j(r.Hosts);
  o["dns"] = dns(r.DNS);
  o["ntp"] = ntp(r.NTP);
  o["tun"] = tun(r.Tun);
  o["tuic-server"] = tuicServer(r.TuicServer);
  o["iptables"] = iptables(r.IPTables);
  o["experimental"] = experimental(r.Experimental);
  o["profile"] = profile(r.Profile);
  o["geox-url"] = geoxUrl(r.GeoXUrl);
  o["sniffer"] = sniffer(r.Sniffer);
  o["tls"] = tls(r.TLS);
  o["vexlo-for-android"] = vexloForAndroid(r.VexloForAndroid);
  return o;
}

// A document may hold bytes that are no UTF-8; the JSON text the application reads must be valid.
std::string MarshalJSON(const RawConfig& raw) { return ToValidUTF8(json::serialize(ToJSON(raw))); }

}  // namespace korvel::config
