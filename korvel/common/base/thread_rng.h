// A per-thread random engine made on the thread's first draw. An engine kept as a thread_local object costs
// every thread its whole size from the start (5 KB for mt19937, 2.5 KB for mt19937_64), whether or not it
// ever draws: two dozen of them made the static thread storage 66 KB, over 1 MB across an idle core's threads.
#pragma once

#include <memory>
#include <random>

namespace korvel {

template <class Engine>
Engine& ThreadEngine() {
  thread_local std::unique_ptr<Engine> engine;
  if (!engine) engine = std::make_unique<Engine>(std::random_device{}());
  return *engine;
}

}  // namespace korvel
