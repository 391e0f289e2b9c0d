// A map that remembers the order in which its keys were first inserted. Look-ups, inserts, deletes and
// moves take constant time. Not guarded: one task at a time (the configuration builds it, then only reads).
#pragma once

#include <expected>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "korvel/common/base/format.h"

namespace korvel::orderedmap {

// Returned by the moving methods when a key is absent. It holds its own copy of the key.
template <class K>
struct KeyNotFoundError {
  K MissingKey;
  std::string Text() const { return Sprintf("missing key: %v", MissingKey); }
};

template <class K, class V>
class OrderedMap;

// One entry, shared by the map's list and by callers that got it from GetPair, Oldest or Newest.
// It knows its own place in the list, so a walk steps from pair to pair without a look-up. Value
// may be changed through the pair, but Key must not: the table holds a separate copy and would
// still find the entry under the old key.
template <class K, class V>
class Pair {
 public:
  K Key;
  V Value;

  // The neighbour towards the newest (Next) or oldest (Prev) end; null at the end or once deleted.
  std::shared_ptr<Pair> Next() const {
    if (!list_) return nullptr;
    auto it = std::next(element_);
    return it == list_->end() ? nullptr : *it;
  }
  std::shared_ptr<Pair> Prev() const {
    // The first element is tested before stepping back, because std::prev on begin() is undefined.
    if (!list_ || element_ == list_->begin()) return nullptr;
    return *std::prev(element_);
  }

 private:
  friend class OrderedMap<K, V>;
  using List = std::list<std::shared_ptr<Pair>>;
  // Points at the list object of the owning map, so Next and Prev may be called only while that
  // list exists.
  List* list_ = nullptr;  // null once the pair was deleted
  typename List::iterator element_;
};

struct Capacity {
  size_t n;
};
template <class K, class V>
struct InitialData {
  std::vector<std::pair<K, V>> pairs;
};

template <class K, class V>
class OrderedMap {
 public:
  using PairPtr = std::shared_ptr<Pair<K, V>>;

  // A map with no table yet: Len is 0, its JSON form is null; the readers and Set create the table.
  OrderedMap() = default;
  OrderedMap(const OrderedMap&) = delete;
  OrderedMap& operator=(const OrderedMap&) = delete;

  static OrderedMap New() {
    OrderedMap m;
    m.initialize(0);
    return m;
  }
  static OrderedMap New(size_t capacity) {
    OrderedMap m;
    m.initialize(capacity);
    return m;
  }
  // Options: Capacity{n} and/or InitialData{...}, set in their order.
  template <class... Opts>
    requires(sizeof...(Opts) > 0 && ((std::same_as<Opts, Capacity> || std::same_as<Opts, InitialData<K, V>>) && ...))
  static OrderedMap New(const Opts&... opts) {
    OrderedMap m;
    // Capacities are gathered before the table is made, and the pairs go in afterwards. Of several
    // Capacity options the last one counts.
    size_t cap = 0;
    ((apply(cap, opts)), ...);
    m.initialize(cap);
    (m.addInitial(opts), ...);
    return m;
  }
  OrderedMap(OrderedMap&& o) noexcept { *this = std::move(o); }
  // The list object itself changes hands and keeps its address, so the list_ and element_ of
  // existing pairs stay right without being touched.
  OrderedMap& operator=(OrderedMap&& o) noexcept {
    pairs_ = std::move(o.pairs_);
    list_ = std::move(o.list_);
    initialized_ = o.initialized_;
    o.initialized_ = false;
    return *this;
  }

  bool Initialized() const { return initialized_; }

  // Returns a copy of the value, or V{} and false. On a map with no table the look-up finds
  // nothing, so the null list_ is never reached.
  std::pair<V, bool> Get(const K& key) const {
    auto it = pairs_.find(key);
    if (it == pairs_.end()) return {V{}, false};
    return {(*it->second)->Value, true};
  }
  std::pair<V, bool> Load(const K& key) const { return Get(key); }
  V Value(const K& key) const { return Get(key).first; }
  PairPtr GetPair(const K& key) const {
    auto it = pairs_.find(key);
    return it == pairs_.end() ? nullptr : *it->second;
  }

  // The previous value and true when the key was present (it keeps its place); else a new newest pair.
  std::pair<V, bool> Set(K key, V value) {
    if (!initialized_) initialize(0);
    auto it = pairs_.find(key);
    if (it != pairs_.end()) {
      // Only the value is swapped; the list is left alone, which is why an overwritten key keeps
      // its place.
      V old = std::exchange((*it->second)->Value, std::move(value));
      return {std::move(old), true};
    }
    auto p = std::make_shared<Pair<K, V>>();
    p->Key = key;
    p->Value = std::move(value);
    list_->push_back(p);
    p->list_ = list_.get();
    // The iterator exists only after push_back. The pair and the table both store it.
    p->element_ = std::prev(list_->end());
    pairs_.emplace(std::move(key), p->element_);
    return {V{}, false};
  }
  std::pair<V, bool> Store(K key, V value) { return Set(std::move(key), std::move(value)); }
  void AddPairs(const std::vector<std::pair<K, V>>& pairs) {
    for (const auto& [k, v] : pairs) Set(k, v);
  }

  std::pair<V, bool> Delete(const K& key) {
    auto it = pairs_.find(key);
    if (it == pairs_.end()) return {V{}, false};
    // Keeps the pair alive through both erasures, so its value can still be moved out. The list
    // node goes first because its iterator is read from the table entry.
    PairPtr p = *it->second;
    list_->erase(it->second);
    pairs_.erase(it);
    // Callers may still hold the pair; from here its Next and Prev return null.
    p->list_ = nullptr;
    return {std::move(p->Value), true};
  }

  size_t Len() const { return pairs_.size(); }
  PairPtr Oldest() const { return list_ && !list_->empty() ? list_->front() : nullptr; }
  PairPtr Newest() const { return list_ && !list_->empty() ? list_->back() : nullptr; }

  std::expected<V, KeyNotFoundError<K>> GetAndMoveToBack(const K& key) {
    auto it = pairs_.find(key);
    if (it == pairs_.end()) return std::unexpected(KeyNotFoundError<K>{key});
    // splice relinks the node without copying it, so the iterators in the table and in the pair
    // stay valid.
    list_->splice(list_->end(), *list_, it->second);
    return (*it->second)->Value;
  }
  std::expected<V, KeyNotFoundError<K>> GetAndMoveToFront(const K& key) {
    auto it = pairs_.find(key);
    if (it == pairs_.end()) return std::unexpected(KeyNotFoundError<K>{key});
    list_->splice(list_->begin(), *list_, it->second);
    return (*it->second)->Value;
  }
  std::expected<void, KeyNotFoundError<K>> MoveToBack(const K& key) {
    auto r = GetAndMoveToBack(key);
    if (!r) return std::unexpected(r.error());
    return {};
  }
  std::expected<void, KeyNotFoundError<K>> MoveToFront(const K& key) {
    auto r = GetAndMoveToFront(key);
    if (!r) return std::unexpected(r.error());
    return {};
  }
  std::expected<void, KeyNotFoundError<K>> MoveBefore(const K& key, const K& mark) { return move(key, mark, false); }
  std::expected<void, KeyNotFoundError<K>> MoveAfter(const K& key, const K& mark) { return move(key, mark, true); }

 private:
  using List = std::list<PairPtr>;

  static void apply(size_t& cap, const Capacity& c) { cap = c.n; }
  static void apply(size_t&, const InitialData<K, V>&) {}
  void addInitial(const Capacity&) {}
  void addInitial(const InitialData<K, V>& d) { AddPairs(d.pairs); }

  // Does not clear pairs_, so it must run only while the table is empty. The capacity only
  // reserves room.
  void initialize(size_t capacity) {
    list_ = std::make_unique<List>();
    pairs_.reserve(capacity);
    initialized_ = true;
  }

  // Both keys are looked up before anything changes, so a missing one leaves the order as it was.
  // With a, b, c, moving a after b splices it in front of c and gives b, a, c.
  std::expected<void, KeyNotFoundError<K>> move(const K& key, const K& mark, bool after) {
    auto a = pairs_.find(key);
    if (a == pairs_.end()) return std::unexpected(KeyNotFoundError<K>{key});
    auto b = pairs_.find(mark);
    if (b == pairs_.end()) return std::unexpected(KeyNotFoundError<K>{mark});
    if (a->second == b->second) return {};
    list_->splice(after ? std::next(b->second) : b->second, *list_, a->second);
    return {};
  }

  template <class, class>
  friend struct Codec;

  // Maps each key to its node in list_. Set and Delete must change both together, while the moves
  // change only the list.
  std::unordered_map<K, typename List::iterator> pairs_;
  std::unique_ptr<List> list_;
  bool initialized_ = false;
};

}  // namespace korvel::orderedmap
