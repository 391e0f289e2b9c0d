#include "app/state/utils/private_files.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace tarvolen::state {
namespace {

namespace fs = std::filesystem;

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// A home laid out by an earlier version with the usual umask: its folders and files are closed to others, an
// owner's execute bit stays, and a link's target outside the home is not touched.
TEST(PrivateFiles, AnExistingHomeIsClosedToOthers) {
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  const fs::path base(tmp.path().toStdString());
  const fs::path home = base / "home";
  fs::create_directories(home / "profiles" / "providers");
  std::ofstream(home / "database.sqlite") << "x";
  std::ofstream(home / "profiles" / "7.yaml") << "x";
  std::ofstream(home / "tool") << "x";
  std::ofstream(base / "outside") << "x";
  fs::create_symlink(base / "outside", home / "link");
  for (const fs::path& d : {home, home / "profiles", home / "profiles" / "providers"}) ::chmod(d.c_str(), 0755);
  for (const fs::path& f : {home / "database.sqlite", home / "profiles" / "7.yaml", base / "outside"})
    ::chmod(f.c_str(), 0644);
  ::chmod((home / "tool").c_str(), 0755);

  tightenHome(QString::fromStdString(home.string()));

  for (const fs::path& d : {home, home / "profiles", home / "profiles" / "providers"})
    EXPECT_EQ(modeOf(d), 0700u) << d;
  EXPECT_EQ(modeOf(home / "database.sqlite"), 0600u);
  EXPECT_EQ(modeOf(home / "profiles" / "7.yaml"), 0600u);
  EXPECT_EQ(modeOf(home / "tool"), 0700u);
  EXPECT_EQ(modeOf(base / "outside"), 0644u);
}

}  // namespace
}  // namespace tarvolen::state
