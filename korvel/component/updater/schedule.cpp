/*
 * Keeps the geo databases fresh on a timer. RegisterGeoUpdaterWithCancel starts a background task
 * that waits, calls UpdateGeoDatabases, and repeats until its context is cancelled; StopGeoUpdater
 * cancels it. The first wait comes from the age of the files, later ones are the full interval.
 * The mutex-guarded cancel function and interval describe the current task, so that at most one is
 * registered.
 */
#include <atomic>
#include <ctime>
#include <mutex>

#include "korvel/common/base/first_of.h"
#include "korvel/common/base/runtime.h"
#include "korvel/component/updater/updater.h"
#include "korvel/log/log.h"

namespace korvel::updater {
namespace {

using namespace std::chrono_literals;

std::atomic<bool> autoUpdate{false};
std::atomic<int> intervalHours{0};

std::mutex clockMu;
ScheduleClock& clock() {
  static ScheduleClock c{
      [] { return std::chrono::system_clock::now(); },
      [](ContextPtr ctx, std::chrono::nanoseconds d) -> Task<bool> {
        // True only when the sleep ends before the context does; false tells the updater to stop.
        auto sleeping = Sleep(std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
        auto ending = ctx->Wait();
        auto r = co_await FirstOf(std::move(sleeping), std::move(ending));
        co_return r.index() == 0 && std::get<0>(r);
      }};
  return c;
}
// A copy, so a task keeps the clock it was started with. SetScheduleClock affects later starts
// only.
ScheduleClock currentClock() {
  std::lock_guard lk(clockMu);
  return clock();
}

// The running task: its cancel step and the interval it was started with.
std::mutex regMu;
CancelFunc runningCancel;
int runningInterval = 0;

std::string timeText(std::chrono::system_clock::time_point t) {
  std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&s, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z", &tm);
  return buf;
}

// interval 0 means that the line has no number to fill in. A failed update is logged and not
// passed on, so the schedule continues.
Task<void> runUpdate(std::string_view line, int interval) {
  if (interval > 0)
    log::Infoln(line, interval);
  else
    log::Infoln(line);
  auto op = UpdateGeoDatabases();
  if (auto e = co_await std::move(op)) log::Errorln("[GEO] Failed to update GEO database: %s", e);
}

Task<void> runGeoUpdater(ContextPtr ctx, int interval, ScheduleClock clk) {
  std::chrono::system_clock::time_point last{};
  // Without a readable file last stays at its default, which nextGeoUpdateDelay takes as unknown.
  if (auto t = getUpdateTime()) {
    last = *t;
    log::Infoln("[GEO] last update time %s", timeText(last));
  } else {
    log::Warnln("[GEO] Get GEO database update time error: %s", t.error());
  }
  auto first = clk.Wait(ctx, nextGeoUpdateDelay(clk.Now(), last, interval));
  if (!co_await std::move(first)) {
    log::Infoln("[GEO] Geo updater stopped");
    co_return;
  }
  auto scheduled = runUpdate("[GEO] updating database after scheduled check", 0);
  co_await std::move(scheduled);
  for (;;) {
    // The wait starts after the previous update has ended, so the period is the interval plus the
    // update's own duration. Cancelling is noticed only in these waits; an update under way is not
    // interrupted.
    auto tick = clk.Wait(ctx, std::chrono::hours(interval));
    if (!co_await std::move(tick)) break;
    auto every = runUpdate("[GEO] updating database every %d hours", interval);
    co_await std::move(every);
  }
  log::Infoln("[GEO] Geo updater stopped");
}

}  // namespace

void SetGeoAutoUpdate(bool on) { autoUpdate.store(on); }
bool GeoAutoUpdate() { return autoUpdate.load(); }
void SetGeoUpdateInterval(int hours) { intervalHours.store(hours); }
int GeoUpdateInterval() { return intervalHours.load(); }

void SetScheduleClock(ScheduleClock c) {
  std::lock_guard lk(clockMu);
  clock() = std::move(c);
}

std::chrono::nanoseconds nextGeoUpdateDelay(std::chrono::system_clock::time_point now,
                                            std::chrono::system_clock::time_point lastUpdate, int interval) {
  if (lastUpdate != std::chrono::system_clock::time_point{}) {
    // With an interval of 24, an update 20 hours ago gives a wait of 4 hours. One 30 hours ago
    // gives -6 hours, so the overdue case falls through to 30 seconds, as does an unknown time.
    auto d = lastUpdate + std::chrono::hours(interval) - now;
    if (d > std::chrono::system_clock::duration::zero()) return std::chrono::duration_cast<std::chrono::nanoseconds>(d);
  }
  return 30s;
}

void RegisterGeoUpdaterWithCancel() {
  int interval = GeoUpdateInterval();
  if (interval <= 0) {
    StopGeoUpdater();
    log::Errorln("[GEO] Invalid update interval: %d", interval);
    return;
  }
  CancelFunc previous;
  ContextPtr ctx;
  {
    std::lock_guard lk(regMu);
    // Registering the same interval again keeps the current task and its wait. Going from 24 to 12
    // replaces the task.
    if (runningCancel && runningInterval == interval) return;
    auto [c, cancel] = Context::WithCancel(Context::Background());
    ctx = c;
    previous = std::exchange(runningCancel, cancel);
    runningInterval = interval;
  }
  // Called after the lock is released, so whatever the cancel step sets off does not run under
  // regMu.
  if (previous) previous();
  runtime::Spawn(runGeoUpdater(ctx, interval, currentClock()));
}

void StopGeoUpdater() {
  CancelFunc cancel;
  {
    std::lock_guard lk(regMu);
    // Emptying the slot lets a later registration start anew even with the same interval, and
    // makes a second stop do nothing.
    cancel = std::exchange(runningCancel, nullptr);
    runningInterval = 0;
  }
  if (cancel) cancel();
}

}  // namespace korvel::updater
