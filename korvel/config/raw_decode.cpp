// The document decode: age decryption, the YAML reader, the option decoder over the defaults, and the keys the
// option decoder cannot read as the document needs them (enumerations with their own messages, both tunnel
// forms, mappings that must hold mappings, the ordered policies).
#include <cctype>
#include <set>

#include "korvel/common/base/format.h"
#include "korvel/common/convert/convert.h"
#include "korvel/common/structure/yaml.h"
#include "korvel/component/age/age.h"
#include "korvel/config/raw.h"
#include "korvel/tunnel/tunnel.h"

namespace korvel::config {
namespace {

using structure::Value;

const structure::Decoder& rawDecoder() {
  // Loose types: YAML integers reach unsigned fields, scalars reach text fields.
  static const structure::DecoderSettings settings{"yaml", true, nullptr};
  static const structure::Decoder decoder(settings);
  return decoder;
}

bool sameKey(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The value under a key of a mapping block, the exact spelling first (as the option decoder looks keys up).
const Value* field(const Value& block, std::string_view key) {
  if (block.kind() != Value::Kind::Map) return nullptr;
  for (const auto& e : block.AsMap())
    if (e.key.kind() == Value::Kind::String && e.key.AsString() == key) return &e.value;
  for (const auto& e : block.AsMap())
    if (e.key.kind() == Value::Kind::String && sameKey(e.key.AsString(), key)) return &e.value;
  return nullptr;
}

std::string join(std::string_view prefix, std::string_view key) {
  return prefix.empty() ? std::string(key) : Sprintf("%s.%s", prefix, key);
}

bool isScalar(const Value& v) { return v.kind() != Value::Kind::List && v.kind() != Value::Kind::Map; }

// An enumerated key: its scalar text goes to `parse`, whose message is the decode's.
template <class Parse>
Error enumKey(const Value& block, std::string_view prefix, std::string_view key, Parse parse) {
  const Value* v = field(block, key);
  if (!v || v->IsNull()) return {};
  if (!isScalar(*v))
    return Errorf("'%s' expected type 'string', got unconvertible type '%s'", join(prefix, key), v->KindWord());
  return parse(v->kind() == Value::Kind::String ? v->AsString() : v->Text());
}

// A key of a mapping: texts are taken as they are, other scalars by their text.
Result<std::string> mapKey(const std::string& path, const Value& k) {
  if (!isScalar(k) || k.IsNull()) return Fail(Errorf("'%s' has a key that is no text", path));
  return k.kind() == Value::Kind::String ? k.AsString() : k.Text();
}

// name -> mapping (proxy-providers, rule-providers), or name -> any value but null (hosts).
Error mappingOf(const Value& root, std::string_view key, bool entriesAreMaps,
                std::map<std::string, Value>& out) {
  const Value* v = field(root, key);
  if (!v || v->IsNull()) return {};
  std::string path(key);
  if (v->kind() != Value::Kind::Map) return Errorf("'%s' expected a map, got '%s'", path, v->KindWord());
  std::map<std::string, Value> fresh;
  for (const auto& e : v->AsMap()) {
    auto name = mapKey(path, e.key);
    if (!name) return name.error();
    std::string at = Sprintf("%s[%s]", path, *name);
    if (entriesAreMaps && e.value.kind() != Value::Kind::Map)
      return Errorf("'%s' expected a map, got '%s'", at, e.value.KindWord());
    if (e.value.IsNull()) return Errorf("'%s' can not be null", at);
    fresh[*name] = e.value;
  }
  out = std::move(fresh);
  return {};
}

// A list of mappings (proxies, proxy-groups, listeners).
Error listOfMaps(const Value& root, std::string_view key, std::vector<Value>& out) {
  const Value* v = field(root, key);
  if (!v || v->IsNull()) return {};
  if (v->kind() != Value::Kind::List) return Errorf("'%s' is not a slice", key);
  const auto& items = v->AsList();
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].kind() != Value::Kind::Map)
      return Errorf("'%s[%d]' expected a map, got '%s'", key, i, items[i].KindWord());
  }
  out = items;
  return {};
}

// tunnels: each entry one line "network,address,target[,proxy]" or a mapping of the four keys.
Error tunnelsKey(const Value& root, std::vector<listener::Tunnel>& out) {
  const Value* v = field(root, "tunnels");
  if (!v || v->IsNull()) return {};
  if (v->kind() != Value::Kind::List) return Error("'tunnels' is not a slice");
  std::vector<listener::Tunnel> fresh;
  const auto& items = v->AsList();
  for (size_t i = 0; i < items.size(); ++i) {
    listener::Tunnel t;
    if (items[i].kind() == Value::Kind::String) {
      if (auto e = t.UnmarshalText(items[i].AsString())) return e;
    } else if (items[i].kind() == Value::Kind::Map) {
      if (auto e = rawDecoder().Decode(items[i], &t)) return Errorf("tunnels[%d]: %w", i, e);
    } else {
      return Errorf("'tunnels[%d]' expected a map, got '%s'", i, items[i].KindWord());
    }
    fresh.push_back(std::move(t));
  }
  out = std::move(fresh);
  return {};
}

Error policyKey(const Value& dns, std::string_view key, RawPolicy& out) {
  const Value* v = field(dns, key);
  if (!v || v->IsNull()) return {};
  std::string path = join("dns", key);
  if (v->kind() != Value::Kind::Map) return Errorf("'%s' expected a map, got '%s'", path, v->KindWord());
  RawPolicy fresh;
  static_cast<RawPolicy::Base&>(fresh) = RawPolicy::Base::New(v->AsMap().size());
  for (const auto& e : v->AsMap()) {
    auto name = mapKey(path, e.key);
    if (!name) return name.error();
    if (e.value.IsNull()) return Errorf("'%s[%s]' can not be null", path, *name);
    fresh.Set(*name, e.value);
  }
  out = std::move(fresh);
  return {};
}

Error decodeDocument(const Value& doc, RawConfig& raw) {
  if (doc.IsNull()) return {};
  if (doc.kind() != Value::Kind::Map)
    return Errorf("the configuration must be a mapping, got '%s'", doc.KindWord());
  if (auto e = rawDecoder().Decode(doc, &raw)) return e;

  if (auto e = enumKey(doc, "", "mode", [&](const std::string& s) { return tunnel::UnmarshalText(s, raw.Mode); }))
    return e;
  if (auto e = enumKey(doc, "", "log-level", [&](const std::string& s) { return log::UnmarshalText(raw.LogLevel, s); }))
    return e;
  if (auto e = enumKey(doc, "", "find-process-mode", [&](const std::string& s) { return raw.FindProcessMode.Set(s); }))
    return e;
  if (auto e = tunnelsKey(doc, raw.Tunnels)) return e;
  if (auto e = mappingOf(doc, "proxy-providers", true, raw.ProxyProvider)) return e;
  if (auto e = mappingOf(doc, "rule-providers", true, raw.RuleProvider)) return e;
  if (auto e = listOfMaps(doc, "proxies", raw.Proxy)) return e;
  if (auto e = listOfMaps(doc, "proxy-groups", raw.ProxyGroup)) return e;
  if (auto e = listOfMaps(doc, "listeners", raw.Listeners)) return e;
  if (auto e = mappingOf(doc, "hosts", false, raw.Hosts)) return e;

  if (const Value* dns = field(doc, "dns"); dns && dns->kind() == Value::Kind::Map) {
    if (auto e = enumKey(*dns, "dns", "enhanced-mode",
                         [&](const std::string& s) { return constant::UnmarshalText(s, raw.DNS.EnhancedMode); }))
      return e;
    if (auto e = enumKey(*dns, "dns", "fake-ip-filter-mode",
                         [&](const std::string& s) { return constant::UnmarshalText(s, raw.DNS.FakeIPFilterMode); }))
      return e;
    if (auto e = policyKey(*dns, "nameserver-policy", raw.DNS.NameServerPolicy)) return e;
    if (auto e = policyKey(*dns, "proxy-server-nameserver-policy", raw.DNS.ProxyServerNameserverPolicy)) return e;
  }
  if (const Value* tun = field(doc, "tun"); tun && tun->kind() == Value::Kind::Map) {
    if (auto e = enumKey(*tun, "tun", "stack",
                         [&](const std::string& s) { return constant::UnmarshalText(s, raw.Tun.Stack); }))
      return e;
  }
  return {};
}

// The rule lines are most of a big document: when they stand under the key itself as plain texts, they are
// moved out of the tree (leaving an empty list to decode) instead of copied. Any other form is left to the
// decoder and its messages. False when nothing was taken.
bool takeRuleLines(Value& doc, std::vector<std::string>& out) {
  if (doc.kind() != Value::Kind::Map) return false;
  for (auto& e : doc.AsMap()) {
    if (e.key.kind() != Value::Kind::String || e.key.AsString() != "rules") continue;
    if (e.value.kind() != Value::Kind::List) return false;
    auto& items = e.value.AsList();
    for (const auto& item : items)
      if (item.kind() != Value::Kind::String) return false;
    out.reserve(items.size());
    for (auto& item : items) out.push_back(std::move(item.AsString()));
    e.value = Value(Value::List{});
    return true;
  }
  return false;
}

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\n\v\f\r";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

void ensureWindowsConnectivityFakeIPFilters(RawDNS* dns) {
  if (!dns || dns->FakeIPFilterMode != constant::FilterMode::BlackList) return;
  std::set<std::string, std::less<>> present;
  for (const auto& f : dns->FakeIPFilter) present.insert(lower(trimSpace(f)));
  for (auto host : windowsConnectivityHosts) {
    if (present.contains(host)) continue;
    dns->FakeIPFilter.emplace_back(host);
    present.emplace(host);
  }
}

namespace {
// The record of a read document over the defaults; packed holds the rule lines the linear reader took.
Result<RawConfig> fromDocument(Value& doc, structure::TextList packed) {
  RawConfig raw = DefaultRawConfig();
  std::vector<std::string> rules;
  const bool taken = packed.empty() && takeRuleLines(doc, rules);
  if (auto e = decodeDocument(doc, raw)) return Fail(e);
  if (taken) raw.Rule = std::move(rules);
  if (!packed.empty()) {
    raw.Rule.clear();
    raw.RuleLines = std::move(packed);
  }
  ensureWindowsConnectivityFakeIPFilters(&raw.DNS);
  return raw;
}

Result<RawConfig> unmarshal(std::string_view bytes, bool packRules) {
  // Only an armoured document needs the decryption step; any other is read where it lies, not copied.
  std::string decrypted;
  std::string_view text = bytes;
  if (bytes.starts_with(age::kArmorBegin)) {
    auto plain = age::DecryptBytes(bytes, {});
    if (!plain) return Fail(Errorf("decrypt config error: %w", plain.error()));
    decrypted = std::move(*plain);
    text = decrypted;
  }
  structure::TextList packed;
  auto doc = packRules ? structure::ParseYAML(text, "rules", packed) : structure::ParseYAML(text);
  if (!doc) return Fail(doc.error());
  return fromDocument(*doc, std::move(packed));
}

// The configuration of a share-link profile: its nodes, one selector of them all, everything through it.
Value linksDocument(std::vector<Value> nodes) {
  Value::List names;
  for (const auto& node : nodes)
    if (const Value* name = node.Find("name")) names.push_back(*name);
  Value group{Value::Map{}};
  group.Set("name", Value(kShareLinkGroup));
  group.Set("type", Value("select"));
  group.Set("proxies", Value(std::move(names)));
  Value doc{Value::Map{}};
  doc.Set("proxies", Value(std::move(nodes)));
  doc.Set("proxy-groups", Value(Value::List{std::move(group)}));
  doc.Set("rules", Value(Value::List{Value("MATCH," + std::string(kShareLinkGroup))}));
  return doc;
}
}  // namespace

Result<RawConfig> UnmarshalRawConfig(std::string_view bytes) { return unmarshal(bytes, false); }
Result<RawConfig> UnmarshalRawConfigToParse(std::string_view bytes) { return unmarshal(bytes, true); }

Result<RawConfig> UnmarshalProfile(std::string_view bytes) {
  if (bytes.starts_with(age::kArmorBegin)) return unmarshal(bytes, false);
  auto doc = structure::ParseYAML(bytes);
  if (doc && (doc->IsNull() || doc->kind() == Value::Kind::Map)) return fromDocument(*doc, {});
  // A base64 body or lines of links read as one YAML text, or not as YAML at all.
  auto nodes = convert::ConvertsV2Ray(bytes);
  if (!nodes) {
    // Bytes that are not text (an image, a compressed body) would get only the reader's words on escapes.
    if (bytes.find('\0') != std::string_view::npos)
      return Fail(Error("the profile is neither a configuration mapping nor a list of share links: it is not text"));
    // A document that does not read as YAML keeps the reader's message, which says where it went wrong.
    if (!doc) return Fail(doc.error());
    return Fail(Errorf("the profile is neither a configuration mapping nor a list of share links, got '%s'",
                       doc->KindWord()));
  }
  Value links = linksDocument(std::move(*nodes));
  return fromDocument(links, {});
}

}  // namespace korvel::config
