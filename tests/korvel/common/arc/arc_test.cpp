/*
 * Drives very small caches through sets and gets and compares the complete inner state, printed as
 * text, after the steps. Entries seen once sit in t1 and entries seen again in t2; b1 and b2
 * remember the keys pushed out of each, and p is the target size of t1. Since each step builds on
 * the lists left by the one before, the order of the calls is part of what is tested. The last
 * tests cover expiry times and a negative capacity.
 */
#include "korvel/common/arc/arc.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvel::arc {

// Reads the lists and the target of a cache.
struct ArcPeer {
  // Keys come out front first. New and freshly hit entries go to the front, so the last key is the
  // next to be pushed out.
  template <class A>
  static std::vector<std::string> keys(const typename A::List& l) {
    std::vector<std::string> out;
    for (auto* e : l) out.push_back(e->key);
    return out;
  }
  template <class A>
  static std::string state(A& a) {
    auto join = [](const std::vector<std::string>& v) {
      std::string s;
      for (auto& k : v) s += (s.empty() ? "" : ",") + k;
      return "[" + s + "]";
    };
    return "t1=" + join(keys<A>(a.t1_)) + " b1=" + join(keys<A>(a.b1_)) + " t2=" + join(keys<A>(a.t2_)) +
           " b2=" + join(keys<A>(a.b2_)) + " p=" + std::to_string(a.p_) + " len=" + std::to_string(a.len_);
  }
};

namespace {

using Cache = ARC<std::string, int>;

TEST(ARC, StepByStep) {
  Cache c{Cache::WithSize(2)};
  struct Step {
    std::string op, key;
    bool found;  // for gets
    std::string state;
  };
  // Traced for b: setting c finds t1 with 1 entry, above p=0, so b moves to b1. Getting b then
  // hits the ghost: p rises to 1, t1 is no longer above it, so a goes to b2 and b enters t2. It
  // has no value yet, so the get reports a miss and len drops to 1 until b is set again.
  const Step steps[] = {
      {"set", "a", false, "t1=[a] b1=[] t2=[] b2=[] p=0 len=1"},
      {"set", "b", false, "t1=[b,a] b1=[] t2=[] b2=[] p=0 len=2"},
      {"get", "a", true, "t1=[b] b1=[] t2=[a] b2=[] p=0 len=2"},
      {"set", "c", false, "t1=[c] b1=[b] t2=[a] b2=[] p=0 len=2"},
      {"get", "b", false, "t1=[c] b1=[] t2=[b] b2=[a] p=1 len=1"},
      {"set", "b", false, "t1=[c] b1=[] t2=[b] b2=[a] p=1 len=2"},
      {"set", "d", false, "t1=[d,c] b1=[] t2=[] b2=[b,a] p=1 len=2"},
      {"set", "e", false, "t1=[e,d] b1=[] t2=[] b2=[b,a] p=1 len=2"},
      // A ghost hit on b2 lowers p, never below 0.
      {"get", "a", false, "t1=[e] b1=[d] t2=[a] b2=[b] p=0 len=1"},
      {"set", "a", false, "t1=[e] b1=[d] t2=[a] b2=[b] p=0 len=2"},
      {"get", "a", true, "t1=[e] b1=[d] t2=[a] b2=[b] p=0 len=2"},
      // A ghost hit on b1 raises p.
      {"get", "d", false, "t1=[e] b1=[] t2=[d] b2=[a,b] p=1 len=1"},
  };
  for (const auto& s : steps) {
    if (s.op == "set") {
      c.Set(s.key, 1);
    } else {
      EXPECT_EQ(c.Get(s.key).second, s.found) << s.op << " " << s.key;
    }
    // Stops at the first mismatch, since later states would all be off as well.
    ASSERT_EQ(ArcPeer::state(c), s.state) << s.op << " " << s.key;
    ASSERT_EQ(c.Len(), std::stoi(s.state.substr(s.state.find("len=") + 4)));
  }
  // When e was set, t1=[d,c] filled the capacity by itself, so c was dropped without a ghost in
  // b1. Get alone could not show this, as it returns false for a ghost too.
  EXPECT_EQ(c.Get("c").second, false) << "c left the cache entirely";
}

TEST(ARC, ForgetsOldestB2GhostWhenAllListsAreFull) {
  Cache c{Cache::WithSize(2)};
  for (auto k : {"a", "b"}) c.Set(k, 1);
  c.Get("a");
  c.Get("b");           // t2=[b,a]
  c.Set("c", 1);        // t1 1 > p 0? no: t1 empty -> a to b2
  // Now t1 holds 1 entry, above p=0, so c is pushed to b1 and b stays in t2.
  c.Set("d", 1);
  ASSERT_EQ(ArcPeer::state(c), "t1=[d] b1=[c] t2=[b] b2=[a] p=0 len=2");
  c.Get("b");
  c.Set("e", 1);        // t1+b1 = 2 = c, t1 < c: forget c from b1, replace
  ASSERT_EQ(ArcPeer::state(c), "t1=[e] b1=[d] t2=[b] b2=[a] p=0 len=2");
  c.Get("e");           // t1=[] t2=[e,b]
  c.Set("f", 1);        // t1+b1 = 1 < 2, all = 4 = 2c: drop a from b2, then replace
  EXPECT_EQ(ArcPeer::state(c), "t1=[f] b1=[d] t2=[e] b2=[b] p=0 len=2");
}

TEST(ARC, ExpiryIsStoredNotEnforced) {
  using namespace std::chrono;
  Cache c{Cache::WithSize(4)};
  // Expiry is kept in whole seconds: 3.5 s goes in and 3 s comes back. That moment is long past,
  // yet the entry is still found, so the caller has to compare the time.
  c.SetWithExpire("old", 7, system_clock::time_point(seconds(3)) + milliseconds(500));
  c.Set("plain", 8);
  auto [v, exp, ok] = c.GetWithExpire("old");
  EXPECT_TRUE(ok);
  EXPECT_EQ(v, 7);
  EXPECT_EQ(exp, system_clock::time_point(seconds(3)));
  // An entry set without an expiry gives the zero time point.
  EXPECT_EQ(std::get<1>(c.GetWithExpire("plain")), system_clock::time_point{});
  c.Clear();
  EXPECT_EQ(c.Len(), 0);
  EXPECT_FALSE(c.Get("old").second);
}

TEST(ARC, NegativeCapacityNeverReplaces) {
  Cache c{Cache::WithSize(-1)};
  for (int i = 0; i < 100; i++) c.Set(std::to_string(i), i);
  EXPECT_EQ(c.Len(), 100);
  // The first key set is the one a bounded cache would have lost first.
  EXPECT_EQ(c.Get("0"), std::pair(0, true));
}

}  // namespace
}  // namespace korvel::arc
