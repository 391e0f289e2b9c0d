// The receive window of one keypair: a counter is taken once, and only while fewer than 2048 counters behind the
// highest taken so far.
#pragma once

#include <array>
#include <cstdint>

namespace korvel::wireguard {

class ReplayFilter {
 public:
  static constexpr uint64_t kWindow = 2048;

  // True when counter is below limit, inside the window and not seen before; it is then marked as seen.
  bool Validate(uint64_t counter, uint64_t limit) {
    if (counter >= limit) return false;
    const uint64_t block = counter >> 6;
    if (!any_ || counter > last_) {
      const uint64_t cur = last_ >> 6;
      uint64_t diff = any_ ? block - cur : kBlocks;
      if (diff > kBlocks) diff = kBlocks;
      for (uint64_t i = 1; i <= diff; ++i) ring_[(cur + i) % kBlocks] = 0;
      if (!any_) ring_[block % kBlocks] = 0;
      last_ = counter;
      any_ = true;
    } else if (last_ - counter >= kWindow) {
      return false;
    }
    const uint64_t bit = uint64_t(1) << (counter & 63);
    uint64_t& word = ring_[block % kBlocks];
    if (word & bit) return false;
    word |= bit;
    return true;
  }

 private:
  // One block more than the window, so the oldest counter still inside never shares a word with the newest.
  static constexpr uint64_t kBlocks = kWindow / 64 + 1;
  std::array<uint64_t, kBlocks> ring_{};
  uint64_t last_ = 0;
  bool any_ = false;
};

}  // namespace korvel::wireguard
