/*
 * Holds the live trackers in a concurrent map and the byte counts in atomics, and turns both into
 * JSON. Trackers enter through Join and go through Leave, while their bytes arrive through
 * pushUploaded and pushDownloaded, which raise a running total and a temp counter. Once a second
 * tick empties the temps into the blips, which Now and NowTraffic report as the rate. The join
 * hook lives outside Manager, so one hook serves every instance.
 */
#include "korvel/tunnel/statistic/manager.h"

#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>
#include <mutex>

#include "korvel/common/base/first_of.h"
#include "korvel/common/base/runtime.h"
#include "korvel/common/xsync/map.h"
#include "korvel/component/memory/memory.h"
#include "korvel/constant/iface/records.h"

namespace korvel::statistic {
namespace {

std::mutex hookMu;
JoinHook& hookSlot() {
  static JoinHook h;
  return h;
}

// Returns a copy, so the hook runs after hookMu is released; a hook that itself calls
// SetConnectionJoinHook would otherwise lock the same mutex twice.
JoinHook currentHook() {
  std::lock_guard lk(hookMu);
  return hookSlot();
}

boost::json::value chainJSON(const constant::Chain& c) {
  if (c.empty()) return nullptr;
  return boost::json::value_from(c);
}

}  // namespace

struct Manager::table {
  xsync::Map<std::string, TrackerPtr> m;
};

boost::json::object TrackerInfo::MarshalJSON() const {
  boost::json::object o;
  o["id"] = UUID.String();
  o["metadata"] = Metadata ? boost::json::value(Metadata->MarshalJSON()) : boost::json::value(nullptr);
  o["upload"] = UploadTotal.load(std::memory_order_relaxed);
  o["download"] = DownloadTotal.load(std::memory_order_relaxed);
  o["start"] = constant::FormatRFC3339Nano(Start);
  o["chains"] = chainJSON(Chain);
  o["providerChains"] = chainJSON(ProviderChain);
  o["rule"] = Rule;
  o["rulePayload"] = RulePayload;
  return o;
}

boost::json::object Snapshot::MarshalJSON() const {
  boost::json::object o;
  o["downloadTotal"] = DownloadTotal;
  o["uploadTotal"] = UploadTotal;
  if (Connections.empty()) {
    o["connections"] = nullptr;
  } else {
    boost::json::array a;
    a.reserve(Connections.size());
    for (const auto& c : Connections) a.emplace_back(c->MarshalJSON());
    o["connections"] = std::move(a);
  }
  o["memory"] = Memory;
  return o;
}

Manager::Manager() : connections_(std::make_unique<table>()), pid_(static_cast<int32_t>(::getpid())) {}
Manager::~Manager() = default;

void Manager::Join(const TrackerPtr& t) {
  if (auto hook = currentHook()) hook(t);
  connections_->m.Store(t->ID(), t);
}

void Manager::Leave(const Tracker& t) { connections_->m.Delete(t.ID()); }

TrackerPtr Manager::Get(std::string_view id) const {
  auto [t, ok] = connections_->m.Load(std::string(id));
  return ok ? t : nullptr;
}

void Manager::Range(const std::function<bool(const TrackerPtr&)>& visit) const {
  connections_->m.Range([&](const std::string&, const TrackerPtr& t) { return visit(t); });
}

Snapshot Manager::Snapshot() const {
  statistic::Snapshot s;
  Range([&](const TrackerPtr& t) {
    // The info is shared, not copied, so a connection's counts keep moving after the snapshot is
    // taken, and their sum need not match the totals read below.
    s.Connections.push_back(t->Info());
    return true;
  });
  auto [up, down] = Total();
  s.UploadTotal = up;
  s.DownloadTotal = down;
  s.Memory = memory_.load();
  return s;
}

uint64_t Manager::Memory() {
  if (auto m = memory::GetMemoryInfo(pid_)) memory_.store(m->RSS);
  return memory_.load();
}

std::pair<int64_t, int64_t> Manager::Now() const { return {uploadBlip_.load(), downloadBlip_.load()}; }
std::pair<int64_t, int64_t> Manager::Total() const { return {uploadTotal_.load(), downloadTotal_.load()}; }

std::pair<int64_t, int64_t> Manager::NowTraffic(bool onlyProxy) const {
  if (onlyProxy) return {proxyUploadBlip_.load(), proxyDownloadBlip_.load()};
  return Now();
}

std::pair<int64_t, int64_t> Manager::TotalTraffic(bool onlyProxy) const {
  if (onlyProxy) return {proxyUploadTotal_.load(), proxyDownloadTotal_.load()};
  return Total();
}

// 5000 proxied bytes raise four counters, 5000 direct ones only the first two; the proxied figures
// are thus a part of the full ones.
void Manager::pushUploaded(bool proxied, int64_t n) {
  uploadTemp_.fetch_add(n, std::memory_order_relaxed);
  uploadTotal_.fetch_add(n, std::memory_order_relaxed);
  if (proxied) {
    proxyUploadTemp_.fetch_add(n, std::memory_order_relaxed);
    proxyUploadTotal_.fetch_add(n, std::memory_order_relaxed);
  }
}

void Manager::pushDownloaded(bool proxied, int64_t n) {
  downloadTemp_.fetch_add(n, std::memory_order_relaxed);
  downloadTotal_.fetch_add(n, std::memory_order_relaxed);
  if (proxied) {
    proxyDownloadTemp_.fetch_add(n, std::memory_order_relaxed);
    proxyDownloadTotal_.fetch_add(n, std::memory_order_relaxed);
  }
}

void Manager::ResetStatistic() {
  // Clearing the temps too keeps bytes from before the reset out of the next tick's rate.
  for (auto* c : {&uploadTemp_, &downloadTemp_, &uploadBlip_, &downloadBlip_, &uploadTotal_, &downloadTotal_,
                  &proxyUploadTemp_, &proxyDownloadTemp_, &proxyUploadBlip_, &proxyDownloadBlip_,
                  &proxyUploadTotal_, &proxyDownloadTotal_})
    c->store(0);
}

void Manager::tick() {
  // exchange reads and clears in one step, so bytes added meanwhile land in the next second; a
  // load followed by a store of 0 could lose them. Pushes of 300 and 200 give a blip of 500, and a
  // silent second after it gives 0.
  uploadBlip_.store(uploadTemp_.exchange(0));
  downloadBlip_.store(downloadTemp_.exchange(0));
  proxyUploadBlip_.store(proxyUploadTemp_.exchange(0));
  proxyDownloadBlip_.store(proxyDownloadTemp_.exchange(0));
}

Manager& DefaultManager() {
  // Never destroyed: the ticker and late connections may still use it while the process ends.
  static Manager* m = [] {
    auto* mgr = new Manager();
    // The manager is passed as a parameter because the coroutine frame keeps its own copy; a
    // capture would live in the lambda object, which is gone once this statement ends.
    runtime::Spawn([](Manager* mgr) -> runtime::Task<void> {
      for (;;) {
        if (!co_await Sleep(std::chrono::seconds(1))) co_return;
        mgr->tick();
      }
    }(mgr));
    return mgr;
  }();
  return *m;
}

// An empty hook turns the call in Join off.
void SetConnectionJoinHook(JoinHook hook) {
  std::lock_guard lk(hookMu);
  hookSlot() = std::move(hook);
}

}  // namespace korvel::statistic
