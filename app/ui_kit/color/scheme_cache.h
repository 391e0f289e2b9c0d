// Generated schemes kept per (seed, brightness, variant): the theme page's swatches ask for the same few again
// on every rebuild, and a variant switched back is there at once. Bounded; the oldest entry goes first.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <tuple>

#include "app/ui_kit/color/scheme.h"

namespace tarvolen::color {

class SchemeCache {
 public:
  explicit SchemeCache(std::size_t capacity = 64) : capacity_(capacity ? capacity : 1) {}
  // schemeForSeed's result, generated on the first request of the key.
  ColorScheme get(Argb seed, Brightness brightness, Variant variant);
  std::size_t size() const;

 private:
  using Key = std::tuple<Argb, Brightness, Variant>;
  mutable std::mutex mutex_;
  std::size_t capacity_;
  std::map<Key, ColorScheme> schemes_;
  std::deque<Key> order_;
};

// The application's one cache.
SchemeCache& sharedSchemeCache();

}  // namespace tarvolen::color
