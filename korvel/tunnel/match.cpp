// The choice of a connection's outbound. Rules match synchronously, so a rule that asks for the destination IP or
// the process only marks the request; the walk then does the lookup (awaiting, with no lock held) and matches
// that rule again, which now sees the answer. Rules before it did not ask, so their results stand.
#include <filesystem>
#include <mutex>

#include "korvel/component/resolver/enhancer.h"
#include "korvel/component/resolver/resolver.h"
#include "korvel/constant/rule_type.h"
#include "korvel/tunnel/internal.h"

namespace korvel::tunnel {
namespace {

// Picks the proxy, and the rule if one decided, for a connection, and prepares its metadata.
// resolveMetadata tries the forced proxy, then the hosts table, process lookup and tunnel mode,
// and only then the rule walk in matchRules. The walk and its helpers share one matchState: rule
// callbacks set request flags in it, and the walk serves them and clears them. A DNS lookup inside
// the walk may run a second, nested walk to find a proxy for the query. The mutex guards only the
// installed hook.
std::mutex hookMu;
RuleProxyLookupHookFn lookupHook;

RuleProxyLookupHookFn currentLookupHook() {
  std::lock_guard lk(hookMu);
  // Returns a copy, so the hook can be awaited after the lock is released.
  return lookupHook;
}

// The helper's callbacks hold references to this, so it must outlive the walk. Holding t keeps the
// rule list and proxies valid across awaits, even when a new configuration is installed meanwhile.
struct matchState {
  TablesPtr t;
  MetadataPtr m;
  bool resolved = false;
  bool processPending = true;
  bool findProcessOn = true;
  // Requests made by rules during one Match call.
  bool wantResolve = false;
  bool wantProcess = false;
};

constant::ProxyPtr lookup(const tables& t, const std::string& name) {
  auto it = t.proxies.find(name);
  return it == t.proxies.end() ? nullptr : it->second;
}

// The proxy or one it unwraps to has this type.
bool chainHasType(constant::ProxyPtr p, const MetadataPtr& m, constant::AdapterType tp) {
  // The depth limit ends the loop even if proxies unwrap to one another in a circle.
  for (int depth = 0; p && depth < 64; ++depth) {
    if (p->Type() == tp) return true;
    p = p->Unwrap(m, false);
  }
  return false;
}

// Without withResolve the ResolveIP callback stays empty. The nested walk relies on this: a rule
// there cannot start another DNS lookup and recurse.
constant::RuleMatchHelper makeHelper(matchState& st, bool withResolve) {
  constant::RuleMatchHelper h;
  if (withResolve) {
    h.ResolveIP = [&st] {
      if (!st.resolved && !st.m->Host.empty() && !st.m->DstIP.IsValid()) st.wantResolve = true;
    };
  }
  if (st.findProcessOn) {
    h.FindProcess = [&st] {
      if (st.processPending) st.wantProcess = true;
    };
  }
  h.CheckPassRule = [&st](std::string_view name) {
    auto p = lookup(*st.t, std::string(name));
    return p && chainHasType(p, st.m, constant::AdapterType::PassRule);
  };
  h.Pending = [&st] { return st.wantResolve || st.wantProcess; };
  return h;
}

Task<void> findProcess(matchState& st) {
  // Cleared before the await and left so on failure, which means one attempt per connection.
  // Otherwise a rule that asks again would be retried forever.
  st.processPending = false;
  st.wantProcess = false;
  auto& m = *st.m;
  auto owner = co_await process::FindProcessName(std::string(constant::String(m.NetWork)), m.SrcIP, m.SrcPort);
  if (!owner) {
    log::Debugln("[Process] find process error for %s: %v", m.String(), owner.error());
    co_return;
  }
  m.Process = std::filesystem::path(owner->path).filename().string();
  m.ProcessPath = owner->path;
  m.Uid = owner->uid;
  // A package name, where one is found, replaces the file name; ProcessPath keeps the full path.
  if (auto pkg = process::FindPackageName(m)) m.Process = *pkg;
}

Task<Result<matchResult>> matchRules(matchState& st, bool withResolve);

// Only the local proxy inbounds take part, and never for local names.
Task<constant::ProxyPtr> ruleLookupProxy(matchState& st) {
  auto tp = st.m->Type;
  if (tp != constant::Type::HTTP && tp != constant::Type::HTTPS && tp != constant::Type::SOCKS4 &&
      tp != constant::Type::SOCKS5)
    co_return nullptr;
  std::string host = st.m->Host;
  for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Drops the root dot first, so "localhost." becomes "localhost" and is caught by the test for
  // names without a dot.
  if (!host.empty() && host.back() == '.') host.pop_back();
  auto endsWith = [&](std::string_view s) { return host.size() >= s.size() && host.ends_with(s); };
  if (host.find('.') == std::string::npos || endsWith(".localhost") || endsWith(".local") || endsWith(".lan") ||
      host == "home.arpa" || endsWith(".home.arpa"))
    co_return nullptr;
  auto r = co_await matchRules(st, false);
  if (!r || !r->proxy) co_return nullptr;
  constant::ProxyPtr p = r->proxy;
  // Follows groups down to the proxy they currently select, so the type test below sees that one
  // and not the group.
  for (int depth = 0; depth < 64; ++depth) {
    auto next = p->Unwrap(st.m, false);
    if (!next) break;
    p = std::move(next);
  }
  // Compares enumerator values, so the order of AdapterType matters: types up to and including Dns
  // give no proxy, and the lookup falls back to the primary resolver.
  if (static_cast<int64_t>(p->Type()) > static_cast<int64_t>(constant::AdapterType::Dns)) co_return p;
  co_return nullptr;
}

Task<Result<IP>> resolveRuleIP(ContextPtr ctx, matchState& st) {
  if (auto hook = currentLookupHook()) {
    // The hook's result is final: if it fails, the primary resolver is not tried.
    if (auto p = co_await ruleLookupProxy(st)) co_return co_await hook(std::move(ctx), st.m->Host, std::move(p));
  }
  co_return co_await resolver::ResolveIPWithResolver(std::move(ctx), st.m->Host, resolver::PrimaryResolver());
}

Task<void> resolveIP(matchState& st) {
  st.wantResolve = false;
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), resolver::DnsQueryTimeout);
  auto ip = co_await resolveRuleIP(ctx, st);
  cancel();
  if (ip) {
    log::Debugln("[DNS] %s --> %s", st.m->Host, ip->String());
    st.m->DstIP = *ip;
  } else {
    log::Debugln("[DNS] resolve %s error: %s", st.m->Host, ip.error());
  }
  // Set after a failure too, so the repeated rule cannot ask again. It then matches without a
  // destination IP.
  st.resolved = true;
}

const RuleList& getRules(const tables& t, const constant::Metadata& m) {
  // An empty or unknown SpecialRules name gives the default rules. The result refers into the
  // tables, so the caller must keep them alive.
  if (auto it = t.subRules.find(m.SpecialRules); !m.SpecialRules.empty() && it != t.subRules.end()) {
    log::Debugln("[Rule] use %s rules", m.SpecialRules);
    return it->second;
  }
  log::Debugln("[Rule] use default rules");
  return *t.rules;
}

Task<Result<matchResult>> matchRules(matchState& st, bool withResolve) {
  const auto& rules = getRules(*st.t, *st.m);
  auto helper = makeHelper(st, withResolve);
  for (size_t i = 0; i < rules.size(); ++i) {
    auto [matched, target] = rules[i]->Match(st.m, helper);
    if (st.wantProcess) {
      co_await findProcess(st);
      // Undoes the loop's ++i so the same rule runs again. At i = 0 the unsigned value wraps to
      // its maximum, and ++i brings it back to 0.
      --i;
      continue;
    }
    if (st.wantResolve) {
      co_await resolveIP(st);
      --i;
      continue;
    }
    if (!matched) continue;
    auto p = lookup(*st.t, target);
    // A match is not yet a decision: a missing target, a Pass proxy or one without UDP for a UDP
    // connection sends the walk on to the next rule.
    if (!p) continue;
    if (chainHasType(p, st.m, constant::AdapterType::Pass)) {
      log::Debugln("%s match Pass rule", p->Name());
      continue;
    }
    if (st.m->NetWork == constant::NetWork::UDP && !p->SupportUDP()) {
      log::Debugln("%s UDP is not supported", p->Name());
      continue;
    }
    co_return matchResult{p, rules[i]};
  }
  // No rule decided, so DIRECT is used and the null rule tells callers so.
  auto direct = lookup(*st.t, "DIRECT");
  if (!direct) co_return Fail("proxy DIRECT not found");
  co_return matchResult{direct, nullptr};
}

}  // namespace

void SetRuleProxyLookupHook(RuleProxyLookupHookFn hook) {
  std::lock_guard lk(hookMu);
  lookupHook = std::move(hook);
}

Task<Result<matchResult>> resolveMetadata(MetadataPtr m) {
  matchState st;
  st.t = currentTables();
  st.m = m;
  if (!m->SpecialProxy.empty()) {
    auto p = lookup(*st.t, m->SpecialProxy);
    if (!p) co_return Fail(Errorf("proxy %s not found", m->SpecialProxy));
    co_return matchResult{p, nullptr};
  }
  if (auto hosts = resolver::HostsTable(); hosts && !m->Host.empty()) {
    auto [v, ok] = hosts->Search(m->Host, false);
    if (ok && v) {
      if (auto ip = v->RandIP()) {
        m->DstIP = *ip;
        // The hosts entry supplies the IP while Host keeps the name for domain rules; marking it
        // resolved stops rules from requesting a DNS lookup.
        st.resolved = true;
      }
    }
  }
  // INNER connections, such as those of the DNS dialer, get no process lookup, even in Always
  // mode.
  st.processPending = m->Type != constant::Type::INNER;
  auto fpm = FindProcessMode().Value();
  if (fpm == process::FindProcessMode::Always) {
    if (st.processPending) co_await findProcess(st);
    st.findProcessOn = false;
  } else if (fpm == process::FindProcessMode::Off) {
    st.findProcessOn = false;
  }
  switch (Mode()) {
    case TunnelMode::Direct: {
      auto p = lookup(*st.t, "DIRECT");
      if (!p) co_return Fail("proxy DIRECT not found");
      co_return matchResult{p, nullptr};
    }
    case TunnelMode::Global: {
      auto p = lookup(*st.t, "GLOBAL");
      if (!p) co_return Fail("proxy GLOBAL not found");
      co_return matchResult{p, nullptr};
    }
    default: break;
  }
  co_return co_await matchRules(st, true);
}

void fixMetadata(constant::Metadata& m) {
  if (m.DstIP.IsValid()) m.DstIP = m.DstIP.Unmap();
  if (auto ip = IP::Parse(m.Host)) {
    m.DstIP = ip->Unmap();
    m.Host.clear();
  }
}

Error preHandleMetadata(constant::Metadata& m) {
  auto hosts = resolver::HostsTable();
  // Only a connection known by IP alone needs the reverse mapping to recover its name.
  bool needLookupIP = resolver::ActiveEnhancer() && resolver::MappingEnabled() && m.Host.empty() && m.DstIP.IsValid();
  if (needLookupIP) {
    auto [host, found] = resolver::FindHostByIP(m.DstIP);
    if (found) {
      m.Host = host;
      m.DNSMode = constant::DNSMode::Mapping;
      if (resolver::IsFakeIP(m.DstIP)) {
        // A fake IP only stands for the name, so it is cleared and the name becomes the
        // destination.
        m.DstIP = IP();
        m.DNSMode = constant::DNSMode::FakeIP;
      } else if (hosts) {
        auto [v, ok] = hosts->Search(host, false);
        if (ok && v) {
          if (auto ip = v->RandIP()) m.DstIP = *ip;
        } else if (v && v->IsDomain) {
          m.Host = v->Domain;
        }
      }
    } else if (resolver::IsFakeIP(m.DstIP)) {
      // Without its record a fake IP leads to no real destination, so the connection fails. An
      // unmapped real IP passes through unchanged.
      return Errorf("fake DNS record %s missing", m.DstIP.String());
    }
    return {};
  }
  if (hosts && !m.Host.empty()) {
    auto [v, ok] = hosts->Search(m.Host, true);
    if (ok && v && v->IsDomain) m.Host = v->Domain;
  }
  return {};
}

}  // namespace korvel::tunnel
