// The delay-test queue of the proxies actions: per (proxy name, test URL) it knows the newest test, the test in
// flight and, for 500 ms after it ends, the test that finished, so that only the newest test of a key stores its
// result and a result the core pushes meanwhile does not overwrite it. A reset drops the results of running tests;
// after close nothing is run or stored.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <QCoro/QCoroTask>

#include "app/models/core_data.h"
#include "app/state/utils/clock.h"

namespace tarvolen::state {

class DelayTestQueue : public std::enable_shared_from_this<DelayTestQueue> {
 public:
  using Key = std::pair<std::string, std::string>;  // proxy name, test URL
  using Action = std::function<QCoro::Task<models::Delay>()>;
  using OnResult = std::function<void(const models::Delay&)>;
  static constexpr std::chrono::milliseconds kRetention{500};

  // `clock` gives the retention timers (the application clock when none); it must outlive the queue.
  static std::shared_ptr<DelayTestQueue> create(Clock* clock = nullptr);
  ~DelayTestQueue();

  // Runs one test of `key`; hands its result to `onResult` and returns it when it is still wanted (queue open,
  // no reset since the start, no newer test of the key), else returns nothing. A failure of the action is passed
  // on.
  QCoro::Task<std::optional<models::Delay>> run(Key key, Action action, OnResult onResult);
  void reset();
  void close();

  bool isClosed() const { return closed_; }
  bool isInFlight(const Key& key) const;
  bool isRecentlyFinished(const Key& key) const;
  // Whether a result the core pushed for `key` may be stored: open, and the key neither in flight nor finished
  // within the retention time.
  bool acceptsPushedResult(const Key& key) const;

 private:
  explicit DelayTestQueue(Clock& clock) : clock_(clock) {}
  struct Slot {
    std::uint64_t latest = 0;
    std::uint64_t inFlight = 0;
    std::uint64_t finished = 0;
    Clock::TimerId retention = 0;
  };
  void dropIfIdle(const Key& key);

  Clock& clock_;
  std::uint64_t generation_ = 0;
  std::uint64_t nextToken_ = 1;
  bool closed_ = false;
  std::map<Key, Slot> slots_;
};

}  // namespace tarvolen::state
