// Nameserver texts into nameserver records, and the nameserver-policy mappings into policies.
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "korvel/adapter/outbound/nameserver_hook.h"
#include "korvel/common/base/format.h"
#include "korvel/common/utils/hex.h"
#include "korvel/component/trie/domain_text.h"
#include "korvel/config/dns.h"
#include "korvel/config/dns_matchers.h"
#include "korvel/config/raw.h"
#include "korvel/dns/scheme.h"
#include "korvel/rules/common/geo.h"

namespace korvel::config {
namespace {

// Bytes outside A to Z stay as they are and the length does not change, so an offset found in the
// lowered copy is also right in the original; parseNameServerPolicy relies on this when it cuts
// keys.
std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The fragment as written, percent escapes decoded; a broken escape is an error like any other URL fault.
Result<std::string> unescapeFragment(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both digits must lie inside the text: in "a%4" the sign is at 1 and 1 + 2 reaches the size
    // 3, so it fails and the message quotes "%4".
    if (i + 2 >= s.size() || utils::HexValue(s[i + 1]) < 0 || utils::HexValue(s[i + 2]) < 0) {
      return Fail(Sprintf("invalid URL escape %s", Quote(s.substr(i, std::min<size_t>(3, s.size() - i)))));
    }
    // "%41" gives 4 * 16 + 1 = 65, the letter A. The extra step of 2 skips the digits, and the
    // loop's own increment skips the sign.
    out.push_back(static_cast<char>(utils::HexValue(s[i + 1]) * 16 + utils::HexValue(s[i + 2])));
    i += 2;
  }
  return out;
}

// Empty pieces are kept, so "a&&b" gives three and an empty text gives one empty piece. The views
// point into s, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    auto at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

bool contains(const std::vector<dns::NameServer>& list, const dns::NameServer& ns) {
  for (const auto& o : list) {
    if (o.Equal(ns)) return true;
  }
  return false;
}

// Outbounds with DNS servers of their own read them as plain lists: no rules, no HTTP/3 preference.
[[maybe_unused]] const bool kHookInstalled = [] {
  // Runs while static objects are initialised, with no call from elsewhere; the constant exists
  // only to trigger it.
  outbound::NameServerParseHook() = [](const std::vector<std::string>& servers) {
    return parseNameServer(servers, false, false);
  };
  return true;
}();

}  // namespace

Result<std::string> hostWithDefaultPort(std::string_view host, std::string_view port) {
  return dns::hostWithDefaultPort(host, port);
}

std::string parsePureDNSServer(std::string_view server) {
  if (server == "system") return "system://";
  if (auto ip = IP::Parse(server)) {
    if (ip->Is4()) return "udp://" + std::string(server);
    return "udp://[" + std::string(server) + "]";
  }
  if (server.find("://") != std::string_view::npos) return std::string(server);
  return "udp://" + std::string(server);
}

// Stops at the first bad entry. The index in messages starts at 0 and counts positions in servers,
// repeated entries included.
Result<std::vector<dns::NameServer>> parseNameServer(const std::vector<std::string>& servers, bool respectRules,
                                                     bool preferH3, const dns::SchemeRegistry& schemes) {
  std::vector<dns::NameServer> out;
  for (size_t i = 0; i < servers.size(); ++i) {
    std::string full = parsePureDNSServer(servers[i]);
    auto formatError = [&](const Error& e) { return Fail(Sprintf("DNS NameServer[%d] format error: %s", i, e)); };

    // The fragment carries proxy names, which may hold blanks and any other character: cut it off before the
    // URL parser sees the rest.
    std::string_view body = full;
    std::string_view rawFragment;
    if (auto hash = body.find('#'); hash != std::string_view::npos) {
      rawFragment = body.substr(hash + 1);
      body = body.substr(0, hash);
    }
    // The parsed result only holds views into full, so full must stay alive and unchanged until
    // the parts have been copied.
    auto parsed = boost::urls::parse_uri(body);
    if (!parsed) return formatError(Error(parsed.error().message()));
    auto fragment = unescapeFragment(rawFragment);
    if (!fragment) return formatError(fragment.error());

    dns::NameServer ns;
    // A piece with "=" is a parameter, one without is the proxy name: "proxy&a=1&b=" gives the
    // name "proxy", a as "1" and b as empty. When a key or a bare name repeats, the last wins. The
    // split follows the decoding, so "%26" separates pieces too.
    for (auto piece : split(*fragment, '&')) {
      if (piece.empty()) continue;
      if (auto eq = piece.find('='); eq != std::string_view::npos) {
        ns.Params[std::string(piece.substr(0, eq))] = std::string(piece.substr(eq + 1));
      } else {
        ns.ProxyName = std::string(piece);
      }
    }

    const std::string scheme = lowerASCII(parsed->scheme());
    const dns::Scheme* row = schemes.Find(scheme);
    if (!row) return Fail(Sprintf("DNS NameServer[%d] unsupport scheme: %s", i, scheme));
    // The scheme's parser gets the full text with its fragment, while the separate parts are still
    // percent-encoded.
    dns::SchemeURL url{full, std::string(parsed->encoded_host_and_port()), std::string(parsed->encoded_host()),
                       std::nullopt, std::string(parsed->encoded_path())};
    if (parsed->has_userinfo()) url.userinfo = std::string(parsed->encoded_userinfo());
    auto chosen = row->Parse(url);
    if (!chosen) return formatError(chosen.error());
    ns.Net = std::move(chosen->net);
    ns.Addr = std::move(chosen->addr);
    // A name written in the fragment wins; "RULES" only fills the gap.
    if (respectRules && ns.ProxyName.empty()) ns.ProxyName = "RULES";
    ns.PreferH3 = preferH3;
    // The comparison runs last, on the finished record, after the scheme has set Net and Addr and
    // the defaults are filled in.
    if (!contains(out, ns)) out.push_back(std::move(ns));
  }
  return out;
}

// Works in two passes. The first expands every key into policies that hold only text; the second
// turns the rule-set and geosite ones into matchers. A finished policy has either a Matcher and an
// empty Domain, or a Domain and a null Matcher. All server texts are thus checked before any
// geodata is loaded.
Task<Result<std::vector<dns::Policy>>> parseNameServerPolicy(const RawPolicy& policy,
                                                             const RuleProviderMap& ruleProviders, bool respectRules,
                                                             bool preferH3) {
  std::vector<dns::Policy> out;
  for (auto p = policy.Oldest(); p; p = p->Next()) {
    const std::string& k = p->Key;
    auto texts = valueToStrings(p->Value);
    if (!texts) co_return Fail(texts.error());
    auto servers = parseNameServer(*texts, respectRules, preferH3);
    if (!servers) co_return Fail(servers.error());

    std::vector<std::string> domains;
    const std::string l = lowerASCII(k);
    // Puts the prefix back in lower case before each name, since the second pass compares
    // case-sensitively: "GeoSite:cn,private" gives "geosite:cn" and "geosite:private".
    auto listAfterColon = [&](std::string_view prefix) {
      auto pieces = split(k, ':');
      for (auto item : split(pieces.size() > 1 ? pieces[1] : std::string_view{}, ','))
        domains.push_back(std::string(prefix) + std::string(item));
    };
    if (l.find(',') != std::string::npos) {
      if (l.starts_with("geosite:")) {
        listAfterColon("geosite:");
      } else if (l.starts_with("rule-set:")) {
        listAfterColon("rule-set:");
      } else {
        // Items are taken as written, so "a.com,geosite:cn" gives a domain and a geosite policy.
        for (auto item : split(k, ',')) domains.emplace_back(item);
      }
    } else if (l.starts_with("geosite:")) {
      domains.push_back("geosite:" + k.substr(8));
    } else if (l.starts_with("rule-set:")) {
      domains.push_back("rule-set:" + k.substr(9));
    } else {
      domains.push_back(k);
    }
    // Each policy gets its own copy of the servers, since one key can yield several.
    for (auto& d : domains) out.push_back(dns::Policy{std::move(d), nullptr, *servers});
  }

  for (auto& pol : out) {
    if (pol.Domain.starts_with("rule-set:")) {
      auto m = parseDomainRuleSet(std::string_view(pol.Domain).substr(9), "dns.nameserver-policy", ruleProviders);
      if (!m) co_return Fail(m.error());
      pol.Matcher = std::move(*m);
      // Clearing waits until the matcher exists, because the name passed above is a view into this
      // string.
      pol.Domain.clear();
    } else if (pol.Domain.starts_with("geosite:")) {
      auto op = rules::common::NewGEOSITE(pol.Domain.substr(8), "dns.nameserver-policy");
      auto g = co_await std::move(op);
      if (!g) co_return Fail(g.error());
      pol.Matcher = newGeoSiteMatcher(std::move(*g));
      pol.Domain.clear();
    } else if (!trie::ValidAndSplitDomain(pol.Domain).second) {
      co_return Fail(Sprintf("DNS ResoverRule invalid domain: %s", pol.Domain));
    }
  }
  co_return out;
}

}  // namespace korvel::config
