/*
 * Builds a proxy group's member list from its providers and watches its dials for trouble.
 * compileGroupFilters turns the option's texts into patterns before the constructor runs;
 * GetProxies then applies them and caches the result under the providers' version numbers.
 * dialCounting feeds failed dials into a count kept in failState, and enough of them within
 * testTimeout_ run the trigger the concrete group passed in, which may lead back to healthCheck.
 * That state is held by shared_ptr because a counting task or a health check may still be running
 * after the group is gone.
 */
#include "korvel/adapter/outboundgroup/group_base.h"

#include <algorithm>
#include <set>

#include "korvel/adapter/outboundgroup/option.h"
#include "korvel/adapter/provider/task_group.h"
#include "korvel/common/callback/callback.h"
#include "korvel/common/net/wrappers.h"
#include "korvel/common/base/format.h"
#include "korvel/common/base/runtime.h"
#include "korvel/log/log.h"

namespace korvel::outboundgroup {

// Zero TestTimeout and MaxFailedTimes are copied as they are; the GroupBase constructor turns them
// into their defaults. The test URL and expected status are not carried, so a concrete group such
// as LoadBalance takes them from the option itself.
GroupBaseOption NewGroupBaseOption(const GroupCommonOption& option, constant::AdapterType type, ProxyPtr emptyFallback,
                                   std::vector<ProviderPtr> providers) {
  GroupBaseOption b;
  b.Name = option.Name;
  b.Type = type;
  b.Hidden = option.Hidden;
  b.Icon = option.Icon;
  b.Filter = option.Filter;
  b.ExcludeFilter = option.ExcludeFilter;
  b.ExcludeType = option.ExcludeType;
  b.TestTimeout = option.TestTimeout;
  b.MaxFailedTimes = option.MaxFailedTimes;
  b.EmptyFallback = std::move(emptyFallback);
  b.Providers = std::move(providers);
  return b;
}
namespace {

using constant::AdapterType;

std::mutex testURLMu;
// Hands out a reference to the shared string, so callers hold testURLMu for as long as they use
// it.
std::string& testURL() {
  static std::string url = "https://www.gstatic.com/generate_204";
  return url;
}

bool equalFold(std::string_view a, std::string_view b) {
  // Sizes are compared first because this form of std::equal reads as many characters of b as a
  // has. The casts keep negative chars out of tolower, where they would be undefined.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool anyMatch(const std::vector<regex::RegexPtr>& regs, const std::string& name) {
  return std::any_of(regs.begin(), regs.end(), [&](const regex::RegexPtr& r) { return r->MatchString(name); });
}

outbound::BaseOption groupBaseOption(const GroupBaseOption& o) {
  outbound::BaseOption b;
  b.Name = o.Name;
  b.Type = o.Type;
  return b;
}

}  // namespace

std::string DefaultTestURL() {
  // The returned copy is made before the guard lets go, so a concurrent SetDefaultTestURL cannot
  // change it halfway.
  std::lock_guard lk(testURLMu);
  return testURL();
}

void SetDefaultTestURL(std::string url) {
  std::lock_guard lk(testURLMu);
  testURL() = std::move(url);
}

// "a`b`" gives "a", "b" and "", and an empty text gives one empty piece, so the result always
// holds at least one.
std::vector<std::string> splitFilter(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    auto end = text.find('`', start);
    if (end == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      return out;
    }
    out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
}

Result<groupFilters> compileGroupFilters(const GroupBaseOption& opt) {
  groupFilters f;
  auto compile = [](const std::string& text, std::vector<regex::RegexPtr>& into) -> Error {
    // Without this, an unset text would become one empty pattern that matches every name, and an
    // unset ExcludeFilter would remove every member.
    if (text.empty()) return {};
    for (auto& piece : splitFilter(text)) {
      auto re = regex::Regex::Compile(piece);
      if (!re) return Errorf("invalid filter %s: %w", Quote(piece), re.error());
      into.push_back(*re);
    }
    return {};
  };
  if (auto e = compile(opt.Filter, f.filterRegs)) return Fail(e);
  if (auto e = compile(opt.ExcludeFilter, f.excludeFilterRegs)) return Fail(e);
  if (!opt.ExcludeType.empty()) {
    std::string_view t = opt.ExcludeType;
    size_t start = 0;
    for (;;) {
      auto end = t.find('|', start);
      // On the last piece the length is npos, which substr takes as "the rest". "a|b" gives "a"
      // and "b"; pieces are neither trimmed nor checked against known type names.
      f.excludeTypeArray.emplace_back(t.substr(start, end == std::string_view::npos ? end : end - start));
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
  }
  return f;
}

// groupBaseOption copies the name and type before anything is moved out of opt. fallbackOnly_
// reads emptyFallback_, which works because members are initialized in declaration order and
// emptyFallback_ is declared earlier.
GroupBase::GroupBase(GroupBaseOption opt, groupFilters filters)
    : Base(groupBaseOption(opt)),
      hidden_(opt.Hidden),
      icon_(std::move(opt.Icon)),
      filters_(std::move(filters)),
      providers_(std::move(opt.Providers)),
      testTimeout_(opt.TestTimeout == 0 ? 5000 : opt.TestTimeout),
      maxFailedTimes_(opt.MaxFailedTimes == 0 ? 5 : opt.MaxFailedTimes),
      emptyFallback_(std::move(opt.EmptyFallback)),
      fallbackOnly_(std::make_shared<const std::vector<ProxyPtr>>(std::vector<ProxyPtr>{emptyFallback_})) {}

GroupBase::Members GroupBase::GetProxies(bool touch) const {
  // Read before the lock, into the stack for the usual few providers.
  constexpr size_t kInline = 16;
  uint32_t inlineVersions[kInline];
  std::vector<uint32_t> moreVersions;
  uint32_t* versions = inlineVersions;
  if (providers_.size() > kInline) {
    moreVersions.resize(providers_.size());
    versions = moreVersions.data();
  }
  // Versions are taken before Proxies is called below. A provider that changes in between leaves
  // its old version in the cache, so the next call rebuilds; the other order could keep an old
  // list under a new version.
  for (size_t i = 0; i < providers_.size(); ++i) {
    if (touch) providers_[i]->Touch();
    versions[i] = providers_[i]->Version();
  }

  std::lock_guard lk(getProxiesMutex_);
  if (providerProxies_ && std::equal(versions, versions + providers_.size(), providerVersions_.begin(),
                                     providerVersions_.end()))
    return providerProxies_;

  const auto& regs = filters_.filterRegs;
  std::vector<ProxyPtr> list;
  for (auto& pd : providers_) {
    auto proxies = pd->Proxies();
    // Members of a Compatible provider skip the name patterns, but the exclusions further down
    // still apply to them.
    if (regs.empty() || pd->VehicleType() == constant::provider::VehicleType::Compatible) {
      list.insert(list.end(), proxies.begin(), proxies.end());
      continue;
    }
    // Grouped by pattern; each name once per provider.
    std::set<std::string> taken;
    for (auto& re : regs) {
      for (auto& p : proxies) {
        auto name = p->Name();
        if (re->MatchString(name) && !taken.contains(name)) {
          taken.insert(name);
          list.push_back(p);
        }
      }
    }
  }

  // The loop above grouped by pattern within each provider; this regroups across all of them. With
  // patterns hk and us, a first provider holding us1, hk1 and a second holding hk2, the list
  // arrives as hk1, us1, hk2 and leaves as hk1, hk2, us1. Names are made unique across providers
  // only here, so with a single pattern two providers may each contribute the same name.
  if (providers_.size() > 1 && regs.size() > 1) {
    std::vector<ProxyPtr> ordered;
    std::set<std::string> taken;
    for (auto& re : regs) {
      for (auto& p : list) {
        auto name = p->Name();
        if (!taken.contains(name) && re->MatchString(name)) {
          taken.insert(name);
          ordered.push_back(p);
        }
      }
    }
    // What no pattern matched came from a Compatible provider; it goes last, each name once.
    for (auto& p : list) {
      auto name = p->Name();
      if (!taken.contains(name)) {
        taken.insert(name);
        ordered.push_back(p);
      }
    }
    list = std::move(ordered);
  }

  if (!filters_.excludeFilterRegs.empty()) {
    std::erase_if(list, [&](const ProxyPtr& p) { return anyMatch(filters_.excludeFilterRegs, p->Name()); });
  }
  if (!filters_.excludeTypeArray.empty()) {
    std::erase_if(list, [&](const ProxyPtr& p) {
      auto tp = constant::String(p->Type());
      return std::any_of(filters_.excludeTypeArray.begin(), filters_.excludeTypeArray.end(),
                         [&](const std::string& t) { return equalFold(t, tp); });
    });
  }

  // Nothing left: the fallback, and no cache, so the next call looks again.
  if (list.empty()) return fallbackOnly_;
  providerVersions_.assign(versions, versions + providers_.size());
  // A rebuild makes a new vector and never edits the old one, so a caller still holding the former
  // list can go on reading it without the lock.
  providerProxies_ = std::make_shared<const std::vector<ProxyPtr>>(std::move(list));
  return providerProxies_;
}

void GroupBase::Touch() {
  for (auto& pd : providers_) pd->Touch();
}

Task<Result<DelayMap>> GroupBase::URLTest(ContextPtr ctx, std::string url, utils::IntRanges<uint16_t> expected) {
  struct shared {
    std::mutex mu;
    DelayMap delays;
  };
  auto out = std::make_shared<shared>();
  provider::TaskGroup group(kGroupTestParallel);
  for (auto& p : *GetProxies(false)) {
    // A coroutine lambda's captures live in the lambda object, a temporary gone after this
    // statement. Everything is passed as a parameter instead, which the coroutine frame keeps.
    auto test = [](ProxyPtr p, ContextPtr ctx, std::string url, utils::IntRanges<uint16_t> expected,
                   std::shared_ptr<shared> out) -> Task<void> {
      auto d = co_await p->URLTest(ctx, url, expected);
      // A member that fails its test is simply absent from the map; only an empty map is an error.
      if (!d) co_return;
      std::lock_guard lk(out->mu);
      out->delays[p->Name()] = *d;
    }(p, ctx, url, expected, out);
    // When Go refuses a task no more are started, but the Wait below still lets the running ones
    // finish.
    if (!co_await group.Go(std::move(test))) break;
  }
  co_await group.Wait();
  std::lock_guard lk(out->mu);
  if (out->delays.empty()) co_return Fail("get delay: all proxies timeout");
  DelayMap delays = std::move(out->delays);
  co_return delays;
}

// Built-in member types and unsupported operations say nothing about a server's health, so they
// are not counted. The spawned task gets copies and the shared failState rather than the group,
// which may be destroyed before it runs.
void GroupBase::onDialFailed(AdapterType memberType, const Error& err, Trigger trigger) {
  switch (memberType) {
    case AdapterType::Direct:
    case AdapterType::Reject:
    case AdapterType::RejectDrop:
    case AdapterType::Compatible:
    case AdapterType::Pass: return;
    default: break;
  }
  if (err.Is(outbound::ErrNotSupport())) return;
  runtime::Spawn([](std::shared_ptr<failState> st, std::string name, std::string text, int64_t timeout,
                    int64_t maxFailed, Trigger trigger) -> Task<void> {
    // A report that comes while the triggered check runs is dropped.
    if (st->triggering.load() || st->failedTesting.load()) co_return;
    bool fire = false;
    // A refused connection starts the check at once, without counting. The exchange lets just one
    // of several simultaneous reports through.
    if (text.find("connection refused") != std::string::npos) {
      fire = !st->triggering.exchange(true);
    } else {
      // The window opens at the first failure. With the defaults, failures at 0, 1, 2, 3 and 4 s
      // start the check on the fifth. With failures at 0, 1 and 6 s the last is past 5000 ms and
      // sets the count to 0 without being counted itself, so the next failure opens a new window.
      std::lock_guard lk(st->mu);
      auto n = ++st->failedTimes;
      auto now = std::chrono::steady_clock::now();
      if (n == 1) {
        log::Debugln("ProxyGroup: %s first failed", name);
        st->failedTime = now;
      } else if (now - st->failedTime > std::chrono::milliseconds(timeout)) {
        st->failedTimes = 0;
      } else {
        log::Debugln("ProxyGroup: %s failed count: %d", name, n);
        if (n >= maxFailed) {
          log::Warnln("because %s failed multiple times, activate health check", name);
          fire = !st->triggering.exchange(true);
        }
      }
    }
    if (!fire) co_return;
    // The destructor clears the flag on every way out, also when the trigger throws; a flag left
    // set would silence all later reports.
    struct clear {
      failState& st;
      ~clear() { st.triggering = false; }
    } done{*st};
    co_await trigger();
  }(fail_, Name(), err.Text(), testTimeout_, maxFailedTimes_, std::move(trigger)));
}

// One success wipes the count, so only failures without a success between them add up. During a
// health check it is left alone, since healthCheck zeroes it at the end.
void GroupBase::onDialSuccess() {
  if (!fail_->failedTesting.load()) fail_->failedTimes = 0;
}

// The group itself is used again after the dial is awaited, so the caller keeps it alive until
// this task ends; self serves only the later first-write callback.
Task<Result<constant::ConnPtr>> GroupBase::dialCounting(std::weak_ptr<GroupBase> self, ProxyPtr p, ContextPtr ctx,
                                                        constant::MetadataPtr m, Trigger trigger) {
  const auto memberType = p->Type();
  auto c = co_await p->DialContext(std::move(ctx), std::move(m));
  if (!c) {
    onDialFailed(memberType, c.error(), std::move(trigger));
    co_return c;
  }
  (*c)->AppendToChains(*this);
  // For a connection that owes no handshake the dial's success is not reported, so the failure
  // count stays as it was.
  if (!net::NeedHandshake(c->get())) co_return c;
  co_return callback::NewFirstWriteCallBackConn(
      std::move(*c), [self = std::move(self), memberType, trigger = std::move(trigger)](Error err) {
        // The connection may live longer than the group. The weak pointer neither prolongs the
        // group's life nor leaves the callback with a dangling one.
        auto g = self.lock();
        if (!g) return;
        if (err)
          g->onDialFailed(memberType, err, trigger);
        else
          g->onDialSuccess();
      });
}

Task<void> GroupBase::healthCheck() {
  // The state and the provider list are copied into the coroutine, so nothing after the first
  // suspension reads the group.
  auto st = fail_;
  if (st->failedTesting.exchange(true)) co_return;
  auto providers = providers_;
  // The limit equals the number of providers, so none waits for another; max keeps it at 1 when
  // there are none.
  provider::TaskGroup group(static_cast<int64_t>(std::max<size_t>(providers.size(), 1)));
  for (auto& pd : providers) {
    auto run = [](ProviderPtr pd) -> Task<void> { co_await pd->HealthCheck(); }(pd);
    co_await group.Go(std::move(run));
  }
  co_await group.Wait();
  st->failedTesting = false;
  st->failedTimes = 0;
}

}  // namespace korvel::outboundgroup
