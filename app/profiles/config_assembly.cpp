/*
 * Builds the YAML configuration text for the kernel from a profile's raw map, the application's
 * settings and the user's extra rules and groups. buildRealProfileMap copies the raw map and
 * passes the copy through a fixed series of steps, which overwrite, merge or remove keys in place;
 * makeRealProfile then turns the map into text and hashes it. Order matters, because later steps
 * read what earlier ones wrote: DNS filtering works on the merged DNS section, and the chain proxy
 * looks up its group among the final groups. A rule line that cannot be parsed can stop the build
 * with an error. The steps share no state but that map, so the work can run on another thread.
 */
#include "app/profiles/config_assembly.h"

#include <openssl/evp.h>
#include <yaml-cpp/yaml.h>

#include <QHostAddress>
#include <QUrl>
#include <cstdio>
#include <regex>
#include <thread>

namespace tarvolen::profiles {

namespace {

using models::enumText;
using models::jsonText;

json::value* member(json::object& o, std::string_view key) { return o.if_contains(key); }

// Looks the key up without inserting it. operator[] on a JSON object would add a null entry for a
// missing key, and that entry would end up in the written configuration.
bool isNullOrMissing(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v == nullptr || v->is_null();
}

json::array textList(const List<std::string>& items) {
  json::array a;
  for (const auto& s : items) a.emplace_back(s);
  return a;
}

// The texts of a JSON list; other elements are skipped.
std::vector<std::string> textsOf(const json::value* v) {
  // A null pointer is accepted, so callers can pass the result of if_contains directly; a missing
  // key and a value that is not a list both give an empty result.
  std::vector<std::string> out;
  if (v == nullptr || !v->is_array()) return out;
  for (const auto& e : v->get_array())
    if (e.is_string()) out.emplace_back(e.get_string());
  return out;
}

// A text of nothing but spaces, tabs and line breaks gives an empty string; the early return also
// keeps npos out of the length calculation below.
std::string trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return std::string(s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1));
}

// Changes ASCII letters only and does not depend on the locale, which is enough for comparing with
// a keyword such as MATCH.
std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// "a, b;c" names several servers or addresses: two or more parts become a list, else the text stays.
json::value splitServers(const std::string& value) {
  static const std::regex separators("[, ;]+");
  json::array parts;
  // The -1 selects the pieces between separators. A leading separator yields an empty piece, which
  // is dropped: ", a b" gives "a" and "b".
  for (std::sregex_token_iterator it(value.begin(), value.end(), separators, -1), end; it != end; ++it)
    if (it->length() > 0) parts.emplace_back(it->str());
  if (parts.size() >= 2) return parts;
  // With fewer than two parts the original text is returned unchanged, not as a one-element list.
  return json::string(value);
}

// The result points into v and is valid only while v is neither changed nor destroyed. Null means
// that v is not an object or has no text name, so a non-null result also proves that v can be read
// as an object.
const json::string* nameOf(const json::value& v) {
  if (!v.is_object()) return nullptr;
  const auto* n = v.get_object().if_contains("name");
  return n && n->is_string() ? &n->get_string() : nullptr;
}

// Assigns these keys unconditionally, so whatever the profile held under them is lost. Assigning
// to an existing key keeps its place in the map; a new key goes to the end.
void setGeneralKeys(json::object& cfg, const models::PatchVexloConfig& p) {
  cfg["external-controller"] = models::externalControllerValue(p.externalController);
  // The application's own secret, never a profile's: the switch made one when it opened the controller.
  cfg["secret"] = p.secret;
  // A subscription must not open a control interface of its own choosing.
  for (const char* key : {"external-controller-tls", "external-controller-unix", "external-controller-pipe",
                          "external-doh-server"})
    cfg[key] = "";
  cfg["external-ui"] = "";
  cfg["interface-name"] = "";
  cfg["external-ui-url"] = "";
  cfg["tcp-concurrent"] = p.tcpConcurrent;
  cfg["unified-delay"] = p.unifiedDelay;
  cfg["ipv6"] = p.ipv6;
  cfg["log-level"] = jsonText(p.logLevel);
  // Placed here so that a profile lacking them gets them right after "log-level".
  cfg["port"] = 0;
  cfg["socks-port"] = 0;
  cfg["keep-alive-interval"] = p.keepAliveInterval;
  cfg["mixed-port"] = p.mixedPort;
  // These assignments put the real values in the places reserved by the zeros above; the position
  // in the output does not change.
  cfg["port"] = p.port;
  cfg["socks-port"] = p.socksPort;
  cfg["redir-port"] = p.redirPort;
  cfg["tproxy-port"] = p.tproxyPort;
  cfg["find-process-mode"] = jsonText(p.findProcessMode);
  cfg["allow-lan"] = p.allowLan;
  cfg["mode"] = jsonText(p.mode);
}

// Merges into the profile's own section: keys not named here survive from the profile. A section
// that is missing or not an object is replaced by an empty one first, since get_object needs an
// object.
void setTun(json::object& cfg, const models::Tun& tun) {
  if (!cfg["tun"].is_object()) cfg["tun"] = json::object();
  auto& t = cfg["tun"].get_object();
  t["enable"] = tun.enable;
  t["device"] = tun.device;
  t["dns-hijack"] = textList(tun.dnsHijack);
  t["stack"] = jsonText(tun.stack);
  t["route-address"] = textList(tun.routeAddress);
  t["auto-route"] = tun.autoRoute;
  // Removed, not overwritten, so that a value from the profile does not reach the kernel for these
  // three.
  t.erase("mtu");
  t.erase("auto-detect-interface");
  t.erase("strict-route");
}

// Rewrites each port list under sniffer.sniff so that it holds texts only: [80, "8080-8880"]
// becomes ["80", "8080-8880"]. An entry of another shape is left as it is.
void stringifySnifferPorts(json::object& cfg) {
  auto* sniffer = member(cfg, "sniffer");
  if (sniffer == nullptr || !sniffer->is_object()) return;
  auto* sniff = sniffer->get_object().if_contains("sniff");
  if (sniff == nullptr || !sniff->is_object()) return;
  for (auto& kv : sniff->get_object()) {
    if (!kv.value().is_object()) continue;
    auto* ports = kv.value().get_object().if_contains("ports");
    if (ports == nullptr || !ports->is_array()) continue;
    json::array texts;
    for (const auto& e : ports->get_array()) {
      if (e.is_string())
        texts.emplace_back(e.get_string());
      else
        texts.emplace_back(json::serialize(e));
    }
    *ports = std::move(texts);
  }
}

// Gives each provider of type "http" that has a URL a path under the profile's own directory,
// replacing any path the profile chose. Other types keep their path. The file name depends on the
// URL, so two providers of the same kind and URL in one profile share a file.
void setProviderPaths(json::object& cfg, const MakeRealProfileState& s, std::string_view key, ProviderKind kind) {
  auto* providers = member(cfg, key);
  if (providers == nullptr || !providers->is_object()) return;
  for (auto& kv : providers->get_object()) {
    if (!kv.value().is_object()) continue;
    auto& p = kv.value().get_object();
    const auto* type = p.if_contains("type");
    const auto* url = p.if_contains("url");
    if (type == nullptr || !type->is_string() || type->get_string() != "http") continue;
    if (url == nullptr || url->is_null()) continue;
    const std::string urlText = url->is_string() ? std::string(url->get_string()) : json::serialize(*url);
    p["path"] = providerFilePath(s.profilesPath, s.profileId, kind, urlText);
  }
}

// The application's hosts are laid over the profile's: a name present in both takes the
// application's value, and the profile's other names stay.
void setHosts(json::object& cfg, const models::PatchVexloConfig& p) {
  if (isNullOrMissing(cfg, "hosts") || !cfg["hosts"].is_object()) cfg["hosts"] = json::object();
  auto& hosts = cfg["hosts"].get_object();
  for (const auto& [name, value] : p.hosts) hosts[name] = splitServers(value);
}

// Chooses between the profile's DNS section and the application's. The profile's survives only if
// its "enable" is the boolean true and no override is asked for; otherwise the application's
// section replaces it whole, without merging.
void setDns(json::object& cfg, const MakeRealProfileState& s) {
  if (isNullOrMissing(cfg, "dns") || !cfg["dns"].is_object()) cfg["dns"] = json::object();
  const auto* enable = cfg["dns"].get_object().if_contains("enable");
  const bool profileDnsOn = enable != nullptr && enable->is_bool() && enable->get_bool();
  if (s.overrideDns || !profileDnsOn) {
    auto patch = s.realPatchConfig;
    // The system resolver is added only when the profile has no working DNS of its own; an
    // override of an enabled section uses the application's servers as they stand. The change goes
    // to a copy, as the state is const.
    if (!profileDnsOn) {
      auto servers = patch.dns.nameserver.items();
      servers.emplace_back("system://");
      patch.dns = patch.dns.copyWith(&models::Dns::nameserver, List<std::string>(std::move(servers)));
    }
    json::object dns = models::kernelDnsToJson(patch);
    json::object policy;
    for (const auto& [pattern, servers] : patch.dns.nameserverPolicy) policy[pattern] = splitServers(servers);
    dns["nameserver-policy"] = std::move(policy);
    cfg["dns"] = std::move(dns);
  }
  if (s.appendSystemDns) {
    auto& dns = cfg["dns"].get_object();
    auto servers = textsOf(dns.if_contains("nameserver"));
    if (std::find(servers.begin(), servers.end(), "system://") == servers.end()) {
      json::array list;
      for (auto& t : servers) list.emplace_back(t);
      list.emplace_back("system://");
      dns["nameserver"] = std::move(list);
    }
  }
}

// Produces the final rule list. Explicit rules replace everything, including the added rules;
// otherwise the added rules come before the profile's own lines, so they are met first when rules
// are tried in order.
Result<json::array> ruleLines(const json::object& cfg, const MakeRealProfileState& s) {
  json::array lines;
  if (!s.rules.isEmpty()) {
    for (const auto& r : s.rules) lines.emplace_back(models::ruleToText(r));
    return lines;
  }
  const auto profileLines = textsOf(cfg.if_contains("rules"));
  if (!s.addedRules.isEmpty()) {
    const auto isMatchTarget = [](const models::Rule& r) { return r.ruleTarget && upper(*r.ruleTarget) == "MATCH"; };
    std::optional<std::string> matchTarget;
    // An added rule may have the target MATCH, meaning "wherever the profile's own catch-all
    // goes". The lines are searched from the end, so with a last line "MATCH,Proxy" such a rule is
    // written with the target Proxy. Only lines visited before the hit are parsed, and one that
    // fails to parse ends the build.
    if (std::any_of(s.addedRules.begin(), s.addedRules.end(), isMatchTarget)) {
      for (auto it = profileLines.rbegin(); it != profileLines.rend(); ++it) {
        auto rule = models::parseRuleLine(*it, 0);
        if (!rule) return std::unexpected(rule.error().text());
        if (rule->ruleAction == models::RuleAction::MATCH && rule->ruleTarget && !rule->ruleTarget->empty()) {
          matchTarget = rule->ruleTarget;
          break;
        }
      }
    }
    for (const auto& r : s.addedRules) {
      // Without a catch-all in the profile matchTarget stays empty, and the rule is written with
      // its target unchanged.
      if (matchTarget && isMatchTarget(r))
        lines.emplace_back(models::ruleToText(r.copyWith(&models::Rule::ruleTarget, matchTarget)));
      else
        lines.emplace_back(models::ruleToText(r));
    }
  }
  for (const auto& l : profileLines) lines.emplace_back(l);
  return lines;
}

// JSON of a YAML-safe kind: records and other objects are written in their JSON form by the caller already.
void writeNode(YAML::Emitter& out, const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      out << YAML::Null;
      break;
    case json::kind::bool_:
      out << v.get_bool();
      break;
    case json::kind::int64:
      out << static_cast<long long>(v.get_int64());
      break;
    // Unsigned values have their own case because those above the signed 64-bit maximum would turn
    // negative in the branch above.
    case json::kind::uint64:
      out << static_cast<unsigned long long>(v.get_uint64());
      break;
    case json::kind::double_:
      out << v.get_double();
      break;
    case json::kind::string:
      out << std::string(v.get_string());
      break;
    case json::kind::array:
      out << YAML::BeginSeq;
      for (const auto& e : v.get_array()) writeNode(out, e);
      out << YAML::EndSeq;
      break;
    case json::kind::object:
      out << YAML::BeginMap;
      // Entries are written in the map's own order, so the order in which the build steps insert
      // keys shows in the text and in the hash taken from it.
      for (const auto& kv : v.get_object()) {
        out << YAML::Key << std::string(kv.key()) << YAML::Value;
        writeNode(out, kv.value());
      }
      out << YAML::EndMap;
      break;
  }
}

}  // namespace

std::string toYamlText(const json::object& map) {
  YAML::Emitter out;
  out.SetIndent(2);
  // Quoting every string keeps texts that look like other YAML types as texts: "true" or "0123" is
  // not read back as a boolean or a number.
  out.SetStringFormat(YAML::DoubleQuoted);
  out.SetNullFormat(YAML::LowerNull);
  writeNode(out, map);
  std::string text = out.c_str();
  text += '\n';
  return text;
}

// Writes a single scalar with the same settings as toYamlText but without the final line break, so
// it can be placed inside other YAML. The emitter owns the buffer behind c_str, which is copied
// into the result before the emitter goes away.
std::string yamlStringText(const std::string& text) {
  YAML::Emitter out;
  out.SetIndent(2);
  out.SetStringFormat(YAML::DoubleQuoted);
  out.SetNullFormat(YAML::LowerNull);
  out << text;
  return out.c_str();
}

// Returns 32 lower-case hex digits, the high half of each byte first: a byte 0x3f gives "3f". It
// serves here to name files and to detect changes.
std::string md5Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

// For the path "/p", profile 7 and a rules provider the result is "/p/providers/7/rules/" followed
// by the hash of the URL. Hashing gives a name of fixed length without characters that a path
// could not hold.
std::string providerFilePath(std::string_view profilesPath, std::int64_t profileId, ProviderKind kind,
                             std::string_view url) {
  std::string out(profilesPath);
  out += "/providers/";
  out += std::to_string(profileId);
  out += kind == ProviderKind::proxies ? "/proxies/" : "/rules/";
  out += md5Hex(url);
  return out;
}

std::string configYamlPath(std::string_view homeDir) { return std::string(homeDir) + "/config.yaml"; }

std::string profileFilePath(std::string_view profilesPath, std::int64_t profileId) {
  return std::string(profilesPath) + "/" + std::to_string(profileId) + ".yaml";
}

// The server must not be blank and the port must lie in 1 to 65535.
bool isChainProxyValid(const models::ChainProxyProps& c) {
  return !trim(c.server).empty() && c.port > 0 && c.port < 65536;
}

// Routes a group through a user's own exit proxy, which itself dials through the chosen node. It
// adds the exit proxy and a hidden select group that the exit names as its dialer. For a group A
// of [n1, n2] with node n2, the hidden group holds [n2, n1] and A becomes [n1, n2, exit]. Entries
// with the two reserved names are dropped first, so a repeated call does not duplicate them.
void addChainProxyGroups(json::object& cfg, const models::ChainProxyProps& chainProxy, std::string_view groupName,
                         std::string_view nodeName) {
  if (!chainProxy.enabled || !profiles::isChainProxyValid(chainProxy) || groupName.empty() || nodeName.empty() ||
      nodeName == groupName || nodeName == "GLOBAL" || nodeName == kUserExitProxy || nodeName == kNodeHopGroup)
    return;
  json::array groups;
  if (const auto* g = cfg.if_contains("proxy-groups"); g && g->is_array())
    for (const auto& e : g->get_array()) {
      const auto* n = nameOf(e);
      if (!(n && *n == kNodeHopGroup)) groups.push_back(e);
    }
  std::optional<std::size_t> index;
  for (std::size_t i = 0; i < groups.size(); ++i)
    if (const auto* n = nameOf(groups[i]); n && *n == groupName) {
      index = i;
      break;
    }
  // The group has to exist, except for GLOBAL, which need not be listed in the profile. Nothing
  // has been written to cfg up to here, so returning leaves it unchanged.
  if (!index && groupName != "GLOBAL") return;

  json::array proxies;
  if (const auto* p = cfg.if_contains("proxies"); p && p->is_array())
    for (const auto& e : p->get_array()) {
      const auto* n = nameOf(e);
      if (!(n && *n == kUserExitProxy)) proxies.push_back(e);
    }
  const bool http = chainProxy.type == "http";
  json::object exit;
  exit["name"] = kUserExitProxy;
  exit["type"] = http ? "http" : "socks5";
  exit["server"] = trim(chainProxy.server);
  exit["port"] = chainProxy.port;
  if (auto user = trim(chainProxy.username); !user.empty()) exit["username"] = user;
  if (!chainProxy.password.empty()) exit["password"] = chainProxy.password;
  // The udp key is set for SOCKS5 only. A type other than "http" counts as SOCKS5.
  if (!http) exit["udp"] = true;
  exit["dialer-proxy"] = kNodeHopGroup;
  proxies.emplace_back(std::move(exit));
  cfg["proxies"] = proxies;

  // The chosen node goes in first and keeps the first place in the select group; add skips names
  // already present.
  std::vector<std::string> members{std::string(nodeName)};
  auto add = [&](std::string_view name) {
    if (std::find(members.begin(), members.end(), name) == members.end()) members.emplace_back(name);
  };
  if (index) {
    for (const auto& m : textsOf(groups[*index].get_object().if_contains("proxies"))) add(m);
  } else {
    // With no group entry to copy members from, the candidates are the two built-in targets and
    // the names of all proxies and groups.
    add("DIRECT");
    add("REJECT");
    for (const auto& e : proxies)
      if (const auto* n = nameOf(e)) add(*n);
    for (const auto& e : groups)
      if (const auto* n = nameOf(e)) add(*n);
  }
  // The hidden group must not contain itself, the exit proxy or the target group that leads to the
  // exit, or dialling would run in a circle. The chosen node cannot be removed here, since the
  // check at the top refuses these names, so the list is not empty.
  std::erase_if(members, [&](const std::string& m) {
    return m == groupName || m == "GLOBAL" || m == kUserExitProxy || m == kNodeHopGroup;
  });

  json::object hop;
  hop["name"] = kNodeHopGroup;
  hop["type"] = "select";
  json::array memberList;
  for (auto& m : members) memberList.emplace_back(m);
  hop["proxies"] = std::move(memberList);
  if (index) {
    auto& group = groups[*index].get_object();
    auto list = group.if_contains("proxies") && group["proxies"].is_array() ? group["proxies"].get_array()
                                                                           : json::array();
    const bool has = std::any_of(list.begin(), list.end(),
                                 [](const json::value& v) { return v.is_string() && v.get_string() == kUserExitProxy; });
    if (!has) list.emplace_back(kUserExitProxy);
    group["proxies"] = std::move(list);
    // Members the group draws from providers are not in its "proxies" list, so the reference is
    // copied to make them available as hops too.
    if (const auto* use = group.if_contains("use"); use && !use->is_null()) hop["use"] = *use;
  }
  hop["hidden"] = true;
  groups.emplace_back(std::move(hop));
  cfg["proxy-groups"] = std::move(groups);
}

bool isEncryptedDnsServer(std::string_view text, bool requireIpHost) {
  const QUrl url(QString::fromStdString(trim(text)), QUrl::StrictMode);
  if (!url.isValid()) return false;
  const QString scheme = url.scheme().toLower();
  if (scheme != "https" && scheme != "tls" && scheme != "quic") return false;
  const QString host = url.host();
  if (host.isEmpty()) return false;
  if (requireIpHost) {
    QHostAddress address;
    return address.setAddress(host);
  }
  return true;
}

// Takes one text or a list and returns the accepted servers, trimmed, in their first order and
// without repeats. Any other kind of value, null included, gives an empty list.
json::array cleanDnsServers(const json::value& value, bool requireIpHost) {
  std::vector<std::string> in;
  if (value.is_string())
    in.emplace_back(value.get_string());
  else if (value.is_array())
    for (const auto& e : value.get_array()) in.emplace_back(e.is_string() ? std::string(e.get_string()) : json::serialize(e));
  json::array out;
  std::vector<std::string> seen;
  for (const auto& raw : in) {
    auto s = trim(raw);
    if (s.empty() || !isEncryptedDnsServer(s, requireIpHost)) continue;
    if (std::find(seen.begin(), seen.end(), s) != seen.end()) continue;
    seen.push_back(s);
    out.emplace_back(s);
  }
  return out;
}

// A pattern left without an accepted server is dropped entirely. The form of the value is kept: a
// text stays a text and a list stays a list, even with one entry.
json::object cleanNameserverPolicy(const json::value& value) {
  json::object out;
  if (!value.is_object()) return out;
  for (const auto& kv : value.get_object()) {
    auto cleaned = cleanDnsServers(kv.value());
    if (cleaned.empty()) continue;
    if (kv.value().is_string())
      out[kv.key()] = cleaned.front();
    else
      out[kv.key()] = std::move(cleaned);
  }
  return out;
}

// Rewrites the DNS section so that its server lists hold encrypted servers only. Main and default
// servers fall back to the built-in pair when none remain; the fallback and direct lists may end
// up empty.
void applyDnsHijackProtection(json::object& cfg) {
  json::object dns = cfg.contains("dns") && cfg["dns"].is_object() ? cfg["dns"].get_object() : json::object();
  const auto defaults = [] { return json::array{"https://223.5.5.5/dns-query", "tls://223.6.6.6:853"}; };
  const auto field = [&](std::string_view key) -> const json::value& {
    // The helper returns a reference, so the null for a missing key has to outlive the call. A
    // returned reference into dns must be used before the next key is inserted, which may move the
    // entries.
    static const json::value null;
    const auto* v = dns.if_contains(key);
    return v ? *v : null;
  };
  dns["enable"] = true;
  auto nameserver = cleanDnsServers(field("nameserver"));
  dns["nameserver"] = nameserver.empty() ? defaults() : nameserver;
  // These servers must have IP hosts, as they are the ones used to resolve the host names of other
  // DNS servers.
  auto defaultNameserver = cleanDnsServers(field("default-nameserver"), true);
  dns["default-nameserver"] = defaultNameserver.empty() ? defaults() : defaultNameserver;
  dns["fallback"] = cleanDnsServers(field("fallback"));
  dns["direct-nameserver"] = cleanDnsServers(field("direct-nameserver"));
  dns["nameserver-policy"] = cleanNameserverPolicy(field("nameserver-policy"));
  auto proxyPolicy = cleanNameserverPolicy(field("proxy-server-nameserver-policy"));
  // Taken before the policy is moved into the section, because the moved-from object no longer
  // tells whether there were entries.
  const bool proxyPolicyEmpty = proxyPolicy.empty();
  dns["proxy-server-nameserver-policy"] = std::move(proxyPolicy);
  auto proxyServers = cleanDnsServers(field("proxy-server-nameserver"));
  const auto& respect = field("respect-rules");
  // An empty list is filled with the built-in servers only if "respect-rules" is true or a
  // proxy-server policy remains; otherwise it is written empty.
  if (proxyServers.empty() && ((respect.is_bool() && respect.get_bool()) || !proxyPolicyEmpty))
    proxyServers = defaults();
  dns["proxy-server-nameserver"] = std::move(proxyServers);
  cfg["dns"] = std::move(dns);
}

Result<json::object> buildRealProfileMap(const MakeRealProfileState& s) {
  json::object cfg = s.rawConfig;
  const auto& patch = s.realPatchConfig;
  setGeneralKeys(cfg, patch);
  setTun(cfg, patch.tun);
  cfg["geodata-loader"] = jsonText(patch.geodataLoader);
  stringifySnifferPorts(cfg);
  if (isNullOrMissing(cfg, "profile") || !cfg["profile"].is_object()) cfg["profile"] = json::object();
  setProviderPaths(cfg, s, "proxy-providers", ProviderKind::proxies);
  setProviderPaths(cfg, s, "rule-providers", ProviderKind::rules);
  cfg["profile"].get_object()["store-selected"] = false;
  cfg["geox-url"] = models::geoXUrlToKernelKeys(patch.geoXUrl);
  cfg["global-ua"] = patch.globalUa ? *patch.globalUa : s.defaultUA;
  setHosts(cfg, patch);
  setDns(cfg, s);
  if (s.dnsHijackProtection) applyDnsHijackProtection(cfg);
  // Reads the profile's own "rules", so it must run before that key is overwritten at the end.
  auto lines = ruleLines(cfg, s);
  if (!lines) return std::unexpected(std::move(lines.error()));
  // Must come before addChainProxyGroups: replacing the groups afterwards would discard the hidden
  // group and the exit proxy's entry in the target group.
  if (!s.proxyGroups.isEmpty()) {
    json::array groups;
    for (const auto& g : s.proxyGroups) groups.emplace_back(models::proxyGroupToJson(g));
    cfg["proxy-groups"] = std::move(groups);
  }
  addChainProxyGroups(cfg, s.chainProxy, s.chainProxyGroupName, s.chainProxyNodeName);
  cfg["rules"] = std::move(*lines);
  return cfg;
}

Result<AssembledConfig> makeRealProfile(const MakeRealProfileState& state) {
  auto map = buildRealProfileMap(state);
  if (!map) return std::unexpected(std::move(map.error()));
  AssembledConfig out;
  out.configText = toYamlText(*map);
  // The key is derived from the finished text, so equal texts give equal keys, and a caller can
  // compare keys instead of whole configurations.
  out.changeKey = md5Hex(out.configText);
  return out;
}

// The state is moved into the task, so the caller need not keep it alive. The launch policy forces
// a separate thread. The future's destructor waits for the task, so discarding the result makes
// the call block.
std::future<Result<AssembledConfig>> makeRealProfileInWorker(MakeRealProfileState state) {
  return std::async(std::launch::async, [s = std::move(state)] { return makeRealProfile(s); });
}

}  // namespace tarvolen::profiles
