/*
 * Keeps retired memory until no guard can still reach it. A thread claims a record holding its
 * pinned epoch and three bags of retired items; records form a shared list that only grows. The
 * global epoch moves on only when the pinned records all show its current value, so a guard pinned
 * at 5 lets it reach 6 but not 7, and items tagged 5 are freed from 7 on. A thread that ends
 * passes what is left in its bags to a shared orphan list, which other threads empty as they
 * collect.
 */
#include "korvel/common/xsync/epoch.h"

#include <mutex>
#include <vector>

namespace korvel::xsync::epoch::detail {

namespace {

struct Item {
  void* p;
  Deleter del;
};

constexpr unsigned kScanEvery = 64;

std::atomic<uint64_t> gEpoch{1};

struct Orphans {
  std::mutex mu;
  std::vector<std::pair<uint64_t, Item>> items;
  std::atomic<bool> any{false};
};
Orphans& orphans() {
  static Orphans* o = new Orphans;  // outlives every thread's exit path
  return *o;
}

}  // namespace

struct alignas(64) Record {
  // 0 while outside any guard; otherwise (pinned epoch << 1) | 1.
  std::atomic<uint64_t> local{0};
  std::atomic<bool> used{false};
  // Set before the record is published and left alone afterwards, so the list can be walked
  // without a lock.
  Record* next = nullptr;
  // Owner thread only.
  unsigned nest = 0;
  unsigned sinceScan = 0;
  std::vector<Item> bags[3];
  uint64_t bagEpoch[3] = {0, 0, 0};
};

namespace {

std::atomic<Record*> gHead{nullptr};

Record* acquire() {
  for (Record* r = gHead.load(); r; r = r->next) {
    bool f = false;
    if (!r->used.load(std::memory_order_relaxed) && r->used.compare_exchange_strong(f, true)) return r;
  }
  auto* r = new Record;
  r->used.store(true);
  Record* h = gHead.load();
  do {
    r->next = h;
  } while (!gHead.compare_exchange_weak(h, r));
  return r;
}

bool tryAdvance() {
  uint64_t e = gEpoch.load();
  for (Record* r = gHead.load(); r; r = r->next) {
    uint64_t v = r->local.load();
    if ((v & 1) && (v >> 1) != e) return false;
  }
  return gEpoch.compare_exchange_strong(e, e + 1);
}

void runAll(std::vector<Item>& items) {
  std::vector<Item> mine;
  mine.swap(items);  // deleters may retire again into this record
  for (auto& it : mine) it.del(it.p);
}

void collectOrphans() {
  auto& o = orphans();
  if (!o.any.load(std::memory_order_relaxed)) return;
  std::vector<Item> ready;
  {
    std::lock_guard lk(o.mu);
    uint64_t e = gEpoch.load();
    auto keep = o.items.begin();
    for (auto& [ep, it] : o.items) {
      if (ep + 2 <= e)
        ready.push_back(it);
      else
        *keep++ = {ep, it};
    }
    o.items.erase(keep, o.items.end());
    o.any.store(!o.items.empty());
  }
  // Run after the mutex is released, since a deleter may call Retire, which can come back here and
  // lock it again.
  for (auto& it : ready) it.del(it.p);
}

void collect(Record* r) {
  uint64_t e = gEpoch.load();
  for (int i = 0; i < 3; i++)
    if (!r->bags[i].empty() && r->bagEpoch[i] + 2 <= e) runAll(r->bags[i]);
  collectOrphans();
}

struct Releaser {
  Record* r = nullptr;
  ~Releaser() {
    if (!r) return;
    for (int i = 0; i < 4; i++) {
      tryAdvance();
      collect(r);
    }
    bool left = false;
    {
      auto& o = orphans();
      std::lock_guard lk(o.mu);
      for (int i = 0; i < 3; i++) {
        for (auto& it : r->bags[i]) o.items.push_back({r->bagEpoch[i], it});
        left = left || !r->bags[i].empty();
        r->bags[i].clear();
        r->bags[i].shrink_to_fit();
      }
      if (left) o.any.store(true);
    }
    r->nest = 0;
    r->local.store(0);
    // Comes last, because another thread may claim the record as soon as this is stored and must
    // find its bags empty.
    r->used.store(false);
  }
};

thread_local Record* tlRecord = nullptr;
thread_local Releaser tlReleaser;

}  // namespace

Record* Self() {
  Record* r = tlRecord;
  if (r) [[likely]]
    return r;
  r = acquire();
  tlRecord = r;
  tlReleaser.r = r;
  return r;
}

// Only the outermost guard pins, so an inner one cannot move the thread to a newer epoch while
// older pointers are in use.
void Enter(Record* r) {
  if (r->nest++ == 0) r->local.store((gEpoch.load() << 1) | 1);
}

void Leave(Record* r) {
  if (--r->nest == 0) r->local.store(0, std::memory_order_release);
}

}  // namespace korvel::xsync::epoch::detail

namespace korvel::xsync::epoch {

void Retire(void* p, Deleter del) {
  using namespace detail;
  Record* r = Self();
  uint64_t e = gEpoch.load();
  int i = static_cast<int>(e % 3);
  if (r->bagEpoch[i] != e) {
    // This bag's items date from epoch e - 3 or earlier: nobody can hold them any more. Re-tag it first so
    // that deleters retiring again land in a bag of the current epoch.
    std::vector<Item> old;
    old.swap(r->bags[i]);
    r->bagEpoch[i] = e;
    for (auto& it : old) it.del(it.p);
  }
  r->bags[i].push_back({p, del});
  if (++r->sinceScan >= kScanEvery) {
    r->sinceScan = 0;
    tryAdvance();
    collect(r);
  }
}

void Collect() {
  using namespace detail;
  Record* r = Self();
  // An item just retired needs two advances, so three rounds free it unless a guard, the caller's
  // own included, holds the epoch back.
  for (int i = 0; i < 3; i++) {
    tryAdvance();
    collect(r);
  }
}

}  // namespace korvel::xsync::epoch
