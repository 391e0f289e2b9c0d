// The matcher a GEOSITE or GEOIP rule holds from its construction. A match reads it through one atomic pointer:
// no lock, no look-up, no allocation, no reference count, no shared write. When a geodata update clears the
// cache, the clear starts loading the list again on the blocking pool and the matches go on answering with the
// matcher in hand; the new one is swapped in there once built. The loader itself sees to a clear that comes
// while it runs, so a match with a matcher in hand never has to look at the cache.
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
#include "korvel/common/base/release_blocking.h"
#include "korvel/common/base/error.h"
#include "korvel/common/base/first_of.h"
#include "korvel/common/base/runtime.h"
#include "korvel/log/log.h"

namespace korvel::rules::common {

// Generation reads the cache generation of the lists M is loaded from.
template <class M, uint64_t (*Generation)()>
class heldMatcher {
 public:
  using Ptr = std::shared_ptr<const M>;
  using Load = std::function<Result<Ptr>()>;

  heldMatcher(std::string what, Load load) : s_(std::make_shared<state>(std::move(what), std::move(load))) {
    holders().add(s_);
  }
  heldMatcher(const heldMatcher&) = delete;
  heldMatcher& operator=(const heldMatcher&) = delete;

  // A rule dropped at a reload goes on the thread that drops it, often an io thread: the matchers it kept are
  // freed on the blocking pool, and a reload still under way drops what it loads there.
  ~heldMatcher() {
    std::vector<keptMatcher> old;
    {
      std::lock_guard lk(s_->mu);
      s_->gone = true;
      // Nothing reads it any more, and a clear passes a holder without a matcher by.
      s_->current.store(nullptr, std::memory_order_relaxed);
      old.swap(s_->kept);
    }
    for (auto& k : old) runtime::ReleaseBlocking(std::move(k.m));
  }

  // Starts the reload of every live holder whose matcher is older than its cache: run by the cache clear, on
  // the clearing thread. A match then finds the reload under way and only reads the matcher it has. A holder
  // that never had a matcher is left alone (a GEOIP rule outside geodata mode, "lan"): it loads on first use.
  static void ReloadStale() {
    // Against the loader's last look (see reload): either it sees this clear's generation or this sees it done.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    for (auto& s : holders().live())
      if (s->current.load(std::memory_order_acquire) &&
          s->loadedAt.load(std::memory_order_acquire) != Generation() &&
          !s->reloading.exchange(true, std::memory_order_acq_rel))
        runtime::Spawn(reload(std::move(s)));
  }

  // Takes a matcher loaded at the given cache generation; one that a clear overtook while it was loaded (the
  // clear passed this holder by, having no matcher) is loaded again at once.
  void Set(Ptr m, uint64_t generation) {
    s_->swap(std::move(m), generation);
    dropRetiredLater(s_);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    reloadIfStale(s_);
  }

  // The matcher to answer with now; null while none was ever loaded. One load on the way of every match.
  const M* Get() const {
    if (const M* m = s_->current.load(std::memory_order_acquire)) [[likely]]
      return m;
    return firstLoad();
  }

  // The current matcher, shared.
  Ptr Shared() const {
    std::lock_guard lk(s_->mu);
    return s_->kept.empty() ? nullptr : s_->kept.back().m;
  }

 private:
  // How long a replaced matcher is kept. A match holds the pointer for one synchronous call, so one replaced this
  // long ago is no longer read; it goes then, not at some later swap (with a big list, each one kept is tens of
  // MiB, and updates may be minutes or days apart).
  static constexpr std::chrono::seconds kRetiredFor{2};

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
    // Set when the holder is destroyed: nothing more is kept.
    bool gone = false;
    // The current matcher last; before it the ones replaced within kRetiredFor, which a match that read the
    // pointer just before a swap may still be using.
    std::vector<keptMatcher> kept;

    bool isGone() {
      std::lock_guard lk(mu);
      return gone;
    }

    void swap(Ptr m, uint64_t at) {
      std::lock_guard lk(mu);
      if (gone) {  // m goes with this call, on the pool
        loadedAt.store(at, std::memory_order_release);
        return;
      }
      auto now = std::chrono::steady_clock::now();
      std::erase_if(kept, [&](const keptMatcher& k) { return now - k.retiredAt >= kRetiredFor; });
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

  // A holder that never had a matcher (a GEOIP rule outside geodata mode, a failed first load) loads on first
  // use, once per cache generation.
  [[gnu::cold, gnu::noinline]] const M* firstLoad() const {
    reloadIfStale(s_);
    return s_->current.load(std::memory_order_acquire);
  }

  // Frees what a swap retired once kRetiredFor has passed, on the blocking pool.
  static void dropRetiredLater(const std::shared_ptr<state>& s) {
    runtime::Spawn([](std::weak_ptr<state> weak) -> runtime::Task<void> {
      (void)co_await Sleep(kRetiredFor + std::chrono::milliseconds(100));
      auto s = weak.lock();
      if (!s) co_return;
      std::vector<keptMatcher> old;
      {
        std::lock_guard lk(s->mu);
        const auto now = std::chrono::steady_clock::now();
        for (auto it = s->kept.begin(); it != s->kept.end();) {
          if (now - it->retiredAt >= kRetiredFor) {
            old.push_back(std::move(*it));
            it = s->kept.erase(it);
          } else {
            ++it;
          }
        }
      }
      for (auto& k : old) runtime::ReleaseBlocking(std::move(k.m));
    }(s));
  }

  static void reloadIfStale(const std::shared_ptr<state>& s) {
    if (s->loadedAt.load(std::memory_order_acquire) != Generation() &&
        !s->reloading.load(std::memory_order_relaxed) && !s->reloading.exchange(true, std::memory_order_acq_rel))
      runtime::Spawn(reload(s));
  }

  // On the blocking pool: the list file is read, the matcher built and swapped in there, never on an io thread.
  // A replaced matcher that goes at that swap is destroyed there too: a big list takes milliseconds to free.
  static runtime::Task<void> reload(std::shared_ptr<state> s) {
    for (;;) {
      uint64_t at = Generation();
      auto job = runtime::Blocking([s, at]() -> Error {
        // A dropped holder wants no list any more, and what its loader captured may have gone with it.
        if (s->isGone()) return {};
        auto m = s->load();
        if (!m) return m.error();
        s->swap(std::move(*m), at);
        dropRetiredLater(s);
        return {};
      });
      auto r = co_await std::move(job);
      Error e = r ? *r : r.error();
      if (e) {
        // The matcher in hand keeps answering; the next clear tries again.
        log::Warnln("[Rule] reload %s: %s, the previous list stays in use", s->what, e);
        s->loadedAt.store(at, std::memory_order_release);
      }
      // A clear that came meanwhile found this reload under way and left the holder to it: done only when the
      // list is as new as the cache, or when a later clear has taken the reload over.
      s->reloading.store(false, std::memory_order_seq_cst);
      std::atomic_thread_fence(std::memory_order_seq_cst);
      if (s->isGone() || s->loadedAt.load(std::memory_order_acquire) == Generation() ||
          s->reloading.exchange(true, std::memory_order_acq_rel))
        break;
    }
  }

  std::shared_ptr<state> s_;
};

}  // namespace korvel::rules::common
