/*
 * Converts enums to and from text. For all but AddrType, a constexpr table lists the names, and a
 * static_assert pins row i to value i, so String can index by number while parsing walks the rows.
 * The MarshalJSON and MarshalYAML functions wrap what String returns. Their Unmarshal counterparts
 * first pull a string out of the JSON or YAML value, then pass it to the UnmarshalText overload of
 * the enum, which folds case, searches the table and decides what unknown text means. ParseType
 * stands apart: it compares exactly, against a keyword column of its own.
 */
#include <array>
#include <boost/json.hpp>
#include <optional>
#include <yaml-cpp/yaml.h>

#include "korvel/common/base/format.h"
#include "korvel/constant/adapter_type.h"
#include "korvel/constant/dns.h"
#include "korvel/constant/enum_table.h"
#include "korvel/constant/network.h"
#include "korvel/constant/rule_type.h"
#include "korvel/constant/tun.h"
#include "korvel/constant/type.h"

namespace korvel::constant {
namespace {

constexpr std::array<Named<AdapterType>, kAdapterTypeCount> adapterTexts{{
    {AdapterType::Direct, "Direct"},
    {AdapterType::Reject, "Reject"},
    {AdapterType::RejectDrop, "RejectDrop"},
    {AdapterType::Compatible, "Compatible"},
    {AdapterType::Pass, "Pass"},
    {AdapterType::PassRule, "PassRule"},
    {AdapterType::Dns, "Dns"},
    {AdapterType::Relay, "Relay"},
    {AdapterType::Selector, "Selector"},
    {AdapterType::Fallback, "Fallback"},
    {AdapterType::URLTest, "URLTest"},
    {AdapterType::LoadBalance, "LoadBalance"},
    {AdapterType::Shadowsocks, "Shadowsocks"},
    {AdapterType::ShadowsocksR, "ShadowsocksR"},
    {AdapterType::Snell, "Snell"},
    {AdapterType::Socks5, "Socks5"},
    {AdapterType::Http, "Http"},
    {AdapterType::Vmess, "Vmess"},
    {AdapterType::Vless, "Vless"},
    {AdapterType::Trojan, "Trojan"},
    {AdapterType::Hysteria, "Hysteria"},
    {AdapterType::Hysteria2, "Hysteria2"},
    {AdapterType::WireGuard, "WireGuard"},
    {AdapterType::Tuic, "Tuic"},
    {AdapterType::Ssh, "Ssh"},
    {AdapterType::Mieru, "Mieru"},
    {AdapterType::AnyTLS, "AnyTLS"},
    {AdapterType::Sudoku, "Sudoku"},
    {AdapterType::Masque, "Masque"},
    {AdapterType::TrustTunnel, "TrustTunnel"},
    {AdapterType::OpenVPN, "OpenVPN"},
    {AdapterType::Tailscale, "Tailscale"},
    {AdapterType::GostRelay, "GostRelay"},
    {AdapterType::Naive, "Naive"},
}};
// String indexes by number without looking at the value column, so this check is what keeps names
// right. Without the Pass row, for example, PassRule would sit in slot 4 and the build would stop
// here.
static_assert(InEnumOrder(adapterTexts), "one text per adapter type, in the enum's order");

// The display text, and the keyword ParseType reads.
struct TypeRow {
  // Must keep this name: InEnumOrder reads the member `value` of whatever row type it is given,
  // and TextOf likewise reads `text`.
  Type value;
  std::string_view text;
  std::string_view keyword;
};

// The two spellings are not interchangeable. SOCKS5 is shown as "Socks5", but ParseType accepts
// only "SOCKS5", so displayed text cannot in general be parsed back.
constexpr std::array<TypeRow, kTypeCount> typeTexts{{
    {Type::HTTP, "HTTP", "HTTP"},
    {Type::HTTPS, "HTTPS", "HTTPS"},
    {Type::SOCKS4, "Socks4", "SOCKS4"},
    {Type::SOCKS5, "Socks5", "SOCKS5"},
    {Type::SHADOWSOCKS, "ShadowSocks", "SHADOWSOCKS"},
    {Type::SNELL, "Snell", "SNELL"},
    {Type::VMESS, "Vmess", "VMESS"},
    {Type::VLESS, "Vless", "VLESS"},
    {Type::REDIR, "Redir", "REDIR"},
    {Type::TPROXY, "TProxy", "TPROXY"},
    {Type::TROJAN, "Trojan", "TROJAN"},
    {Type::TUNNEL, "Tunnel", "TUNNEL"},
    {Type::TUN, "Tun", "TUN"},
    {Type::TUIC, "Tuic", "TUIC"},
    {Type::HYSTERIA2, "Hysteria2", "HYSTERIA2"},
    {Type::ANYTLS, "AnyTLS", "ANYTLS"},
    {Type::MIERU, "Mieru", "MIERU"},
    {Type::SUDOKU, "Sudoku", "SUDOKU"},
    {Type::TRUSTTUNNEL, "TrustTunnel", "TRUSTTUNNEL"},
    {Type::INNER, "Inner", "INNER"},
}};
static_assert(InEnumOrder(typeTexts), "one row per inbound type, in the enum's order");

constexpr std::array<Named<RuleType>, kRuleTypeCount> ruleTexts{{
    {RuleType::Domain, "Domain"},
    {RuleType::DomainSuffix, "DomainSuffix"},
    {RuleType::DomainKeyword, "DomainKeyword"},
    {RuleType::DomainRegex, "DomainRegex"},
    {RuleType::DomainWildcard, "DomainWildcard"},
    {RuleType::GEOSITE, "GeoSite"},
    {RuleType::GEOIP, "GeoIP"},
    {RuleType::SrcGEOIP, "SrcGeoIP"},
    {RuleType::IPASN, "IPASN"},
    {RuleType::SrcIPASN, "SrcIPASN"},
    {RuleType::IPCIDR, "IPCIDR"},
    {RuleType::SrcIPCIDR, "SrcIPCIDR"},
    {RuleType::IPSuffix, "IPSuffix"},
    {RuleType::SrcIPSuffix, "SrcIPSuffix"},
    {RuleType::SrcPort, "SrcPort"},
    {RuleType::DstPort, "DstPort"},
    {RuleType::InPort, "InPort"},
    {RuleType::DSCP, "DSCP"},
    {RuleType::InUser, "InUser"},
    {RuleType::InName, "InName"},
    {RuleType::InType, "InType"},
    {RuleType::ProcessName, "ProcessName"},
    {RuleType::ProcessPath, "ProcessPath"},
    {RuleType::ProcessNameRegex, "ProcessNameRegex"},
    {RuleType::ProcessPathRegex, "ProcessPathRegex"},
    {RuleType::ProcessNameWildcard, "ProcessNameWildcard"},
    {RuleType::ProcessPathWildcard, "ProcessPathWildcard"},
    {RuleType::RuleSet, "RuleSet"},
    {RuleType::Network, "Network"},
    {RuleType::Uid, "Uid"},
    {RuleType::SubRules, "SubRules"},
    {RuleType::MATCH, "Match"},
    {RuleType::AND, "AND"},
    {RuleType::OR, "OR"},
    {RuleType::NOT, "NOT"},
}};
static_assert(InEnumOrder(ruleTexts), "one name per rule type, in the enum's order");

constexpr std::array<Named<NetWork>, kNetWorkCount> netTexts{{
    {NetWork::TCP, "tcp"},
    {NetWork::UDP, "udp"},
    {NetWork::ALLNet, "all"},
}};
static_assert(InEnumOrder(netTexts), "one text per network, in the enum's order");

// Hosts has to stay the last row: UnmarshalText uses its number as the count of rows open to
// parsing, so a mode added after it could be printed but not read.
constexpr std::array<Named<DNSMode>, kDNSModeCount> dnsModeTexts{{
    {DNSMode::Normal, "normal"},
    {DNSMode::FakeIP, "fake-ip"},
    {DNSMode::Mapping, "redir-host"},
    {DNSMode::Hosts, "hosts"},
}};
static_assert(InEnumOrder(dnsModeTexts), "one text per DNS mode, in the enum's order");

constexpr std::array<Named<DNSPrefer>, kDNSPreferCount> preferTexts{{
    {DNSPrefer::DualStack, "dual"},
    {DNSPrefer::IPv4Only, "ipv4"},
    {DNSPrefer::IPv6Only, "ipv6"},
    {DNSPrefer::IPv4Prefer, "ipv4-prefer"},
    {DNSPrefer::IPv6Prefer, "ipv6-prefer"},
}};
static_assert(InEnumOrder(preferTexts), "one text per DNS preference, in the enum's order");

constexpr std::array<Named<FilterMode>, kFilterModeCount> filterTexts{{
    {FilterMode::BlackList, "blacklist"},
    {FilterMode::WhiteList, "whitelist"},
    {FilterMode::Rule, "rule"},
}};
static_assert(InEnumOrder(filterTexts), "one text per filter mode, in the enum's order");

constexpr std::array<Named<TUNStack>, kTUNStackCount> stackTexts{{
    {TUNStack::GVisor, "gVisor"},
    {TUNStack::System, "System"},
    {TUNStack::Mixed, "Mixed"},
}};
static_assert(InEnumOrder(stackTexts), "one text per TUN stack, in the enum's order");

// Unicode lower-casing of s, as far as it can reach the ASCII names of the tables: ASCII letters, U+0130
// (lower-cases to "i") and U+212A KELVIN SIGN (to "k"). Any other non-ASCII text cannot match a name, and
// gives nullopt.
std::optional<std::string> foldForLookup(std::string_view s) {
  std::string out;
  // Enough for the whole result, since folding never lengthens the text: the two- and three-byte
  // sequences each shrink to one letter.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    // Unsigned, because where char is signed a byte such as 0xC4 would be negative and pass the
    // ASCII test below.
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : static_cast<char>(c);
      ++i;
    } else if (s.substr(i, 2) == "\xC4\xB0") {
      // C4 B0 is the UTF-8 form of U+0130. A sequence cut off at the end of s cannot match,
      // because substr then returns fewer bytes, and it ends in nullopt.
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

// The value whose name matches s case-insensitively, among the first `limit` rows.
template <class E, size_t N>
std::optional<E> decodeText(std::string_view s, const std::array<Named<E>, N>& rows, size_t limit = N) {
  // Folded once, ahead of the loop. Empty text folds to an empty key, which equals no name in
  // these tables and so ends as nullopt.
  auto key = foldForLookup(s);
  if (!key) return std::nullopt;
  // Rows from `limit` on are invisible to the caller. It must not exceed N, as rows is indexed
  // without a bounds check.
  for (size_t i = 0; i < limit; ++i) {
    // Table names carry capitals too, so both sides are folded: "GVISOR" and the row "gVisor" meet
    // as "gvisor".
    auto folded = foldForLookup(rows[i].text);
    if (folded && *folded == *key) return rows[i].value;
  }
  return std::nullopt;
}

// Writes out only on success. JSON null gets its own wording in the error, while numbers,
// booleans, arrays and objects are all reported as "non-string".
Error textOfJSON(const boost::json::value& v, std::string_view what, std::string& out) {
  if (!v.is_string()) return Errorf("cannot decode %s from a JSON %s", what, v.is_null() ? "null" : "non-string");
  out = std::string(v.get_string());
  return {};
}

// A YAML null, sequence or map is refused. An unquoted number or boolean is still a scalar, so its
// text goes on to be looked up as a name.
Error textOfYAML(const YAML::Node& n, std::string_view what, std::string& out) {
  if (!n.IsScalar()) return Errorf("cannot decode %s from a non-scalar YAML node", what);
  out = n.Scalar();
  return {};
}

// Two steps that can each fail: a value of the wrong kind returns before any lookup, so out keeps
// its old value. The type of out then selects the UnmarshalText overload, which leaves the
// treatment of unknown names to each enum.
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

// These lookups accept any number: one that is negative or past the last row gives the fallback
// instead of reading outside the table. The views returned point at string literals, so they stay
// valid for the life of the program.
std::string_view String(AdapterType t) { return TextOf(t, adapterTexts, "Unknown"); }
std::string_view String(Type t) { return TextOf(t, typeTexts, "Unknown"); }
std::string_view String(RuleType t) { return TextOf(t, ruleTexts, "Unknown"); }
std::string_view String(NetWork n) { return TextOf(n, netTexts, "invalid"); }
std::string_view String(DNSMode m) { return TextOf(m, dnsModeTexts, "unknown"); }
// The fallback equals the text of DualStack, the same value UnmarshalText falls back to, so a
// number out of range prints as a valid preference.
std::string_view String(DNSPrefer p) { return TextOf(p, preferTexts, "dual"); }
std::string_view String(FilterMode m) { return TextOf(m, filterTexts, "unknown"); }
std::string_view String(TUNStack s) { return TextOf(s, stackTexts, "unknown"); }

// A switch, unlike the tables, does not need values that run from 0 without gaps. The return after
// it serves numbers that match no enumerator.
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

// Case matters here, unlike in decodeText: "HTTP" is found, "http" is an error that quotes the
// input.
Result<Type> ParseType(std::string_view s) {
  for (const auto& row : typeTexts) {
    if (row.keyword == s) return row.value;
  }
  return Fail("unknown type: " + std::string(s));
}

// Marshalling cannot report an error: a value outside its table is written as String's fallback,
// for instance "invalid" for a NetWork.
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

// With Hosts as the limit only rows 0 to 2 are searched, so "Fake-IP" gives FakeIP while "hosts"
// is an invalid mode, though String still prints it. On error out is left unchanged.
Error UnmarshalText(std::string_view s, DNSMode& out) {
  // "hosts" is only ever set by the kernel itself.
  auto v = decodeText(s, dnsModeTexts, static_cast<size_t>(DNSMode::Hosts));
  if (!v) return Error("invalid mode");
  out = *v;
  return {};
}

// Never fails: unknown text becomes DualStack and overwrites whatever out held, so "IPv6" gives
// IPv6Only but "v6" gives DualStack. Only the JSON and YAML wrappers can report an error for this
// enum, when the value is not a string or scalar.
Error UnmarshalText(std::string_view s, DNSPrefer& out) {
  out = decodeText(s, preferTexts).value_or(DNSPrefer::DualStack);
  return {};
}

Error UnmarshalText(std::string_view s, FilterMode& out) {
  auto v = decodeText(s, filterTexts);
  if (!v) return Error("invalid mode");
  out = *v;
  return {};
}

// Unknown text, the empty string included, is an error and leaves out as it was, so a default set
// beforehand survives.
Error UnmarshalText(std::string_view s, TUNStack& out) {
  auto v = decodeText(s, stackTexts);
  if (!v) return Error("invalid tun stack");
  out = *v;
  return {};
}

// The quoted name serves only the error message; the overload of UnmarshalText follows from the
// type of out.
Error UnmarshalJSON(const boost::json::value& v, DNSMode& out) { return unmarshalJSON(v, "DNSMode", out); }
Error UnmarshalJSON(const boost::json::value& v, DNSPrefer& out) { return unmarshalJSON(v, "DNSPrefer", out); }
Error UnmarshalJSON(const boost::json::value& v, FilterMode& out) { return unmarshalJSON(v, "FilterMode", out); }
Error UnmarshalJSON(const boost::json::value& v, TUNStack& out) { return unmarshalJSON(v, "TUNStack", out); }
Error UnmarshalYAML(const YAML::Node& n, DNSMode& out) { return unmarshalYAML(n, "DNSMode", out); }
Error UnmarshalYAML(const YAML::Node& n, DNSPrefer& out) { return unmarshalYAML(n, "DNSPrefer", out); }
Error UnmarshalYAML(const YAML::Node& n, FilterMode& out) { return unmarshalYAML(n, "FilterMode", out); }
Error UnmarshalYAML(const YAML::Node& n, TUNStack& out) { return unmarshalYAML(n, "TUNStack", out); }

}  // namespace korvel::constant
