// HealthCheck: tests a provider's proxies against its test URL and the extra URLs groups register, on a timer
// and on demand. The tests record their results in the proxies themselves; the check keeps none.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "korvel/common/base/context.h"
#include "korvel/common/singledo/singledo.h"
#include "korvel/common/utils/ranges.h"
#include "korvel/component/resource/clock.h"
#include "korvel/constant/iface/adapters.h"

namespace korvel::provider {

using constant::ProxyPtr;
using constant::Task;

// Tests of one run in flight at once.
inline constexpr int64_t kHealthCheckParallel = 10;
// The longest timed-check period; longer configured ones are cut to it.
inline constexpr std::chrono::seconds kMaxHealthCheckInterval{365LL * 24 * 3600};

class TaskGroup;

struct extraOption {
  utils::IntRanges<uint16_t> expectedStatus;
  std::set<std::string> filters;  // empty: every proxy
};

class HealthCheck : public std::enable_shared_from_this<HealthCheck> {
 public:
  struct Private {};
  HealthCheck(Private, std::vector<ProxyPtr> proxies, std::string url, std::chrono::milliseconds timeout,
              std::chrono::seconds interval, bool lazy, utils::IntRanges<uint16_t> expected, resource::Clock clock);
  ~HealthCheck();

  // A timed check runs only while interval (whole seconds, unset without a URL) is positive.
  bool isAuto() const;
  void setProxies(std::vector<ProxyPtr> proxies);
  std::vector<ProxyPtr> proxies() const;
  // Marks the provider as used now (lazy checks).
  void touch();
  // Ends process and cuts short the tests in flight.
  void close();
  // The timed loop: a check at once, then one per interval until close.
  Task<void> process();
  // One run, or a share of the run going on or of one that ended less than a second ago.
  Task<void> check();
  void registerHealthCheckTask(std::string url, utils::IntRanges<uint16_t> expected, std::string filter,
                               unsigned interval);

  const std::string& url() const { return url_; }
  const utils::IntRanges<uint16_t>& expectedStatus() const { return expectedStatus_; }
  std::chrono::seconds interval() const;
  std::chrono::milliseconds timeout() const { return timeout_; }
  bool lazy() const { return lazy_; }
  std::map<std::string, extraOption> extra() const;

 private:
  Task<void> run();
  Task<void> execute(TaskGroup& group, std::string url, const std::string& id, const extraOption& opt,
                     const std::vector<ProxyPtr>& proxies);

  ContextPtr ctx_;
  CancelFunc ctxCancel_;
  std::string url_;
  mutable std::mutex mu_;  // extra_, interval_
  std::map<std::string, extraOption> extra_;
  mutable std::mutex proxiesMu_;
  std::vector<ProxyPtr> proxies_;
  std::chrono::seconds interval_;
  bool lazy_;
  utils::IntRanges<uint16_t> expectedStatus_;
  std::atomic<int64_t> lastTouch_{0};  // clock nanoseconds since the epoch; 0: never
  singledo::Single<bool> singleDo_{std::chrono::seconds(1)};
  std::chrono::milliseconds timeout_;
  resource::Clock clock_;
};
using HealthCheckPtr = std::shared_ptr<HealthCheck>;

// timeout 0 is 5000 ms; without a URL no timed checks and no expected statuses. A negative interval counts as
// none and a negative time-out as the default; both are capped. The clock paces the timed checks and tells
// how long the provider went unused.
HealthCheckPtr NewHealthCheck(std::vector<ProxyPtr> proxies, std::string url, int64_t timeoutMs,
                              int64_t intervalSec, bool lazy, utils::IntRanges<uint16_t> expected,
                              resource::Clock clock = resource::SystemClock());

// Adds the trimmed, non-empty backquote-separated pieces of filter to opt's set.
void splitAndAddFiltersToExtra(std::string_view filter, extraOption& opt);

}  // namespace korvel::provider
