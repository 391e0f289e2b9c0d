/*
 * Packs small rule-set files with the 7zz tool and reads them back through the bundle functions,
 * which look for the archive in the home directory. The fixture points that directory at a
 * temporary one, so the archive belongs to the test. One test walks through the states in turn: no
 * archive, a good one, an entry that is not in it, and a file that is no archive.
 */
#include "korvel/rules/bundle/bundle.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "korvel/constant/path/path.h"

namespace korvel::rules::bundle {
namespace {

namespace fs = std::filesystem;

class Bundle : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's
    // directories; leftovers under a reused id are removed first.
    dir_ = fs::temp_directory_path() / ("rules-bundle-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "src" / "geosite");
    constant::SetHomeDir((dir_ / "home").string());
    fs::create_directories(dir_ / "home");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Packs the files under src into the home directory's bundle, named as given.
  bool pack(const std::string& archiveName) {
    std::string cmd = "cd '" + (dir_ / "src").string() + "' && 7zz a -bd -bso0 -bsp0 '" +
                      (dir_ / "home" / archiveName).string() + "' geosite >/dev/null";
    return std::system(cmd.c_str()) == 0;
  }

  fs::path dir_;
};

std::string readAll(file& f) {
  std::string out;
  // Seven bytes force many reads: the 54-byte entry needs at least eight, seven full ones and one
  // of five.
  std::byte buf[7];
  for (;;) {
    auto n = f.Read(buf);
    if (!n) {
      EXPECT_TRUE(n.error().Is(ErrEOF())) << n.error().Text();
      return out;
    }
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
}

TEST_F(Bundle, OpensAnEntryOfTheArchiveEachTime) {
  EXPECT_FALSE(MakeBundleFile("")) << "no name, no opener";
  auto opener = MakeBundleFile("geosite/cn.mrs");
  ASSERT_TRUE(opener);

  // The opener was made with no archive present; the lookup happens on each call, so this one
  // fails and the same opener works once the archive exists.
  auto missing = (*opener)();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Text().starts_with("open bundle file error: ")) << missing.error().Text();

  std::ofstream(dir_ / "src" / "geosite" / "cn.mrs") << "rule-set bytes, long enough to need more than one read";
  std::ofstream(dir_ / "src" / "geosite" / "other.mrs") << "x";
  ASSERT_TRUE(pack("bundlemrs.7z")) << "the name is matched in any letter case";

  for (int i = 0; i < 2; ++i) {
    auto f = (*opener)();
    ASSERT_TRUE(f) << f.error().Text();
    EXPECT_EQ((*f)->Stat().Name, "geosite/cn.mrs");
    EXPECT_EQ((*f)->Stat().Size, 54);
    EXPECT_EQ(readAll(**f), "rule-set bytes, long enough to need more than one read");
    EXPECT_FALSE((*f)->Close());
    EXPECT_FALSE((*f)->Close()) << "a second close does nothing";
  }

  auto absent = Open("geosite/us.mrs");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().Text(), "open path in bundle file error: open geosite/us.mrs: file does not exist");

  std::ofstream(dir_ / "home" / "bundlemrs.7z", std::ios::trunc) << "not an archive";
  auto broken = Open("geosite/cn.mrs");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().Text().starts_with("open bundle file error: ")) << broken.error().Text();
}

}  // namespace
}  // namespace korvel::rules::bundle
