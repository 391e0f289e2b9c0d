#include "korvel/config/rules.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <set>

#include "korvel/common/base/format.h"
#include "korvel/config/raw.h"
#include "korvel/rules/bundle/bundle.h"
#include "korvel/rules/parser.h"
#include "korvel/rules/provider/provider.h"
#include "korvel/rules/provider/rule_set.h"
#include "korvel/rules/table/table.h"
#include "korvel/tunnel/tunnel.h"
#include "korvel/rules/wrapper/wrapper.h"

namespace korvel::config {
namespace {

namespace asio = boost::asio;
using constant::RulePtr;
using constant::RuleType;

static_assert(std::is_same_v<SubRulesMap, rules::common::SubRulesMap>);

// The rule constructors are coroutines (geodata may have to be loaded first); the configuration steps are
// plain calls, so each task runs to its end here, on the calling thread: the configuration parse calls them on
// the blocking pool, never on an io thread. The loads a constructor awaits run on other threads of that pool;
// the guard keeps this loop running until the task ends. No coroutine of its own here: the fuzzing build
// cannot instrument them.
Result<RulePtr> runHere(asio::io_context& io, asio::awaitable<Result<RulePtr>> task) {
  std::optional<Result<RulePtr>> out;
  auto guard = asio::make_work_guard(io);
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr fault, Result<RulePtr> r) {
    guard.reset();
    if (fault)
      out.emplace(Fail(ErrorFromException(fault)));
    else
      out.emplace(std::move(r));
  });
  io.restart();
  io.run();
  if (!out) return Fail("rule parse did not finish");
  return std::move(*out);
}

// Depth first over the SUB-RULE lines, on a stack of its own so that a long chain of sub-rules cannot exhaust
// the thread's. clean holds the names whose every reachable reference was already found sound: a loop through
// one of them would have been reported when it was walked, so it is not walked again (without this, sub-rules
// that share targets are walked once per path, which grows exponentially).
Error walkSubRules(const std::string& start, const SubRulesMap& subRules, std::vector<std::string> path,
                   std::set<std::string, std::less<>>& clean) {
  struct Frame {
    const std::string* name;
    const RuleList* rules;
    size_t next = 0;
  };
  std::multiset<std::string, std::less<>> onPath(path.begin(), path.end());
  std::vector<Frame> stack;
  // Only names of the map are entered: a missing start has nothing to walk, a missing target is reported below.
  auto enter = [&](SubRulesMap::const_iterator it) {
    path.push_back(it->first);
    onPath.insert(it->first);
    stack.push_back({&it->first, &it->second});
  };
  auto first = subRules.find(start);
  if (first == subRules.end() || clean.contains(start)) return Error();
  enter(first);
  while (!stack.empty()) {
    Frame& f = stack.back();
    while (f.next < f.rules->size() && (*f.rules)[f.next]->RuleType() != RuleType::SubRules) ++f.next;
    if (f.next == f.rules->size()) {
      clean.insert(*f.name);
      onPath.erase(onPath.find(*f.name));
      path.pop_back();
      stack.pop_back();
      continue;
    }
    size_t i = f.next++;
    std::string target = (*f.rules)[i]->Adapter();
    auto it = subRules.find(target);
    if (it == subRules.end()) return Error(Sprintf("sub-rule[%d:%s] error: [%s] not found", i, *f.name, target));
    if (onPath.contains(target)) {
      path.push_back(target);
      std::string joined;
      for (size_t k = 0; k < path.size(); ++k) joined += (k ? "->" : "") + path[k];
      return Error(Sprintf("sub-rule error: circular references [%s]", joined));
    }
    if (clean.contains(target)) continue;
    enter(it);
  }
  return Error();
}

}  // namespace

namespace {
rules::provider::ClassicalParse classicalParse() {
  return [](std::string tp, std::string payload, std::vector<std::string> params) {
    // One loop per thread: providers load on several threads of the blocking pool at once.
    thread_local asio::io_context io;
    return runHere(io, rules::ParseRule(std::move(tp), std::move(payload), "", std::move(params), nullptr));
  };
}
}  // namespace

Result<RuleProviderMap> parseRuleProviders(const RawConfig& cfg) {
  rules::provider::SetTunnel(tunnel::Tunnel());
  RuleProviderMap out;
  for (const auto& [name, mapping] : cfg.RuleProvider) {
    auto p = rules::provider::ParseRuleProvider(name, mapping, classicalParse(), &rules::bundle::MakeBundleFile);
    if (!p) return Fail(p.error());
    out[name] = std::move(*p);
  }
  return out;
}

Result<SubRulesPtr> parseSubRules(const RawConfig& cfg, const ProxyMap& proxies, const RuleProviderMap& ruleProviders) {
  auto subRules = std::make_shared<SubRulesMap>();
  // Every name is known before any list is built, so lists may refer to each other in any order.
  for (const auto& [name, lines] : cfg.SubRules) {
    (void)lines;
    (*subRules)[name];
  }
  for (const auto& [name, lines] : cfg.SubRules) {
    if (name.empty()) return Fail("sub-rule name is empty");
    auto built = parseRules(lines, proxies, ruleProviders, subRules, Sprintf("sub-rules[%s]", name));
    if (!built) return Fail(built.error());
    (*subRules)[name] = std::move(*built);
  }
  std::set<std::string, std::less<>> clean;
  for (const auto& [name, list] : *subRules) {
    (void)list;
    if (auto e = walkSubRules(name, *subRules, {}, clean)) return Fail(e);
  }
  return subRules;
}

namespace {

// Lines is const or not: a list that is handed over gives each line back once it is built, so that the lines
// and the rules built from them are not all held at once.
template <class Lines>
Result<RuleList> parseLines(Lines& rules, const ProxyMap& proxies, const RuleProviderMap& ruleProviders,
                            const SubRulesPtr& subRules, std::string_view format) {
  asio::io_context io;
  RuleList out;
  out.reserve(rules.size());
  const bool wrap = format == "rules";
  // The long-list kinds go into one block; the others are built one by one.
  rules::table::Builder table(wrap);
  auto build = [&](std::string_view line, size_t i) -> Result<RulePtr> {
    auto p = rules::ParseRulePayload(line, true);
    if (p.Target.empty()) return Fail(Sprintf("%s[%d] [%s] error: format invalid", format, i, line));
    if (!proxies.contains(p.Target)) {
      if (p.Type != "SUB-RULE")
        return Fail(Sprintf("%s[%d] [%s] error: proxy [%s] not found", format, i, line, p.Target));
      if (!subRules || !subRules->contains(p.Target))
        return Fail(Sprintf("%s[%d] [%s] error: sub-rule [%s] not found", format, i, line, p.Target));
    }
    if (auto r = table.TryAdd(p.Type, p.Payload, p.Target, p.Params)) return r;
    // Most kinds are built by a plain call; the coroutine, and a loop to run it, only for those that wait.
    auto now = rules::TryParseRuleNow(p.Type, p.Payload, p.Target, p.Params);
    auto rule = now ? std::move(*now)
                    : runHere(io, rules::ParseRule(std::move(p.Type), std::move(p.Payload), std::move(p.Target),
                                                   std::move(p.Params), subRules));
    if (!rule) return Fail(Sprintf("%s[%d] [%s] error: %s", format, i, line, rule.error().Text()));
    for (const auto& name : (*rule)->ProviderNames())
      if (!ruleProviders.contains(name))
        return Fail(Sprintf("%s[%d] [%s] error: rule set [%s] not found", format, i, line, name));
    return wrap ? rules::wrapper::NewRuleWrapper(std::move(*rule)) : std::move(*rule);
  };
  for (size_t i = 0; i < rules.size(); ++i) {
    auto rule = build(rules[i], i);
    if (!rule) return Fail(rule.error());
    out.push_back(std::move(*rule));
    if constexpr (!std::is_const_v<Lines>) std::string().swap(rules[i]);
  }
  if constexpr (!std::is_const_v<Lines>) Lines().swap(rules);
  table.Finish();
  return out;
}

}  // namespace

Result<RuleList> parseRules(const std::vector<std::string>& rules, const ProxyMap& proxies,
                            const RuleProviderMap& ruleProviders, const SubRulesPtr& subRules, std::string_view format) {
  return parseLines(rules, proxies, ruleProviders, subRules, format);
}

Result<RuleList> parseRules(std::vector<std::string>&& rules, const ProxyMap& proxies,
                            const RuleProviderMap& ruleProviders, const SubRulesPtr& subRules, std::string_view format) {
  return parseLines(rules, proxies, ruleProviders, subRules, format);
}

Result<RuleList> parseRules(const structure::TextList& rules, const ProxyMap& proxies,
                            const RuleProviderMap& ruleProviders, const SubRulesPtr& subRules, std::string_view format) {
  return parseLines(rules, proxies, ruleProviders, subRules, format);
}

Error verifySubRuleCircularReferences(const std::string& name, const SubRulesMap& subRules,
                                      std::vector<std::string> path) {
  std::set<std::string, std::less<>> clean;
  return walkSubRules(name, subRules, std::move(path), clean);
}

}  // namespace korvel::config
