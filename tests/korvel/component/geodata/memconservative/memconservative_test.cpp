/*
 * Checks a loader that walks the bytes of a list file to the one entry asked for, instead of
 * decoding the whole file. Files come partly from protoc and partly from hand-written bytes that
 * break the wire format at a chosen place. The loader remembers entries it has found, and when the
 * walk meets malformed data it logs a warning and tries a whole-file decode. Tests therefore take
 * a fresh loader wherever a remembered entry could hide what the file now holds.
 */
#include "korvel/component/geodata/memconservative/memconservative.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "korvel/constant/path/path.h"
#include "tests/korvel/component/geodata/dat_fixture.h"
#include "tests/support/log_lines.h"

namespace korvel::geodata::memconservative {
namespace {

namespace fs = std::filesystem;
using geotest::OctalBytes;

// Ends in a space so that records can simply be strung together inside an entry.
std::string cidr(int a, int b, int c, int d, int prefix) {
  return "cidr { ip: \"" + OctalBytes({a, b, c, d}) + "\" prefix: " + std::to_string(prefix) + " } ";
}

// An entry far over 16383 bytes, so that its length takes a three-byte varint.
std::string bigEntry(const std::string& code, int n) {
  std::string s = "entry { country_code: \"" + code + "\" ";
  for (int i = 0; i < n; ++i) s += cidr(10, (i >> 8) & 0xff, i & 0xff, 0, 24);
  return s + "} ";
}

// Points the home directory at an empty folder, because the loader is given bare file names and
// looks them up there.
class MemConservative : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("memc-test-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    constant::SetHomeDir(dir_.string());
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string file(const std::string& name) { return (dir_ / name).string(); }
  void write(const std::string& name, std::string_view data) { geotest::WriteAll(file(name), data); }

  fs::path dir_;
};

TEST_F(MemConservative, FindsAnEntryByFoldedCodeAndKeepsIt) {
  // The big entry comes first, so cn and kr are reached only if the walk reads its long length
  // correctly and skips exactly that far.
  std::string dat = geotest::GeoIP(bigEntry("aa", 3000) + "entry { country_code: \"cn\" " + cidr(5, 6, 0, 0, 16) +
                                   cidr(7, 0, 0, 0, 8) + "} entry { country_code: \"kr\" " + cidr(9, 9, 0, 0, 16) + "}");
  // 0x0A is field 1 with wire type 2, a length-delimited value: (1 << 3) | 2 = 10.
  ASSERT_EQ(static_cast<uint8_t>(dat[0]), 0x0A);
  auto byte = [&](size_t i) { return static_cast<uint8_t>(dat[i]); };
  // A set top bit means that another length byte follows, so the pattern set, set, clear is a
  // three-byte varint.
  ASSERT_TRUE((byte(1) & 0x80) && (byte(2) & 0x80) && byte(3) < 0x80) << "the first entry's length takes three bytes";
  write("GeoIP.dat", dat);
  auto loader = newMemConservativeLoader();
  auto cn = loader->LoadIPByPath("GeoIP.dat", "CN");
  ASSERT_TRUE(cn) << cn.error().Text();
  ASSERT_EQ(cn->size(), 2u);
  EXPECT_EQ((*cn)[1].prefix(), 8u);
  auto big = loader->LoadIPByPath("GeoIP.dat", "aa");
  ASSERT_TRUE(big) << big.error().Text();
  EXPECT_EQ(big->size(), 3000u);
  // The sign takes three bytes in UTF-8 and k takes one, so the code asked for is four bytes long
  // and the stored one two. A comparison that first required equal lengths would miss it.
  auto kelvin = loader->LoadIPByPath("GeoIP.dat", "\xE2\x84\xAAr");  // KELVIN SIGN folds to k
  ASSERT_TRUE(kelvin) << kelvin.error().Text();
  EXPECT_EQ(kelvin->size(), 1u);

  // The same loader answers again from its cache: the file is no longer needed.
  fs::remove(file("GeoIP.dat"));
  auto again = loader->LoadIPByPath("GeoIP.dat", "cn");
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->size(), 2u);
  // A new cache starts empty, so entries belong to the cache object and not to the process.
  GeoIPCache cache;
  EXPECT_FALSE(cache.Has(dir_.string() + "/geoip.dat:cn"));
  // A new loader has nothing remembered and must open the removed file, so the error carries the
  // system's text.
  auto gone = newMemConservativeLoader()->LoadIPByPath("GeoIP.dat", "cn");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Text(), "failed to decode geodata file: GeoIP.dat, base error: failed to open file: " +
                                     file("GeoIP.dat") + ", base error: open " + file("GeoIP.dat") +
                                     ": No such file or directory");
}

TEST_F(MemConservative, CacheKeyIsTheLowerCasedPathAndCode) {
  write("GeoIP.dat", geotest::GeoIP("entry { country_code: \"cn\" " + cidr(5, 6, 0, 0, 16) + "}"));
  GeoIPCache cache;
  auto e = cache.Unmarshal("GeoIP.dat", "CN");
  ASSERT_TRUE(e) << e.error().Text();
  std::string key = dir_.string() + "/geoip.dat:cn";
  // The whole key is folded, directory included, since the temporary path may hold capitals. The
  // cast matters because tolower is undefined for negative char values.
  for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_TRUE(cache.Has(key));
  EXPECT_EQ(cache.Get(key)->country_code(), "cn");
}

TEST_F(MemConservative, MissingCodesAndBrokenFiles) {
  std::string good = geotest::GeoIP("entry { country_code: \"cn\" " + cidr(5, 6, 0, 0, 16) + "}");
  // A well-formed file without the code ends the walk normally and gives no warning. The malformed
  // ones warn first, and then the whole-file decode decides: it fails when a length runs past the
  // end or a varint exceeds ten bytes.
  struct Case {
    std::string name;
    std::string content;
    std::string code;
    std::string error;  // empty: found
    bool fallback;
  } cases[] = {
      {"absent code", good, "xx",
       "failed to decode geodata file: GeoIP.dat, base error: country code xx not found in GeoIP.dat", false},
      {"empty file", "", "cn",
       "failed to decode geodata file: GeoIP.dat, base error: country code cn not found in GeoIP.dat", false},
      // An unknown field first: the walk refuses it, the whole-file decode skips it.
      {"bad first byte", "\x10\x01" + good, "cn", "", true},
      {"entry longer than the file", good.substr(0, good.size() - 2), "cn",
       "failed to decode geodata file: GeoIP.dat, base error: proto: cannot parse invalid wire-format data", true},
      {"eleven-byte varint", std::string("\x0A") + std::string(10, '\xff') + std::string("\x01", 1), "cn",
       "failed to decode geodata file: GeoIP.dat, base error: proto: cannot parse invalid wire-format data", true},
      {"code longer than the file", std::string("\x0A\x05\x0A\x7f", 4) + "cn", "cn",
       "failed to decode geodata file: GeoIP.dat, base error: proto: cannot parse invalid wire-format data", true},
  };
  for (const auto& c : cases) {
    // Created inside the loop so that a warning from one case is not counted for the next.
    tarvolen::test::logLines logs;
    write("GeoIP.dat", c.content);
    // A new loader for each case, or the cn entry remembered from one file would answer for
    // another.
    auto r = newMemConservativeLoader()->LoadIPByPath("GeoIP.dat", c.code);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
      EXPECT_EQ(r->size(), 1u) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Text(), c.error) << c.name;
    }
    // The file name is masked in the published line, as every host-like text is.
    bool warned = false;
    for (const auto& l : logs.Lines())
      warned |= l.starts_with("failed to decode geoip file: ") && l.ends_with(", fallback to the original ReadFile method");
    EXPECT_EQ(warned, c.fallback) << c.name;
  }
}

// Calls the walk directly, so its own error is seen before the loader can fall back or wrap it.
TEST_F(MemConservative, WalkErrorsBeforeAnyFallback) {
  struct Case {
    std::string content;
    std::string error;
  } cases[] = {
      {"", "code not found"},
      {"\x0B", "invalid geodata file"},
      {std::string("\x0A\x03\x0B", 3), "invalid geodata file"},
      {std::string("\x0A") + std::string(10, '\x80') + "\x01", "invalid geodata varint length"},
      {std::string("\x0A\x09\x0A\x02", 4) + "c", "failed to read expected length of bytes"},
      {std::string("\x0A\xff\xff\x03\x0A\x02", 6) + "cn", "failed to read expected length of bytes"},
      {std::string("\x0A\x04\x0A\x02", 4) + "xx", "code not found"},
  };
  // The bytes FF FF 03 give 127 + (127 << 7) + (3 << 14) = 65535: the code cn matches, but the
  // entry's body is far longer than the file. The letters are separate literals because a hex
  // escape would swallow a following c as another digit.
  for (const auto& c : cases) {
    write("x.dat", c.content);
    auto r = Decode(file("x.dat"), "cn");
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

TEST_F(MemConservative, SiteListsAndBytesAreRefused) {
  tarvolen::test::logLines logs;
  write("GeoSite.dat", geotest::Site("entry { country_code: \"lst\" domain { type: Full value: \"a.test\" } "
                                     "domain { type: RootDomain value: \"b.test\" } }"));
  auto loader = newMemConservativeLoader();
  auto lst = loader->LoadSiteByPath("GeoSite.dat", "LST");
  ASSERT_TRUE(lst) << lst.error().Text();
  ASSERT_EQ(lst->size(), 2u);
  EXPECT_EQ((*lst)[1].value(), "b.test");
  auto xyz = loader->LoadSiteByPath("GeoSite.dat", "xyz");
  EXPECT_EQ(xyz.error().Text(), "failed to decode geodata file: GeoSite.dat, base error: list xyz not found in GeoSite.dat");
  // Puts an empty field 2 in front, which the walk refuses and the whole-file decode skips. The
  // explicit length 2 is needed because the literal contains a zero byte.
  write("GeoSite.dat", std::string("\x12\x00", 2) + geotest::Site("entry { country_code: \"lst\" }"));
  // The loader above already remembers lst, so only a new one has to read the changed file.
  EXPECT_TRUE(newMemConservativeLoader()->LoadSiteByPath("GeoSite.dat", "lst"));
  EXPECT_TRUE(logs.Has("failed to decode geosite file: "));
  EXPECT_EQ(loader->LoadIPByBytes("", "cn").error().Text(), "memConservative do not support LoadIPByBytes");
  EXPECT_EQ(loader->LoadSiteByBytes("", "cn").error().Text(), "memConservative do not support LoadSiteByBytes");
  // The loader can also be had by name from the general table, not just through its own factory
  // function.
  auto viaTable = GetGeoDataLoader("memconservative");
  ASSERT_TRUE(viaTable) << viaTable.error().Text();
}

}  // namespace
}  // namespace korvel::geodata::memconservative
