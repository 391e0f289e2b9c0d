/*
 * Tests a provider's proxies against its own URL and the extra URLs registered with it. The loop
 * in process and outside callers both go through check, which merges overlapping requests into one
 * run; run then calls execute for each URL, and execute queues one test per matching proxy. ctx_
 * is the parent of the loop's wait and of each test's time-out, so cancelling it stops both. mu_
 * guards the extra URLs and the interval, proxiesMu_ the list, and runs work on copies so that no
 * lock is held across a co_await. A registration that supplies the interval has to come before
 * process starts.
 */
#include "korvel/adapter/provider/health_check.h"

#include "korvel/adapter/provider/task_group.h"
#include "korvel/common/base/first_of.h"
#include "korvel/common/base/runtime.h"
#include "korvel/common/regex/regex.h"
#include "korvel/common/utils/uuid.h"
#include "korvel/log/log.h"

namespace korvel::provider {
namespace {

// The result points into s, so the caller's text must outlive it. Text of whitespace alone gives
// an empty view.
std::string_view trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// lastTouch_ uses 0 for "never touched", so a clock reading of exactly the epoch is stored as 1.
int64_t nanosOf(resource::TimePoint t) {
  auto n = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return n == 0 ? 1 : n;
}

// Zero and negative values mean no timed checks; 40000000 is cut to 31536000, which is 365 days.
std::chrono::seconds clampInterval(int64_t sec) {
  if (sec <= 0) return std::chrono::seconds(0);
  return std::min(std::chrono::seconds(sec), kMaxHealthCheckInterval);
}

}  // namespace

HealthCheck::HealthCheck(Private, std::vector<ProxyPtr> proxies, std::string url, std::chrono::milliseconds timeout,
                         std::chrono::seconds interval, bool lazy, utils::IntRanges<uint16_t> expected,
                         resource::Clock clock)
    : url_(std::move(url)),
      proxies_(std::move(proxies)),
      interval_(interval),
      lazy_(lazy),
      expectedStatus_(std::move(expected)),
      timeout_(timeout),
      clock_(std::move(clock)) {
  std::tie(ctx_, ctxCancel_) = Context::WithCancel(Context::Background());
}

// A running process holds a shared_ptr to this object, so dropping the other references does not
// end the loop; close has to.
HealthCheck::~HealthCheck() { ctxCancel_(); }

HealthCheckPtr NewHealthCheck(std::vector<ProxyPtr> proxies, std::string url, int64_t timeoutMs,
                              int64_t intervalSec, bool lazy, utils::IntRanges<uint16_t> expected,
                              resource::Clock clock) {
  std::chrono::milliseconds timeout(timeoutMs <= 0 ? 5000 : timeoutMs);
  timeout = std::min<std::chrono::milliseconds>(timeout, kMaxHealthCheckInterval);
  std::chrono::seconds interval(0);
  // Without a URL intervalSec is ignored and the interval starts at 0, though
  // registerHealthCheckTask can still set one.
  if (url.empty()) {
    expected.clear();
  } else {
    interval = clampInterval(intervalSec);
  }
  // The object must be owned by a shared_ptr, since process, check, run and execute call
  // shared_from_this.
  return std::make_shared<HealthCheck>(HealthCheck::Private{}, std::move(proxies), std::move(url), timeout,
                                       interval, lazy, std::move(expected), std::move(clock));
}

bool HealthCheck::isAuto() const { return interval() != std::chrono::seconds(0); }

std::chrono::seconds HealthCheck::interval() const {
  std::lock_guard lk(mu_);
  return interval_;
}

// Affects later runs only; a run that has already copied the list finishes with its copy.
void HealthCheck::setProxies(std::vector<ProxyPtr> proxies) {
  std::lock_guard lk(proxiesMu_);
  proxies_ = std::move(proxies);
}

std::vector<ProxyPtr> HealthCheck::proxies() const {
  std::lock_guard lk(proxiesMu_);
  return proxies_;
}

void HealthCheck::touch() { lastTouch_.store(nanosOf(clock_.Now())); }

void HealthCheck::close() { ctxCancel_(); }

std::map<std::string, extraOption> HealthCheck::extra() const {
  std::lock_guard lk(mu_);
  return extra_;
}

Task<void> HealthCheck::process() {
  auto self = shared_from_this();
  // The period is read once, so an interval registered after this point does not reach the running
  // loop.
  auto period = self->interval();
  if (period <= std::chrono::seconds(0)) co_return;
  // Spawned rather than awaited, so the first tick is timed from now and not from the end of this
  // check. The check is passed as a parameter because the lambda object dies with this statement,
  // while parameters live in the coroutine.
  runtime::Spawn([](HealthCheckPtr hc) -> Task<void> { co_await hc->check(); }(self));
  const resource::Clock& clock = self->clock_;
  auto next = clock.Now() + period;
  for (;;) {
    auto wait = clock.Wait;
    // The second test catches a close that arrives just as the wait runs out.
    if (!co_await wait(self->ctx_, next - clock.Now()) || self->ctx_->Done()) co_return;
    const auto now = clock.Now();
    auto last = self->lastTouch_.load();
    // With a period of 300 s, a touch 299 s ago lets a lazy check run and one 300 s ago skips it.
    bool idle = last == 0 || std::chrono::nanoseconds(nanosOf(now) - last) >= period;
    if (self->lazy_ && idle) {
      log::Debugln("Skip once health check because we are lazy");
    } else {
      co_await self->check();
    }
    // Ticks missed while a check ran collapse into one.
    next += period;
    // With a period of 60 s, a check begun at 60 and ended at 200 moves next from 120 to 200, then
    // to 260. One ended at 100 leaves it at 120.
    if (auto after = clock.Now(); next < after) next = after;
  }
}

Task<void> HealthCheck::check() {
  auto self = shared_from_this();
  // Returning before Do keeps an empty list from being recorded as a recent run that later callers
  // would share.
  if (self->proxies().empty()) co_return;
  auto runOnce = [self]() -> Task<Result<bool>> {
    co_await self->run();
    co_return true;
  };
  co_await self->singleDo_.Do(runOnce);
}

Task<void> HealthCheck::run() {
  auto self = shared_from_this();
  std::string id = utils::NewUUIDV4().String();
  log::Debugln("Start New Health Checking {%s}", id);
  auto proxies = self->proxies();
  // One group serves all URLs, so the limit holds for the whole run: 30 proxies and 2 URLs make 60
  // tests, 10 at a time.
  TaskGroup group(kHealthCheckParallel);
  // Named first: g++ 12 destroys a temporary argument of a co_await'ed call twice.
  const extraOption own{self->expectedStatus_, {}};
  co_await self->execute(group, self->url_, id, own, proxies);
  // Works on a copy of the map, so URLs can be registered while execute is suspended; they join
  // the next run.
  for (auto& [u, opt] : self->extra()) co_await self->execute(group, u, id, opt, proxies);
  co_await group.Wait();
  log::Debugln("Finish A Health Checking {%s}", id);
}

// Returns once the tests are queued, not when they finish. The references need to last only that
// long, because each test gets its own copies.
Task<void> HealthCheck::execute(TaskGroup& group, std::string rawURL, const std::string& id, const extraOption& opt,
                                const std::vector<ProxyPtr>& proxies) {
  std::string url(trim(rawURL));
  if (url.empty()) {
    log::Debugln("Health Check has been skipped due to testUrl is empty, {%s}", id);
    co_return;
  }
  regex::RegexPtr filter;
  if (!opt.filters.empty()) {
    std::string joined;
    // The pieces become alternatives of one pattern, "HK" and "JP" giving "HK|JP", so a proxy
    // matching both is tested once. One bad piece skips this URL for the run.
    for (auto& f : opt.filters) joined += (joined.empty() ? "" : "|") + f;
    auto re = regex::Regex::Compile(joined);
    if (!re) {
      log::Warnln("Health check of %s skipped: its filter %s does not compile: %v", url, joined, re.error());
      co_return;
    }
    filter = *re;
  }
  auto self = shared_from_this();
  for (auto& p : proxies) {
    if (filter && !filter->MatchString(p->Name())) continue;
    auto test = [](HealthCheckPtr hc, ProxyPtr p, std::string url, std::string id,
                   utils::IntRanges<uint16_t> expected) -> Task<void> {
      auto [ctx, cancel] = Context::WithTimeout(hc->ctx_, hc->timeout_);
      log::Debugln("Health Checking, proxy: %s, url: %s, id: {%s}", p->Name(), url, id);
      (void)co_await p->URLTest(ctx, url, expected);
      log::Debugln("Health Checked, proxy: %s, url: %s, alive: %t, delay: %d ms uid: {%s}", p->Name(), url,
                   p->AliveForTestUrl(url), p->LastDelayForTestUrl(url), id);
      cancel();
    }(self, p, url, id, opt.expectedStatus);
    if (!co_await group.Go(std::move(test))) co_return;
  }
}

void HealthCheck::registerHealthCheckTask(std::string rawURL, utils::IntRanges<uint16_t> expected,
                                          std::string filter, unsigned interval) {
  std::string url(trim(rawURL));
  if (url.empty() || url == url_) {
    log::Debugln("ignore invalid health check url: %s", url);
    return;
  }
  std::lock_guard lk(mu_);
  // Only an unset interval is filled: registrations with 0, 300 and 60 leave it at 300.
  if (interval_ == std::chrono::seconds(0)) interval_ = clampInterval(static_cast<int64_t>(interval));
  // A URL already known gains the new filters but keeps the expected statuses of its first
  // registration.
  if (auto it = extra_.find(url); it != extra_.end()) {
    if (!trim(filter).empty()) splitAndAddFiltersToExtra(filter, it->second);
    log::Debugln("health check url: %s exists", url);
    return;
  }
  extraOption opt{std::move(expected), {}};
  splitAndAddFiltersToExtra(filter, opt);
  extra_.emplace(std::move(url), std::move(opt));
}

// For an entry of extra_ the caller must hold mu_. " HK ` `JP`HK" adds just "HK" and "JP", as
// blanks are dropped and the set removes repeats.
void splitAndAddFiltersToExtra(std::string_view filter, extraOption& opt) {
  filter = trim(filter);
  if (filter.empty()) return;
  size_t start = 0;
  for (;;) {
    auto end = filter.find('`', start);
    auto piece = trim(filter.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (!piece.empty()) opt.filters.emplace(piece);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
}

}  // namespace korvel::provider
