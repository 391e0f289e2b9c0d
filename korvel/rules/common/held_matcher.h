// The matcher a GEOSITE or GEOIP rule holds from its construction. A match reads it through one atomic pointer:
// no lock, no look-up, no allocation, no reference count. When a geodata update clears the cache, the first match
// that notices starts loading the list again on the blocking pool and goes on answering with the matcher it has;
// the new one is swapped in there once built.
#pragma once

#include <atomic>
#include <cstdint>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "korvel/common/base/blocking.h"
#include "korvel/common/base/error.h"
#include "korvel/common/base/runtime.h"
#include "korvel/log/log.h"

namespace korvel::rules::common {

// Generation reads the cache generation of the lists M is loaded from; a plain function called directly, as every
// match reads it.
template <class M, uint64_t (*Generation)()>
class heldMatcher {
 public:
  using Ptr = std::shared_ptr<const M>;
  using Load = std::function<Result<Ptr>()>;

  heldMatcher(std::string what, Load load) : s_(std::make_shared<state>(std::move(what), std::move(load))) {
    holders().add(s_);
  }

  // Starts the reload of every live holder whose matcher is older than its cache: run by the cache clear, on
  // the clearing thread. A match then finds the reload under way and only reads the matcher it has. A holder
  // that never had a matcher is left alone (a GEOIP rule outside geodata mode, "lan"): it loads on first use.
  static void ReloadStale() {
    for (auto& s : holders().live())
      if (s->current.load(std::memory_order_acquire) &&
          s->loadedAt.load(std::memory_order_acquire) != Generation() &&
          !s->reloading.exchange(true, std::memory_order_acq_rel))
        runtime::Spawn(reload(std::move(s)));
  }

  // Takes a matcher loaded at the given cache generation.
  void Set(Ptr m, uint64_t generation) { s_->swap(std::move(m), generation); }

  // The matcher to answer with now; null while none was ever loaded. Two loads and a compare on the way of
  // every match; the reload start stays out of line.
  const M* Get() const {
    const state& s = *s_;
    // Normally the clear has started the reload already; this covers a match that came between the clear and
    // its hook, a clear that came while a reload was under way, and a holder that never had a matcher.
    if (s.loadedAt.load(std::memory_order_acquire) != Generation()) [[unlikely]]
      startReload();
    return s.current.load(std::memory_order_acquire);
  }

  // The current matcher, shared.
  Ptr Shared() const {
    std::lock_guard lk(s_->mu);
    return s_->kept.empty() ? nullptr : s_->kept.back().m;
  }

 private:
  struct keptMatcher {
    Ptr m;
    std::chrono::steady_clock::time_point retiredAt;
  };
  struct state {
    state(std::string w, Load l) : what(std::move(w)), load(std::move(l)) {}
    // Read by every match.
    std::atomic<const M*> current{nullptr};
    // No generation at all until the first matcher is in: the first match then loads one.
    std::atomic<uint64_t> loadedAt{UINT64_MAX};
    std::atomic<bool> reloading{false};
    const std::string what;
    const Load load;
    std::mutex mu;
    // The current matcher last; before it the ones replaced lately, which a match that read the pointer just
    // before a swap may still be using. A match holds the pointer for one synchronous call only, so a matcher
    // replaced a minute ago is no longer read and goes at the next swap.
    std::vector<keptMatcher> kept;

    void swap(Ptr m, uint64_t at) {
      std::lock_guard lk(mu);
      auto now = std::chrono::steady_clock::now();
      std::erase_if(kept, [&](const keptMatcher& k) { return now - k.retiredAt > std::chrono::minutes(1); });
      if (!kept.empty()) kept.back().retiredAt = now;
      current.store(m.get(), std::memory_order_release);
      kept.push_back({std::move(m), std::chrono::steady_clock::time_point::max()});
      loadedAt.store(at, std::memory_order_release);
    }
  };

  // The holders alive, for the cache clear to reach.
  struct registry {
    std::mutex mu;
    std::vector<std::weak_ptr<state>> all;

    void add(const std::shared_ptr<state>& s) {
      std::lock_guard lk(mu);
      std::erase_if(all, [](const std::weak_ptr<state>& w) { return w.expired(); });
      all.push_back(s);
    }
    std::vector<std::shared_ptr<state>> live() {
      std::vector<std::shared_ptr<state>> out;
      std::lock_guard lk(mu);
      out.reserve(all.size());
      for (const auto& w : all)
        if (auto s = w.lock()) out.push_back(std::move(s));
      return out;
    }
  };
  static registry& holders() {
    static registry& r = *new registry();
    return r;
  }

  [[gnu::cold, gnu::noinline]] void startReload() const {
    if (!s_->reloading.load(std::memory_order_relaxed) && !s_->reloading.exchange(true, std::memory_order_acq_rel))
      runtime::Spawn(reload(s_));
  }

  // On the blocking pool: the list file is read, the matcher built and swapped in there, never on an io thread.
  // A replaced matcher that goes at that swap is destroyed there too: a big list takes milliseconds to free.
  static runtime::Task<void> reload(std::shared_ptr<state> s) {
    uint64_t at = Generation();
    auto job = runtime::Blocking([s, at]() -> Error {
      auto m = s->load();
      if (!m) return m.error();
      s->swap(std::move(*m), at);
      return {};
    });
    auto r = co_await std::move(job);
    Error e = r ? *r : r.error();
    if (e) {
      // The matcher in hand keeps answering; the next clear tries again.
      log::Warnln("[Rule] reload %s: %s, the previous list stays in use", s->what, e);
      s->loadedAt.store(at, std::memory_order_release);
    }
    s->reloading.store(false, std::memory_order_release);
  }

  std::shared_ptr<state> s_;
};

}  // namespace korvel::rules::common
