// Kinds found by their key (a type name, a URL scheme): one Registry per category, filled before main by one
// Registrar in each kind's own file and read by that category's parser.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

template <class Builder>
class Registry {
 public:
  // A key taken twice is a build fault: stop at start-up instead of letting one kind silently replace another.
  void Add(std::string_view key, Builder b) {
    if (!kinds_.emplace(std::string(key), std::move(b)).second) {
      std::fprintf(stderr, "kind \"%.*s\" is registered twice\n", static_cast<int>(key.size()), key.data());
      std::abort();
    }
  }
  const Builder* Find(std::string_view key) const {
    auto it = kinds_.find(key);
    return it == kinds_.end() ? nullptr : &it->second;
  }
  // Sorted.
  std::vector<std::string> Keys() const {
    std::vector<std::string> out;
    out.reserve(kinds_.size());
    for (const auto& [k, b] : kinds_) out.push_back(k);
    return out;
  }

 private:
  std::map<std::string, Builder, std::less<>> kinds_;
};

// The process-wide registry of a category; each category has a builder type of its own.
template <class Builder>
Registry<Builder>& Kinds() {
  static Registry<Builder> r;
  return r;
}

// One static object in a kind's file: puts the kind into its category under each of its keys.
template <class Builder>
struct Registrar {
  Registrar(std::initializer_list<std::string_view> keys, Builder b) {
    for (auto k : keys) Kinds<Builder>().Add(k, b);
  }
};

}  // namespace korvel
