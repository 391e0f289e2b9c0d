/*
 * Turns one configuration entry into a group outbound. The common options are decoded first, the
 * include-all flags are expanded into plain name lists, and the names are then looked up in the
 * caller's tables. A group's own proxies are wrapped in a compatible provider, so a kind's Build
 * receives providers alone, however the members were named. That provider is also written to the
 * caller's table, which makes the order in which groups are parsed matter.
 */
#include "korvel/adapter/outboundgroup/parser.h"

#include <set>

#include "korvel/adapter/outboundgroup/registry.h"
#include "korvel/adapter/provider/provider.h"
#include "korvel/common/base/format.h"
#include "korvel/log/log.h"

namespace korvel::outboundgroup {
namespace {

using constant::provider::VehicleType;

const structure::Decoder& groupDecoder() {
  static const structure::DecoderSettings settings{"group", true, &structure::DefaultKeyRewriter()};
  static const structure::Decoder decoder(settings);
  return decoder;
}

// The blank check must come first: substr throws when its start is npos. For " 200 " the first
// kept index is 1 and the last is 3, so 3 - 1 + 1 = 3 characters are copied.
std::string trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

// Keeps the order of names and keeps repeats; the first unknown name fails the whole list.
Result<std::vector<constant::ProxyPtr>> getProxies(const ProxyTable& table, const std::vector<std::string>& names) {
  std::vector<constant::ProxyPtr> out;
  for (auto& n : names) {
    auto it = table.find(n);
    if (it == table.end()) return Fail(Errorf("'%s' not found", n));
    out.push_back(it->second);
  }
  return out;
}

Result<std::vector<ProviderPtr>> getProviders(const ProviderTable& table, const std::vector<std::string>& names) {
  std::vector<ProviderPtr> out;
  for (auto& n : names) {
    auto it = table.find(n);
    if (it == table.end()) return Fail(Errorf("'%s' not found", n));
    // The table also holds the providers ParseProxyGroup adds under group names, so a name can be
    // found here and still be refused.
    if (it->second->VehicleType() == VehicleType::Compatible)
      return Fail(Errorf("proxy group %s can't contains in `use`", n));
    out.push_back(it->second);
  }
  return out;
}

// Without the upper bound the cast would wrap: 4294967296 would become 0, the value that stands
// for no interval.
void addTestUrlToProviders(const std::vector<ProviderPtr>& providers, const std::string& url,
                           const utils::IntRanges<uint16_t>& expected, const std::string& filter, int64_t interval) {
  // A negative interval counts as none; the health check caps large ones.
  unsigned sec = interval <= 0 ? 0u : static_cast<unsigned>(std::min<int64_t>(interval, 0xFFFFFFFFLL));
  for (auto& pd : providers) pd->RegisterHealthCheckTask(url, expected, filter, sec);
}

}  // namespace

// These errors are allocated once and never freed, so the references stay valid even while other
// statics are destroyed at exit. Wrapping them with %w keeps the cause recognisable behind the
// group's name.
const Error& ErrMissProxy() {
  static const Error& e = *new Error("`use` or `proxies` missing");
  return e;
}
const Error& ErrDuplicateProvider() {
  static const Error& e = *new Error("duplicate provider name");
  return e;
}
const Error& ErrUnsupportedType() {
  static const Error& e = *new Error("unsupported type");
  return e;
}

Result<outbound::ProxyAdapterPtr> ParseProxyGroup(const structure::Value& entry, const ProxyTable& proxies,
                                                  ProviderTable& providers,
                                                  const std::vector<std::string>& allProxies,
                                                  const std::vector<std::string>& allProviders,
                                                  const GroupRegistry& kinds) {
  GroupCommonOption opt;
  if (entry.kind() != structure::Value::Kind::Map) return Fail("format error");
  // The decoder's own message is dropped here, and no group name is put in front because the name
  // may be what is missing.
  if (auto e = groupDecoder().Decode(entry, &opt); e || opt.Name.empty() || opt.Type.empty())
    return Fail("format error");
  const std::string& name = opt.Name;
  // An unknown type is not reported yet: kind may stay null until the end, so errors about members
  // come out first.
  const GroupKind* kind = kinds.Find(opt.Type);

  // These three checks only log; parsing goes on.
  if (entry.Find("routing-mark"))
    log::Errorln(
        "The group [%s] with routing-mark configuration was removed, please set it directly on the proxy instead",
        name);
  if (entry.Find("interface-name"))
    log::Errorln(
        "The group [%s] with interface-name configuration was removed, please set it directly on the proxy instead",
        name);
  if (entry.Find("dialer-proxy"))
    log::Errorln(
        "The group [%s] with dialer-proxy configuration is not allowed, please set it directly on the proxy instead",
        name);

  if (opt.EmptyFallback.empty()) opt.EmptyFallback = "COMPATIBLE";
  // Looked up even when the group has members, so "COMPATIBLE" must be in proxies for every group
  // that names no fallback.
  auto fb = proxies.find(opt.EmptyFallback);
  if (fb == proxies.end()) return Fail(Errorf("%s: empty fallback proxy '%s' not found", name, opt.EmptyFallback));
  constant::ProxyPtr emptyFallback = fb->second;

  if (opt.IncludeAll) {
    opt.IncludeAllProxies = true;
    opt.IncludeAllProviders = true;
  }
  // The full list replaces whatever the entry's own list held, while the proxies below are
  // appended to theirs.
  if (opt.IncludeAllProviders) opt.Use = allProviders;
  if (opt.IncludeAllProxies) {
    if (!opt.Filter.empty()) {
      std::vector<regex::RegexPtr> regs;
      for (auto& piece : splitFilter(opt.Filter)) {
        auto re = regex::Regex::Compile(piece);
        if (!re) return Fail(Errorf("%s: %w", name, Errorf("invalid filter %s: %w", Quote(piece), re.error())));
        regs.push_back(*re);
      }
      std::set<std::string> seen;
      for (auto& n : allProxies) {
        // One matching piece is enough, and a name that matches several is still added once; seen
        // handles a name repeated in allProxies.
        bool hit = std::any_of(regs.begin(), regs.end(), [&](const regex::RegexPtr& r) { return r->MatchString(n); });
        if (hit && seen.insert(n).second) opt.Proxies.push_back(n);
      }
    } else {
      opt.Proxies.insert(opt.Proxies.end(), allProxies.begin(), allProxies.end());
    }
    // Reached when the filter matched nothing or there was nothing to include. Without the
    // include-all flag an empty group fails just below instead.
    if (opt.Proxies.empty() && opt.Use.empty()) opt.Proxies = {opt.EmptyFallback};
  }
  if (opt.Proxies.empty() && opt.Use.empty()) return Fail(Errorf("%s: %w", name, ErrMissProxy()));

  auto expected = utils::NewUnsignedRanges<uint16_t>(opt.ExpectedStatus);
  if (!expected) return Fail(Errorf("%s: %w", name, expected.error()));
  opt.ExpectedStatus = trim(opt.ExpectedStatus);
  // A blank status is passed to the kind as "*"; the ranges were already built from the text as
  // given.
  if (opt.ExpectedStatus.empty()) opt.ExpectedStatus = "*";

  std::vector<ProviderPtr> groupProviders;
  if (!opt.Use.empty()) {
    auto used = getProviders(providers, opt.Use);
    if (!used) return Fail(Errorf("%s: %w", name, used.error()));
    if (!opt.URL.empty()) {
      addTestUrlToProviders(*used, opt.URL, *expected, opt.Filter, opt.Interval);
    } else {
      // The first provider with a check URL decides the URL for the group, including the check of
      // its own proxies further down. No task is registered in this branch.
      for (auto& pd : *used) {
        if (auto u = pd->HealthCheckURL(); !u.empty()) {
          opt.URL = u;
          break;
        }
      }
      if (opt.URL.empty()) opt.URL = DefaultTestURL();
    }
    groupProviders = std::move(*used);
  }

  if (!opt.Proxies.empty()) {
    auto members = getProxies(proxies, opt.Proxies);
    if (!members) return Fail(Errorf("%s: %w", name, members.error()));
    // Tested before the table is written, since the assignment below would silently replace
    // another provider. A group with only `use` adds nothing and skips the test.
    if (providers.contains(name)) return Fail(Errorf("%s: %w", name, ErrDuplicateProvider()));
    if (opt.URL.empty()) opt.URL = DefaultTestURL();
    // An interval of 0 becomes 300 for "url-test" but stays 0 for "select", whose kind sets
    // TimedChecks to false. A null kind is treated as timed.
    if ((!kind || kind->TimedChecks) && opt.Interval == 0) opt.Interval = 300;
    auto hc = provider::NewHealthCheck(*members, opt.URL, opt.TestTimeout, opt.Interval, opt.Lazy, *expected);
    auto pd = provider::NewCompatibleProvider(name, *members, hc);
    if (!pd) return Fail(Errorf("%s: %w", name, pd.error()));
    // The group's own members go ahead of the providers from `use` in the list given to the kind.
    groupProviders.insert(groupProviders.begin(), *pd);
    providers[name] = *pd;
  }

  if (!kind) return Fail(Errorf("%w: %s", ErrUnsupportedType(), opt.Type));
  return kind->Build(opt, entry, emptyFallback, std::move(groupProviders));
}

}  // namespace korvel::outboundgroup
