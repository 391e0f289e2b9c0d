/*
 * Checks where configuration and geodata files are looked for and which paths may be used. The
 * environment reaches the path object through a lookup function, so the tests leave the process
 * environment alone. Tests that need real files or symbolic links work in a temporary directory.
 * The geodata look-ups remember the file name they last found outside the path object, so the
 * order of the steps in that test matters.
 */
#include "korvel/constant/path/path.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace korvel::constant {
namespace {

namespace fs = std::filesystem;

// A name missing from the map is reported as unset, which differs from set but empty: with
// XDG_CONFIG_HOME unset the home directory lies under $HOME/.config, and with it empty it is just
// "korvel". The lookup holds its own copy of the map, so it does not depend on the argument's
// lifetime.
std::unique_ptr<path> fromEnv(std::map<std::string, std::string> env) {
  return path::FromEnvironment([env](const char* n) -> std::optional<std::string> {
    auto it = env.find(n);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/tv-path-XXXXXX";
    root_ = mkdtemp(tmpl);
    // The home directory lies one level down, so siblings of it can be created and are removed
    // along with root_.
    home_ = root_ + "/home";
    fs::create_directories(home_);
  }
  void TearDown() override { fs::remove_all(root_); }
  void touch(const std::string& p) { std::ofstream(p) << "x"; }
  std::string root_, home_;
};

TEST(Path, StartUpDefaultsFromTheEnvironment) {
  auto p = fromEnv({{"HOME", "/nonexistent-home"}});
  EXPECT_EQ(p->HomeDir(), "/nonexistent-home/.config/korvel");
  EXPECT_EQ(p->Config(), "config.yaml");
  EXPECT_EQ(p->Cache(), "/nonexistent-home/.config/korvel/cache.db");
  EXPECT_EQ(fromEnv({{"HOME", "/nonexistent-home"}, {"XDG_CONFIG_HOME", "/x//y/"}})->HomeDir(), "/x/y/korvel");
  EXPECT_EQ(fromEnv({{"HOME", "/nonexistent-home"}, {"XDG_CONFIG_HOME", ""}})->HomeDir(), "korvel");

  // Entries are split at colons and trimmed, and empty ones are dropped, so this text adds just
  // /a/b and /c after the home directory.
  auto sp = fromEnv({{"HOME", "/h"}, {"SAFE_PATHS", " /a/b : /c ::"}});
  EXPECT_EQ(sp->SafePaths(), (std::vector<std::string>{"/h/.config/korvel", "/a/b", "/c"}));
  EXPECT_EQ(fromEnv({{"HOME", "/h"}, {"SAFE_PATHS", ""}})->SafePaths().size(), 1u);
}

TEST(Path, ResolveAndHashPaths) {
  auto p = fromEnv({{"HOME", "/h"}});
  p->SetHomeDir("/h/k");
  EXPECT_EQ(p->Resolve("certs/a.pem"), "/h/k/certs/a.pem");
  EXPECT_EQ(p->Resolve("/etc/a.pem"), "/etc/a.pem");
  // The file name is a hash of the second argument, so changing the hash would orphan files
  // already stored.
  EXPECT_EQ(p->GetPathByHash("rules", "abc"), "/h/k/rules/900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(p->GetAssetLocation("GeoIP.dat").value(), "/h/k/GeoIP.dat");
  // The dots are resolved before the check: /h/k/../../etc/passwd becomes /etc/passwd, and the
  // error shows that form.
  auto bad = p->GetAssetLocation("../../etc/passwd");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(),
            "path is not subpath of home directory or SAFE_PATHS: /etc/passwd \n allowed paths: [/h/k]");
}

TEST_F(TempDir, IsSafePath) {
  std::string safe = root_ + "/safe", outside = root_ + "/outside";
  fs::create_directories(safe);
  fs::create_directories(outside);
  fs::create_symlink(outside, home_ + "/link");
  auto p = fromEnv({{"HOME", "/h"}, {"SAFE_PATHS", safe}});
  p->SetHomeDir(home_);
  // Relative paths are taken from the home directory and ".." is resolved first, so /a/../b stays
  // inside and /../x leaves. The comparison must stop at a separator: home_ + "x/y" begins with
  // the same text but is a sibling. The last two names are refused although they lie inside.
  struct Case {
    std::string path;
    bool want;
  } cases[] = {
      {home_, true},
      {"certs/a.pem", true},
      {home_ + "/a/../b", true},
      {home_ + "/../x", false},
      {"../x", false},
      {home_ + "x/y", false},
      {safe + "/f", true},
      {"/etc/passwd", false},
      {home_ + "/link/secret", false},  // lexically inside, really outside
      {home_ + "/link", false},
      {home_ + "/nul.txt", false},
      {home_ + "/a:b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(p->IsSafePath(c.path), c.want) << c.path;

  // The variable's value is parsed: "True" turns the check off, while "yes" is not recognised and
  // leaves it on.
  EXPECT_TRUE(fromEnv({{"HOME", "/h"}, {"SKIP_SAFE_PATH_CHECK", "True"}})->IsSafePath("/etc/passwd"));
  EXPECT_FALSE(fromEnv({{"HOME", "/h"}, {"SKIP_SAFE_PATH_CHECK", "yes"}})->IsSafePath("/etc/passwd"));
  EXPECT_EQ(p->ErrNotSafePath("/etc/passwd").Text(),
            "path is not subpath of home directory or SAFE_PATHS: /etc/passwd \n allowed paths: [" + home_ + " " +
                safe + "]");
}

TEST_F(TempDir, GeodataLookUpsIgnoreLetterCaseAndRememberTheName) {
  auto p = fromEnv({{"HOME", "/h"}});
  p->SetHomeDir(home_);
  EXPECT_EQ(p->GeoIP(), home_ + "/GeoIP.dat");
  touch(home_ + "/geoip.DAT");
  fs::create_directories(home_ + "/geosite.dat");  // directories never count
  EXPECT_EQ(p->GeoIP(), home_ + "/geoip.DAT");
  EXPECT_EQ(GeoIPFileName(), "geoip.DAT");
  // The directory named geosite.dat is passed over, so the answer is the default name.
  EXPECT_EQ(p->GeoSite(), home_ + "/GeoSite.dat");
  fs::remove(home_ + "/geoip.DAT");
  // With the file gone GeoIP goes back to its fixed default, although the remembered name stays.
  // ASN, below, falls back to the remembered name instead.
  EXPECT_EQ(p->GeoIP(), home_ + "/GeoIP.dat");
  EXPECT_EQ(GeoIPFileName(), "geoip.DAT");

  touch(home_ + "/asn.MMDB");
  EXPECT_EQ(p->ASN(), home_ + "/asn.MMDB");
  fs::remove(home_ + "/asn.MMDB");
  EXPECT_EQ(p->ASN(), home_ + "/asn.MMDB");  // falls back to the name last found

  touch(home_ + "/geoip.db");
  touch(home_ + "/Country.mmdb");
  EXPECT_EQ(p->MMDB(), home_ + "/Country.mmdb");

  p->SetHomeDir(root_ + "/missing");
  // A home directory that does not exist gives an empty path, unlike one that merely lacks the
  // file, which gives a default name.
  EXPECT_EQ(p->GeoIP(), "");
  EXPECT_EQ(p->MMDB(), "");
}

}  // namespace
}  // namespace korvel::constant
