/*
 * Decides which of a host's addresses a TCP dial should try, from how earlier dials of the same
 * address and route ended. prepare finds or creates a record per address, asks begin whether it
 * may be dialed, and returns attempts through which the caller reports outcomes; track feeds them
 * to record under the generation begin gave out. Each record has its own lock, while stateMu_
 * guards the bypass deadline. When no address may be dialed, the cache is emptied and nothing is
 * filtered until the bypass ends.
 */
#include "korvel/component/dialer/health.h"

#include <atomic>
#include <functional>

#include "korvel/common/lru/lru.h"
#include "korvel/log/log.h"

namespace korvel::dialer {

namespace {

// The durations as the log prints them.
constexpr const char* kCooldownText = "30s";
// Written by hand, so it has to change together with kBypass (300 s), as the text above does with
// kCooldown.
constexpr const char* kBypassText = "5m0s";

// Folds v into the running hash; h feeds back through the shifts, so the order of the calls
// matters.
void mix(size_t& h, size_t v) { h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2); }

}  // namespace

size_t tcpDialHealthKeyHash::operator()(const tcpDialHealthKey& k) const {
  size_t h = std::hash<std::string>{}(k.address);
  mix(h, std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(k.ip.data()), k.ip.size())));
  mix(h, std::hash<std::string>{}(k.interfaceName));
  mix(h, k.routingMark);
  mix(h, std::hash<const void*>{}(k.netDialer));
  return h;
}

// A zero cooldownUntil_ means the address is not resting. The first call at or after the deadline
// empties the window and raises the generation, so dials begun before the rest cannot count in the
// new window.
std::pair<uint64_t, bool> tcpDialHealth::begin(TimePoint now) {
  std::lock_guard lk(mu_);
  if (cooldownUntil_ != TimePoint{}) {
    if (now < cooldownUntil_) return {generation_, false};
    outcomes_.fill(false);
    count_ = next_ = failures_ = 0;
    cooldownUntil_ = {};
    ++generation_;
  }
  return {generation_, true};
}

std::pair<int, bool> tcpDialHealth::record(uint64_t generation, bool failed, TimePoint now) {
  std::lock_guard lk(mu_);
  // Drops late outcomes: those of an older generation, and those that arrive while the address
  // already rests, which therefore cannot extend the rest.
  if (generation != generation_ || cooldownUntil_ != TimePoint{}) return {0, false};
  if (count_ == kWindow) {
    // In a full ring next_ points at the oldest outcome, so its failure leaves the sum before the
    // slot is overwritten.
    if (outcomes_[next_]) --failures_;
  } else {
    ++count_;
  }
  outcomes_[next_] = failed;
  next_ = (next_ + 1) % kWindow;
  if (failed) ++failures_;
  // Only a full window can trigger a rest: 8 failures give 800 >= 40 * 20, 7 give 700 and do not,
  // and 19 failures in 19 dials do not either.
  if (count_ == kWindow && failures_ * 100 >= kThresholdPercent * kWindow) {
    cooldownUntil_ = now + kCooldown;
    return {failures_, true};
  }
  return {failures_, false};
}

void tcpDialHealthAttempt::track(const ContextPtr& ctx, const Error& err) const {
  if (!health) return;
  // The caller giving up says nothing about the address.
  if (err && (err.Is(ErrCanceled()) || (ctx && ctx->Err().Is(ErrCanceled())))) return;
  // The clock is read when the outcome arrives, so the rest counts from the last outcome and not
  // from the start of the dial.
  auto [failures, cooling] = health->record(generation, static_cast<bool>(err), now());
  if (cooling) {
    log::Infoln("[TCP concurrent] %s (%s): %d/%d connections failed; exclude for %s", key.address, key.ip.String(),
                failures, tcpDialHealth::kWindow, kCooldownText);
  }
}

std::function<void(Error)> tcpDialHealthAttempt::trackLater(ContextPtr ctx) const {
  // The copy of the attempt shares ownership of the record, so the callback may run after the
  // selection is gone or the cache has dropped the entry.
  return [self = *this, ctx = std::move(ctx)](Error err) { self.track(ctx, err); };
}

const tcpDialHealthAttempt* tcpDialHealthSelection::find(const IP& ip) const {
  auto it = attempts.find(ip);
  return it == attempts.end() ? nullptr : &it->second;
}

struct tcpDialHealthTracker::table {
  lru::LruCache<tcpDialHealthKey, std::shared_ptr<tcpDialHealth>, tcpDialHealthKeyHash> cache;
  explicit table(Clock now)
      : cache({lru::LruCache<tcpDialHealthKey, std::shared_ptr<tcpDialHealth>, tcpDialHealthKeyHash>::WithSize(
                   kMaxEntries),
               lru::LruCache<tcpDialHealthKey, std::shared_ptr<tcpDialHealth>, tcpDialHealthKeyHash>::WithAge(
                   kEntryAgeSeconds),
               lru::LruCache<tcpDialHealthKey, std::shared_ptr<tcpDialHealth>,
                             tcpDialHealthKeyHash>::WithUpdateAgeOnGet(),
               lru::LruCache<tcpDialHealthKey, std::shared_ptr<tcpDialHealth>, tcpDialHealthKeyHash>::WithClock(
                   [now] { return std::chrono::system_clock::time_point(now().time_since_epoch()); })}) {}
};

tcpDialHealthTracker::tcpDialHealthTracker(Clock now)
    : now_(now ? std::move(now) : Clock([] { return std::chrono::steady_clock::now(); })),
      entries_(std::make_unique<table>(now_)) {}

tcpDialHealthTracker::~tcpDialHealthTracker() = default;

bool tcpDialHealthTracker::bypassActive(TimePoint now) {
  std::lock_guard lk(stateMu_);
  if (bypassUntil_ == TimePoint{}) return false;
  if (now < bypassUntil_) return true;
  bypassUntil_ = {};
  return false;
}

bool tcpDialHealthTracker::enterGlobalBypass(TimePoint now) {
  std::lock_guard lk(stateMu_);
  if (bypassUntil_ != TimePoint{} && now < bypassUntil_) return false;
  // Attempts still in flight keep their old records alive and report there, so they do not affect
  // the records made after this.
  entries_->cache.Clear();
  bypassUntil_ = now + kBypass;
  return true;
}

void tcpDialHealthTracker::reset() {
  std::lock_guard lk(stateMu_);
  entries_->cache.Clear();
  bypassUntil_ = {};
}

std::pair<std::vector<IP>, tcpDialHealthSelectionPtr> tcpDialHealthTracker::prepare(const std::string& address,
                                                                                    const std::vector<IP>& ips,
                                                                                    const tcpDialRoute& route) {
  if (ips.empty() || !route.netDialerComparable) return {ips, nullptr};
  TimePoint now = now_();
  if (bypassActive(now)) return {ips, nullptr};
  auto sel = std::make_shared<tcpDialHealthSelection>();
  std::vector<IP> out;
  for (const auto& ip : ips) {
    tcpDialHealthKey key{address, ip, route.interfaceName, route.routingMark, route.netDialer};
    // The finder is asked per address, only when the route names no interface, so the same IP
    // keeps separate outcomes for each interface.
    if (key.interfaceName.empty() && route.interfaceFinder) key.interfaceName = route.interfaceFinder(ip);
    auto [health, loaded] = entries_->cache.GetOrStore(key, [] { return std::make_shared<tcpDialHealth>(); });
    (void)loaded;
    auto [generation, mayDial] = health->begin(now);
    // Resting addresses get an attempt too; mayDial only decides whether they are returned for
    // dialing.
    sel->attempts.insert_or_assign(ip, tcpDialHealthAttempt{health, generation, key, now_});
    if (mayDial) out.push_back(ip);
  }
  if (!out.empty()) return {std::move(out), std::move(sel)};
  // Only the call that starts the bypass logs it; a concurrent one gets false, and both return the
  // full address list.
  if (enterGlobalBypass(now)) {
    log::Infoln("[TCP concurrent] all candidates for %s are cooling; clear global health state and use original "
                "mode for %s",
                address, kBypassText);
  }
  return {ips, nullptr};
}

namespace {
std::atomic<int64_t> defaultClockSkewNs{0};
}  // namespace

tcpDialHealthTracker& defaultTCPDialHealth() {
  static tcpDialHealthTracker tracker([] {
    return std::chrono::steady_clock::now() +
           std::chrono::nanoseconds(defaultClockSkewNs.load(std::memory_order_relaxed));
  });
  return tracker;
}

void AdvanceTCPDialHealthClock(std::chrono::nanoseconds by) {
  // Zero and negative steps are ignored, so the offset never moves the clock back.
  if (by.count() > 0) defaultClockSkewNs.fetch_add(by.count(), std::memory_order_relaxed);
}

void ResetTCPDialHealth() { defaultTCPDialHealth().reset(); }

}  // namespace korvel::dialer
