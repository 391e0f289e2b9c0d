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
  KORVEL_FIELDS(compiledPattern, KORVEL_FIELD(Source, R"(provider:"-")"));
};

struct overrideProxyNameSchema {
  compiledPattern Pattern;
  std::string Target;
  KORVEL_FIELDS(overrideProxyNameSchema, KORVEL_FIELD(Pattern, R"(provider:"pattern")"),
                KORVEL_FIELD(Target, R"(provider:"target")"));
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

  KORVEL_FIELDS(overrideSchema, KORVEL_FIELD(TFO, R"(provider:"tfo,omitempty")"),
                KORVEL_FIELD(MPTcp, R"(provider:"mptcp,omitempty")"),
                KORVEL_FIELD(UDP, R"(provider:"udp,omitempty")"),
                KORVEL_FIELD(UDPOverTCP, R"(provider:"udp-over-tcp,omitempty")"),
                KORVEL_FIELD(Up, R"(provider:"up,omitempty")"), KORVEL_FIELD(Down, R"(provider:"down,omitempty")"),
                KORVEL_FIELD(DialerProxy, R"(provider:"dialer-proxy,omitempty")"),
                KORVEL_FIELD(SkipCertVerify, R"(provider:"skip-cert-verify,omitempty")"),
                KORVEL_FIELD(Interface, R"(provider:"interface-name,omitempty")"),
                KORVEL_FIELD(RoutingMark, R"(provider:"routing-mark,omitempty")"),
                KORVEL_FIELD(IPVersion, R"(provider:"ip-version,omitempty")"),
                KORVEL_FIELD(AdditionalPrefix, R"(provider:"additional-prefix,omitempty")"),
                KORVEL_FIELD(AdditionalSuffix, R"(provider:"additional-suffix,omitempty")"),
                KORVEL_FIELD(ProxyName, R"(provider:"proxy-name,omitempty")"));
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
