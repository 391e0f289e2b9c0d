/*
 * Builds the record of built-in settings that stands for a configuration before anything is read
 * into it. Each call makes a new record, sets the fields whose default is stated here and returns
 * it by value; a field not set here keeps what its own type gives it. Prefix texts go through a
 * checking helper, so a mistyped one is reported when the defaults are built.
 */
#include "korvel/common/base/format.h"
#include "korvel/component/geodata/geodata.h"
#include "korvel/config/raw.h"
#include "korvel/constant/version.h"
#include "korvel/log/log.h"
#include "korvel/tunnel/tunnel.h"

namespace korvel::config {
namespace {

// The fixed prefixes of the defaults; one that does not parse is a fault of this file.
Prefix mustPrefix(std::string_view text) {
  // The || stops at a missing result, so IsValid is asked only of a parsed prefix. The dereference
  // at the end relies on Fatalln not returning.
  auto p = Prefix::Parse(text);
  if (!p || !p->IsValid()) {
    log::Fatalln("default prefix %s does not parse", text);
  }
  return *p;
}

// Ends in a slash because file names are appended directly: with "geoip.dat" the result ends in
// "latest/geoip.dat".
constexpr std::string_view kGeoDownload = "https://github.com/tarvolen/geodata/releases/download/latest/";

}  // namespace

RawConfig DefaultRawConfig() {
  RawConfig r;
  r.LanAllowedIPs = {mustPrefix("0.0.0.0/0"), mustPrefix("::/0")};
  r.BindAddress = "*";
  r.Mode = tunnel::TunnelMode::Rule;
  r.LogLevel = log::LogLevel::Info;
  r.IPv6 = true;
  r.ExternalControllerCors = RawCors{{"*"}, true};
  r.ExternalUIURL = "https://github.com/tarvolen/dashboard/archive/refs/heads/gh-pages.zip";
  r.GeoUpdateInterval = 24;
  r.GeodataMode = geodata::GeodataMode();
  r.GeodataLoader = "memconservative";
  r.FindProcessMode = process::FindProcessMode(process::FindProcessMode::Strict);
  r.GlobalUA = Sprintf("vexlo.kalvo/%s", constant::Version);
  r.ETagSupport = true;

  // A reference, so the assignments below land in r and not in a copy.
  auto& dns = r.DNS;
  dns.IPv6Timeout = 100;
  dns.UseHosts = true;
  dns.UseSystemHosts = true;
  dns.NameServer = {"https://1.1.1.1/dns-query", "tls://223.5.5.5:853"};
  dns.FallbackFilter.GeoIP = true;
  dns.FallbackFilter.GeoIPCode = "CN";
  dns.EnhancedMode = constant::DNSMode::Mapping;
  dns.FakeIPRange = "198.18.0.1/16";
  dns.FakeIPFilter.assign(windowsConnectivityHosts.begin(), windowsConnectivityHosts.end());
  dns.FakeIPFilterMode = constant::FilterMode::BlackList;
  dns.FakeIPTTL = 1;
  dns.DefaultNameserver = {"114.114.114.114", "223.5.5.5", "8.8.8.8", "1.0.0.1"};

  r.NTP.Server = "pool.ntp.org";
  r.NTP.Port = 123;
  r.NTP.Interval = 30;

  auto& tun = r.Tun;
  tun.Stack = constant::TUNStack::GVisor;
  tun.DNSHijack = {"0.0.0.0:53"};
  tun.AutoRoute = true;
  tun.AutoDetectInterface = true;
  tun.Inet6Address = {mustPrefix("fdfe:dcba:9876::1/126")};
  tun.RecvMsgX = true;

  r.TuicServer.MaxIdleTime = 15000;
  r.TuicServer.AuthenticationTimeout = 1000;
  r.TuicServer.ALPN = {"h3"};
  r.TuicServer.MaxUdpRelayPacketSize = 1500;

  r.IPTables.InboundInterface = "lo";
  r.IPTables.DnsRedirect = true;
  r.Experimental.QUICDisableECN = true;
  r.Profile.StoreSelected = true;

  r.GeoXUrl.GeoIp = Sprintf("%s%s", kGeoDownload, "geoip.dat");
  r.GeoXUrl.Mmdb = Sprintf("%s%s", kGeoDownload, "geoip.orbdb");
  r.GeoXUrl.ASN = Sprintf("%s%s", kGeoDownload, "GeoLite2-ASN.mmdb");
  r.GeoXUrl.GeoSite = Sprintf("%s%s", kGeoDownload, "geosite.dat");

  r.Sniffer.OverrideDest = true;
  r.Sniffer.ForceDnsMapping = true;
  r.Sniffer.ParsePureIp = true;
  return r;
}

}  // namespace korvel::config
