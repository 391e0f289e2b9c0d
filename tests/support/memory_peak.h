// How much memory a call takes at its worst. Under AddressSanitizer the resident size says little: its allocator
// keeps every freed block (the quarantine, then its own free lists), so a loop of small reads raises the peak RSS
// by as much as a buffered body would. There the live heap is sampled instead; elsewhere it is the peak RSS, its
// high-water mark reset first.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TV_MEMORY_PEAK_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define TV_MEMORY_PEAK_ASAN 1
#endif
#ifdef TV_MEMORY_PEAK_ASAN
#include <sanitizer/allocator_interface.h>
#endif

namespace testsupport {

// A field of a process's /proc status in bytes ("VmRSS", "VmHWM"); -1 when absent.
inline int64_t procStatusBytes(const std::string& field, const std::string& process = "self") {
  std::ifstream in("/proc/" + process + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field + ":")) return std::stoll(line.substr(field.size() + 1)) * 1024;
  return -1;
}

// The most memory that fn's run added, in bytes.
template <class F>
int64_t MemoryRise(F&& fn) {
#ifdef TV_MEMORY_PEAK_ASAN
  const int64_t start = static_cast<int64_t>(__sanitizer_get_current_allocated_bytes());
  std::atomic<bool> done{false};
  std::atomic<int64_t> peak{start};
  std::thread sampler([&] {
    while (!done.load()) {
      const int64_t now = static_cast<int64_t>(__sanitizer_get_current_allocated_bytes());
      if (now > peak.load()) peak.store(now);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  fn();
  done.store(true);
  sampler.join();
  return peak.load() - start;
#else
  // "5" resets the high-water mark to the current resident size.
  std::ofstream("/proc/self/clear_refs") << "5";
  const int64_t start = procStatusBytes("VmRSS");
  fn();
  return procStatusBytes("VmHWM") - start;
#endif
}

}  // namespace testsupport
