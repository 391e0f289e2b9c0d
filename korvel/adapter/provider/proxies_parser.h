// The proxy-list parser of proxy-set and inline providers: a YAML document with a "proxies" list or a text of
// share links (either may be age-armoured), filtered, overridden and built into proxies.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "korvel/adapter/outbound/registry.h"
#include "korvel/common/regex/regex.h"
#include "korvel/common/structure/record.h"
#include "korvel/common/structure/structure.h"
#include "korvel/common/structure/value.h"
#include "korvel/constant/iface/adapters.h"

namespace korvel::constant {
class Tunnel;
}

namespace korvel::provider {

// A pattern compiled as it is decoded, so a bad one fails the provider entry.
struct compiledPattern {
  std::string Source;
  regex::RegexPtr Regex;
  Error UnmarshalText(std::string_view text);
  // A record only so the decoder takes it; it is read from text alone.
  using Self = compiledPattern;
  static constexpr auto Members() {
    return std::make_tuple(structure::record::Field(&Self::Source, "Source", "").Skip());
  }
  KORVEL_RECORD_FIELDS(compiledPattern, "provider")
};

struct overrideProxyNameSchema {
  compiledPattern Pattern;
  std::string Target;
  using Self = overrideProxyNameSchema;
  static constexpr auto Members() {
    return std::make_tuple(structure::record::Field(&Self::Pattern, "Pattern", "pattern").Required(),
                           structure::record::Field(&Self::Target, "Target", "target").Required());
  }
  KORVEL_RECORD_FIELDS(overrideProxyNameSchema, "provider")
};

// Every present option overwrites the proxy's own value of the key.
struct overrideSchema {
  std::optional<bool> TFO;
  std::optional<bool> MPTcp;
  std::optional<bool> UDP;
  std::optional<bool> UDPOverTCP;
  std::optional<std::string> Up;
  std::optional<std::string> Down;
  std::optional<std::string> DialerProxy;
  std::optional<bool> SkipCertVerify;
  std::optional<std::string> Interface;
  std::optional<int64_t> RoutingMark;
  std::optional<std::string> IPVersion;
  std::optional<std::string> AdditionalPrefix;
  std::optional<std::string> AdditionalSuffix;
  std::vector<overrideProxyNameSchema> ProxyName;

  // Changes one proxy mapping in place: the options, then the renaming rules, prefix and suffix.
  Error Apply(structure::Value& mapping) const;

  using Self = overrideSchema;
  static constexpr auto Members() {
    return std::make_tuple(structure::record::Field(&Self::TFO, "TFO", "tfo"),
                           structure::record::Field(&Self::MPTcp, "MPTcp", "mptcp"),
                           structure::record::Field(&Self::UDP, "UDP", "udp"),
                           structure::record::Field(&Self::UDPOverTCP, "UDPOverTCP", "udp-over-tcp"),
                           structure::record::Field(&Self::Up, "Up", "up"),
                           structure::record::Field(&Self::Down, "Down", "down"),
                           structure::record::Field(&Self::DialerProxy, "DialerProxy", "dialer-proxy"),
                           structure::record::Field(&Self::SkipCertVerify, "SkipCertVerify", "skip-cert-verify"),
                           structure::record::Field(&Self::Interface, "Interface", "interface-name"),
                           structure::record::Field(&Self::RoutingMark, "RoutingMark", "routing-mark"),
                           structure::record::Field(&Self::IPVersion, "IPVersion", "ip-version"),
                           structure::record::Field(&Self::AdditionalPrefix, "AdditionalPrefix", "additional-prefix"),
                           structure::record::Field(&Self::AdditionalSuffix, "AdditionalSuffix", "additional-suffix"),
                           structure::record::Field(&Self::ProxyName, "ProxyName", "proxy-name"));
  }
  KORVEL_RECORD_FIELDS(overrideSchema, "provider")
};

// Raw content to proxies; keeps no state between calls.
using ProxiesParser = std::function<Result<std::vector<constant::ProxyPtr>>(std::span<const uint8_t> content)>;

// Compiles the patterns and checks the age key; reads and fetches nothing.
Result<ProxiesParser> NewProxiesParser(std::string name, std::shared_ptr<constant::Tunnel> tunnel,
                                       std::string_view filter, std::string_view excludeFilter,
                                       std::string_view excludeType, std::string dialerProxy,
                                       overrideSchema override, std::string ageSecretKey,
                                       const outbound::Registry* kinds = nullptr);

// The proxy mappings of a content (decrypted, read as YAML or else as share links), before any filter.
// None when the content has no "proxies" list at all.
Result<std::optional<std::vector<structure::Value>>> readProxyMappings(std::span<const uint8_t> content,
                                                                       const std::string& ageSecretKey);

}  // namespace korvel::provider
