/*
 * Runs all work on one io_context served by a fixed set of threads, created when any accessor
 * first asks for it. Go posts plain callbacks to it, while Spawn starts coroutines on a strand;
 * both pass escaped exceptions to ReportPanic. After Shutdown the same stopped pool is still
 * returned, and work posted to it does not run.
 */
#include "korvel/common/base/runtime.h"

#ifdef __linux__
#include <sched.h>
#endif

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace korvel::runtime {
namespace {

struct Pool {
  asio::io_context io;
  // Keeps io.run() from returning while there is nothing to do; without it the threads could end
  // before the first task arrives.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::vector<std::thread> threads;

  Pool() : guard(io.get_executor()) {
    unsigned n = std::max(2u, NumCPU());
    for (unsigned i = 0; i < n; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~Pool() { stop(); }
  // Handlers still queued are dropped, not run. A second call finds no threads and does nothing
  // more, so the destructor may follow Shutdown. It must not run on a pool thread, which cannot
  // join itself.
  void stop() {
    guard.reset();
    io.stop();
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
    threads.clear();
  }
};

Pool& pool() {
  static Pool p;
  return p;
}

std::mutex panicMu;
std::function<void(const std::string&)> panicHandler;

}  // namespace

unsigned NumCPU() {
#ifdef __linux__
  // The processors this process may run on: under an affinity mask (taskset, a cpuset) more threads than
  // these only take turns.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
#endif
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

asio::io_context& Io() { return pool().io; }
asio::any_io_executor Executor() { return pool().io.get_executor(); }
asio::any_io_executor Strand() { return asio::make_strand(pool().io); }

bool IsStrand(const asio::any_io_executor& ex) {
  using Plain = asio::io_context::executor_type;
  // A coroutine's executor carries the work-tracking property, which changes the wrapped type.
  using Tracked = decltype(asio::prefer(std::declval<Plain>(), asio::execution::outstanding_work.tracked));
  return ex.target<asio::strand<Plain>>() || ex.target<asio::strand<Tracked>>() ||
         ex.target<asio::strand<asio::any_io_executor>>();
}

void Go(std::function<void()> fn) {
  asio::post(Io(), [fn = std::move(fn)] {
    // An exception leaving the handler would pass through io.run() and out of the thread function,
    // which ends the process.
    try {
      fn();
    } catch (const std::exception& e) {
      ReportPanic(e.what());
    } catch (...) {
      ReportPanic("unknown exception");
    }
  });
}

void Spawn(Task<void> task) { Spawn(Strand(), std::move(task)); }

void Spawn(const asio::any_io_executor& ex, Task<void> task) {
  // A strand is used as it is, so the task is serialised with whatever else runs there.
  asio::any_io_executor on = IsStrand(ex) ? ex : asio::any_io_executor(asio::make_strand(ex));
  asio::co_spawn(on, std::move(task), [](std::exception_ptr ep) {
    if (!ep) return;
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      ReportPanic(e.what());
    } catch (...) {
      ReportPanic("unknown exception");
    }
  });
}

void SetPanicHandler(std::function<void(const std::string&)> handler) {
  std::lock_guard lk(panicMu);
  panicHandler = std::move(handler);
}

void ReportPanic(const std::string& what) {
  std::function<void(const std::string&)> h;
  {
    std::lock_guard lk(panicMu);
    // The handler is copied under the lock but called after its release, so it may itself call
    // SetPanicHandler without deadlock.
    h = panicHandler;
  }
  if (h) {
    h("internal panic: " + what);
  } else {
    std::fprintf(stderr, "internal panic: %s\n", what.c_str());
  }
}

void Shutdown() { pool().stop(); }

}  // namespace korvel::runtime
