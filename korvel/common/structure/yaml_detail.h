// What both YAML readers share, so that they build the same values: the resolution of plain scalars and the
// building of mappings with repeated keys.
#pragma once

#include <cstddef>
#include <string_view>
#include <unordered_map>

#include "korvel/common/structure/value.h"

namespace korvel::structure::detail {

// A plain (untagged, unquoted) scalar the YAML 1.2 core way: booleans, null, integers, floats, else text.
Value ResolvePlain(std::string_view s);

size_t HashValue(const Value& v);

// A mapping in document order: a repeated key replaces the value in its first place, and a merged key never
// displaces one the mapping has (explicit keys win, and of several merged mappings the first that has a key gives
// it). Small mappings are searched in place; the hash index is built once a mapping grows.
class MapBuilder {
 public:
  void Put(Value key, Value value, bool replace) {
    if (Value* have = find(key)) {
      if (replace) *have = std::move(value);
      return;
    }
    if (!index_.empty() || entries_.size() == kScanned) index(entries_.size(), key);
    entries_.push_back(Value::Entry{std::move(key), std::move(value)});
  }
  Value::Map Take() { return std::move(entries_); }

 private:
  static constexpr size_t kScanned = 16;

  Value* find(const Value& key) {
    if (index_.empty()) {
      for (auto& e : entries_)
        if (e.key == key) return &e.value;
      return nullptr;
    }
    auto [from, to] = index_.equal_range(HashValue(key));
    for (auto it = from; it != to; ++it)
      if (entries_[it->second].key == key) return &entries_[it->second].value;
    return nullptr;
  }
  // Indexes the entries so far the first time, then the one at place `at`.
  void index(size_t at, const Value& key) {
    if (index_.empty())
      for (size_t i = 0; i < entries_.size(); ++i) index_.emplace(HashValue(entries_[i].key), i);
    index_.emplace(HashValue(key), at);
  }

  Value::Map entries_;
  std::unordered_multimap<size_t, size_t> index_;
};

}  // namespace korvel::structure::detail
