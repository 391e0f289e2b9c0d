// Map: the kernel's concurrent hash map (connection tables, NAT tables, UDP associations). Lookups take no
// lock and never wait, writers lock only the chain of their key, and the table grows and shrinks by a resize in
// which writers that meet it help move buckets. Memory that lock-free readers may still hold (replaced entries,
// old tables) is freed through epoch-based reclamation.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "korvel/common/maphash/maphash.h"
#include "korvel/common/xsync/epoch.h"

namespace korvel::xsync {

enum ComputeOp : intptr_t { ComputeCancel = 0, ComputeUpdate = 1, ComputeDelete = 2 };

struct MapStats {
  intptr_t RootBuckets = 0;
  intptr_t TotalBuckets = 0;
  intptr_t EmptyBuckets = 0;
  intptr_t Capacity = 0;
  intptr_t Size = 0;
  intptr_t Counter = 0;
  intptr_t CounterLen = 0;
  intptr_t MinEntries = 0;
  intptr_t MaxEntries = 0;
  int64_t TotalGrowths = 0;
  int64_t TotalShrinks = 0;

  std::string ToString() const;
};

namespace detail {

constexpr int kEntriesPerBucket = 5;
constexpr intptr_t kDefaultMinTableLen = 32;
// The high bit of the five low bytes of a bucket's meta word, one byte per slot; the upper three
// bytes belong to no slot and must not be marked.
constexpr uint64_t kMetaMask = 0x0000008080808080ull;
// The resize word holds the helper count in bits 0 to 4 and a sequence number above them. An odd
// sequence sets bit 5 and means a resize is running: 0 is idle, 32 is running, 34 is running with
// two helpers, 64 is idle again.
constexpr uint64_t kResizing = 1u << 5;
constexpr uint64_t kHelperMask = 31;

// The process-wide number of writers that may join a resize: clamp(processors - 1, 1, 31).
uint32_t ResizeHelperLimit();

// A blocking lock in one 32-bit word: spins briefly, then sleeps on the word.
class ChainLock {
 public:
  void lock() {
    uint32_t c = 0;
    if (s_.compare_exchange_strong(c, 1, std::memory_order_acquire)) [[likely]]
      return;
    lockSlow();
  }
  void unlock() {
    if (s_.exchange(0, std::memory_order_release) == 2) s_.notify_one();
  }

 private:
  // A thread that has to sleep stores 2 even when it wins the lock, as others may still be asleep;
  // at worst the next unlock makes one needless notify. Taking the lock with 1 there could leave a
  // sleeper that nobody wakes.
  void lockSlow() {
    for (int i = 0; i < 64; i++) {
      uint32_t c = 0;
      if (s_.load(std::memory_order_relaxed) == 0 && s_.compare_exchange_weak(c, 1, std::memory_order_acquire))
        return;
    }
    while (s_.exchange(2, std::memory_order_acquire) != 0) s_.wait(2, std::memory_order_relaxed);
  }
  // 0 is free, 1 is held, 2 is held with a possible sleeper.
  std::atomic<uint32_t> s_{0};
  [[maybe_unused]] uint32_t pad_ = 0;  // keeps the lock at eight bytes in the bucket's layout
};

inline uint64_t broadcast(uint8_t b) { return 0x0101010101010101ull * b; }
// Marks the high bit of each slot byte that is zero. A borrow can also mark a byte of 0x01 just
// above a zero byte (0x0100 gives 0x8080), so callers compare the key as well; a real match is not
// missed.
inline uint64_t markZeroBytes(uint64_t w) { return (w - 0x0101010101010101ull) & ~w & kMetaMask; }
inline unsigned firstMarkedByteIndex(uint64_t w) { return static_cast<unsigned>(__builtin_ctzll(w)) >> 3; }
inline uint64_t setByte(uint64_t w, uint8_t b, unsigned idx) {
  unsigned shift = idx << 3;
  return (w & ~(0xffull << shift)) | (uint64_t(b) << shift);
}

inline uint64_t fold(uint64_t a, uint64_t b) {
  unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}
inline uint64_t hashUint64(uint64_t x, uint64_t seed) {
  x ^= seed;
  x = fold(x, 0x2D358DCCAA6C78A5ull);
  return fold(x, 0x8BB84B93962EACC9ull);
}

// Plain integer key types, chosen by exact type (enums and wrappers go through maphash::Comparable).
template <class K>
constexpr bool isIntKey =
    std::is_same_v<K, signed char> || std::is_same_v<K, unsigned char> || std::is_same_v<K, short> ||
    std::is_same_v<K, unsigned short> || std::is_same_v<K, int> || std::is_same_v<K, unsigned> ||
    std::is_same_v<K, long> || std::is_same_v<K, unsigned long> || std::is_same_v<K, long long> ||
    std::is_same_v<K, unsigned long long>;

// The result must be a power of two, since addSize masks with it. Table lengths are powers of two,
// so 32 buckets give 8 stripes, 16384 give 16, and 32768 or more give 32.
inline intptr_t stripesFor(intptr_t tableLen) { return std::clamp<intptr_t>(tableLen / 1024, 8, 32); }

}  // namespace detail

template <class K, class V>
class Map {
 public:
  Map() = default;
  Map(const Map&) = delete;
  Map& operator=(const Map&) = delete;
  ~Map() {
    // No reader may use a map that is being destroyed; the current table and its entries go at once.
    if (Table* t = table_.load()) freeTable(t, true);
  }

  std::pair<V, bool> Load(const K& key) const {
    // The guard comes before the table pointer is read, or table and entry could be freed during
    // the lookup. The hash uses this table's own seed, since Clear installs a different one.
    epoch::Guard g;
    Table* t = self().current();
    uint64_t h = hashKey(key, t->seed);
    Entry* e = find(&t->buckets[(h >> 7) & (t->len - 1)], key, tagOf(h));
    if (e) return {e->value, true};
    return {V{}, false};
  }

  void Store(const K& key, const V& value) {
    doCompute(
        key, [&](const V&, bool) { return std::pair<V, ComputeOp>(value, ComputeUpdate); }, Mode::noPrecheck, false);
  }

  std::pair<V, bool> LoadOrStore(const K& key, const V& value) {
    return doCompute(
        key,
        [&](const V& old, bool loaded) {
          return loaded ? std::pair<V, ComputeOp>(old, ComputeCancel) : std::pair<V, ComputeOp>(value, ComputeUpdate);
        },
        Mode::returnIfPresent, false);
  }

  // fn runs under the key's chain lock, at most once, and only when the key is absent.
  template <class F>
  std::pair<V, bool> LoadOrStoreFn(const K& key, F&& fn) {
    return doCompute(
        key,
        [&](const V& old, bool loaded) {
          return loaded ? std::pair<V, ComputeOp>(old, ComputeCancel) : std::pair<V, ComputeOp>(fn(), ComputeUpdate);
        },
        Mode::returnIfPresent, false);
  }

  // fn returns (value, cancel); with cancel nothing is stored.
  template <class F>
  std::pair<V, bool> LoadOrCompute(const K& key, F&& fn) {
    return doCompute(
        key,
        [&](const V& old, bool loaded) {
          if (loaded) return std::pair<V, ComputeOp>(old, ComputeCancel);
          auto [v, cancel] = fn();
          if (cancel) return std::pair<V, ComputeOp>(V{}, ComputeCancel);
          return std::pair<V, ComputeOp>(std::move(v), ComputeUpdate);
        },
        Mode::returnIfPresent, false);
  }

  std::pair<V, bool> LoadAndStore(const K& key, const V& value) {
    return doCompute(
        key, [&](const V&, bool) { return std::pair<V, ComputeOp>(value, ComputeUpdate); }, Mode::noPrecheck, false);
  }

  std::pair<V, bool> LoadAndDelete(const K& key) {
    return doCompute(
        key, [](const V& old, bool) { return std::pair<V, ComputeOp>(old, ComputeDelete); }, Mode::returnIfAbsent,
        false);
  }

  void Delete(const K& key) { LoadAndDelete(key); }

  // fn(old value, loaded) -> (new value, ComputeOp), run under the key's chain lock.
  template <class F>
  std::pair<V, bool> Compute(const K& key, F&& fn) {
    return doCompute(
        key, [&](const V& old, bool loaded) { return std::pair<V, ComputeOp>(fn(old, loaded)); }, Mode::noPrecheck,
        true);
  }

  // pred(key, value) -> (delete, stop), run under each chain's lock. Returns the number removed.
  template <class F>
  intptr_t DeleteMatching(F&& pred) {
    epoch::Guard g;
    intptr_t count = 0;
    bool emptied = false;
    for (;;) {
      Table* t = current();
    restart:
      for (intptr_t i = 0; i < t->len; i++) {
        Bucket* root = &t->buckets[i];
        Locked lk(root->mu);
        uint64_t ctl = resizeCtl_.load();
        // The chain must be unlocked before helping, since the transfer locks it too. The walk
        // then starts again at bucket 0 of the new table: removed entries stay counted, and pred
        // may see the survivors again.
        if (ctl & detail::kResizing) {
          lk.unlock();
          helpResize(ctl >> 5);
          t = current();
          goto restart;
        }
        if (table_.load() != t) {
          lk.unlock();
          t = current();
          goto restart;
        }
        intptr_t chain = 0;
        bool stop = false;
        std::vector<Entry*> gone;
        for (Bucket* b = root; b && !stop; b = b->next.load()) {
          for (unsigned s = 0; s < detail::kEntriesPerBucket; s++) {
            Entry* e = b->entries[s].load();
            if (!e) continue;
            auto [del, st] = pred(static_cast<const K&>(e->key), static_cast<const V&>(e->value));
            if (del) {
              uint64_t meta = detail::setByte(b->meta.load(), 0, s);
              b->meta.store(meta);
              b->entries[s].store(nullptr);
              chain++;
              gone.push_back(e);
              if (meta == 0) emptied = true;
            }
            if (st) {
              stop = true;
              break;
            }
          }
        }
        lk.unlock();
        addSize(t, i, -chain);
        for (Entry* e : gone) epoch::RetireDelete(e);
        count += chain;
        if (stop) {
          if (emptied) resize(t, Hint::shrink);
          return count;
        }
      }
      if (emptied) resize(t, Hint::shrink);
      return count;
    }
  }

  intptr_t Size() const {
    epoch::Guard g;
    return static_cast<intptr_t>(sumSize(self().current()));
  }

  // Visits every entry chain by chain; a chain is copied under its lock and visited outside it, so the
  // visitor may use the map. Stops when the visitor returns false.
  template <class F>
  void Range(F&& visit) const {
    // Holding the guard for the whole walk keeps the copied pointers valid after the unlock, but a
    // slow visitor also holds back the epoch, and so the freeing of memory, for other maps in the
    // process.
    epoch::Guard g;
    Table* t = self().current();
    std::vector<Entry*> buf;
    buf.reserve(16 * detail::kEntriesPerBucket);
    // The walk stays on the table it began with. A resize leaves the old chains in place, so
    // changes made after the move are not seen.
    for (intptr_t i = 0; i < t->len; i++) {
      Bucket* root = &t->buckets[i];
      {
        std::lock_guard lk(root->mu);
        for (Bucket* b = root; b; b = b->next.load())
          for (auto& slot : b->entries)
            if (Entry* e = slot.load()) buf.push_back(e);
      }
      for (Entry* e : buf)
        if (!visit(static_cast<const K&>(e->key), static_cast<const V&>(e->value))) return;
      buf.clear();
    }
  }

  // Visits entries without any lock: may miss entries written meanwhile or see a key twice.
  template <class F>
  void RangeRelaxed(F&& visit) const {
    epoch::Guard g;
    Table* t = self().current();
    for (intptr_t i = 0; i < t->len; i++) {
      for (Bucket* b = &t->buckets[i]; b; b = b->next.load()) {
        uint64_t used = b->meta.load() & 0x8080808080808080ull;
        for (; used; used &= used - 1) {
          Entry* e = b->entries[detail::firstMarkedByteIndex(used)].load();
          if (!e) continue;
          if (!visit(static_cast<const K&>(e->key), static_cast<const V&>(e->value))) return;
        }
      }
    }
  }

  // Sequence forms: call the result with a visitor.
  auto All() const {
    return [this](auto&& visit) { this->Range(std::forward<decltype(visit)>(visit)); };
  }
  auto AllRelaxed() const {
    return [this](auto&& visit) { this->RangeRelaxed(std::forward<decltype(visit)>(visit)); };
  }

  // Replaces the table with an empty one with a fresh seed. A resize that is running is helped to its end
  // first; the clear always happens.
  void Clear() {
    epoch::Guard g;
    // resize returns false when it only met another one, so the loop runs until this call's own
    // clear has gone through.
    while (!resize(current(), Hint::clear)) {
    }
  }

  MapStats Stats() const {
    epoch::Guard g;
    MapStats s;
    s.TotalGrowths = totalGrowths_.load();
    s.TotalShrinks = totalShrinks_.load();
    Table* t = self().current();
    s.RootBuckets = t->len;
    s.Counter = static_cast<intptr_t>(sumSize(t));
    s.CounterLen = t->nstripes;
    s.MinEntries = 2147483647;
    s.MaxEntries = 0;
    for (intptr_t i = 0; i < t->len; i++) {
      intptr_t chain = 0;
      for (Bucket* b = &t->buckets[i]; b; b = b->next.load()) {
        s.TotalBuckets++;
        s.Capacity += detail::kEntriesPerBucket;
        intptr_t n = 0;
        for (auto& slot : b->entries)
          if (slot.load()) n++;
        if (n == 0) s.EmptyBuckets++;
        s.Size += n;
        chain += n;
      }
      s.MinEntries = std::min(s.MinEntries, chain);
      s.MaxEntries = std::max(s.MaxEntries, chain);
    }
    return s;
  }

 private:
  // Not changed once linked: an update links a new Entry, so a reader sees the old value or the
  // new one and never a mix.
  struct Entry {
    K key;
    V value;
  };

  // 8 bytes of meta, 40 of entries, 8 of next and 8 of lock make up the 64. A slot's meta byte is
  // 0 when free and the tag, with its high bit set, when taken.
  struct alignas(64) Bucket {
    std::atomic<uint64_t> meta{0};
    std::atomic<Entry*> entries[detail::kEntriesPerBucket] = {};
    std::atomic<Bucket*> next{nullptr};
    detail::ChainLock mu;
  };
  static_assert(sizeof(Bucket) == 64, "a bucket is one cache line");

  struct alignas(64) Stripe {
    std::atomic<int64_t> c{0};
  };

  // len must be a power of two, as chains are picked by masking with len - 1. The destructor frees
  // the root array and the stripes only; overflow buckets and entries are left to freeTable.
  struct Table {
    Table(intptr_t n, uint64_t s)
        : buckets(new Bucket[n]), len(n), size(new Stripe[detail::stripesFor(n)]),
          nstripes(detail::stripesFor(n)), seed(s) {}
    ~Table() {
      delete[] buckets;
      delete[] size;
    }
    Bucket* buckets;
    intptr_t len;
    Stripe* size;
    intptr_t nstripes;
    uint64_t seed;
  };

  enum class Mode { noPrecheck, returnIfPresent, returnIfAbsent };
  enum class Hint : intptr_t { grow = 0, shrink = 1, clear = 2 };

  // std::unique_lock without its extra state; unlocks at scope end unless already unlocked.
  class Locked {
   public:
    explicit Locked(detail::ChainLock& m) : m_(&m) { m_->lock(); }
    ~Locked() {
      if (m_) m_->unlock();
    }
    void unlock() {
      m_->unlock();
      m_ = nullptr;
    }

   private:
    detail::ChainLock* m_;
  };

  static uint64_t hashKey(const K& key, uint64_t seed) {
    if constexpr (detail::isIntKey<K>)
      return detail::hashUint64(static_cast<uint64_t>(key), seed);
    else
      return maphash::Comparable(seed, key);
  }
  // Tag and bucket use different bits of the hash. With h = 0x1234 the tag is 0x80 | 0x34 = 0xB4
  // and h >> 7 is 36, which is bucket 4 of 32 and bucket 36 of 64.
  static uint8_t tagOf(uint64_t h) { return static_cast<uint8_t>(0x80 | (h & 0x7f)); }

  // Takes no lock. The tag narrows the search to a few slots and the key comparison decides.
  // Writers set a tag before its entry and clear it first, so a tagged slot can read as null and
  // is skipped.
  static Entry* find(Bucket* b, const K& key, uint8_t tag) {
    uint64_t w = detail::broadcast(tag);
    for (; b; b = b->next.load()) {
      for (uint64_t m = detail::markZeroBytes(b->meta.load() ^ w); m; m &= m - 1) {
        Entry* e = b->entries[detail::firstMarkedByteIndex(m)].load();
        if (e && e->key == key) return e;
      }
    }
    return nullptr;
  }

  Map& self() const { return const_cast<Map&>(*this); }

  Table* current() {
    Table* t = table_.load();
    if (!t) [[unlikely]] {
      std::call_once(initOnce_, [this] { init(); });
      t = table_.load();
    }
    return t;
  }

  void init() {
    if (minTableLen_ == 0) minTableLen_ = detail::kDefaultMinTableLen;
    auto* t = new Table(minTableLen_, maphash::MakeSeed());
    minTableLen_ = t->len;
    table_.store(t);
  }

  static int64_t sumSize(const Table* t) {
    int64_t s = 0;
    for (intptr_t i = 0; i < t->nstripes; i++) s += t->size[i].c.load();
    return s;
  }
  static void addSize(Table* t, intptr_t bucketIdx, int64_t delta) {
    if (delta != 0) t->size[bucketIdx & (t->nstripes - 1)].c.fetch_add(delta);
  }
  static int64_t growThreshold(intptr_t len) {
    return static_cast<int64_t>(0.75 * (double(detail::kEntriesPerBucket) * double(len)));
  }

  // Finds the key under its chain lock, runs fn at most once and applies its op; a resize met on
  // the way restarts the loop before fn has run. fn must not write to this map: another key may
  // share the locked chain, and a running resize waits for the lock. With reportNewValue an update
  // returns the new value and the flag tells whether the key is present afterwards; without it an
  // update returns the old value and the flag tells whether the key was there before.
  template <class F>
  std::pair<V, bool> doCompute(const K& key, F&& fn, Mode mode, bool reportNewValue) {
    epoch::Guard g;
    for (;;) {
      Table* t = current();
      intptr_t len = t->len;
      uint64_t h = hashKey(key, t->seed);
      intptr_t idx = static_cast<intptr_t>((h >> 7) & static_cast<uint64_t>(len - 1));
      uint8_t tag = tagOf(h);
      Bucket* root = &t->buckets[idx];
      if (mode != Mode::noPrecheck) {
        Entry* e = find(root, key, tag);
        if (mode == Mode::returnIfPresent && e) return {e->value, true};
        if (mode == Mode::returnIfAbsent && !e) return {V{}, false};
      }
      Locked lk(root->mu);
      uint64_t ctl = resizeCtl_.load();
      if (ctl & detail::kResizing) {
        lk.unlock();
        helpResize(ctl >> 5);
        continue;
      }
      // A resize may have ended between reading the table and taking the lock, and a write to the
      // old table would be lost. Seeing no resize and the same table under the lock is enough, as
      // a transfer must take this lock to copy the chain.
      if (table_.load() != t) continue;

      Bucket* hitB = nullptr;
      unsigned hitIdx = 0;
      Entry* hit = nullptr;
      Bucket* freeB = nullptr;
      unsigned freeIdx = 0;
      Bucket* last = root;
      uint64_t w = detail::broadcast(tag);
      // The search does not stop at a free slot: the key may sit further down the chain, and would
      // then be stored twice.
      for (Bucket* b = root; b && !hit; b = b->next.load()) {
        last = b;
        uint64_t meta = b->meta.load();
        for (uint64_t m = detail::markZeroBytes(meta ^ w); m; m &= m - 1) {
          unsigned s = detail::firstMarkedByteIndex(m);
          Entry* e = b->entries[s].load();
          if (e && e->key == key) {
            hit = e;
            hitB = b;
            hitIdx = s;
            break;
          }
        }
        if (!freeB) {
          uint64_t free = ~meta & detail::kMetaMask;
          if (free) {
            freeB = b;
            freeIdx = detail::firstMarkedByteIndex(free);
          }
        }
      }

      if (hit) {
        auto [nv, op] = fn(static_cast<const V&>(hit->value), true);
        switch (op) {
          case ComputeUpdate: {
            auto* ne = new Entry{hit->key, nv};
            V old = hit->value;
            hitB->entries[hitIdx].store(ne);
            lk.unlock();
            epoch::RetireDelete(hit);
            if (reportNewValue) return {std::move(nv), true};
            return {std::move(old), true};
          }
          case ComputeDelete: {
            V old = hit->value;
            uint64_t meta = detail::setByte(hitB->meta.load(), 0, hitIdx);
            hitB->meta.store(meta);
            hitB->entries[hitIdx].store(nullptr);
            lk.unlock();
            addSize(t, idx, -1);
            epoch::RetireDelete(hit);
            if (meta == 0) resize(t, Hint::shrink);
            return {std::move(old), !reportNewValue};
          }
          default:
            return {hit->value, true};
        }
      }

      // A full chain alone only adds an overflow bucket; the table grows if it is also over three
      // quarters of its root slots. With 32 buckets the threshold is 120, so a full chain is
      // extended at 100 entries and triggers a grow at 121.
      if (!freeB && sumSize(t) > growThreshold(len)) {
        lk.unlock();
        resize(t, Hint::grow);
        continue;
      }
      auto [nv, op] = fn(V{}, false);
      if (op != ComputeUpdate) return {V{}, false};
      auto* ne = new Entry{key, nv};
      if (freeB) {
        freeB->meta.store(detail::setByte(freeB->meta.load(), tag, freeIdx));
        freeB->entries[freeIdx].store(ne);
      } else {
        // Filled before it is linked, so readers never meet a half-built bucket.
        auto* nb = new Bucket;
        nb->meta.store(tag);
        nb->entries[0].store(ne);
        last->next.store(nb);
      }
      lk.unlock();
      addSize(t, idx, 1);
      return {std::move(nv), reportNewValue};
    }
  }

  // Returns true when this call performed the resize.
  bool resize(Table* known, Hint hint) {
    if (hint == Hint::shrink) {
      // A shrink needs the size to be at most 1/128 of the root slots, far below the grow
      // threshold, so the table does not swing back and forth: 1024 buckets shrink at 40 entries
      // or fewer.
      if (growOnly_ || known->len == minTableLen_ || sumSize(known) > ((known->len * 5) >> 7)) return false;
    }
    uint64_t ctl = resizeCtl_.load();
    if (ctl & detail::kResizing) {
      helpResize(ctl >> 5);
      return false;
    }
    uint64_t startFrom = ctl & ~detail::kHelperMask;
    // Moving the sequence from even to odd claims the resize, and the one thread that wins the
    // exchange owns it. From 0 the word goes to 32 while running and to endWord, 64, when done.
    if (!resizeCtl_.compare_exchange_strong(startFrom, startFrom + 32)) {
      helpResize(ctl >> 5);
      return false;
    }
    uint64_t seq = ctl >> 5;
    uint64_t endWord = (seq + 2) << 5;
    Table* o = table_.load();
    intptr_t L = o->len;
    Table* n = nullptr;
    switch (hint) {
      case Hint::grow:
        totalGrowths_.fetch_add(1);
        // Keeping the seed makes bucket i of the old table split into i and i + L only; a new seed
        // would scatter the entries and let two threads write one new chain.
        n = new Table(2 * L, o->seed);
        break;
      case Hint::shrink:
        // Checked again now that the resize is claimed, since the size or the table may have
        // changed. On refusal a plain store ends it: nextTable_ is still null, so no helper has
        // joined.
        if (!(minTableLen_ < L && sumSize(o) <= ((L * 5) >> 7))) {
          std::lock_guard lk(resizeMu_);
          resizeCtl_.store(endWord);
          resizeCond_.notify_all();
          return false;
        }
        totalShrinks_.fetch_add(1);
        n = new Table(L / 2, o->seed);
        break;
      case Hint::clear:
        n = new Table(minTableLen_, maphash::MakeSeed());
        break;
      default:
        throw std::logic_error("unexpected resize hint: " + std::to_string(static_cast<intptr_t>(hint)));
    }
    if (hint != Hint::clear) {
      // Reset before nextTable_ is published, because helpers take chunks as soon as they see that
      // pointer; a later reset could hand out the same chunk twice.
      resizeIdx_.store(0);
      nextTable_.store(n);
      transfer(o, n);
    }
    while (resizeCtl_.load() & detail::kHelperMask) std::this_thread::yield();
    // The helper count has reached zero, so after a grow or shrink the chunks are all moved and
    // the helpers' relaxed stores are visible; only then may readers be given the new table.
    table_.store(n);
    nextTable_.store(nullptr);
    {
      std::lock_guard lk(resizeMu_);
      for (;;) {
        uint64_t started = (seq + 1) << 5;
        // A late helper may raise the count for a moment, then find the pair of tables changed and
        // leave, so the exchange is repeated until the count is zero.
        if (resizeCtl_.compare_exchange_strong(started, endWord)) break;
        std::this_thread::yield();
      }
      resizeCond_.notify_all();
    }
    // A grow or shrink shares its entries with the new table; a clear drops them with the old one.
    if (hint == Hint::clear)
      epoch::Retire(o, [](void* p) { freeTable(static_cast<Table*>(p), true); });
    else
      epoch::Retire(o, [](void* p) { freeTable(static_cast<Table*>(p), false); });
    return true;
  }

  void helpResize(uint64_t seq) {
    for (;;) {
      Table* t = table_.load();
      Table* n = nextTable_.load();
      if ((resizeCtl_.load() >> 5) != seq) return;
      // The new table is not published yet, is already installed, or, for a clear, will not be
      // published at all; the sequence check above ends the wait.
      if (!n || n == t) {
        std::this_thread::yield();
        continue;
      }
      uint64_t w = resizeCtl_.load();
      // Joins only while the count is below the limit, as a count beyond 31 would carry into the
      // resizing bit. A thread that finds no place just waits.
      while ((w >> 5) == seq && (w & detail::kHelperMask) < detail::ResizeHelperLimit()) {
        if (resizeCtl_.compare_exchange_weak(w, w + 1)) {
          // The pair read above must still be this resize's: a stale pair would copy old buckets.
          if (table_.load() == t && nextTable_.load() == n) transfer(t, n);
          resizeCtl_.fetch_sub(1);
          break;
        }
      }
      waitForResize();
      return;
    }
  }

  void waitForResize() {
    std::unique_lock lk(resizeMu_);
    resizeCond_.wait(lk, [this] { return (resizeCtl_.load() & detail::kResizing) == 0; });
  }

  // Threads take chunks of chain indexes from resizeIdx_ until none are left. A grow from 32 to 64
  // sends chain i to i and i + 32; a shrink from 64 to 32 handles chains i and i + 32 in one go,
  // so each new chain is filled by one thread.
  void transfer(Table* o, Table* n) {
    intptr_t L = o->len, M = n->len;
    intptr_t step = std::min(L, M);
    intptr_t chunk = std::max<intptr_t>(64, (L / 8) / detail::ResizeHelperLimit());
    for (;;) {
      intptr_t start = resizeIdx_.fetch_add(chunk);
      if (start >= step) return;
      intptr_t end = std::min(start + chunk, step);
      int64_t moved = 0;
      for (intptr_t i = start; i < end; i++)
        for (intptr_t j = i; j < L; j += step) moved += transferBucketUnsafe(&o->buckets[j], n);
      // Counts come from the entries moved, so a writer that unlocked before the move and updates
      // the old table's stripes late causes no error. Any stripe will do, as only the sum is read.
      n->size[start & (n->nstripes - 1)].c.fetch_add(moved);
    }
  }

  static int64_t transferBucketUnsafe(Bucket* root, Table* n) {
    // Waits for a writer still inside the chain; later ones see the resizing bit under the same
    // lock and turn away. The old chain is only read, as lock-free readers may be on it.
    std::lock_guard lk(root->mu);
    int64_t count = 0;
    for (Bucket* b = root; b; b = b->next.load()) {
      for (auto& slot : b->entries) {
        Entry* e = slot.load();
        if (!e) continue;
        uint64_t h = hashKey(e->key, n->seed);
        appendToBucket(tagOf(h), e, &n->buckets[(h >> 7) & static_cast<uint64_t>(n->len - 1)]);
        count++;
      }
    }
    return count;
  }

  // The new table is not visible yet and each of its chains has one writer: relaxed stores suffice.
  static void appendToBucket(uint8_t tag, Entry* e, Bucket* b) {
    constexpr auto rx = std::memory_order_relaxed;
    for (;;) {
      for (unsigned s = 0; s < detail::kEntriesPerBucket; s++) {
        if (!b->entries[s].load(rx)) {
          b->meta.store(detail::setByte(b->meta.load(rx), tag, s), rx);
          b->entries[s].store(e, rx);
          return;
        }
      }
      Bucket* nx = b->next.load(rx);
      if (!nx) {
        auto* nb = new Bucket;
        nb->meta.store(tag, rx);
        nb->entries[0].store(e, rx);
        b->next.store(nb, rx);
        return;
      }
      b = nx;
    }
  }

  // Overflow buckets were allocated one by one, while roots belong to the array that ~Table
  // deletes. Entries are freed only for a clear or at the map's end; after a grow or shrink the
  // new table holds the same ones.
  static void freeTable(Table* t, bool withEntries) {
    for (intptr_t i = 0; i < t->len; i++) {
      Bucket* root = &t->buckets[i];
      for (Bucket* b = root; b;) {
        if (withEntries)
          for (auto& slot : b->entries) delete slot.load(std::memory_order_relaxed);
        Bucket* nx = b->next.load(std::memory_order_relaxed);
        if (b != root) delete b;
        b = nx;
      }
    }
    delete t;
  }

  std::once_flag initOnce_;
  std::atomic<int64_t> totalGrowths_{0};
  std::atomic<int64_t> totalShrinks_{0};
  std::atomic<Table*> table_{nullptr};
  std::atomic<Table*> nextTable_{nullptr};
  std::atomic<uint64_t> resizeCtl_{0};
  std::mutex resizeMu_;
  std::condition_variable resizeCond_;
  // Next chain index to hand out in transfer. It runs past the end, since a thread adds a chunk
  // before it checks.
  std::atomic<intptr_t> resizeIdx_{0};
  // Set by init; Clear returns to this length and a shrink does not go below it.
  intptr_t minTableLen_ = 0;
  bool growOnly_ = false;
};

}  // namespace korvel::xsync
