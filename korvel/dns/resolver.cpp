/*
 * Answers DNS queries from a cache, or by asking groups of nameserver clients. A query is unpacked
 * and looked up by its question text; a miss goes through a singleflight group into a run that
 * picks clients by policy, main or fallback, races them in batchExchange and stores the reply.
 * Runs have their own time budget, so callers may leave early while the answer still reaches the
 * cache. Address and ECH lookups are built on the same exchange. NewResolver wires the states,
 * clients and policies together before queries start.
 */
#include "korvel/dns/resolver.h"

#include <ctime>
#include <mutex>

#include "korvel/common/base/chan.h"
#include "korvel/common/base/first_of.h"
#include "korvel/common/base/format.h"
#include "korvel/common/base/runtime.h"
#include "korvel/common/picker/picker.h"
#include "korvel/common/singleflight/singleflight.h"
#include "korvel/component/trie/domain_trie.h"
#include "korvel/constant/iface/tunnel.h"
#include "korvel/log/log.h"
#include "korvel/log/wanted.h"

namespace korvel::dns {

namespace {

using std::chrono::system_clock;

// What one run of the query function yields: on failure an empty message standing for how many runs of this
// request failed before it.
struct runOut {
  Msg msg;
  int failures = 0;
  Error err;
};

}  // namespace

// Held by shared pointer in the Resolver and in the tasks it starts, so it lives until the last of
// them ends. NewResolver fills it before use; afterwards SetMain is the one place that changes a
// client list, and queries read the lists without a lock.
struct Resolver::State {
  std::chrono::milliseconds ipv6Timeout{0};
  std::vector<dnsClientPtr> main;
  std::vector<dnsClientPtr> fallback;
  std::vector<DomainMatcherPtr> fallbackDomainFilters;
  std::vector<IpMatcherPtr> fallbackIPFilters;
  singleflight::Group<runOut> group;
  dnsCachePtr cache;
  std::vector<dnsPolicyPtr> policy;
  DnsResolverPtr defaultResolver;
  std::chrono::milliseconds fallbackOnErrorTimeout{0};
  Clock now;
};

namespace {

using StatePtr = std::shared_ptr<Resolver::State>;

bool debugOn() { return log::CurrentLevel() <= log::LogLevel::Debug; }

// Removes all trailing dots, so the root name "." becomes empty, which matchPolicy and
// shouldOnlyQueryFallback take as no match.
std::string trimDots(std::string_view name) {
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return std::string(name);
}

std::string localTime(system_clock::time_point t) {
  std::time_t tt = system_clock::to_time_t(t);
  // localtime_r takes the C library's time-zone lock, and every cache hit formats its log line: the queries of
  // all threads queued on it. A zone's offset holds within a minute, so each thread converts a minute once.
  thread_local std::time_t minute = -1;
  thread_local std::tm atMinute{};
  // Rounds down to the start of the minute, also before 1970, where % gives a negative rest: 125
  // gives 120, and -5 gives -60, since ((-5 % 60) + 60) % 60 is 55. The result is a multiple of
  // 60, so it cannot equal the initial -1 and a thread's first call does convert.
  std::time_t m = tt - ((tt % 60) + 60) % 60;
  if (m != minute) {
    localtime_r(&m, &atMinute);
    minute = m;
  }
  std::tm tm = atMinute;
  // Puts back the seconds cut off above, 5 for a time of 125, on a copy, so the thread's cached
  // minute stays usable.
  tm.tm_sec += static_cast<int>(tt - m);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Holds a run of neighbouring domain patterns from the configuration in one trie; the policies
// lambda in NewResolver decides where one trie ends and the next begins.
class domainTriePolicy final : public dnsPolicy {
 public:
  explicit domainTriePolicy(trie::DomainTrie<std::vector<dnsClientPtr>> t) : trie_(std::move(t)) {}
  std::vector<dnsClientPtr> Match(std::string_view domain) const override {
    if (auto* n = trie_.Search(domain)) return n->Data();
    return {};
  }
  std::string Kind() const override { return "trie"; }

 private:
  trie::DomainTrie<std::vector<dnsClientPtr>> trie_;
};

class domainMatcherPolicy final : public dnsPolicy {
 public:
  domainMatcherPolicy(DomainMatcherPtr m, std::vector<dnsClientPtr> c) : matcher_(std::move(m)), dnsClients_(std::move(c)) {}
  std::vector<dnsClientPtr> Match(std::string_view domain) const override {
    if (matcher_->MatchDomain(domain)) return dnsClients_;
    return {};
  }
  std::string Kind() const override { return "matcher"; }

 private:
  DomainMatcherPtr matcher_;
  std::vector<dnsClientPtr> dnsClients_;
};

// The first policy in configuration order that yields clients wins. A policy that matches but has
// an empty client list counts as no match, and the search goes on.
std::vector<dnsClientPtr> matchPolicy(const Resolver::State& s, const std::string& domain) {
  if (s.policy.empty() || domain.empty()) return {};
  for (auto& p : s.policy) {
    auto c = p->Match(domain);
    if (!c.empty()) return c;
  }
  return {};
}

// One matching domain filter is enough to skip the main group. Without fallback clients the
// filters have no effect.
bool shouldOnlyQueryFallback(const Resolver::State& s, const std::string& domain) {
  if (s.fallback.empty() || s.fallbackDomainFilters.empty() || domain.empty()) return false;
  for (auto& f : s.fallbackDomainFilters) {
    if (f->MatchDomain(domain)) return true;
  }
  return false;
}

void putMsgToCache(const Resolver::State& s, const Question& q, const Msg& reply) {
  // ACME validation records are replaced from one challenge to the next, so a cached one could
  // hide the new value.
  if (q.Type == TypeTXT && q.Name.starts_with("_acme-challenge.")) {
    log::Debugln("[DNS] dns cache ignored because of acme challenge for: %s", q.Name);
    return;
  }
  auto v = Unpack(reply);
  if (!v) return;
  auto c = cachedMsg::Make(reply, *v);
  // Lifetime in seconds of a SERVFAIL reply. Such a reply gets here from an rcode client, because
  // batchExchange turns it into an error for the other clients.
  uint32_t ttl = 5;
  if (MsgRcode(reply) != RcodeServerFailure) {
    std::vector<RR> recs;
    for (auto& rr : v->Records) {
      // The TTL field of an OPT record carries the extended rcode and flags, not a lifetime. Left
      // in, it would distort the minimum and could make an ordinary answer look uncacheable.
      if (rr.Type != TypeOPT) recs.push_back(rr);
    }
    ttl = minimalTTL(recs);
  }
  if (ttl == 0) return;
  s.cache->SetWithExpire(QuestionString(q), std::move(c), s.now() + std::chrono::seconds(ttl));
}

// Tries the routes in order of precedence: a matching policy, then fallback alone by domain
// filter, then main with fallback behind it. A policy's clients are final: if they fail, neither
// main nor fallback is asked.
Task<batchResult> ipExchange(StatePtr s, ContextPtr ctx, Msg m, std::string domain) {
  if (auto c = matchPolicy(*s, domain); !c.empty()) co_return co_await batchExchange(ctx, std::move(c), std::move(m));
  if (shouldOnlyQueryFallback(*s, domain)) co_return co_await batchExchange(ctx, s->fallback, std::move(m));
  // With this timeout set, fallback steps in only when main fails or is too slow. The fallback IP
  // filters are not consulted in this mode.
  if (s->fallbackOnErrorTimeout.count() > 0 && !s->fallback.empty()) {
    auto [mctx, cancel] = Context::WithTimeout(ctx, s->fallbackOnErrorTimeout);
    // Main gets a copy of m, because the fallback exchange below may still need it.
    auto r = co_await batchExchange(mctx, s->main, m);
    cancel();
    // Looks at the outer ctx, not mctx: if main merely used up its shorter budget, the fallback
    // still has time left, but if ctx itself is over, main's error is returned.
    if (!r.Err || ctx->Done()) co_return r;
    log::Debugln("[DNS] Primary query failed; trying fallback: %v", r.Err);
    co_return co_await batchExchange(ctx, s->fallback, std::move(m));
  }
  // Fallback starts after main has finished, so a rejected main answer costs the time of both
  // exchanges.
  auto r = co_await batchExchange(ctx, s->main, m);
  if (s->fallback.empty()) co_return r;
  bool useMain = !r.Err;
  if (useMain) {
    auto ips = msgToIP(r.Reply);
    // A main reply without addresses is treated like a failure and leads to fallback.
    useMain = !ips.empty();
    for (size_t i = 0; useMain && i < ips.size(); ++i) {
      for (auto& f : s->fallbackIPFilters) {
        // One filtered address rejects the whole main reply: of three addresses with one match,
        // none is kept.
        if (f->MatchIp(ips[i])) {
          useMain = false;
          break;
        }
      }
    }
  }
  if (useMain) co_return r;
  co_return co_await batchExchange(ctx, s->fallback, std::move(m));
}

using queryFn = std::function<Task<Result<runOut>>()>;

queryFn makeQuery(StatePtr s, Msg m, Question q) {
  // Shared by all runs of this function object, so a rerun started by retryIfFailed sees the
  // failures before it. The captures live in the function object and not in the coroutine frame,
  // so the object must outlive a run.
  auto counter = std::make_shared<std::atomic<int>>(0);
  return [s = std::move(s), m = std::move(m), q = std::move(q), counter]() -> Task<Result<runOut>> {
    // Its own budget: an impatient caller does not abort a query whose answer fills the cache.
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), resolver::DnsQueryTimeout);
    batchResult r;
    if (isIPRequest(q)) {
      r = co_await ipExchange(s, ctx, m, trimDots(q.Name));
      // Address answers are cached whichever client gave them; this overrides the false that
      // batchExchange sets for an rcode client.
      r.Cacheable = true;
    } else if (auto c = matchPolicy(*s, trimDots(q.Name)); !c.empty()) {
      r = co_await batchExchange(ctx, std::move(c), m);
    } else {
      r = co_await batchExchange(ctx, s->main, m);
    }
    cancel();
    if (r.Err) {
      // The failure is returned as a value with err inside, so that the count reaches
      // retryIfFailed along with it. fetch_add returns the old value: the first failure carries 0,
      // the second 1.
      runOut out;
      out.failures = counter->fetch_add(1);
      out.msg = Msg(12, 0);
      // Puts the low four bits of the count in bits 3 to 6 of the third header byte, the opcode
      // field: a count of 2 gives 0x10.
      out.msg[2] = static_cast<uint8_t>((out.failures & 0x0f) << 3);
      out.err = r.Err;
      co_return out;
    }
    if (r.Cacheable) putMsgToCache(*s, q, r.Reply);
    co_return runOut{std::move(r.Reply), 0, {}};
  };
}

using flightResult = singleflight::Result<runOut>;

flightResult fromChan(std::optional<flightResult> v) {
  // No value means the channel closed without a result; that is reported as cancelled in both
  // error fields, so readers of either one see it.
  if (v) return std::move(*v);
  flightResult r;
  r.Val.err = ErrCanceled();
  r.Err = ErrCanceled();
  return r;
}

// Step after a run: a failed, unshared run that failed fewer than 3 times before is started once more.
void retryIfFailed(const StatePtr& s, const std::string& key, const queryFn& fn, const flightResult& r) {
  Error err = r.Err ? r.Err : r.Val.err;
  // The returned channel is dropped because nobody waits for the rerun; its use is to fill the
  // cache for later queries. Reusing fn keeps the failure counter going.
  if (err && !r.Shared && r.Val.failures < 3) (void)s->group.DoChan(key, fn);
}

// The caller's wait on a run; the result lands in the box whoever is still there to read it.
struct waitBox {
  std::mutex mu;
  std::optional<flightResult> result;
  bool callerGone = false;
  // Room for one value lets the sender finish without a receiver waiting.
  Chan<bool> ready{1};
};

// Completes when the run's result is in the box (or the wait is cancelled: the box keeps it then).
Task<Result<bool>> ready(std::shared_ptr<waitBox> box) {
  co_await box->ready.Recv();
  co_return true;
}

Task<Result<Msg>> exchangeWithoutCache(StatePtr s, ContextPtr ctx, Msg m, Question q) {
  // Built before q is moved away below. The same question text keys the cache and the flight
  // group, so equal questions meet in both.
  std::string key = QuestionString(q);
  auto fn = makeQuery(s, std::move(m), std::move(q));
  auto ch = s->group.DoChan(key, fn);
  auto box = std::make_shared<waitBox>();
  // Everything is passed as a parameter, because parameters are copied into the coroutine frame,
  // while captures would die with this temporary closure at the first suspension.
  runtime::Spawn([](StatePtr s, Chan<flightResult> ch, std::shared_ptr<waitBox> box, std::string key,
                    queryFn fn) -> Task<void> {
    auto r = fromChan(co_await ch.Recv());
    std::unique_lock lk(box->mu);
    // mu decides who handles the outcome: this task if the caller has left, otherwise the caller.
    // Exactly one of them calls retryIfFailed for this wait.
    if (box->callerGone) {
      lk.unlock();
      retryIfFailed(s, key, fn, r);
      co_return;
    }
    box->result = std::move(r);
    lk.unlock();
    box->ready.TrySend(true);
  }(s, ch, box, key, fn));

  (void)co_await WithContext(ready(box), ctx);
  std::optional<flightResult> r;
  {
    // The box is checked even if ctx ended the wait, so a result that arrived at the last moment
    // is still used. Setting callerGone under the same lock leaves no gap in which a result could
    // go unhandled.
    std::lock_guard lk(box->mu);
    if (box->result) {
      r = std::move(box->result);
    } else {
      box->callerGone = true;
    }
  }
  if (!r) co_return Fail(ctx->Err() ? ctx->Err() : ErrCanceled());
  retryIfFailed(s, key, fn, *r);
  // Err is the flight's own failure, Val.err that of the query inside it; either one fails the
  // caller.
  Error err = r->Err ? r->Err : r->Val.err;
  if (err) co_return Fail(err);
  co_return std::move(r->Val.msg);  // each caller's own copy, shared run or not
}

// Looks in the cache before asking upstream, using the first question alone as the key. An expired
// entry is returned at once and refreshed in the background, so the caller does not wait for the
// new answer.
Task<Result<Msg>> exchangeContext(StatePtr s, ContextPtr ctx, Msg m) {
  auto v = Unpack(m);
  if (!v) co_return Fail(v.error());
  if (v->Questions.empty()) co_return Fail(Error("should have one question at least"));
  Question q = v->Questions.front();
  std::string domain = trimDots(q.Name);

  bool stale = false;
  Result<Msg> out;
  auto [cached, expire, found] = s->cache->GetWithExpire(QuestionString(q));
  if (found && cached) {
    // Formatted only when someone takes it: the line cost more than the hit it reports.
    if (log::Wanted(log::LogLevel::Debug))
      log::Debugln("[DNS] cache hit %s --> %s, expire at %s", domain, cached->LogText(), localTime(expire));
    auto now = s->now();
    // An entry is still fresh at the exact moment of expiry, with 0 seconds left. The remaining
    // time is cut to whole seconds: 59.9 becomes 59.
    if (expire < now) {
      stale = true;
      out = cached->Stale();
    } else {
      auto left = std::chrono::duration_cast<std::chrono::seconds>(expire - now).count();
      out = cached->Fresh(static_cast<uint32_t>(left));
    }
  } else {
    // m and q are passed as copies because the background task below may need them again.
    out = co_await exchangeWithoutCache(s, ctx, m, q);
  }
  // If the wait timed out or was cancelled, the question is asked again under a new budget. Should
  // the first run still be going, the group joins the two instead of sending a second query.
  bool ended = !out && (out.error().Is(ErrDeadlineExceeded()) || out.error().Is(ErrCanceled()));
  if (stale || ended) {
    runtime::Spawn([](StatePtr s, Msg m, Question q) -> Task<void> {
      auto [ctx, cancel] = Context::WithTimeout(Context::Background(), resolver::DnsQueryTimeout);
      (void)co_await exchangeWithoutCache(s, ctx, std::move(m), std::move(q));
      cancel();
    }(s, std::move(m), std::move(q)));
  }
  co_return out;
}

Task<Result<std::vector<IP>>> lookupIP(StatePtr s, ContextPtr ctx, std::string host, uint16_t type) {
  if (auto ip = IP::Parse(host)) {
    // An IPv4-mapped IPv6 literal counts as IPv4 here: it answers type A and fails type AAAA.
    // Literals are settled without any query.
    IP u = ip->Unmap();
    if ((type == TypeAAAA && u.Is6()) || (type == TypeA && u.Is4())) co_return std::vector<IP>{u};
    co_return Fail(resolver::WrongFamilyError());
  }
  auto q = NewQuery(host, type);
  if (!q) co_return Fail(q.error());
  auto reply = co_await exchangeContext(s, std::move(ctx), std::move(*q));
  if (!reply) co_return Fail(reply.error());
  auto ips = msgToIP(*reply);
  if (ips.empty()) co_return Fail(resolver::NoAddressError());
  co_return ips;
}

// The AAAA lookup in a task of its own: addresses on the channel on success, closed in any case.
Chan<std::vector<IP>> startIPv6(const StatePtr& s, const ContextPtr& ctx, const std::string& host) {
  // With room for one value the task can finish even if LookupIP has stopped waiting. Closing the
  // channel is what wakes a receiver when the lookup failed.
  Chan<std::vector<IP>> ch(1);
  runtime::Spawn([](StatePtr s, ContextPtr ctx, std::string host, Chan<std::vector<IP>> ch) -> Task<void> {
    auto r = co_await lookupIP(s, ctx, host, TypeAAAA);
    if (r) ch.TrySend(std::move(*r));
    ch.Close();
  }(s, ctx, host, ch));
  return ch;
}

// Wraps the receive for WithTimeout and keeps two outcomes apart: an outer error is the timeout,
// an empty optional inside is a channel closed without addresses.
Task<Result<std::optional<std::vector<IP>>>> recvIPs(Chan<std::vector<IP>> ch) { co_return co_await ch.Recv(); }

}  // namespace

Resolver::Resolver(std::shared_ptr<State> s) : s_(std::move(s)) {}
Resolver::~Resolver() = default;

void Resolver::ClearCache() {
  if (s_->cache) s_->cache->Clear();
}

Task<Result<std::vector<uint8_t>>> Resolver::ExchangeContext(ContextPtr ctx, std::vector<uint8_t> m) {
  return exchangeContext(s_, std::move(ctx), std::move(m));
}

bool Resolver::CachedNow(const Question& q, Msg& out) {
  // Reuses its buffer from call to call on a thread, which works because this function never
  // suspends. The text must equal the QuestionString key that putMsgToCache stored under.
  thread_local std::string key;
  QuestionStringInto(q, key);
  auto [cached, expire, found] = s_->cache->GetWithExpire(key);
  if (!found || !cached) return false;
  auto now = s_->now();
  // A stale entry is left for ExchangeContext, which starts the refresh; out stays untouched.
  if (expire < now) return false;
  if (log::Wanted(log::LogLevel::Debug))
    log::Debugln("[DNS] cache hit %s --> %s, expire at %s", trimDots(q.Name), cached->LogText(), localTime(expire));
  auto left = std::chrono::duration_cast<std::chrono::seconds>(expire - now).count();
  cached->FreshInto(static_cast<uint32_t>(left), out);
  return true;
}

// True when there is at least one main client.
bool Resolver::Invalid() const { return !s_->main.empty(); }

Task<Result<std::vector<IP>>> Resolver::LookupIP(ContextPtr ctx, std::string host) {
  // Taken before the first suspension; after that the code uses s alone and no longer depends on
  // this Resolver being alive.
  auto s = s_;
  auto ch = startIPv6(s, ctx, host);
  auto v4 = co_await lookupIP(s, ctx, host, TypeA);
  if (!v4) {
    // Without IPv4 addresses there is nothing to return early: wait for the IPv6 answer, however long.
    auto v6 = co_await ch.Recv();
    if (v6) co_return std::move(*v6);
    co_return Fail(resolver::NoAddressError());
  }
  // The wait for IPv6 starts when the IPv4 answer is in, not when the lookups began. With the
  // default of 100 ms and IPv4 done after 30 ms, an AAAA answer at 120 ms is included and one at
  // 140 ms is left out. The AAAA task is not cancelled, so a late reply can still reach the cache.
  auto timeout = s->ipv6Timeout.count() > 0 ? s->ipv6Timeout : std::chrono::milliseconds(100);
  auto v6 = co_await WithTimeout(recvIPs(ch), timeout);
  std::vector<IP> out = std::move(*v4);
  if (v6 && *v6) out.insert(out.end(), (*v6)->begin(), (*v6)->end());
  co_return out;
}

Task<Result<std::vector<IP>>> Resolver::LookupIPv4(ContextPtr ctx, std::string host) {
  return lookupIP(s_, std::move(ctx), std::move(host), TypeA);
}

Task<Result<std::vector<IP>>> Resolver::LookupIPv6(ContextPtr ctx, std::string host) {
  return lookupIP(s_, std::move(ctx), std::move(host), TypeAAAA);
}

Task<Result<std::vector<IP>>> Resolver::LookupIPPrimaryIPv4(ContextPtr ctx, std::string host) {
  auto s = s_;
  // Started up front so that a failed IPv4 lookup costs little extra waiting. The two families are
  // never mixed: IPv6 addresses are returned only if IPv4 failed.
  auto ch = startIPv6(s, ctx, host);
  auto v4 = co_await lookupIP(s, ctx, host, TypeA);
  if (v4) co_return v4;
  auto v6 = co_await ch.Recv();
  if (v6) co_return std::move(*v6);
  co_return Fail(resolver::NoAddressError());
}

void Resolver::ResetConnection() {
  for (auto& c : s_->main) c->ResetConnection();
  for (auto& c : s_->fallback) c->ResetConnection();
  // Goes one level deep, as NewResolver gives the default resolver no default of its own.
  if (s_->defaultResolver) s_->defaultResolver->ResetConnection();
}

Task<Result<std::vector<uint8_t>>> Resolver::ResolveECH(ContextPtr ctx, std::string host) {
  auto q = NewQuery(host, TypeHTTPS);
  if (!q) co_return Fail(q.error());
  auto reply = co_await exchangeContext(s_, std::move(ctx), std::move(*q));
  if (!reply) co_return Fail(reply.error());
  auto ech = msgToECH(*reply);
  // A valid reply without an ECH config is an error, so a successful result is never empty.
  if (ech.empty()) co_return Fail(Error("no ECH config found in DNS records"));
  co_return ech;
}

const std::vector<dnsClientPtr>& Resolver::Main() const { return s_->main; }
const std::vector<dnsClientPtr>& Resolver::FallbackClients() const { return s_->fallback; }
const std::vector<dnsPolicyPtr>& Resolver::Policies() const { return s_->policy; }
// Replaces the list without a lock, so no query may be reading it on another thread meanwhile.
void Resolver::SetMain(std::vector<dnsClientPtr> main) { s_->main = std::move(main); }

// Resolvers: the main resolver's operations.
void Resolvers::ClearCache() {
  if (Main) Main->ClearCache();
  // Each resolver from NewResolver has its own cache, so clearing Main's would leave old answers
  // in the other two.
  if (ProxyResolver) ProxyResolver->ClearCache();
  if (DirectResolver) DirectResolver->ClearCache();
}
Task<Result<std::vector<uint8_t>>> Resolvers::ExchangeContext(ContextPtr ctx, std::vector<uint8_t> m) {
  // Main must be set before a query or lookup is made through this set; Invalid returns false
  // while it is not.
  return Main->ExchangeContext(std::move(ctx), std::move(m));
}
bool Resolvers::Invalid() const { return Main && Main->Invalid(); }
Task<Result<std::vector<IP>>> Resolvers::LookupIP(ContextPtr ctx, std::string host) {
  return Main->LookupIP(std::move(ctx), std::move(host));
}
Task<Result<std::vector<IP>>> Resolvers::LookupIPv4(ContextPtr ctx, std::string host) {
  return Main->LookupIPv4(std::move(ctx), std::move(host));
}
Task<Result<std::vector<IP>>> Resolvers::LookupIPv6(ContextPtr ctx, std::string host) {
  return Main->LookupIPv6(std::move(ctx), std::move(host));
}
void Resolvers::ResetConnection() {
  if (Main) Main->ResetConnection();
  if (ProxyResolver) ProxyResolver->ResetConnection();
  if (DirectResolver) DirectResolver->ResetConnection();
}
Task<Result<std::vector<uint8_t>>> Resolvers::ResolveECH(ContextPtr ctx, std::string host) {
  return Main->ResolveECH(std::move(ctx), std::move(host));
}

const Error& ErrAllFailed() {
  // Allocated once and never destroyed, so the reference stays valid even while other statics are
  // torn down at exit.
  static const Error& e = *new Error("all DNS requests failed");
  return e;
}

// Asks all clients at once and takes the first usable reply. An rcode client ends the race: in a
// list of plain, rcode, plain, the first is started and then closed, the rcode client gives the
// result, and the third is never asked.
Task<batchResult> batchExchange(ContextPtr ctx, std::vector<dnsClientPtr> clients, Msg m) {
  batchResult out;
  auto [fast, pctx] = picker::Picker<Msg>::WithTimeout(ctx, resolver::DnsQueryTimeout);
  std::string domain, typeName;
  if (auto v = Unpack(m); v && !v->Questions.empty()) {
    domain = trimDots(v->Questions.front().Name);
    typeName = TypeName(v->Questions.front().Type);
  }
  for (auto& c : clients) {
    if (c->IsRCodeClient()) {
      fast->Close();  // those started before it give up
      auto r = co_await c->ExchangeContext(pctx, m);
      out.Cacheable = false;
      if (r) {
        out.Reply = std::move(*r);
      } else {
        out.Err = r.error();
      }
      co_return out;
    }
    fast->Go([c, pctx = pctx, m, domain, typeName]() -> Task<Result<Msg>> {
      // The arguments cost a client's address text and a reply's rendering: only when the lines are printed.
      if (debugOn()) log::Debugln("[DNS] resolve %s %s from %s", domain, typeName, c->Address());
      auto r = co_await c->ExchangeContext(pctx, m);
      if (!r) co_return r;
      int rcode = MsgRcode(*r);
      // Made an error so that another client's reply can still win. Other codes, NXDOMAIN among
      // them, count as answers.
      if (rcode == RcodeServerFailure || rcode == RcodeRefused) {
        co_return Fail(Error("server failure: " + RcodeName(rcode)));
      }
      if (debugOn()) log::Debugln("[DNS] %s --> %s from %s", domain, msgToLogString(*r), c->Address());
      co_return r;
    });
  }
  out.Reply = co_await fast->Wait();
  // An empty reply means that no client succeeded; the error then wraps both ErrAllFailed and the
  // first failure, if there is one.
  if (!out.Reply.empty()) co_return out;
  if (auto first = fast->Error()) {
    out.Err = Errorf("%w, first error: %w", ErrAllFailed(), first);
  } else {
    out.Err = ErrAllFailed();
  }
  co_return out;
}

NewResolverResult NewResolver(const Config& c) {
  Clock now = c.Now ? c.Now : Clock([] { return system_clock::now(); });
  auto ipv6Timeout = std::chrono::milliseconds(c.IPv6Timeout);
  auto newState = [&] {
    auto s = std::make_shared<Resolver::State>();
    s->ipv6Timeout = ipv6Timeout;
    s->cache = newCache(c.CacheAlgorithm, c.CacheMaxSize, now);
    s->now = now;
    return s;
  };

  auto def = newState();
  // Built first and with no resolver behind it, because the clients of all other lists receive
  // this default resolver.
  def->main = transform(c.DefaultNameserver, nullptr);
  auto defaultResolver = std::make_shared<Resolver>(def);

  // One client per distinct nameserver across every list of this call.
  std::vector<std::pair<NameServer, dnsClientPtr>> table;
  auto clientList = [&](const std::vector<NameServer>& list) {
    std::vector<dnsClientPtr> out;
    for (auto& ns : list) {
      dnsClientPtr found;
      for (auto& [k, v] : table) {
        // A nameserver listed both in the main group and in a policy thus gets one client, shared
        // by both lists and by the proxy and direct resolvers.
        if (k.Equal(ns)) {
          found = v;
          break;
        }
      }
      if (!found) {
        found = transform({ns}, defaultResolver).front();
        table.emplace_back(ns, found);
      }
      out.push_back(found);
    }
    return out;
  };
  // Keeps the configured order while packing neighbouring patterns together: patterns A and B,
  // matcher M, then pattern C become trie{A, B}, M, trie{C}, which matchPolicy tries in that
  // order.
  auto policies = [&](const std::vector<Policy>& list) {
    std::vector<dnsPolicyPtr> out;
    std::optional<trie::DomainTrie<std::vector<dnsClientPtr>>> filling;
    auto flush = [&] {
      if (!filling) return;
      filling->Optimize();
      out.push_back(std::make_shared<domainTriePolicy>(std::move(*filling)));
      // A moved-from optional still holds a value; without the reset, the next flush would add an
      // emptied trie and later patterns would go into it.
      filling.reset();
    };
    for (auto& p : list) {
      auto clients = clientList(p.NameServers);
      if (p.Matcher) {
        // Closes the open trie first, or patterns listed before this matcher would be tried after
        // it.
        flush();
        out.push_back(std::make_shared<domainMatcherPolicy>(p.Matcher, std::move(clients)));
        continue;
      }
      if (!filling) filling.emplace();
      (void)filling->Insert(p.Domain, std::move(clients));  // the parser has validated the pattern
    }
    flush();
    return out;
  };

  NewResolverResult r;
  auto main = newState();
  main->main = clientList(c.NameServer);
  main->policy = policies(c.NameServerPolicy);
  main->defaultResolver = defaultResolver;
  if (!c.ProxyServerNameserver.empty()) {
    auto p = newState();
    p->main = clientList(c.ProxyServerNameserver);
    p->policy = policies(c.ProxyServerPolicy);
    r.Proxy = std::make_shared<Resolver>(p);
  }
  if (!c.DirectNameServer.empty()) {
    auto d = newState();
    d->main = clientList(c.DirectNameServer);
    // Shares the policy objects already built for main, so main's policies must be filled in
    // before this point.
    if (c.DirectFollowPolicy) d->policy = main->policy;
    r.Direct = std::make_shared<Resolver>(d);
  }
  // Without fallback nameservers the fallback filters and timeout are not even copied.
  if (!c.Fallback.empty()) {
    main->fallback = clientList(c.Fallback);
    main->fallbackIPFilters = c.FallbackIPFilter;
    main->fallbackDomainFilters = c.FallbackDomainFilter;
    main->fallbackOnErrorTimeout = c.FallbackOnErrorTimeout;
  }
  r.Main = std::make_shared<Resolver>(main);
  return r;
}

}  // namespace korvel::dns
