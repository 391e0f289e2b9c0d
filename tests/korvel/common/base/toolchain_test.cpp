// What the standard library's run-time paths rest on. A compiler that takes std::is_constant_evaluated() for true
// at run time sends every std::string call down its compile-time branch, where an append reallocates and copies
// the whole string: bodies appended piece by piece then take quadratic time.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <type_traits>

namespace korvel {
namespace {

// As the standard library asks it: the condition of an if in a constexpr function (Clang 14 folds that call
// taking the compile-time branch of `if consteval`).
constexpr bool constantEvaluated() {
  if (std::is_constant_evaluated()) return true;
  return false;
}

TEST(Toolchain, IsConstantEvaluatedHoldsOnlyAtCompileTime) {
  static_assert(constantEvaluated());
  volatile bool atRunTime = constantEvaluated();
  EXPECT_FALSE(atRunTime);
}

size_t allocations = 0;

template <class T>
struct countingAllocator : std::allocator<T> {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = countingAllocator<U>;
  };
  countingAllocator() = default;
  template <class U>
  countingAllocator(const countingAllocator<U>&) {}
  T* allocate(size_t n) {
    ++allocations;
    return std::allocator<T>::allocate(n);
  }
};

TEST(Toolchain, AStringAppendWithinItsCapacityAllocatesNothing) {
  using countedString = std::basic_string<char, std::char_traits<char>, countingAllocator<char>>;
  std::string piece(64 * 1024, 'x');
  countedString s;
  s.reserve(16 * piece.size());
  allocations = 0;
  for (int i = 0; i < 16; ++i) s.append(piece.data(), piece.data() + piece.size());
  EXPECT_EQ(allocations, 0u);
  EXPECT_EQ(s.size(), 16 * piece.size());
}

}  // namespace
}  // namespace korvel
