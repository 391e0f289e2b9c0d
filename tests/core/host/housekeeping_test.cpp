// "deleteFile" in process: deletion only inside the allowed roots.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/host/housekeeping.h"
#include "korvel/constant/path/path.h"

namespace tarvolen::core {
namespace {

namespace fs = std::filesystem;

class DeleteFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/core-del-XXXXXX";
    base = fs::path(::mkdtemp(tmpl));
    home = base / "home";
    outside = base / "outside";
    fs::create_directories(home / "tree/inner");
    fs::create_directories(outside);
    touch(home / "tree/inner/a.txt");
    touch(home / "tree/b.txt");
    touch(home / "plain.yaml");
    touch(outside / "keep.txt");
    fs::create_directory_symlink(outside, home / "out-link");
    fs::create_symlink(outside / "keep.txt", home / "file-link");
    korvel::constant::SetHomeDir(home.string());
  }
  void TearDown() override { fs::remove_all(base); }
  static void touch(const fs::path& p) { std::ofstream(p) << "x"; }

  fs::path base, home, outside;
};

TEST_F(DeleteFile, RemovesTreesAndFilesInsideTheHomeDirectory) {
  EXPECT_EQ(deleteFileAt((home / "tree").string()), "");
  EXPECT_FALSE(fs::exists(home / "tree"));
  EXPECT_EQ(deleteFileAt("plain.yaml"), "");  // relative to the home directory
  EXPECT_FALSE(fs::exists(home / "plain.yaml"));
  EXPECT_EQ(deleteFileAt((home / "missing/deeper").string()), "");
  EXPECT_EQ(deleteFileAt((home / "missing").string()), "");
  // A final link is removed itself; what it points to stays.
  EXPECT_EQ(deleteFileAt((home / "file-link").string()), "");
  EXPECT_EQ(deleteFileAt((home / "out-link").string()), "");
  EXPECT_FALSE(fs::exists(fs::symlink_status(home / "out-link")));
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
}

TEST_F(DeleteFile, RefusesWhatLiesOutsideTheAllowedRoots) {
  const std::string paths[] = {
      (outside / "keep.txt").string(),
      (home / "../outside/keep.txt").string(),
      (home / "out-link/keep.txt").string(),  // a linked parent leads out
      home.string(),                          // the root itself
      (home / "tree/..").string(),
      "/",
  };
  for (const auto& p : paths) {
    const std::string reply = deleteFileAt(p);
    EXPECT_EQ(reply.rfind("path is not subpath of home directory or SAFE_PATHS: " + p + " \n allowed paths: [", 0), 0u)
        << p << " -> " << reply;
  }
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
  EXPECT_TRUE(fs::exists(home / "tree/b.txt"));
}

// The system calls end a path at its NUL: "sub/\0" would name "sub", "\0" the home directory itself.
TEST_F(DeleteFile, RefusesControlBytesBeforeResolving) {
  using namespace std::string_literals;
  fs::create_directories(home / "sub");
  fs::create_directories(home / "a");
  touch(home / "x");
  touch(home / "line\nbreak");
  const std::string paths[] = {"\0"s, "sub/\0"s, "a\0/../x"s, (home / "sub").string() + "\0"s, "line\nbreak"};
  for (const auto& p : paths) {
    const std::string reply = deleteFileAt(p);
    EXPECT_EQ(reply.rfind("path is not subpath of home directory or SAFE_PATHS: " + p + " \n allowed paths: [", 0), 0u)
        << reply;
    EXPECT_FALSE(korvel::constant::Path().IsSafePath(p));
  }
  EXPECT_TRUE(fs::exists(home / "sub"));
  EXPECT_TRUE(fs::exists(home / "x"));
  EXPECT_TRUE(fs::exists(home / "line\nbreak"));
  EXPECT_TRUE(fs::exists(home / "tree/b.txt"));
}

}  // namespace
}  // namespace tarvolen::core
