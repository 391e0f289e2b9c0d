// The kernel log lines published while it lives, for tests that check what was logged.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "korvel/log/log.h"

namespace tarvolen::test {

// Subscribes on construction and unsubscribes on destruction, so create it before the action whose
// log lines matter. Lines move from the subscription into lines_ when a query drains it.
class logLines {
 public:
  logLines() : sub_(korvel::log::Subscribe()) {}
  ~logLines() { korvel::log::UnSubscribe(sub_); }

  // Waits until a line that pred accepts appears.
  std::optional<std::string> WaitFor(const std::function<bool(const std::string&)>& pred,
                                     std::chrono::steady_clock::duration timeout = std::chrono::seconds(3)) {
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      drain();
      // Scans from the first stored line each time, so a match logged before this call also
      // counts.
      for (auto& l : lines_) {
        if (pred(l)) return l;
      }
      // Checked after a scan, so even a zero timeout looks once.
      if (std::chrono::steady_clock::now() > end) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  bool Has(const std::string& prefix) {
    drain();
    return std::any_of(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.starts_with(prefix); });
  }
  // Returns a copy, which later drains do not change.
  std::vector<std::string> Lines() {
    drain();
    return lines_;
  }

 private:
  void drain() {
    while (auto e = sub_->TryRecv()) lines_.push_back(e->Payload);
  }
  korvel::log::Subscription sub_;
  std::vector<std::string> lines_;
};

// The closure owns its prefix, so it may outlive the caller's string.
inline std::function<bool(const std::string&)> startsWith(std::string prefix) {
  return [prefix = std::move(prefix)](const std::string& l) { return l.starts_with(prefix); };
}

}  // namespace tarvolen::test
