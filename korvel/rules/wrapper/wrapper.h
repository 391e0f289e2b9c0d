// RuleWrapper: a rule of the main list with hit and miss counters, the times of the last of each, and a switch
// that turns it off at run time. All of it is atomic: connections and the control interface share it unlocked.
// The counters are striped over cache lines by thread, so that connections walking the list on several threads
// at once do not fight over one line per rule; readers add the stripes up.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "korvel/common/base/error.h"
#include "korvel/constant/iface/rule.h"

namespace korvel::rules::wrapper {

// A time kept as nanoseconds since the Unix epoch; 0 (the epoch) until first stored.
class atomicTime {
 public:
  using Time = std::chrono::system_clock::time_point;
  Time Load() const;
  void Store(Time t);
  Time Swap(Time t);
  bool CompareAndSwap(Time old, Time t);
  // RFC 3339 with nanoseconds in local time, trailing zeros dropped; a year outside 0..9999 fails.
  Result<std::string> MarshalText() const;
  // Strict RFC 3339; the time is stored only on success.
  Error UnmarshalText(std::string_view text);

 private:
  static int64_t nanos(Time t);
  std::atomic<int64_t> ns_{0};
};

// The counters and the switch of a wrapped rule, for whatever holds the rule they count.
class Counters {
 public:
  using Time = std::chrono::system_clock::time_point;
  Counters() = default;
  Counters(const Counters&) = delete;
  Counters& operator=(const Counters&) = delete;
  ~Counters();

  // rule's answer unless the switch is off, counted as a hit or a miss.
  std::pair<bool, std::string> Match(const constant::Rule& rule, const std::shared_ptr<constant::Metadata>& m,
                                     const constant::RuleMatchHelper& h) const {
    return MatchWith([&] { return rule.Match(m, h); }, h);
  }
  // The same for an answer from match() (records that are no rule objects of their own).
  template <class F>
  std::pair<bool, std::string> MatchWith(F&& match, const constant::RuleMatchHelper& h) const {
    if (IsDisabled()) return {false, {}};
    std::pair<bool, std::string> r = match();
    // The walk matches the rule again once the lookup it asked for has run: that answer is the one that counts.
    if (h.Pending && h.Pending()) return r;
    if (r.first)
      Hit(h.WalkTime());
    else
      Miss(h.WalkTime());
    return r;
  }

  Time HitAt() const;
  uint64_t HitCount() const;
  bool IsDisabled() const { return word_.load(std::memory_order_relaxed) & kDisabled; }
  Time MissAt() const;
  uint64_t MissCount() const;
  void SetDisabled(bool disabled) {
    if (disabled)
      word_.fetch_or(kDisabled, std::memory_order_relaxed);
    else
      word_.fetch_and(~kDisabled, std::memory_order_relaxed);
  }

  // Called from the const Match: the counters are statistics, not part of what the rule is.
  void Hit(Time at) const;
  void Miss(Time at) const;

 private:
  struct alignas(64) stripe {
    std::atomic<uint64_t> hitCount{0};
    std::atomic<int64_t> hitAt{0};  // nanoseconds since the epoch
    std::atomic<uint64_t> missCount{0};
    std::atomic<int64_t> missAt{0};
  };
  stripe& mine() const;
  const stripe* stripes() const {
    return reinterpret_cast<const stripe*>(word_.load(std::memory_order_acquire) & ~kDisabled);
  }

  // The stripes, made by the first count (through const Match: atomics, one stripe per thread slot) and kept
  // from then on: a list of 100 000 rules that traffic never reaches would hold 50 MB of zeros. None reads as
  // all zero. The switch is the word's low bit (stripes are 64-byte aligned): one word a rule, not two.
  static constexpr uintptr_t kDisabled = 1;
  mutable std::atomic<uintptr_t> word_{0};
};

class RuleWrapper final : public constant::RuleWrapper {
 public:
  explicit RuleWrapper(constant::RulePtr rule) : rule_(std::move(rule)) {}

  // constant::Rule
  std::string Adapter() const override { return rule_->Adapter(); }
  std::pair<bool, std::string> Match(const std::shared_ptr<constant::Metadata>& m,
                                     const constant::RuleMatchHelper& h) const override {
    return counters_.Match(*rule_, m, h);
  }
  std::string Payload() const override { return rule_->Payload(); }
  std::vector<std::string> ProviderNames() const override { return rule_->ProviderNames(); }
  constant::RuleType RuleType() const override { return rule_->RuleType(); }

  // constant::RuleWrapper
  Time HitAt() const override { return counters_.HitAt(); }
  uint64_t HitCount() const override { return counters_.HitCount(); }
  bool IsDisabled() const override { return counters_.IsDisabled(); }
  Time MissAt() const override { return counters_.MissAt(); }
  uint64_t MissCount() const override { return counters_.MissCount(); }
  void SetDisabled(bool disabled) override { counters_.SetDisabled(disabled); }
  constant::RulePtr Unwrap() const override { return rule_; }

  void Hit(Time at) const { counters_.Hit(at); }
  void Miss(Time at) const { counters_.Miss(at); }

 private:
  constant::RulePtr rule_;
  Counters counters_;
};

std::shared_ptr<RuleWrapper> NewRuleWrapper(constant::RulePtr rule);

}  // namespace korvel::rules::wrapper
