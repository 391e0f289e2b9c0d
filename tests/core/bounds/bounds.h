// What the memory tests of the real core share: a core started on a home with a configuration, its resident size,
// and a sampler of the peak while something runs.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <spawn.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/core_process.h"
#include "tests/support/memory_peak.h"

namespace tarvolen::core::bounds {

inline constexpr const char* kCore = TARVOLEN_CORE_EXE;
inline constexpr int64_t kMiB = 1 << 20;

// The reply's data as text; "<no reply>" when none came.
inline std::string call(testsupport::CoreProcess& core, const std::string& method, boost::json::value data) {
  auto r = core.Call(method, std::move(data));
  const auto* d = r ? r->if_contains("data") : nullptr;
  if (!d) return "<no reply>";
  return d->is_string() ? std::string(d->get_string()) : boost::json::serialize(*d);
}

// Starts a core on home with config as its profile, the allocator's quarantine off so that freed blocks do not
// count as held in the sanitizer build; env adds "NAME=value" entries. Gives setupConfig's answer ("" for success).
inline std::string startCore(testsupport::CoreProcess& core, const std::string& home, const std::string& config,
                             std::vector<std::string> env = {}) {
  std::ofstream(home + "/config.yaml") << config;
  const char* asan = std::getenv("ASAN_OPTIONS");
  env.push_back(std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") +
                "quarantine_size_mb=0:thread_local_quarantine_size_kb=0");
  if (!core.StartAndAccept(kCore, env)) return "<no core>";
  const std::string init = call(core, "initVexlo",
                                boost::json::string(boost::json::serialize(boost::json::object{{"home-dir", home}})));
  if (init != "true") return "<initVexlo: " + init + ">";
  return call(core, "setupConfig", boost::json::string("{}"));
}

inline int64_t rss(pid_t pid) { return testsupport::procStatusBytes("VmRSS", std::to_string(pid)); }

// The highest resident size of pid while fn runs, sampled every 50 ms.
template <class F>
int64_t peakRss(pid_t pid, F&& fn) {
  std::atomic<int64_t> peak{rss(pid)};
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak.load(), rss(pid));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  fn();
  done = true;
  sampler.join();
  return std::max(peak.load(), rss(pid));
}

// A child process with its output in a file, waited for by the test.
class Child {
 public:
  Child(std::vector<std::string> argv, const std::string& log) {
    std::vector<char*> av;
    for (auto& a : argv) av.push_back(a.data());
    av.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (posix_spawnp(&pid_, av[0], &fa, nullptr, av.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // The exit code once it ended before `until`, else none (it is killed then).
  std::optional<int> Wait(std::chrono::steady_clock::time_point until) {
    while (pid_ > 0) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      }
      if (std::chrono::steady_clock::now() >= until) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace tarvolen::core::bounds
