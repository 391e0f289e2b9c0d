// Watches a few files for changes and calls back after each completed write or replacement of one of them.
// Used for certificate pairs, ECH keys and local provider files that are reloaded when edited.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "korvel/common/base/error.h"

namespace platform::fswatch {

class Watcher {
 public:
  virtual ~Watcher() = default;
  // Stops watching; no callback runs after it returns. Later calls do nothing.
  virtual void Close() = 0;
};

// Watches `paths` (their directories, so that a file replaced by rename is still seen). `onChange` runs on the
// watcher's own thread, once per batch of events that touch a watched file; it may block briefly (it reads files).
korvel::Result<std::unique_ptr<Watcher>> Watch(std::vector<std::string> paths, std::function<void()> onChange);

}  // namespace platform::fswatch
