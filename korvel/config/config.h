// The parsed configuration the kernel runs on: names resolved to built proxies, groups, providers, rules and
// listeners, and the general settings. A document becomes a Config only through Parse.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "korvel/common/base/addr.h"
#include "korvel/common/base/error.h"
#include "korvel/common/net/conn.h"
#include "korvel/config/rules.h"
#include "korvel/component/auth/auth.h"
#include "korvel/component/geodata/geodata.h"
#include "korvel/component/process/process.h"
#include "korvel/listener/legacy/tuic.h"
#include "korvel/listener/config/tun.h"
#include "korvel/listener/config/tunnel.h"
#include "korvel/log/level.h"
#include "korvel/tunnel/tunnel.h"

namespace korvel::constant {
class InboundListener;
}
namespace korvel::resolver {
class Hosts;
}
namespace korvel::sniffer {
struct Config;
}

namespace korvel::config {

struct RawConfig;
struct DNS;

// The inbound half of the general settings; what the listener control reads.
struct Inbound {
  int Port = 0;
  int SocksPort = 0;
  int RedirPort = 0;
  int TProxyPort = 0;
  int MixedPort = 0;
  listener::Tun Tun;
  listener::TuicServer TuicServer;
  std::string ShadowSocksConfig;
  std::string VmessConfig;
  // Left empty by the parse: the users are in Config::Users.
  std::vector<std::string> Authentication;
  std::vector<Prefix> SkipAuthPrefixes;
  std::vector<Prefix> LanAllowedIPs;
  std::vector<Prefix> LanDisAllowedIPs;
  bool AllowLan = false;
  std::string BindAddress;
  bool InboundTfo = false;
  bool InboundMPTCP = false;
};

struct General : Inbound {
  tunnel::TunnelMode Mode = tunnel::TunnelMode::Rule;
  bool UnifiedDelay = false;
  log::LogLevel LogLevel = log::LogLevel::Info;
  bool IPv6 = false;
  std::string Interface;
  int32_t RoutingMark = 0;
  geodata::GeoXUrl GeoXUrl;
  bool GeoAutoUpdate = false;
  int GeoUpdateInterval = 0;
  bool GeodataMode = false;
  std::string GeodataLoader;
  std::string GeositeMatcher;
  bool TCPConcurrent = false;
  process::FindProcessMode FindProcessMode;
  bool Sniffing = false;
  std::string GlobalUA;
  bool ETagSupport = false;
  int KeepAliveIdle = 0;      // seconds
  int KeepAliveInterval = 0;  // seconds
  bool DisableKeepAlive = false;
};

struct Cors {
  std::vector<std::string> AllowOrigins;
  bool AllowPrivateNetwork = false;
};

struct Controller {
  std::string ExternalController;
  std::string ExternalControllerTLS;
  std::string ExternalControllerUnix;
  std::string ExternalControllerPipe;
  std::string ExternalUI;
  std::string ExternalUIURL;
  std::string ExternalUIName;
  std::string ExternalDohServer;
  std::string Secret;
  config::Cors Cors;
};

struct Experimental {
  bool QUICDisableGSO = false;
  bool QUICDisableECN = false;
  bool IP4PEnable = false;
};

struct IPTables {
  bool Enable = false;
  std::string InboundInterface;
  std::vector<std::string> Bypass;
  bool DnsRedirect = false;
};

struct NTP {
  bool Enable = false;
  std::string Server;
  int Port = 0;
  int Interval = 0;  // minutes
  std::string DialerProxy;
  bool WriteToSystem = false;
};

struct Profile {
  bool StoreSelected = false;
  bool StoreFakeIP = false;
};

struct TLS {
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::vector<std::string> CustomTrustCert;
};

using ListenerMap = std::map<std::string, std::shared_ptr<constant::InboundListener>>;

// Owned whole; the executor takes it over when it applies it.
struct Config {
  config::General General;
  config::Controller Controller;
  config::Experimental Experimental;
  config::IPTables IPTables;
  config::NTP NTP;
  std::shared_ptr<config::DNS> DNS;
  std::shared_ptr<const resolver::Hosts> Hosts;
  config::Profile Profile;
  // Shared with the tunnel once applied: a long list is held once, and apart from the rest of the configuration.
  std::shared_ptr<const tunnel::RuleList> Rules = std::make_shared<const tunnel::RuleList>();
  // Shared with the SUB-RULE rules, which point at it without owning it.
  SubRulesPtr SubRules;
  std::vector<auth::AuthUser> Users;
  tunnel::ProxyMap Proxies;
  ListenerMap Listeners;
  tunnel::ProviderMap Providers;
  tunnel::RuleProviderMap RuleProviders;
  std::vector<listener::Tunnel> Tunnels;
  std::shared_ptr<sniffer::Config> Sniffer;
  config::TLS TLS;
};
using ConfigPtr = std::shared_ptr<Config>;

// UnmarshalRawConfig, then ParseRawConfig; the first error unchanged.
net::Task<Result<ConfigPtr>> Parse(std::span<const uint8_t> buf);
// Builds a Config in the fixed order of steps; the first refusal ends it and nothing of the parse stays behind.
// May change raw (the IPv6 step). Parses are serialised: while one runs, its general settings are in force for
// every task, and they are restored before the next parse starts.
net::Task<Result<ConfigPtr>> ParseRawConfig(RawConfig& raw);
// The same for a record its caller gives up: the rule lines go to the rule construction as they are instead of
// being copied (a configuration's largest part). raw stays valid; its rules and sub-rules are unspecified.
net::Task<Result<ConfigPtr>> ParseRawConfig(RawConfig&& raw);

General parseGeneral(const RawConfig& raw);
Result<Controller> parseController(const RawConfig& raw);
// Whether the host has a global IPv6 address (true when SKIP_SYSTEM_IPV6_CHECK is a true boolean).
bool verifyIP6();

// Applies the settings at once, quietly, and returns what puts the settings before it back. The executor
// installs it; until then the parse runs under the settings in force.
using TemporaryUpdateGeneralFn = std::function<std::function<void()>(const General&)>;
void SetTemporaryUpdateGeneral(TemporaryUpdateGeneralFn fn);

}  // namespace korvel::config
