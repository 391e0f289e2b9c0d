/*
 * Turns provider content into proxies: readProxyMappings decrypts and decodes it to mappings, the
 * parser built by NewProxiesParser picks among them, and overrideSchema::Apply edits each picked
 * one before ParseProxy builds it. Patterns are compiled and the key is checked when the parser is
 * made, so bad settings fail before any content arrives. Filters and the duplicate test look at
 * names as they stand in the content, not as overrides leave them. A mapping that is filtered out
 * is passed over silently, while one that cannot be overridden or built fails the whole content.
 */
#include "korvel/adapter/provider/proxies_parser.h"

#include <set>

#include "korvel/adapter/parser/parser.h"
#include "korvel/common/base/format.h"
#include "korvel/common/convert/convert.h"
#include "korvel/common/structure/yaml.h"
#include "korvel/component/age/age.h"
#include "korvel/component/trie/domain_text.h"

namespace korvel::provider {
namespace {

using structure::Value;

// Splits at every sep, keeping empty pieces untrimmed.
std::vector<std::string> split(std::string_view s, char sep) {
  // "a||b" gives "a", "" and "b", and empty text gives one empty piece, which the filter handling
  // in NewProxiesParser relies on.
  std::vector<std::string> out;
  for (;;) {
    auto at = s.find(sep);
    out.emplace_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// Null when the key is absent or its value is not a string, so a name decoded as a number does not
// count. The pointer leads into the mapping and should not be used after a Set.
const std::string* textOf(const Value& mapping, std::string_view key) {
  const Value* v = mapping.Find(key);
  if (!v || v->kind() != Value::Kind::String) return nullptr;
  return &v->AsString();
}

std::string_view kindName(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::String:
      return "!!str";
    case Value::Kind::List:
      return "!!seq";
    case Value::Kind::Map:
      return "!!map";
    case Value::Kind::Bool:
      return "!!bool";
    case Value::Kind::Float:
      return "!!float";
    // Callers rule out null before asking, so it is never reported under this name.
    default:
      return "!!int";
  }
}

// The "proxies" list of a YAML document; none when the document has none. An error when it is no YAML or not
// of the document's shape.
Result<std::optional<std::vector<Value>>> fromYAML(std::string_view text) {
  auto parsed = structure::ParseYAML(text);
  if (!parsed) return Fail(Errorf("yaml: %w", parsed.error()));
  Value doc = std::move(*parsed);
  // An empty document is "no list" rather than an error, which keeps readProxyMappings from trying
  // it as share links.
  if (doc.IsNull()) return std::optional<std::vector<Value>>();
  if (doc.kind() != Value::Kind::Map)
    return Fail(Errorf("yaml: unmarshal errors: cannot unmarshal %s into ProxySchema", kindName(doc)));
  // The first "proxies" key counts, as for Find; the list is moved out of the document, not copied.
  Value* list = nullptr;
  for (auto& entry : doc.AsMap()) {
    if (entry.key.kind() == Value::Kind::String && entry.key.AsString() == "proxies") {
      list = &entry.value;
      break;
    }
  }
  // A "proxies" key with no value counts as absent, whereas an empty list is returned as a list;
  // the parser reports the two differently.
  if (!list || list->IsNull()) return std::optional<std::vector<Value>>();
  if (list->kind() != Value::Kind::List)
    return Fail(Errorf("yaml: unmarshal errors: cannot unmarshal %s into the proxies list", kindName(*list)));
  for (const auto& m : list->AsList()) {
    if (m.kind() != Value::Kind::Map && !m.IsNull())
      return Fail(Errorf("yaml: unmarshal errors: cannot unmarshal %s into a proxy mapping", kindName(m)));
  }
  return std::optional<std::vector<Value>>(std::move(list->AsList()));
}

}  // namespace

Error compiledPattern::UnmarshalText(std::string_view text) {
  auto re = regex::Regex::Compile(text);
  // Both fields are set only after a successful compile, so a failure leaves the earlier pattern
  // in place.
  if (!re) return re.error();
  Source = std::string(text);
  Regex = *re;
  return {};
}

// On an error from a renaming rule the options are already written but the name is not, so the
// caller should discard the mapping.
Error overrideSchema::Apply(Value& mapping) const {
  if (mapping.kind() != Value::Kind::Map) return Error("proxy is not a mapping");
  if (TFO) mapping.Set("tfo", *TFO);
  if (MPTcp) mapping.Set("mptcp", *MPTcp);
  if (UDP) mapping.Set("udp", *UDP);
  if (UDPOverTCP) mapping.Set("udp-over-tcp", *UDPOverTCP);
  if (Up) mapping.Set("up", *Up);
  if (Down) mapping.Set("down", *Down);
  if (DialerProxy) mapping.Set("dialer-proxy", *DialerProxy);
  if (SkipCertVerify) mapping.Set("skip-cert-verify", *SkipCertVerify);
  if (Interface) mapping.Set("interface-name", *Interface);
  if (RoutingMark) mapping.Set("routing-mark", *RoutingMark);
  if (IPVersion) mapping.Set("ip-version", *IPVersion);
  // Leaving here when nothing renames avoids giving a nameless mapping an empty name.
  if (ProxyName.empty() && !AdditionalPrefix && !AdditionalSuffix) return {};

  const std::string* current = textOf(mapping, "name");
  std::string name = current ? *current : std::string();
  // Each rule works on the result of the one before. For "HK 01", the rules "HK" to "Hong Kong"
  // and " " to "-" give "Hong-Kong-01", and a prefix "A-" then makes "A-Hong-Kong-01".
  for (const auto& rule : ProxyName) {
    if (!rule.Pattern.Regex) continue;
    auto replaced = rule.Pattern.Regex->ReplaceAll(name, rule.Target);
    if (!replaced) return Errorf("proxy name replace error: %w", replaced.error());
    name = std::move(*replaced);
  }
  if (AdditionalPrefix) name = *AdditionalPrefix + name;
  if (AdditionalSuffix) name += *AdditionalSuffix;
  mapping.Set("name", std::move(name));
  return {};
}

Result<std::optional<std::vector<Value>>> readProxyMappings(std::span<const uint8_t> content,
                                                            const std::string& ageSecretKey) {
  std::string_view raw(reinterpret_cast<const char*>(content.data()), content.size());
  auto plain = age::DecryptBytes(raw, {ageSecretKey});
  if (!plain) return Fail(Errorf("decrypt config error: %w", plain.error()));
  auto yaml = fromYAML(*plain);
  if (yaml) return yaml;
  // Tried only after the YAML reading fails. Links that YAML accepts as one plain string also get
  // here, because fromYAML refuses a document that is not a mapping. If this fails too, both
  // errors are reported.
  auto links = convert::ConvertsV2Ray(*plain);
  if (!links) return Fail(Errorf("%w, %w", yaml.error(), links.error()));
  return std::optional<std::vector<Value>>(std::move(*links));
}

Result<ProxiesParser> NewProxiesParser(std::string name, std::shared_ptr<constant::Tunnel> tunnel,
                                       std::string_view filter, std::string_view excludeFilter,
                                       std::string_view excludeType, std::string dialerProxy,
                                       overrideSchema override, std::string ageSecretKey,
                                       const outbound::Registry* kinds) {
  // The parser keeps this pointer, so a registry passed in must outlive it.
  if (!kinds) kinds = &adapter::Outbounds();
  std::vector<std::string> excludeTypes;
  // Splitting empty text would give one empty type, and a non-empty excludeTypes makes the parser
  // drop mappings without a type.
  if (!excludeType.empty()) excludeTypes = split(excludeType, '|');
  std::vector<regex::RegexPtr> excludes;
  // An empty exclude pattern would match every name and leave no proxies, hence the test before
  // splitting.
  if (!excludeFilter.empty()) {
    for (auto& piece : split(excludeFilter, '`')) {
      auto re = regex::Regex::Compile(piece);
      if (!re) return Fail(Errorf("invalid excludeFilter regex: %w", re.error()));
      excludes.push_back(*re);
    }
  }
  std::vector<regex::RegexPtr> filters;
  // Not guarded in the same way: an empty filter has to yield one pattern so that the outer loop
  // of the parser runs once. The filtered flag then keeps that pattern from being applied.
  for (auto& piece : split(filter, '`')) {
    auto re = regex::Regex::Compile(piece);
    if (!re) return Fail(Errorf("invalid filter regex: %w", re.error()));
    filters.push_back(*re);
  }
  if (!ageSecretKey.empty()) {
    // The parsed identities are dropped; this only makes a malformed key fail now instead of at
    // the first content.
    if (auto ids = age::parseIdentities(ageSecretKey); !ids)
      return Fail(Errorf("invalid age-secret-key: %w", ids.error()));
  }

  const bool filtered = !filter.empty();
  return ProxiesParser([name = std::move(name), tunnel = std::move(tunnel), excludeTypes = std::move(excludeTypes),
                        excludes = std::move(excludes), filters = std::move(filters), filtered,
                        dialerProxy = std::move(dialerProxy), override = std::move(override),
                        ageSecretKey = std::move(ageSecretKey), kinds](
                           std::span<const uint8_t> content) -> Result<std::vector<constant::ProxyPtr>> {
    auto read = readProxyMappings(content, ageSecretKey);
    if (!read) return Fail(read.error());
    // No list at all is told apart here from an empty list, which ends at the last check of the
    // parser.
    if (!*read) return Fail("file must have a `proxies` field");
    std::vector<Value>& mappings = **read;

    std::vector<constant::ProxyPtr> out;
    // Holds the names from the content of the proxies built so far; the first accepted mapping of
    // a name wins and later ones are skipped.
    std::set<std::string, std::less<>> taken;
    // With several patterns a renamed mapping could match a later one under its new name: each mapping is
    // taken (and overridden) once.
    std::vector<bool> used(mappings.size(), false);
    const std::vector<adapter::ProxyOption> options{adapter::WithTunnelForAPI(tunnel),
                                                    adapter::WithProviderName(name)};
    // Patterns form the outer loop, so they set the order of the result: the filter "JP`HK" over
    // HK1, JP1, HK2 gives JP1, HK1, HK2.
    for (const auto& pattern : filters) {
      for (size_t i = 0; i < mappings.size(); ++i) {
        if (used[i]) continue;
        Value& mapping = mappings[i];
        if (!excludeTypes.empty()) {
          const std::string* type = textOf(mapping, "type");
          // Once types are excluded, a mapping without a textual type is passed over too.
          if (!type) continue;
          bool excluded = false;
          // Compares the whole type without regard to case: "SS" drops "ss" but not "ssr".
          for (const auto& t : excludeTypes) excluded = excluded || trie::EqualFold(*type, t);
          if (excluded) continue;
        }
        const std::string* nameText = textOf(mapping, "name");
        if (!nameText) continue;
        // Copied because Apply may replace the name, while taken needs the one from the content.
        const std::string proxyName = *nameText;
        bool excluded = false;
        for (const auto& re : excludes) excluded = excluded || re->MatchString(proxyName);
        if (excluded) continue;
        if (filtered && !pattern->MatchString(proxyName)) continue;
        if (taken.contains(proxyName)) continue;
        // Set before Apply so that a dialer-proxy given in the override replaces it.
        if (!dialerProxy.empty()) mapping.Set("dialer-proxy", dialerProxy);
        // The index in the messages counts from 0 over the whole list, filtered mappings included.
        if (auto e = override.Apply(mapping); e) return Fail(Errorf("proxy %d override error: %w", i, e));
        auto proxy = adapter::ParseProxy(mapping, options, *kinds);
        if (!proxy) return Fail(Errorf("proxy %d error: %w", i, proxy.error()));
        taken.insert(proxyName);
        used[i] = true;
        out.push_back(std::move(*proxy));
      }
    }
    // Reached with an empty list or when each mapping was passed over; the message mentions the
    // filter only if one was given.
    if (out.empty()) {
      if (filtered) return Fail("doesn't match any proxy, please check your filter");
      return Fail("file doesn't have any proxy");
    }
    return out;
  });
}

}  // namespace korvel::provider
