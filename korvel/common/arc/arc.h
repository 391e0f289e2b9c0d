// ARC: an adaptive replacement cache of up to c entries with values (t1: seen once, t2: seen again) and up to c
// remembered keys without values (ghost lists b1, b2). A ghost hit moves the target size p of t1 towards the
// list whose ghost was hit. Entries carry an expiry second that the cache stores and reports but never checks.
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

namespace korvel::arc {

template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
class ARC {
 public:
  using Option = std::function<void(ARC&)>;
  using TimePoint = std::chrono::system_clock::time_point;

  explicit ARC(std::initializer_list<Option> options = {}) {
    for (const auto& o : options) o(*this);
  }
  ARC(const ARC&) = delete;
  ARC& operator=(const ARC&) = delete;

  static Option WithSize(int64_t size) {
    return [size](ARC& a) { a.c_ = size; };
  }

  std::pair<V, bool> Get(const K& key) {
    std::lock_guard lk(mutex_);
    if (Entry* e = get(key)) return {e->value, true};
    return {V{}, false};
  }

  std::tuple<V, TimePoint, bool> GetWithExpire(const K& key) {
    std::lock_guard lk(mutex_);
    if (Entry* e = get(key)) return {e->value, TimePoint(std::chrono::seconds(e->expires)), true};
    return {V{}, TimePoint{}, false};
  }

  void Set(const K& key, const V& value) {
    std::lock_guard lk(mutex_);
    setWithExpire(key, value, 0);
  }

  void SetWithExpire(const K& key, const V& value, TimePoint expires) {
    std::lock_guard lk(mutex_);
    setWithExpire(key, value, std::chrono::floor<std::chrono::seconds>(expires.time_since_epoch()).count());
  }

  int64_t Len() {
    std::lock_guard lk(mutex_);
    return len_;
  }

  void Clear() {
    std::lock_guard lk(mutex_);
    p_ = 0;
    for (auto* l : {&t1_, &b1_, &t2_, &b2_}) l->clear();
    len_ = 0;
    cache_.clear();
  }

 private:
  friend struct ArcPeer;  // test access to the lists

  struct Entry;
  using List = std::list<Entry*>;
  struct Entry {
    K key;
    V value{};
    List* ll = nullptr;
    typename List::iterator el{};
    bool ghost = false;
    int64_t expires = 0;
  };

  static int64_t size(const List& l) { return static_cast<int64_t>(l.size()); }

  void setMRU(Entry* e, List& target) {
    if (e->ll) e->ll->erase(e->el);
    target.push_front(e);
    e->ll = &target;
    e->el = target.begin();
  }

  void delLRU(List& l) {
    Entry* e = l.back();
    l.pop_back();
    if (&l == &t1_) len_--;
    cache_.erase(e->key);  // frees e
  }

  void replace(Entry* req) {
    Entry* victim;
    List* ghostList;
    if (!t1_.empty() && (size(t1_) > p_ || (req->ll == &b2_ && size(t1_) == p_))) {
      victim = t1_.back();
      ghostList = &b1_;
    } else {
      victim = t2_.back();
      ghostList = &b2_;
    }
    if (!victim->ghost) len_--;
    victim->value = V{};
    victim->ghost = true;
    setMRU(victim, *ghostList);
  }

  void req(Entry* e) {
    if (e->ll == &t1_ || e->ll == &t2_) {
      setMRU(e, t2_);
    } else if (e->ll == &b1_) {
      int64_t d = size(b1_) >= size(b2_) ? 1 : size(b2_) / size(b1_);
      p_ = std::min(p_ + d, c_);
      replace(e);
      setMRU(e, t2_);
    } else if (e->ll == &b2_) {
      int64_t d = size(b2_) >= size(b1_) ? 1 : size(b1_) / size(b2_);
      p_ = std::max<int64_t>(p_ - d, 0);
      replace(e);
      setMRU(e, t2_);
    } else {
      int64_t l1 = size(t1_) + size(b1_);
      int64_t all = l1 + size(t2_) + size(b2_);
      // A capacity of 0 is treated like a negative one: nothing is ever replaced.
      if (l1 == c_ && c_ > 0) {
        if (size(t1_) < c_) {
          delLRU(b1_);
          replace(e);
        } else {
          delLRU(t1_);
        }
      } else if (l1 < c_ && all >= c_) {
        if (all == 2 * c_) delLRU(b2_);
        replace(e);
      }
      setMRU(e, t1_);
    }
  }

  Entry* get(const K& key) {
    auto it = cache_.find(key);
    if (it == cache_.end()) return nullptr;
    Entry* e = &it->second;
    req(e);
    return e->ghost ? nullptr : e;
  }

  void setWithExpire(const K& key, const V& value, int64_t expires) {
    if (auto it = cache_.find(key); it != cache_.end()) {
      Entry* e = &it->second;
      if (e->ghost) len_++;
      e->value = value;
      e->ghost = false;
      e->expires = expires;
      req(e);
      return;
    }
    len_++;
    // The node is made first so that the list positions refer to its final address; req cannot meet it in
    // the lists it trims.
    auto [it, _] = cache_.try_emplace(key);
    Entry* e = &it->second;
    e->key = key;
    e->value = value;
    e->expires = expires;
    req(e);
  }

  int64_t p_ = 0;
  int64_t c_ = 0;
  List t1_, b1_, t2_, b2_;
  std::mutex mutex_;
  int64_t len_ = 0;
  std::unordered_map<K, Entry, Hash, Eq> cache_;
};

}  // namespace korvel::arc
