// The best of the samples seen within a window of time (here: of round trips), kept as the best three so that an
// old best makes way for the next without a rescan.
#pragma once

#include <array>

namespace korvel::tuic::congestion_v2 {

// compare(a, b): positive when a is better than b, 0 when equal, negative when worse.
template <class Sample, class TimeT, class Compare>
class WindowedFilter {
 public:
  struct Entry {
    Sample sample{};
    TimeT time{};
  };

  WindowedFilter(TimeT windowLength, Compare compare) : windowLength_(windowLength), compare_(compare) {}

  void Update(const Sample& x, TimeT t) {
    if (estimates_[0].sample == Sample{} || compare_(x, estimates_[0].sample) >= 0 ||
        t - estimates_[2].time > windowLength_) {
      Reset(x, t);
      return;
    }
    if (compare_(x, estimates_[1].sample) >= 0) {
      estimates_[1] = estimates_[2] = Entry{x, t};
    } else if (compare_(x, estimates_[2].sample) >= 0) {
      estimates_[2] = Entry{x, t};
    }
    if (t - estimates_[0].time > windowLength_) {
      estimates_[0] = estimates_[1];
      estimates_[1] = estimates_[2];
      estimates_[2] = Entry{x, t};
      if (t - estimates_[0].time > windowLength_) {
        estimates_[0] = estimates_[1];
        estimates_[1] = estimates_[2];
      }
      return;
    }
    if (estimates_[1].sample == estimates_[0].sample && t - estimates_[1].time > windowLength_ / 4) {
      estimates_[1] = estimates_[2] = Entry{x, t};
      return;
    }
    if (estimates_[2].sample == estimates_[1].sample && t - estimates_[2].time > windowLength_ / 2)
      estimates_[2] = Entry{x, t};
  }

  void Reset(const Sample& x, TimeT t) { estimates_[0] = estimates_[1] = estimates_[2] = Entry{x, t}; }
  void Clear() { estimates_ = {}; }
  void SetWindowLength(TimeT w) { windowLength_ = w; }
  const Sample& GetBest() const { return estimates_[0].sample; }
  const Sample& GetSecondBest() const { return estimates_[1].sample; }
  const Sample& GetThirdBest() const { return estimates_[2].sample; }
  const std::array<Entry, 3>& Estimates() const { return estimates_; }

 private:
  TimeT windowLength_;
  Compare compare_;
  std::array<Entry, 3> estimates_{};
};

}  // namespace korvel::tuic::congestion_v2
