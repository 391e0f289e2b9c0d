// The TCP dial health tracker: per destination address and route, the outcomes of the last 20 connection
// attempts; an address with 8 or more failures among them rests for 30 s. When every address of a host rests,
// the tracker clears itself and stays out of the way for 5 minutes.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "korvel/common/base/addr.h"
#include "korvel/common/base/context.h"
#include "korvel/common/base/error.h"

namespace korvel::dialer {

struct tcpDialHealthKey {
  std::string address;
  IP ip;
  std::string interfaceName;
  uint32_t routingMark = 0;
  const void* netDialer = nullptr;  // by identity; null for system dials

  friend bool operator==(const tcpDialHealthKey&, const tcpDialHealthKey&) = default;
};

struct tcpDialHealthKeyHash {
  size_t operator()(const tcpDialHealthKey& k) const;
};

class tcpDialHealth {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  static constexpr int kWindow = 20;
  static constexpr int kThresholdPercent = 40;  // 8 of 20
  static constexpr std::chrono::seconds kCooldown{30};

  // (generation, may dial) for a dial that starts now.
  std::pair<uint64_t, bool> begin(TimePoint now);
  // (failures, entered cool-down) after one outcome of a dial of that generation.
  std::pair<int, bool> record(uint64_t generation, bool failed, TimePoint now);

 private:
  std::mutex mu_;
  std::array<bool, kWindow> outcomes_{};
  int count_ = 0;
  int next_ = 0;
  int failures_ = 0;
  TimePoint cooldownUntil_{};
  uint64_t generation_ = 0;
};

class tcpDialHealthTracker;

// One address of one dial: the outcome goes to the record it began on.
struct tcpDialHealthAttempt {
  std::shared_ptr<tcpDialHealth> health;
  uint64_t generation = 0;
  tcpDialHealthKey key;
  std::function<tcpDialHealth::TimePoint()> now;

  // Records how the dial of this address ended; cancellations do not count.
  void track(const ContextPtr& ctx, const Error& err) const;
  // For a lazy Fast Open connection: the outcome is known at the first write, which calls the result.
  std::function<void(Error)> trackLater(ContextPtr ctx) const;
};

struct tcpDialHealthSelection {
  std::map<IP, tcpDialHealthAttempt> attempts;
  // The attempt of an address, or null.
  const tcpDialHealthAttempt* find(const IP& ip) const;
};
using tcpDialHealthSelectionPtr = std::shared_ptr<const tcpDialHealthSelection>;

// The parts of a dial's options that name its route.
struct tcpDialRoute {
  std::string interfaceName;  // the option's or DefaultBindInterface; empty: ask interfaceFinder
  std::function<std::string(const IP&)> interfaceFinder;
  uint32_t routingMark = 0;
  const void* netDialer = nullptr;
  bool netDialerComparable = true;  // false for a dialer function, which has no identity to key on
};

class tcpDialHealthTracker {
 public:
  using TimePoint = tcpDialHealth::TimePoint;
  using Clock = std::function<TimePoint()>;
  static constexpr int kMaxEntries = 4096;
  static constexpr int kEntryAgeSeconds = 1800;
  static constexpr std::chrono::seconds kBypass{300};

  explicit tcpDialHealthTracker(Clock now = {});
  ~tcpDialHealthTracker();

  // The addresses to dial and the selection to track them with (null when the tracker stays out).
  std::pair<std::vector<IP>, tcpDialHealthSelectionPtr> prepare(const std::string& address,
                                                                 const std::vector<IP>& ips,
                                                                 const tcpDialRoute& route);
  // Drops every record and ends the bypass.
  void reset();

 private:
  bool bypassActive(TimePoint now);
  bool enterGlobalBypass(TimePoint now);

  struct table;
  Clock now_;
  std::unique_ptr<table> entries_;
  std::mutex stateMu_;
  TimePoint bypassUntil_{};
};

// The process-wide tracker the system dialer uses.
tcpDialHealthTracker& defaultTCPDialHealth();
void ResetTCPDialHealth();
// Test hook: moves the process-wide tracker's clock ahead of the real one, so that a cool-down can end.
void AdvanceTCPDialHealthClock(std::chrono::nanoseconds by);

}  // namespace korvel::dialer
