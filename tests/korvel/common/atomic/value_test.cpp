/*
 * Checks the atomic wrappers for a bool, an integer, an enum and any copyable type, first from one
 * thread and then under contention. The unmarshal calls return something that is true on failure,
 * so EXPECT_FALSE around them means the input was taken. Where a refused input is followed by a
 * Load, the old value must still be there. TypedValue also tells a value never stored from a
 * stored zero value, and its threaded tests cover lost updates, torn reads and the freeing of
 * replaced copies.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <thread>
#include <vector>
#include <yaml-cpp/yaml.h>

#include "korvel/common/atomic/value.h"

namespace korvel::atomic {
namespace {

TEST(Bool, OperationsAndForms) {
  Bool b;
  EXPECT_FALSE(b.Load());
  EXPECT_FALSE(b.Swap(true));
  // The bool holds true after the swap, so an expected false does not match. The next line does
  // match and succeeds although it changes nothing.
  EXPECT_FALSE(b.CompareAndSwap(false, false));
  EXPECT_TRUE(b.CompareAndSwap(true, true));
  EXPECT_EQ(b.String(), "true");
  EXPECT_EQ(boost::json::serialize(b.MarshalJSON()), "true");
  EXPECT_EQ(NewBool(false).String(), "false");

  // A number and a quoted word are refused, with no conversion to bool. A JSON null is accepted
  // further down and resets the value to false.
  EXPECT_TRUE(b.UnmarshalJSON("1"));
  EXPECT_TRUE(b.UnmarshalJSON("\"false\""));
  EXPECT_TRUE(b.Load());
  EXPECT_FALSE(b.UnmarshalJSON("null"));
  EXPECT_FALSE(b.Load());

  EXPECT_FALSE(b.UnmarshalYAML(YAML::Load("true")));
  EXPECT_TRUE(b.Load());
  EXPECT_TRUE(b.UnmarshalYAML(YAML::Load("maybe")));
  EXPECT_TRUE(b.Load());
  EXPECT_EQ(YAML::Dump(b.MarshalYAML()), "true");
}

TEST(Int64, OperationsAndForms) {
  Int64 n = NewInt64(5);
  // Add returns the new value, 5 - 7 = -2, while And returns the old one: it gives -2 although
  // 0xFE is stored. Or(0x10) changes nothing here, because -2 already has that bit set.
  EXPECT_EQ(n.Add(-7), -2);
  EXPECT_EQ(n.Or(0x10), -2);
  EXPECT_EQ(n.And(0xFF), -2);
  EXPECT_EQ(n.Load(), 0xFE);
  EXPECT_TRUE(n.CompareAndSwap(0xFE, -42));
  EXPECT_FALSE(n.CompareAndSwap(0, 1));
  EXPECT_EQ(n.String(), "-42");
  EXPECT_EQ(boost::json::serialize(n.MarshalJSON()), "-42");

  // Even 1e3 is refused, though it equals a whole number. 18446744073709551615 is 2^64 - 1, beyond
  // the signed 64-bit range.
  for (const char* bad : {"1.5", "\"7\"", "1e3", "true", "18446744073709551615", "{"}) {
    EXPECT_TRUE(n.UnmarshalJSON(bad)) << bad;
    EXPECT_EQ(n.Load(), -42) << bad;
  }
  // This is 2^53 + 1, which a double cannot hold: parsing by way of a double would store
  // 9007199254740992.
  EXPECT_FALSE(n.UnmarshalJSON("9007199254740993"));
  EXPECT_EQ(n.Load(), 9007199254740993);
  EXPECT_FALSE(n.UnmarshalJSON("null"));
  EXPECT_EQ(n.Load(), 0);

  EXPECT_FALSE(n.UnmarshalYAML(YAML::Load("-12")));
  EXPECT_EQ(n.Load(), -12);
  EXPECT_TRUE(n.UnmarshalYAML(YAML::Load("1.5")));
  EXPECT_EQ(n.Load(), -12);
  EXPECT_EQ(YAML::Dump(n.MarshalYAML()), "-12");
}

// Four threads add 10000 each; a separate read and write inside Add would lose some of the 40000.
TEST(Int64, ConcurrentAdds) {
  Int64 n;
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) ts.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) n.Add(1);
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(n.Load(), 40000);
}

enum class Mode : int32_t { Rule, Global, Direct };

TEST(Int32Enum, LoadStore) {
  Int32Enum<Mode> m;
  EXPECT_EQ(m.Load(), Mode::Rule);
  m.Store(Mode::Direct);
  EXPECT_EQ(m.Load(), Mode::Direct);
  EXPECT_EQ(NewInt32Enum(Mode::Global).Load(), Mode::Global);
}

TEST(TypedValue, AbsentVersusZero) {
  TypedValue<std::string> v;
  EXPECT_EQ(v.Load(), "");
  // Load gives an empty string in both states, so only the flag from LoadOk tells absent from
  // stored empty.
  EXPECT_EQ(v.LoadOk(), std::make_pair(std::string(), false));
  EXPECT_EQ(boost::json::serialize(v.MarshalJSON()), "\"\"");
  v.Store("");
  EXPECT_EQ(v.LoadOk(), std::make_pair(std::string(), true));
  EXPECT_EQ(NewTypedValue(std::string()).LoadOk().second, true);

  TypedValue<std::string> fresh;
  EXPECT_EQ(fresh.Swap("a"), "");
  EXPECT_EQ(fresh.Swap("b"), "a");
  EXPECT_EQ(fresh.Load(), "b");
}

TEST(TypedValue, CompareAndSwapFromAbsent) {
  TypedValue<std::string> v;
  EXPECT_FALSE(v.CompareAndSwap("x", "y"));
  EXPECT_FALSE(v.LoadOk().second);  // still absent
  // An absent value compares equal to the zero value, so a swap from empty works on a fresh
  // object. Once "eth0" is stored, the same expected "" no longer matches.
  EXPECT_TRUE(v.CompareAndSwap("", "eth0"));
  EXPECT_EQ(v.LoadOk(), std::make_pair(std::string("eth0"), true));
  EXPECT_FALSE(v.CompareAndSwap("", "wlan0"));
  EXPECT_TRUE(v.CompareAndSwap("eth0", ""));
  EXPECT_EQ(v.LoadOk(), std::make_pair(std::string(), true));

  // A finder installs itself from empty and removes only itself, as the TUN inbound does.
  auto mine = std::make_shared<int>(1), theirs = std::make_shared<int>(2);
  TypedValue<std::shared_ptr<int>> finder;
  EXPECT_TRUE(finder.CompareAndSwap(nullptr, mine));
  EXPECT_FALSE(finder.CompareAndSwap(nullptr, theirs));
  // Shared pointers compare by the object they point to, so one holder cannot remove the entry of
  // another.
  EXPECT_FALSE(finder.CompareAndSwap(theirs, nullptr));
  EXPECT_TRUE(finder.CompareAndSwap(mine, nullptr));
  EXPECT_EQ(finder.Load(), nullptr);
}

TEST(TypedValue, ConcurrentCompareAndSwapCounts) {
  TypedValue<int> v;
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) ts.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        for (;;) {
          int cur = v.Load();
          // A failed swap means another thread got in between, so the loop loads again and
          // retries. Each thread thus adds exactly 2000, and the first swap relies on absent being
          // equal to 0.
          if (v.CompareAndSwap(cur, cur + 1)) break;
        }
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(v.Load(), 8000);
}

// Readers copy values out while writers keep replacing them: every read is one whole written value, and
// AddressSanitizer reports a copy freed under a reader.
TEST(TypedValue, ReadersSeeWholeValuesWhileWritersReplaceThem) {
  // The start value has to pass the readers' check too, as they may load it before the first
  // write: 100 % 26 = 22, which gives 'w'.
  TypedValue<std::string> v(std::string(100, static_cast<char>('a' + 100 % 26)));
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) readers.emplace_back([&] {
      while (!stop.load()) {
        std::string s = v.Load();
        // Writers store n copies of the letter 'a' + n % 26 for n from 100 on.
        if (s.size() < 100 || s.find_first_not_of(s[0]) != std::string::npos ||
            s[0] != static_cast<char>('a' + s.size() % 26))
          torn++;
      }
    });
  std::vector<std::thread> writers;
  for (int t = 0; t < 2; ++t) writers.emplace_back([&, t] {
      for (size_t i = 0; i < 20000; ++i) {
        // Lengths run from 100 to 399, even for writer 0 and odd for writer 1. The length fixes
        // the letter, so a mix of two values of different length shows: 100 goes with 'w', 101
        // with 'x'.
        size_t n = 100 + (i * 2 + static_cast<size_t>(t)) % 300;
        std::string s(n, static_cast<char>('a' + n % 26));
        if (i % 3 == 0) {
          v.Swap(std::move(s));
        } else if (i % 3 == 1) {
          // The swap may fail when the other writer stores in between; the result is ignored, as
          // only whole reads count here.
          v.CompareAndSwap(v.Load(), std::move(s));
        } else {
          v.Store(std::move(s));
        }
      }
    });
  for (auto& w : writers) w.join();
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(torn.load(), 0);
}

// Counts live objects. The declared copy constructor and destructor suppress the implicit move
// constructor, so a move copies and is counted too.
struct counted {
  static inline std::atomic<int> live{0};
  counted() { live++; }
  counted(const counted&) { live++; }
  ~counted() { live--; }
};

TEST(TypedValue, ReplacedCopiesAreFreed) {
  TypedValue<counted> v;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) (void)v.Load();
  });
  for (int i = 0; i < 20000; ++i) v.Store(counted{});
  stop = true;
  reader.join();
  // A reader that is descheduled mid-read holds freeing back; once nobody reads, the next writes free the rest.
  for (int i = 0; i < 256; ++i) v.Store(counted{});
  // If replaced copies were kept, the count would be above 20000. Even the 256 stores made after
  // the reader ended would by themselves exceed the limit of 200.
  EXPECT_LT(counted::live.load(), 200);
}

TEST(TypedValue, JSONAndYAML) {
  TypedValue<std::string> v;
  EXPECT_FALSE(v.UnmarshalJSON("\"wlan0\""));
  EXPECT_EQ(v.Load(), "wlan0");
  EXPECT_TRUE(v.UnmarshalJSON("12"));
  EXPECT_EQ(v.Load(), "wlan0");
  EXPECT_TRUE(v.UnmarshalJSON("\"unterminated"));

  TypedValue<std::string> n;
  EXPECT_FALSE(n.UnmarshalJSON("null"));
  // A null counts as storing the zero value, so the object is present afterwards, not absent.
  EXPECT_EQ(n.LoadOk(), std::make_pair(std::string(), true));

  TypedValue<int64_t> i;
  EXPECT_FALSE(i.UnmarshalYAML(YAML::Load("17")));
  EXPECT_EQ(i.Load(), 17);
  EXPECT_TRUE(i.UnmarshalYAML(YAML::Load("[1]")));
  EXPECT_EQ(i.Load(), 17);
  EXPECT_EQ(YAML::Dump(i.MarshalYAML()), "17");
  EXPECT_EQ(boost::json::serialize(i.MarshalJSON()), "17");
}

}  // namespace
}  // namespace korvel::atomic
