#include <array>
#include <boost/json.hpp>
#include <optional>
#include <yaml-cpp/yaml.h>

#include "korvel/common/base/format.h"
#include "korvel/constant/adapter_type.h"
#include "korvel/constant/dns.h"
#include "korvel/constant/network.h"
#include "korvel/constant/rule_type.h"
#include "korvel/constant/tun.h"
#include "korvel/constant/type.h"

namespace korvel::constant {
namespace {

template <class E, size_t N>
std::string_view lookup(E v, const std::array<std::string_view, N>& texts, std::string_view fallback) {
  auto i = static_cast<int64_t>(v);
  if (i < 0 || i >= static_cast<int64_t>(N)) return fallback;
  return texts[static_cast<size_t>(i)];
}

constexpr std::array<std::string_view, 34> adapterTexts = {
    "Direct",    "Reject",      "RejectDrop", "Compatible",   "Pass",      "PassRule",  "Dns",
    "Relay",     "Selector",    "Fallback",   "URLTest",      "LoadBalance", "Shadowsocks", "ShadowsocksR",
    "Snell",     "Socks5",      "Http",       "Vmess",        "Vless",     "Trojan",    "Hysteria",
    "Hysteria2", "WireGuard",   "Tuic",       "Ssh",          "Mieru",     "AnyTLS",    "Sudoku",
    "Masque",    "TrustTunnel", "OpenVPN",    "Tailscale",    "GostRelay", "Naive"};

constexpr std::array<std::string_view, 20> typeTexts = {
    "HTTP",  "HTTPS", "Socks4", "Socks5", "ShadowSocks", "Snell",     "Vmess",  "Vless",  "Redir",       "TProxy",
    "Trojan", "Tunnel", "Tun",  "Tuic",   "Hysteria2",   "AnyTLS",    "Mieru",  "Sudoku", "TrustTunnel", "Inner"};

constexpr std::array<std::string_view, 20> typeKeywords = {
    "HTTP",   "HTTPS",  "SOCKS4", "SOCKS5", "SHADOWSOCKS", "SNELL",  "VMESS",  "VLESS",  "REDIR",       "TPROXY",
    "TROJAN", "TUNNEL", "TUN",    "TUIC",   "HYSTERIA2",   "ANYTLS", "MIERU",  "SUDOKU", "TRUSTTUNNEL", "INNER"};

constexpr std::array<std::string_view, kRuleTypeCount> ruleTexts = {
    "Domain",           "DomainSuffix",     "DomainKeyword",       "DomainRegex",         "DomainWildcard",
    "GeoSite",          "GeoIP",            "SrcGeoIP",            "IPASN",               "SrcIPASN",
    "IPCIDR",           "SrcIPCIDR",        "IPSuffix",            "SrcIPSuffix",         "SrcPort",
    "DstPort",          "InPort",           "DSCP",                "InUser",              "InName",
    "InType",           "ProcessName",      "ProcessPath",         "ProcessNameRegex",    "ProcessPathRegex",
    "ProcessNameWildcard", "ProcessPathWildcard", "RuleSet",       "Network",             "Uid",
    "SubRules",         "Match",            "AND",                 "OR",                  "NOT"};

static_assert(ruleTexts.back() == "NOT", "one name per rule type, in the enum's order");

constexpr std::array<std::string_view, 3> netTexts = {"tcp", "udp", "all"};
constexpr std::array<std::string_view, 4> dnsModeTexts = {"normal", "fake-ip", "redir-host", "hosts"};
constexpr std::array<std::string_view, 5> preferTexts = {"dual", "ipv4", "ipv6", "ipv4-prefer", "ipv6-prefer"};
constexpr std::array<std::string_view, 3> filterTexts = {"blacklist", "whitelist", "rule"};
constexpr std::array<std::string_view, 3> stackTexts = {"gVisor", "System", "Mixed"};

// Unicode lower-casing of s, as far as it can reach the ASCII names of the tables: ASCII letters, U+0130
// (lower-cases to "i") and U+212A KELVIN SIGN (to "k"). Any other non-ASCII text cannot match a name, and
// gives nullopt.
std::optional<std::string> foldForLookup(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : static_cast<char>(c);
      ++i;
    } else if (s.substr(i, 2) == "\xC4\xB0") {
      out += 'i';
      i += 2;
    } else if (s.substr(i, 3) == "\xE2\x84\xAA") {
      out += 'k';
      i += 3;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// Index of the case-insensitive match of s among the first `limit` names.
template <size_t N>
std::optional<size_t> decodeIndex(std::string_view s, const std::array<std::string_view, N>& texts,
                                  size_t limit = N) {
  auto key = foldForLookup(s);
  if (!key) return std::nullopt;
  for (size_t i = 0; i < limit; ++i) {
    auto folded = foldForLookup(texts[i]);
    if (folded && *folded == *key) return i;
  }
  return std::nullopt;
}

Error textOfJSON(const boost::json::value& v, std::string_view what, std::string& out) {
  if (!v.is_string()) return Errorf("cannot decode %s from a JSON %s", what, v.is_null() ? "null" : "non-string");
  out = std::string(v.get_string());
  return {};
}

Error textOfYAML(const YAML::Node& n, std::string_view what, std::string& out) {
  if (!n.IsScalar()) return Errorf("cannot decode %s from a non-scalar YAML node", what);
  out = n.Scalar();
  return {};
}

template <class E>
Error unmarshalJSON(const boost::json::value& v, std::string_view what, E& out) {
  std::string s;
  if (auto err = textOfJSON(v, what, s)) return err;
  return UnmarshalText(s, out);
}

template <class E>
Error unmarshalYAML(const YAML::Node& n, std::string_view what, E& out) {
  std::string s;
  if (auto err = textOfYAML(n, what, s)) return err;
  return UnmarshalText(s, out);
}

boost::json::value jsonText(std::string_view s) { return boost::json::string(s); }
YAML::Node yamlText(std::string_view s) { return YAML::Node(std::string(s)); }

}  // namespace

std::string_view String(AdapterType t) { return lookup(t, adapterTexts, "Unknown"); }
std::string_view String(Type t) { return lookup(t, typeTexts, "Unknown"); }
std::string_view String(RuleType t) { return lookup(t, ruleTexts, "Unknown"); }
std::string_view String(NetWork n) { return lookup(n, netTexts, "invalid"); }
std::string_view String(DNSMode m) { return lookup(m, dnsModeTexts, "unknown"); }
std::string_view String(DNSPrefer p) { return lookup(p, preferTexts, "dual"); }
std::string_view String(FilterMode m) { return lookup(m, filterTexts, "unknown"); }
std::string_view String(TUNStack s) { return lookup(s, stackTexts, "unknown"); }

std::string_view String(AddrType t) {
  switch (t) {
    case AddrType::IPv4:
      return "IPv4";
    case AddrType::DomainName:
      return "DomainName";
    case AddrType::IPv6:
      return "IPv6";
  }
  return "Unknown";
}

Result<Type> ParseType(std::string_view s) {
  for (size_t i = 0; i < typeKeywords.size(); ++i) {
    if (typeKeywords[i] == s) return static_cast<Type>(i);
  }
  return Fail("unknown type: " + std::string(s));
}

boost::json::value MarshalJSON(Type t) { return jsonText(String(t)); }
boost::json::value MarshalJSON(NetWork n) { return jsonText(String(n)); }
boost::json::value MarshalJSON(DNSMode m) { return jsonText(String(m)); }
boost::json::value MarshalJSON(DNSPrefer p) { return jsonText(String(p)); }
boost::json::value MarshalJSON(FilterMode m) { return jsonText(String(m)); }
boost::json::value MarshalJSON(TUNStack s) { return jsonText(String(s)); }
YAML::Node MarshalYAML(DNSMode m) { return yamlText(String(m)); }
YAML::Node MarshalYAML(DNSPrefer p) { return yamlText(String(p)); }
YAML::Node MarshalYAML(FilterMode m) { return yamlText(String(m)); }
YAML::Node MarshalYAML(TUNStack s) { return yamlText(String(s)); }

Error UnmarshalText(std::string_view s, DNSMode& out) {
  // "hosts" is only ever set by the kernel itself.
  auto i = decodeIndex(s, dnsModeTexts, 3);
  if (!i) return Error("invalid mode");
  out = static_cast<DNSMode>(*i);
  return {};
}

Error UnmarshalText(std::string_view s, DNSPrefer& out) {
  auto i = decodeIndex(s, preferTexts);
  out = i ? static_cast<DNSPrefer>(*i) : DNSPrefer::DualStack;
  return {};
}

Error UnmarshalText(std::string_view s, FilterMode& out) {
  auto i = decodeIndex(s, filterTexts);
  if (!i) return Error("invalid mode");
  out = static_cast<FilterMode>(*i);
  return {};
}

Error UnmarshalText(std::string_view s, TUNStack& out) {
  auto i = decodeIndex(s, stackTexts);
  if (!i) return Error("invalid tun stack");
  out = static_cast<TUNStack>(*i);
  return {};
}

Error UnmarshalJSON(const boost::json::value& v, DNSMode& out) { return unmarshalJSON(v, "DNSMode", out); }
Error UnmarshalJSON(const boost::json::value& v, DNSPrefer& out) { return unmarshalJSON(v, "DNSPrefer", out); }
Error UnmarshalJSON(const boost::json::value& v, FilterMode& out) { return unmarshalJSON(v, "FilterMode", out); }
Error UnmarshalJSON(const boost::json::value& v, TUNStack& out) { return unmarshalJSON(v, "TUNStack", out); }
Error UnmarshalYAML(const YAML::Node& n, DNSMode& out) { return unmarshalYAML(n, "DNSMode", out); }
Error UnmarshalYAML(const YAML::Node& n, DNSPrefer& out) { return unmarshalYAML(n, "DNSPrefer", out); }
Error UnmarshalYAML(const YAML::Node& n, FilterMode& out) { return unmarshalYAML(n, "FilterMode", out); }
Error UnmarshalYAML(const YAML::Node& n, TUNStack& out) { return unmarshalYAML(n, "TUNStack", out); }

}  // namespace korvel::constant
