// An ordered map from 64-bit keys to values, kept as a skip list of at most 40 levels: the client pool's index
// of idle sessions, newest first.
#pragma once

#include <array>
#include <bit>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <utility>

namespace korvel::anytls::skiplist {

inline constexpr int MaxLevel = 40;

template <class V>
class SkipList {
  struct node {
    uint64_t key;
    V value;
    std::array<node*, MaxLevel> next{};
  };

 public:
  SkipList() : rng_(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch()).count())) {}
  SkipList(const SkipList&) = delete;
  SkipList& operator=(const SkipList&) = delete;
  ~SkipList() { Clear(); }

  size_t Len() const { return len_; }
  bool IsEmpty() const { return len_ == 0; }

  // An existing key gets the new value.
  void Insert(uint64_t key, V value) {
    std::array<node*, MaxLevel> prev;
    node* x = &head_;
    for (int i = level_ - 1; i >= 0; --i) {
      while (x->next[i] && x->next[i]->key < key) x = x->next[i];
      prev[i] = x;
    }
    if (x->next[0] && x->next[0]->key == key) {
      x->next[0]->value = std::move(value);
      return;
    }
    int lv = randomLevel();
    for (int i = level_; i < lv; ++i) prev[i] = &head_;
    if (lv > level_) level_ = lv;
    auto* n = new node{key, std::move(value)};
    for (int i = 0; i < lv; ++i) {
      n->next[i] = prev[i]->next[i];
      prev[i]->next[i] = n;
    }
    ++len_;
  }

  // Whether the key was there.
  bool Remove(uint64_t key) {
    std::array<node*, MaxLevel> prev;
    node* x = &head_;
    for (int i = level_ - 1; i >= 0; --i) {
      while (x->next[i] && x->next[i]->key < key) x = x->next[i];
      prev[i] = x;
    }
    node* n = x->next[0];
    if (!n || n->key != key) return false;
    for (int i = 0; i < level_; ++i) {
      if (prev[i]->next[i] != n) break;
      prev[i]->next[i] = n->next[i];
    }
    delete n;
    --len_;
    while (level_ > 1 && !head_.next[level_ - 1]) --level_;
    return true;
  }

  V* Find(uint64_t key) {
    node* n = lowerBound(key);
    return n && n->key == key ? &n->value : nullptr;
  }
  bool Has(uint64_t key) { return Find(key) != nullptr; }

  void Clear() {
    for (node* n = head_.next[0]; n;) {
      node* next = n->next[0];
      delete n;
      n = next;
    }
    head_.next.fill(nullptr);
    len_ = 0;
    level_ = 1;
  }

  // Ascending order; the visitor returns false to stop.
  void ForEach(const std::function<bool(uint64_t, V&)>& visit) { forEachFrom(head_.next[0], visit); }
  // From the first key not below lo.
  void ForEachFrom(uint64_t lo, const std::function<bool(uint64_t, V&)>& visit) { forEachFrom(lowerBound(lo), visit); }
  // Keys in [lo, hi).
  void ForEachRange(uint64_t lo, uint64_t hi, const std::function<bool(uint64_t, V&)>& visit) {
    forEachFrom(lowerBound(lo), [&](uint64_t k, V& v) { return k < hi && visit(k, v); });
  }
  // The first entry, or none.
  std::optional<std::pair<uint64_t, V*>> First() {
    if (!head_.next[0]) return std::nullopt;
    return std::pair{head_.next[0]->key, &head_.next[0]->value};
  }

  int level() const { return level_; }

 private:
  node* lowerBound(uint64_t key) {
    node* x = &head_;
    for (int i = level_ - 1; i >= 0; --i)
      while (x->next[i] && x->next[i]->key < key) x = x->next[i];
    return x->next[0];
  }
  static void forEachFrom(node* n, const std::function<bool(uint64_t, V&)>& visit) {
    while (n) {
      node* next = n->next[0];
      if (!visit(n->key, n->value)) return;
      n = next;
    }
  }
  // Level 1 with probability 1/2, 2 with 1/4, ...; kept low while the list is small.
  int randomLevel() {
    constexpr uint64_t mod = (uint64_t{1} << MaxLevel) - 1;
    uint64_t k = rng_() % mod;
    int lv = MaxLevel + 1 - std::bit_width(k);
    if (lv > MaxLevel) lv = MaxLevel;
    while (lv > 3 && (uint64_t{1} << (lv - 3)) > len_) --lv;
    return lv;
  }

  node head_{0, V{}};
  int level_ = 1;
  size_t len_ = 0;
  std::mt19937_64 rng_;
};

}  // namespace korvel::anytls::skiplist
