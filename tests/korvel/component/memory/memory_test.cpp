/*
 * Checks process memory queries against the test's own process: both sizes must grow once a large
 * block is touched, an id without a process must give an error, and the JSON text must match
 * exactly.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstring>
#include <memory>
#include <unistd.h>

#include "korvel/component/memory/memory.h"

namespace korvel::memory {
namespace {

TEST(Memory, OwnProcessGrowsWithTouchedMemory) {
  auto before = GetMemoryInfo(getpid());
  ASSERT_TRUE(before) << before.error().Text();
  EXPECT_GT(before->RSS, 0u);
  EXPECT_GT(before->VMS, 0u);

  constexpr size_t size = 64 << 20;
  std::unique_ptr<char[]> block(new char[size]);
  // Writing to the pages makes the kernel back them with real memory; an allocation alone raises
  // VMS but hardly RSS.
  std::memset(block.get(), 1, size);
  auto after = GetMemoryInfo(getpid());
  ASSERT_TRUE(after);
  // Half of the 64 MiB leaves 32 MiB of slack for pages the system has not counted or has taken
  // back.
  EXPECT_GE(after->RSS, before->RSS + size / 2);
  EXPECT_GE(after->VMS, before->VMS + size / 2);
  EXPECT_EQ(block[size - 1], 1);
}

TEST(Memory, MissingProcessFails) {
  for (int32_t pid : {0x3ffffff0, -1}) {
    auto r = GetMemoryInfo(pid);
    ASSERT_FALSE(r) << pid;
    EXPECT_EQ(r.error().Text(), "no such process");
  }
}

TEST(Memory, JSONForm) {
  MemoryInfoStat s{1234, 5678};
  EXPECT_EQ(boost::json::serialize(s.MarshalJSON()), R"({"rss":1234,"vms":5678})");
}

}  // namespace
}  // namespace korvel::memory
