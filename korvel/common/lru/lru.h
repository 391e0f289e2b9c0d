// LruCache: a bounded cache with least-recently-used eviction, optional per-entry ages in whole seconds of the
// wall clock (optionally renewed on read), a stale mode that hands out expired entries, and an evict callback.
// Nothing runs by itself: expired entries leave when an operation meets them. One lock guards everything; the
// functions a caller hands in run under it and must not call back into the same cache.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <tuple>
#include <unordered_map>
#include <utility>

namespace korvel::lru {

using Clock = std::function<std::chrono::system_clock::time_point()>;

template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
class LruCache {
 public:
  using EvictCallback = std::function<void(const K&, const V&)>;
  using Option = std::function<void(LruCache&)>;
  using TimePoint = std::chrono::system_clock::time_point;

  explicit LruCache(std::initializer_list<Option> options = {}) {
    for (const auto& o : options) o(*this);
  }
  LruCache(const LruCache&) = delete;
  LruCache& operator=(const LruCache&) = delete;

  static Option WithEvict(EvictCallback cb) {
    return [cb = std::move(cb)](LruCache& c) { c.onEvict_ = cb; };
  }
  static Option WithUpdateAgeOnGet() {
    return [](LruCache& c) { c.updateAgeOnGet_ = true; };
  }
  static Option WithAge(int64_t seconds) {
    return [seconds](LruCache& c) { c.maxAge_ = seconds; };
  }
  static Option WithSize(int size) {
    return [size](LruCache& c) { c.maxSize_ = size; };
  }
  static Option WithStale(bool stale) {
    return [stale](LruCache& c) { c.staleReturn_ = stale; };
  }
  // The wall clock the ages are read from (tests run in virtual time).
  static Option WithClock(Clock clock) {
    return [clock = std::move(clock)](LruCache& c) { c.clock_ = clock; };
  }

  std::pair<V, bool> Get(const K& key) {
    std::lock_guard lk(mu_);
    if (Entry* e = get(key)) return {e->value, true};
    return {V{}, false};
  }

  // Get without the copy of the value: whether the key is there, counted as recently used.
  bool Touch(const K& key) {
    std::lock_guard lk(mu_);
    return get(key) != nullptr;
  }

  std::tuple<V, TimePoint, bool> GetWithExpire(const K& key) {
    std::lock_guard lk(mu_);
    if (Entry* e = get(key)) return {e->value, fromUnix(e->expires), true};
    return {V{}, TimePoint{}, false};
  }

  // The constructor runs under the lock, only when the key is absent or expired.
  template <class F>
  std::pair<V, bool> GetOrStore(const K& key, F&& constructor) {
    std::lock_guard lk(mu_);
    if (Entry* e = get(key)) return {e->value, true};
    V v = constructor();
    set(key, v);
    return {std::move(v), false};
  }

  // Checks presence only: no age check, no move, no renewal.
  bool Exist(const K& key) {
    std::lock_guard lk(mu_);
    return cache_.contains(key);
  }

  void Set(const K& key, const V& value) {
    std::lock_guard lk(mu_);
    set(key, value);
  }

  void SetWithExpire(const K& key, const V& value, TimePoint expires) {
    std::lock_guard lk(mu_);
    setWithExpire(key, value, toUnix(expires));
  }

  // fn(old value, loaded) -> (new value, delete); returns (new value, true) when stored, (zero, false) when
  // deleted.
  template <class F>
  std::pair<V, bool> Compute(const K& key, F&& fn) {
    std::lock_guard lk(mu_);
    Entry* e = get(key);
    bool loaded = e != nullptr;
    V old = loaded ? e->value : V{};
    auto [nv, del] = fn(static_cast<const V&>(old), loaded);
    if (del) {
      if (loaded) {
        if (auto it = cache_.find(key); it != cache_.end()) deleteElement(it->second);
      }
      return {V{}, false};
    }
    set(key, nv);
    return {std::move(nv), true};
  }

  void Delete(const K& key) {
    std::lock_guard lk(mu_);
    if (auto it = cache_.find(key); it != cache_.end()) deleteElement(it->second);
  }

  void Clear() {
    std::lock_guard lk(mu_);
    lru_.clear();
    cache_.clear();
  }

  // Copies the entries, in order, into dst; both caches then share the entry records. dst's old entries go
  // without callbacks and its size limit is not applied now.
  void CloneTo(LruCache& dst) {
    std::lock_guard lk(mu_);
    std::lock_guard lk2(dst.mu_);
    dst.lru_.clear();
    dst.cache_.clear();
    for (const auto& e : lru_) {
      dst.lru_.push_back(e);
      dst.cache_[e->key] = std::prev(dst.lru_.end());
    }
  }

 private:
  struct Entry {
    K key;
    V value;
    int64_t expires;
  };
  using List = std::list<std::shared_ptr<Entry>>;
  using Elem = typename List::iterator;

  int64_t now() const { return toUnix(clock_ ? clock_() : std::chrono::system_clock::now()); }
  static int64_t toUnix(TimePoint t) {
    return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  }
  static TimePoint fromUnix(int64_t s) { return TimePoint(std::chrono::seconds(s)); }
  bool ages() const { return !staleReturn_ && maxAge_ > 0; }

  void deleteElement(Elem el) {
    std::shared_ptr<Entry> e = *el;
    lru_.erase(el);
    cache_.erase(e->key);
    if (onEvict_) onEvict_(e->key, e->value);
  }

  void maybeDeleteOldest() {
    if (!ages()) return;
    int64_t n = now();
    while (!lru_.empty() && lru_.front()->expires <= n) deleteElement(lru_.begin());
  }

  Entry* get(const K& key) {
    auto it = cache_.find(key);
    if (it == cache_.end()) return nullptr;
    Elem el = it->second;
    if (ages() && (*el)->expires <= now()) {
      deleteElement(el);
      maybeDeleteOldest();
      return nullptr;
    }
    lru_.splice(lru_.end(), lru_, el);
    if (maxAge_ > 0 && updateAgeOnGet_) (*el)->expires = now() + maxAge_;
    return el->get();
  }

  void set(const K& key, const V& value) {
    setWithExpire(key, value, maxAge_ > 0 ? now() + maxAge_ : 0);
  }

  void setWithExpire(const K& key, const V& value, int64_t expires) {
    if (auto it = cache_.find(key); it != cache_.end()) {
      Elem el = it->second;
      lru_.splice(lru_.end(), lru_, el);
      (*el)->value = value;
      (*el)->expires = expires;
    } else {
      lru_.push_back(std::make_shared<Entry>(Entry{key, value, expires}));
      cache_.emplace(key, std::prev(lru_.end()));
      if (maxSize_ > 0 && static_cast<int64_t>(lru_.size()) > maxSize_) deleteElement(lru_.begin());
    }
    maybeDeleteOldest();
  }

  int64_t maxAge_ = 0;
  int maxSize_ = 0;
  std::mutex mu_;
  std::unordered_map<K, Elem, Hash, Eq> cache_;
  List lru_;
  bool updateAgeOnGet_ = false;
  bool staleReturn_ = false;
  EvictCallback onEvict_;
  Clock clock_;
};

}  // namespace korvel::lru
