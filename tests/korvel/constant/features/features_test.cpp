/*
 * Checks the version numbers against the running kernel's release text, and the architecture
 * settings against the values expected of this build.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "korvel/constant/features/features.h"

namespace korvel::features {
namespace {

TEST(Features, SystemVersionIsTheRunningKernels) {
  // Read the release through procfs, independently of uname.
  std::ifstream in("/proc/sys/kernel/osrelease");
  std::string release;
  ASSERT_TRUE(std::getline(in, release));
  // The closing dot makes the minor number match whole: minor 1 gives "6.1.", which a release of
  // "6.15.0" does not start with.
  auto want = std::to_string(WindowsMajorVersion()) + "." + std::to_string(WindowsMinorVersion()) + ".";
  EXPECT_EQ(release.substr(0, want.size()), want);
  EXPECT_GT(WindowsMajorVersion(), 2u);
}

TEST(Features, BuildSettings) {
#if defined(__x86_64__)
  EXPECT_EQ(Amd64Level, "v1");
#endif
  EXPECT_EQ(ArmVersion, "");
  EXPECT_EQ(MipsFloat, "");
}

}  // namespace
}  // namespace korvel::features
