// "deleteFile" in process: files only, and only inside the home directory's data folders.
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
    fs::create_directories(home / "profiles/providers");
    fs::create_directories(home / "scripts");
    fs::create_directories(outside);
    touch(home / "profiles/1.yaml");
    touch(home / "profiles/providers/2.yaml");
    touch(home / "scripts/3.js");
    touch(home / "config.yaml");
    touch(outside / "keep.txt");
    fs::create_directory_symlink(outside, home / "profiles/out-link");
    fs::create_symlink(outside / "keep.txt", home / "profiles/file-link");
    korvel::constant::SetHomeDir(home.string());
  }
  void TearDown() override { fs::remove_all(base); }
  static void touch(const fs::path& p) { std::ofstream(p) << "x"; }
  static std::string refusal(const std::string& p) {
    return "path is not inside the profiles or scripts folder of the home directory: " + p;
  }

  fs::path base, home, outside;
};

TEST_F(DeleteFile, RemovesFilesInTheDataFolders) {
  EXPECT_EQ(deleteFileAt((home / "profiles/1.yaml").string()), "");
  EXPECT_FALSE(fs::exists(home / "profiles/1.yaml"));
  EXPECT_EQ(deleteFileAt("profiles/providers/2.yaml"), "");  // relative to the home directory
  EXPECT_FALSE(fs::exists(home / "profiles/providers/2.yaml"));
  EXPECT_EQ(deleteFileAt((home / "scripts/3.js").string()), "");
  EXPECT_FALSE(fs::exists(home / "scripts/3.js"));
  EXPECT_EQ(deleteFileAt((home / "profiles/missing/deeper").string()), "");
  EXPECT_EQ(deleteFileAt((home / "profiles/missing").string()), "");
  // A final link is removed itself; what it points to stays.
  EXPECT_EQ(deleteFileAt((home / "profiles/file-link").string()), "");
  EXPECT_EQ(deleteFileAt((home / "profiles/out-link").string()), "");
  EXPECT_FALSE(fs::exists(fs::symlink_status(home / "profiles/out-link")));
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
}

TEST_F(DeleteFile, RefusesDirectoriesAndWhatLiesOutsideTheDataFolders) {
  EXPECT_EQ(deleteFileAt((home / "profiles/providers").string()),
            "remove " + (home / "profiles/providers").string() + ": refusing to delete a directory");
  EXPECT_TRUE(fs::exists(home / "profiles/providers/2.yaml"));
  const std::string paths[] = {
      (outside / "keep.txt").string(),
      (home / "config.yaml").string(),  // the home directory itself is no data folder
      "config.yaml",
      (home / "profiles/../../outside/keep.txt").string(),
      (home / "profiles/out-link/keep.txt").string(),  // a linked parent leads out
      (home / "profiles").string(),                    // a data folder itself
      home.string(),
      (home / "scripts/..").string(),
      "/",
  };
  for (const auto& p : paths) EXPECT_EQ(deleteFileAt(p), refusal(p)) << p;
  // A data folder that is a link leads out as well.
  fs::remove_all(home / "scripts");
  fs::create_directory_symlink(outside, home / "scripts");
  EXPECT_EQ(deleteFileAt((home / "scripts/keep.txt").string()), refusal((home / "scripts/keep.txt").string()));
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
  EXPECT_TRUE(fs::exists(home / "config.yaml"));
}

// The system calls end a path at its NUL: "sub/\0" would name "sub", "\0" the home directory itself.
TEST_F(DeleteFile, RefusesControlBytesBeforeResolving) {
  using namespace std::string_literals;
  touch(home / "profiles/line\nbreak");
  const std::string paths[] = {"\0"s, "profiles/\0"s, "profiles/x\0/../1.yaml"s,
                               (home / "profiles").string() + "\0"s, "profiles/line\nbreak"};
  for (const auto& p : paths) {
    EXPECT_EQ(deleteFileAt(p), refusal(p));
    EXPECT_FALSE(korvel::constant::Path().IsSafePath(p));
  }
  EXPECT_TRUE(fs::exists(home / "profiles/1.yaml"));
  EXPECT_TRUE(fs::exists(home / "profiles/line\nbreak"));
}

}  // namespace
}  // namespace tarvolen::core
