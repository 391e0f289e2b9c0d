/*
 * Backs the rule counters with lazily made stripes and converts atomic timestamps to and from RFC
 * 3339 text. A count goes to the calling thread's stripe; a rule's first count allocates the array
 * and publishes it by compare-exchange, and readers walk the same array to add up counts or take
 * the latest time. The array's pointer and the off switch share one atomic word, so the low bit is
 * masked off before the pointer is used.
 */
#include "korvel/rules/wrapper/wrapper.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <thread>

#include "korvel/constant/iface/records.h"

namespace korvel::rules::wrapper {
namespace {

using Clock = std::chrono::system_clock;

bool digits(std::string_view s, size_t at, size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

int daysIn(int year, int month) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March so that the leap day falls last. 1970-01-01 becomes year 1969,
  // era 4, yoe 369, doy 306 and doe 135080, and 4 * 146097 + 135080 - 719468 gives 0.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down: January of
  // year 0 has y = -1 and era -1, which keeps yoe within 0..399.
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace

int64_t atomicTime::nanos(Time t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

atomicTime::Time atomicTime::Load() const {
  return Time(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns_.load())));
}
void atomicTime::Store(Time t) { ns_.store(nanos(t)); }
atomicTime::Time atomicTime::Swap(Time t) {
  return Time(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns_.exchange(nanos(t)))));
}
bool atomicTime::CompareAndSwap(Time old, Time t) {
  int64_t expected = nanos(old);
  return ns_.compare_exchange_strong(expected, nanos(t));
}

Result<std::string> atomicTime::MarshalText() const {
  // Rounds down for times before the epoch: -1 ns divides to 0, and the subtraction makes it
  // second -1.
  std::time_t secs = static_cast<std::time_t>(ns_.load() / 1'000'000'000 - (ns_.load() % 1'000'000'000 < 0));
  std::tm tm{};
  if (!::localtime_r(&secs, &tm)) return Fail("Time.MarshalText: time out of range");
  int year = tm.tm_year + 1900;
  if (year < 0 || year > 9999) return Fail("Time.MarshalText: year outside of range [0,9999]");
  return constant::FormatRFC3339Nano(Load());
}

Error atomicTime::UnmarshalText(std::string_view s) {
  auto bad = [&] { return Error("parsing time \"" + std::string(s) + "\" as RFC 3339: cannot parse"); };
  int year, month, day, hour, minute, second;
  // The shortest form, ending in a bare Z, has 20 characters; testing the size first keeps the
  // fixed positions in range.
  if (s.size() < 20 || !digits(s, 0, 4, year) || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, hour) || s[13] != ':' ||
      !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second))
    return bad();
  // The month is checked before daysIn uses it as an array index. Second 60 is refused, so leap
  // seconds do not parse.
  if (month < 1 || month > 12 || day < 1 || day > daysIn(year, month) || hour > 23 || minute > 59 || second > 59)
    return bad();
  size_t at = 19;
  int64_t frac = 0;
  if (s[at] == '.') {
    size_t start = ++at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
    size_t n = at - start;
    if (n == 0 || n > 9) return bad();
    int v = 0;
    digits(s, start, n, v);
    frac = v;
    // Scales to nanoseconds: .25 reads as 25 with n = 2, and seven multiplications give 250000000.
    for (size_t i = n; i < 9; ++i) frac *= 10;
  }
  if (at >= s.size()) return bad();
  int64_t offset = 0;
  if (s[at] == 'Z' || s[at] == 'z') {
    if (at + 1 != s.size()) return bad();
  } else if (s[at] == '+' || s[at] == '-') {
    int oh, om;
    if (at + 6 != s.size() || !digits(s, at + 1, 2, oh) || s[at + 3] != ':' || !digits(s, at + 4, 2, om) || oh > 23 ||
        om > 59)
      return bad();
    offset = (oh * 60 + om) * 60 * (s[at] == '-' ? -1 : 1);
  } else {
    return bad();
  }
  // The offset is subtracted to reach UTC: +05:30 is 19800 seconds, so 05:30:00 there is 00:00:00
  // UTC.
  int64_t secs = daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  ns_.store(secs * 1'000'000'000 + frac);
  return {};
}

namespace {

// Enough stripes for the io threads; more would only cost memory per rule.
unsigned stripesWanted() {
  // Fixed once per process, since arrays are allocated with this length and later indexed and
  // walked by it. hardware_concurrency may return 0, which the clamp raises to 1.
  static const unsigned n = [] {
    unsigned hw = std::thread::hardware_concurrency();
    return std::clamp(hw, 1u, 8u);
  }();
  return n;
}

unsigned threadSlot() {
  static std::atomic<unsigned> next{0};
  thread_local const unsigned slot = next.fetch_add(1, std::memory_order_relaxed);
  return slot;
}

int64_t nanosOf(Counters::Time t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
Counters::Time timeOf(int64_t ns) {
  return Counters::Time(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns)));
}

}  // namespace

Counters::~Counters() { delete[] stripes(); }

Counters::stripe& Counters::mine() const {
  // Acquire pairs with the release in the exchange below: a thread that sees the pointer also sees
  // the stripes constructed.
  uintptr_t w = word_.load(std::memory_order_acquire);
  auto* s = reinterpret_cast<stripe*>(w & ~kDisabled);
  if (!s) {
    auto* fresh = new stripe[stripesWanted()];
    // Two threads counting first at once: one table wins, the other is given back. The switch may turn
    // meanwhile: the exchange keeps whatever it is.
    for (;;) {
      // A failed exchange reloads w, so the next try carries the current switch bit. Weak
      // exchanges may also fail spuriously, which the loop absorbs.
      if (word_.compare_exchange_weak(w, reinterpret_cast<uintptr_t>(fresh) | (w & kDisabled),
                                      std::memory_order_acq_rel, std::memory_order_acquire)) {
        s = fresh;
        break;
      }
      // Only a pointer in the word means another thread won; a turned switch alone leads to
      // another try.
      if (w & ~kDisabled) {
        s = reinterpret_cast<stripe*>(w & ~kDisabled);
        delete[] fresh;
        break;
      }
    }
  }
  // With 8 stripes, slots 0 and 8 share one, so the fields must be atomic even though stripes are
  // chosen by thread.
  return s[threadSlot() % stripesWanted()];
}

// Counts and times are statistics: relaxed, each stripe written mostly by one thread.
void Counters::Hit(Time at) const {
  stripe& s = mine();
  s.hitCount.fetch_add(1, std::memory_order_relaxed);
  s.hitAt.store(nanosOf(at), std::memory_order_relaxed);
}

void Counters::Miss(Time at) const {
  stripe& s = mine();
  s.missCount.fetch_add(1, std::memory_order_relaxed);
  s.missAt.store(nanosOf(at), std::memory_order_relaxed);
}

uint64_t Counters::HitCount() const {
  uint64_t n = 0;
  const stripe* s = stripes();
  // A rule never counted has no stripes and sums to 0. Hits arriving during the walk may or may
  // not be included.
  for (unsigned i = 0, k = stripesWanted(); s && i < k; ++i) n += s[i].hitCount.load(std::memory_order_relaxed);
  return n;
}

uint64_t Counters::MissCount() const {
  uint64_t n = 0;
  const stripe* s = stripes();
  for (unsigned i = 0, k = stripesWanted(); s && i < k; ++i) n += s[i].missCount.load(std::memory_order_relaxed);
  return n;
}

Counters::Time Counters::HitAt() const {
  // Starting from 0 makes a rule without hits answer the epoch.
  int64_t latest = 0;
  const stripe* s = stripes();
  for (unsigned i = 0, k = stripesWanted(); s && i < k; ++i) latest = std::max(latest, s[i].hitAt.load(std::memory_order_relaxed));
  return timeOf(latest);
}

Counters::Time Counters::MissAt() const {
  int64_t latest = 0;
  const stripe* s = stripes();
  for (unsigned i = 0, k = stripesWanted(); s && i < k; ++i) latest = std::max(latest, s[i].missAt.load(std::memory_order_relaxed));
  return timeOf(latest);
}

std::shared_ptr<RuleWrapper> NewRuleWrapper(constant::RulePtr rule) { return std::make_shared<RuleWrapper>(std::move(rule)); }

}  // namespace korvel::rules::wrapper
