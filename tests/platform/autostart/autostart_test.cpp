#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/autostart/autostart.h"

namespace tarvolen::platform {
namespace {

namespace fs = std::filesystem;

TEST(AutoLaunch, WritesAndRemovesTheEntryOnlyOnAChange) {
  const fs::path home = fs::temp_directory_path() / ("autostart-test-" + std::to_string(::getpid()));
  fs::remove_all(home);
  AutoLaunch launch("tarvolen", "/opt/my apps/tarvolen", home);
  EXPECT_FALSE(launch.isEnabled());
  ASSERT_TRUE(launch.setAutoLaunch(true));
  EXPECT_TRUE(launch.isEnabled());
  std::ifstream in(home / "autostart" / "tarvolen.desktop");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("Exec=\"/opt/my apps/tarvolen\"\n"), std::string::npos);

  // Already enabled: an entry the user edited stays as it is.
  { std::ofstream(launch.entryPath(), std::ios::app) << "Comment=mine\n"; }
  ASSERT_TRUE(launch.setAutoLaunch(true));
  std::ifstream again(launch.entryPath());
  std::stringstream kept;
  kept << again.rdbuf();
  EXPECT_NE(kept.str().find("Comment=mine"), std::string::npos);

  ASSERT_TRUE(launch.setAutoLaunch(false));
  EXPECT_FALSE(fs::exists(launch.entryPath()));
  fs::remove_all(home);
}

}  // namespace
}  // namespace tarvolen::platform
