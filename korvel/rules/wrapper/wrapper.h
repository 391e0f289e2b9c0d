// RuleWrapper: a rule of the main list with hit and miss counters, the times of the last of each, and a switch
// that turns it off at run time. All of it is atomic: connections and the control interface share it unlocked.
// The counters are striped over cache lines by thread, so that connections walking the list on several threads
// at once do not fight over one line per rule; readers add the stripes up.
#pragma once

#include <atomic>
#include <chrono>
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

class RuleWrapper final : public constant::RuleWrapper {
 public:
  explicit RuleWrapper(constant::RulePtr rule);
  ~RuleWrapper() override;

  // constant::Rule
  std::string Adapter() const override { return rule_->Adapter(); }
  std::pair<bool, std::string> Match(const std::shared_ptr<constant::Metadata>& m,
                                     const constant::RuleMatchHelper& h) const override;
  std::string Payload() const override { return rule_->Payload(); }
  std::vector<std::string> ProviderNames() const override { return rule_->ProviderNames(); }
  constant::RuleType RuleType() const override { return rule_->RuleType(); }

  // constant::RuleWrapper
  Time HitAt() const override;
  uint64_t HitCount() const override;
  bool IsDisabled() const override { return disabled_.load(std::memory_order_relaxed); }
  Time MissAt() const override;
  uint64_t MissCount() const override;
  void SetDisabled(bool disabled) override { disabled_.store(disabled, std::memory_order_relaxed); }
  constant::RulePtr Unwrap() const override { return rule_; }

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

  constant::RulePtr rule_;
  std::atomic<bool> disabled_{false};
  unsigned stripeCount_;
  // Made by the first count (through const Match: atomics, one stripe per thread slot) and kept from then on:
  // a list of 100 000 rules that traffic never reaches would hold 50 MB of zeros. None reads as all zero.
  mutable std::atomic<stripe*> stripes_{nullptr};
};

std::shared_ptr<RuleWrapper> NewRuleWrapper(constant::RulePtr rule);

}  // namespace korvel::rules::wrapper
