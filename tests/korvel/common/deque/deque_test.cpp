/*
 * Exercises a ring-backed double-ended queue, first with scripted cases and then with a long
 * random run. The scripted tests pin down when storage grows and shrinks, the exact fault texts,
 * how out-of-range positions are treated, and what bulk copies and consuming iteration leave
 * behind. The random test applies each operation to the queue and to std::deque side by side,
 * comparing results and lengths as it goes. Whole contents are read through one helper that walks
 * the queue from front to back.
 */
#include "korvel/common/deque/deque.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <string>
#include <vector>

namespace korvel::deque {
namespace {

std::vector<int> items(const Deque<int>& d) {
  std::vector<int> v;
  // The callback's return value decides whether iteration continues, so returning true throughout
  // collects the complete contents.
  d.Iter()([&](int x) {
    v.push_back(x);
    return true;
  });
  return v;
}

TEST(Deque, CapacityRules) {
  Deque<int> d;
  EXPECT_EQ(d.Len(), 0);
  EXPECT_EQ(d.Cap(), 0);
  d.PushBack(0);
  EXPECT_EQ(d.Cap(), 8);
  // The ninth element no longer fits in 8 slots, so the capacity doubles to 16. Popping down to 4,
  // a quarter of 16, halves it again.
  for (int i = 1; i < 9; i++) d.PushBack(i);
  EXPECT_EQ(d.Cap(), 16);
  while (d.Len() > 4) d.PopFront();
  EXPECT_EQ(d.Cap(), 8);
  while (d.Len() > 0) d.PopBack();
  EXPECT_EQ(d.Cap(), 8) << "never below the minimum of 8";

  Deque<int> g;
  // Growing an empty queue by 0 allocates nothing, while 100 is rounded up to the next power of
  // two, 128.
  g.Grow(0);
  EXPECT_EQ(g.Cap(), 0);
  g.Grow(100);
  EXPECT_EQ(g.Cap(), 128);
  g.PushBack(1), g.PushBack(2);
  for (int i = 0; i < 31; i++) g.PushBack(i);  // 33: popping to 32 is a quarter of 128
  while (g.Len() > 1) g.PopFront();
  EXPECT_EQ(g.Cap(), 2) << "without a minimum it shrinks to 2 and no lower";
  EXPECT_THROW(g.Grow(-1), UsageFault);

  struct Base {
    int in, minCap;
  };
  // SetBaseCap only records a minimum, and storage appears with the first push. The minimum is
  // rounded up to a power of two and raised to at least 8, so 20 gives 32 and 5 gives 8.
  for (auto [in, want] : {Base{20, 32}, Base{0, 8}, Base{5, 8}, Base{8, 8}, Base{9, 16}}) {
    Deque<int> b;
    b.SetBaseCap(in);
    EXPECT_EQ(b.Cap(), 0);
    b.PushBack(1);
    EXPECT_EQ(b.Cap(), want) << in;
  }
}

TEST(Deque, UsageFaultTexts) {
  Deque<int> d;
  // Turns a fault into its message so that the wording can be compared. A call that returns
  // normally yields "no fault", which matches none of the expected texts.
  auto text = [](auto fn) {
    try {
      fn();
    } catch (const std::logic_error& e) {
      return std::string(e.what());
    }
    return std::string("no fault");
  };
  EXPECT_EQ(text([&] { d.PopFront(); }), "deque: PopFront() called on empty queue");
  EXPECT_EQ(text([&] { d.PopBack(); }), "deque: PopBack() called on empty queue");
  EXPECT_EQ(text([&] { d.Front(); }), "deque: Front() called when empty");
  EXPECT_EQ(text([&] { d.Back(); }), "deque: Back() called when empty");
  d.PushBack(1), d.PushBack(2), d.PushBack(3);
  EXPECT_EQ(text([&] { d.At(3); }), "deque: index out of range 3 with length 3");
  EXPECT_EQ(text([&] { d.Set(-1, 0); }), "deque: index out of range -1 with length 3");
  EXPECT_EQ(text([&] { d.Swap(0, 5); }), "deque: index out of range 5 with length 3");
  EXPECT_EQ(text([&] { d.Remove(3); }), "deque: index out of range 3 with length 3");
  EXPECT_EQ(text([&] { d.Grow(-2); }), "deque.Grow: negative count");
  EXPECT_EQ(text([&] {
              d.Iter()([&](int) {
                d.PushBack(9);
                return true;
              });
            }),
            "deque: modified during iteration");
  EXPECT_EQ(text([&] {
              d.RIter()([&](int) {
                d.PopFront();
                return true;
              });
            }),
            "deque: modified during iteration");
  // Set replaces a value without changing the length, so it is allowed during iteration. A fault
  // here would escape and fail the test.
  d.Iter()([&](int) {
    d.Set(0, 7);
    return true;
  });
  EXPECT_EQ(d.Front(), 7);
}

TEST(Deque, RotateInsertRemoveIndex) {
  auto abc = [] {
    Deque<int> d;
    for (int x : {1, 2, 3}) d.PushBack(x);
    return d;
  };
  struct R {
    int n;
    std::vector<int> want;
  };
  // A positive count moves elements from the front to the back. Counts wrap at the length: 5 on
  // three elements acts like 2, and -1 gives the same order as 2 would.
  for (auto [n, want] : {R{1, {2, 3, 1}}, R{-1, {3, 1, 2}}, R{3, {1, 2, 3}}, R{-3, {1, 2, 3}}, R{5, {3, 1, 2}}}) {
    auto d = abc();
    d.Rotate(n);
    EXPECT_EQ(items(d), want) << n;
  }
  // With 8 elements in 8 slots there is no spare slot to move through, and rotating must still not
  // enlarge the storage.
  Deque<int> full;
  for (int i = 0; i < 8; i++) full.PushBack(i);
  full.Rotate(3);
  EXPECT_EQ(items(full), (std::vector<int>{3, 4, 5, 6, 7, 0, 1, 2}));
  EXPECT_EQ(full.Cap(), 8);

  Deque<int> d;
  for (int x : {1, 2, 3, 4}) d.PushBack(x);
  d.Insert(1, 9);
  EXPECT_EQ(items(d), (std::vector<int>{1, 9, 2, 3, 4}));
  // Insert clamps its position instead of faulting: -5 becomes the front and 100 the back. At and
  // Remove reject such indexes.
  d.Insert(-5, 0);
  d.Insert(100, 5);
  d.Insert(4, 8);
  EXPECT_EQ(items(d), (std::vector<int>{0, 1, 9, 2, 8, 3, 4, 5}));
  EXPECT_EQ(d.Remove(d.Len() - 1), 5);
  EXPECT_EQ(d.Remove(1), 1);
  EXPECT_EQ(d.Remove(3), 8);
  EXPECT_EQ(items(d), (std::vector<int>{0, 9, 2, 3, 4}));

  Deque<int> m;
  for (int x : {5, 1, 5, 2, 5, 3}) m.PushBack(x);
  EXPECT_EQ(m.Index([](int x) { return x == 5; }), 0);
  // RIndex searches from the back but still reports the position counted from the front.
  EXPECT_EQ(m.RIndex([](int x) { return x == 5; }), 4);
  EXPECT_EQ(m.Index([](int x) { return x == 7; }), -1);
  EXPECT_EQ(Deque<int>().RIndex([](int) { return true; }), -1);
}

TEST(Deque, BulkCopiesAndPoppingIteration) {
  Deque<int> d;
  d.CopyInSlice({1, 2, 3, 4, 5, 6, 7, 8});
  EXPECT_EQ(d.Cap(), 8);
  EXPECT_EQ(d.Len(), 8);
  // Popping 1 and pushing 9 keeps the ring full but makes its contents wrap around the end of the
  // storage, so the copies below have to join two stretches.
  d.PopFront();
  d.PushBack(9);
  EXPECT_EQ(items(d), (std::vector<int>{2, 3, 4, 5, 6, 7, 8, 9}));

  std::vector<int> out(5);
  EXPECT_EQ(d.CopyOutSlice(out), 5);
  EXPECT_EQ(out, (std::vector<int>{2, 3, 4, 5, 6}));
  EXPECT_EQ(d.AppendToSlice({0}), (std::vector<int>{0, 2, 3, 4, 5, 6, 7, 8, 9}));
  Deque<int> c;
  EXPECT_EQ(c.Copy(d), 8);
  EXPECT_EQ(items(c), items(d));

  Deque<int> big;
  big.Grow(64);
  big.SetBaseCap(8);
  for (int i = 0; i < 32; i++) big.PushBack(i);
  ASSERT_EQ(big.Cap(), 64);
  int seen = 0;
  big.IterPopFront()([&](int x) {
    EXPECT_EQ(x, seen);
    // The element for which the callback returns false is already removed, so 0 to 23 are gone and
    // 24 is the new front.
    return ++seen < 24;
  });
  // Single pops would halve the capacity at 16 and at 8 elements and stop at 16. Reaching 8 shows
  // that the popping iteration fits the storage to what remains.
  EXPECT_EQ(big.Cap(), 8);
  EXPECT_EQ(items(big), (std::vector<int>{24, 25, 26, 27, 28, 29, 30, 31}));
  std::vector<int> back;
  big.IterPopBack()([&](int x) {
    back.push_back(x);
    return true;
  });
  EXPECT_EQ(back, (std::vector<int>{31, 30, 29, 28, 27, 26, 25, 24}));
  EXPECT_EQ(big.Len(), 0);
}

// Random operations against std::deque; the ring must also keep its capacity a power of two and never drop
// below 8.
TEST(Deque, AgreesWithModel) {
  std::mt19937 rng(3);
  Deque<int> d;
  std::deque<int> m;
  for (int i = 0; i < 50000; i++) {
    int v = static_cast<int>(rng());
    int n = static_cast<int>(m.size());
    switch (rng() % 9) {
      case 0: d.PushBack(v), m.push_back(v); break;
      case 1: d.PushFront(v), m.push_front(v); break;
      case 2: if (n) { ASSERT_EQ(d.PopFront(), m.front()); m.pop_front(); } break;
      case 3: if (n) { ASSERT_EQ(d.PopBack(), m.back()); m.pop_back(); } break;
      // The position runs from -1 to n + 1, one step beyond each valid end. The model clamps it
      // because std::deque accepts no such iterator.
      case 4: { int at = static_cast<int>(rng() % (n + 3)) - 1; d.Insert(at, v); m.insert(m.begin() + std::clamp(at, 0, n), v); break; }
      case 5: if (n) { int at = static_cast<int>(rng() % n); ASSERT_EQ(d.Remove(at), m[at]); m.erase(m.begin() + at); } break;
      // The remainder of a negative number is negative in C++, so n is added before the second
      // remainder: r = -4 with n = 3 gives k = 2.
      case 6: if (n) { int r = static_cast<int>(rng() % 20) - 10; d.Rotate(r); int k = ((r % n) + n) % n; std::rotate(m.begin(), m.begin() + k, m.end()); } break;
      case 7: if (n) { int a = static_cast<int>(rng() % n), b = static_cast<int>(rng() % n); d.Swap(a, b); std::swap(m[a], m[b]); } break;
      case 8: if (n) { int a = static_cast<int>(rng() % n); ASSERT_EQ(d.At(a), m[a]); } break;
    }
    ASSERT_EQ(d.Len(), static_cast<int>(m.size()));
    // A power of two shares no bit with its predecessor: 8 & 7 is 0, but 12 & 11 is 8. Zero is
    // accepted for a queue that has not allocated yet.
    ASSERT_TRUE(d.Cap() == 0 || (d.Cap() >= 8 && (d.Cap() & (d.Cap() - 1)) == 0)) << d.Cap();
  }
  ASSERT_EQ(items(d), std::vector<int>(m.begin(), m.end()));
}

}  // namespace
}  // namespace korvel::deque
