// The one virtual clock of the tests: time moves only when the test lets a wait end. Every wait is recorded;
// one of zero or less passes at once. Get<C>() hands it out as any clock record with `Now` and `Wait` (the
// providers' resource::Clock, the geodata updater's ScheduleClock).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "korvel/common/base/chan.h"
#include "korvel/common/base/context.h"
#include "korvel/common/base/first_of.h"

namespace korvel::testing {

struct VirtualClock {
  using sys = std::chrono::system_clock;
  std::mutex mu;
  sys::time_point now = sys::now();
  std::vector<std::chrono::nanoseconds> waits;
  Chan<bool> gate{1};

  template <class C>
  C Get() {
    return {[this] {
              std::lock_guard lk(mu);
              return now;
            },
            [this](ContextPtr ctx, std::chrono::nanoseconds d) -> boost::asio::awaitable<bool> {
              {
                std::lock_guard lk(mu);
                waits.push_back(d);
              }
              if (d.count() <= 0) co_return !ctx->Done();
              auto released = gate.Recv();
              auto ended = ctx->Wait();
              auto r = co_await FirstOf(std::move(released), std::move(ended));
              if (r.index() != 0 || !std::get<0>(r)) co_return false;
              std::lock_guard lk(mu);
              now += std::chrono::duration_cast<sys::duration>(d);
              co_return true;
            }};
  }
  sys::time_point Now() {
    std::lock_guard lk(mu);
    return now;
  }
  // The n-th wait (from 0) once it has begun.
  std::optional<std::chrono::nanoseconds> Wait(size_t n) {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lk(mu);
        if (waits.size() > n) return waits[n];
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }
  size_t Count() {
    std::lock_guard lk(mu);
    return waits.size();
  }
  // Lets the wait in progress (or the next one) end, with the clock moved by its length.
  void Release() { gate.TrySend(true); }
};

}  // namespace korvel::testing
