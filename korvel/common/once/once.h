// A one-time guard that can be re-armed (Reset) and asked whether it ran (Done), and wrappers that run a
// function at most once and hand its fault to every caller.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

namespace korvel::once {

class Once {
 public:
  // Runs f unless a run already finished; callers arriving during the first run wait for it. A run that
  // ends by an exception still counts as done.
  template <class F>
  void Do(F&& f) {
    if (done_.load(std::memory_order_acquire)) return;
    std::lock_guard lk(mu_);
    if (done_.load(std::memory_order_relaxed)) return;
    struct SetDone {
      std::atomic<bool>& d;
      ~SetDone() { d.store(true, std::memory_order_release); }
    } set{done_};
    std::forward<F>(f)();
  }

 private:
  friend void Reset(Once& o);
  friend bool Done(const Once& o);
  std::atomic<bool> done_{false};
  std::mutex mu_;
};

// Re-arms the guard; waits for a first run in progress.
inline void Reset(Once& o) {
  std::lock_guard lk(o.mu_);
  o.done_.store(false, std::memory_order_release);
}

inline bool Done(const Once& o) { return o.done_.load(std::memory_order_acquire); }

// A function that calls fn at most once and returns its value to every caller; when fn throws, the first
// and every later caller get that same exception and fn never runs again.
template <class F>
auto OnceValue(F fn) {
  using R = std::invoke_result_t<F&>;
  struct State {
    Once guard;
    bool valid = false;
    std::exception_ptr fault;
    std::optional<F> fn;
    std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> result{};
  };
  auto s = std::make_shared<State>();
  s->fn.emplace(std::move(fn));
  return [s]() -> R {
    s->guard.Do([&] {
      try {
        if constexpr (std::is_void_v<R>) {
          (*s->fn)();
        } else {
          s->result.emplace((*s->fn)());
        }
        s->fn.reset();  // releases what it captured
        s->valid = true;
      } catch (...) {
        s->fault = std::current_exception();
        throw;
      }
    });
    if (!s->valid) std::rethrow_exception(s->fault);
    if constexpr (!std::is_void_v<R>) return *s->result;
  };
}

template <class F>
auto OnceFunc(F fn) {
  return OnceValue(std::move(fn));
}

}  // namespace korvel::once
