#include "app/ui_kit/color/scheme_cache.h"

namespace tarvolen::color {

ColorScheme SchemeCache::get(Argb seed, Brightness brightness, Variant variant) {
  const Key key{seed, brightness, variant};
  {
    std::lock_guard lock(mutex_);
    if (auto it = schemes_.find(key); it != schemes_.end()) return it->second;
  }
  // Generated outside the lock: a solve takes a while and another thread may want another key.
  ColorScheme scheme = schemeForSeed(seed, brightness, variant);
  std::lock_guard lock(mutex_);
  if (schemes_.emplace(key, scheme).second) {
    order_.push_back(key);
    while (order_.size() > capacity_) {
      schemes_.erase(order_.front());
      order_.pop_front();
    }
  }
  return scheme;
}

std::size_t SchemeCache::size() const {
  std::lock_guard lock(mutex_);
  return schemes_.size();
}

SchemeCache& sharedSchemeCache() {
  static SchemeCache* cache = new SchemeCache();  // lives for the whole process
  return *cache;
}

}  // namespace tarvolen::color
