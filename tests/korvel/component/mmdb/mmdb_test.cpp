/*
 * Builds small MaxMind DB files with known records, opens them through the readers, and compares
 * the looked-up country codes and AS numbers with what was written. The fixture points the
 * process-wide home directory at a fresh directory and reloads both shared instances, so a test
 * starts with nothing opened. Layout tests open files by path; the instance test goes through the
 * shared accessors, which look for Country.mmdb and ASN.mmdb in that home directory. There the
 * order of writing, opening, replacing and reloading the file is what is being tested.
 */
#include "korvel/component/mmdb/mmdb.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "korvel/constant/path/path.h"
#include "tests/korvel/component/geodata/log_lines.h"
#include "tests/korvel/component/mmdb/mmdb_fixture.h"

namespace korvel::mmdb {
namespace {

namespace fs = std::filesystem;

class MMDBTest : public ::testing::Test {
 protected:
  // The home directory must be set before the reloads: the next instance call opens its file anew,
  // and it has to look here and not in an earlier test's directory. The process id in the name
  // keeps parallel runs apart.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("mmdb-test-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    constant::SetHomeDir(dir_.string());
    ReloadIP();
    ReloadASN();
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string file(const std::string& name) { return (dir_ / name).string(); }

  // Writes a database named after its type, so that several layouts can lie side by side in one
  // test, and opens it. A failed open gives null after recording the failure; callers therefore
  // assert on the pointer before using it.
  IPReaderPtr country(const std::string& type, const std::vector<std::string>& records) {
    std::string f = file(type + ".mmdb");
    EXPECT_TRUE(geotest::MakeMMDB(f, type, records));
    auto db = Open(f);
    EXPECT_TRUE(db.has_value()) << db.error().Text();
    return db ? std::make_shared<IPReader>(*db) : nullptr;
  }

  fs::path dir_;
};

// Dereferences the parse result unchecked, so pass only valid address literals.
IP ip(const char* s) { return *IP::Parse(s); }
using codes = std::vector<std::string>;

TEST_F(MMDBTest, CountryLayouts) {
  // In this layout an empty string record means no code at all, the same result as an address
  // outside the recorded networks. The Meta layout below differs: there an empty string comes back
  // as one empty code.
  auto sing = country("sing-geoip", {"1.2.3.0/24=\"us\"", "1.2.4.0/24=\"\""});
  ASSERT_TRUE(sing);
  EXPECT_NE(geotest::MMDBLookup(file("sing-geoip.mmdb"), "1.2.3.4").find("\"us\" <utf8_string>"), std::string::npos);
  EXPECT_EQ(sing->Type(), DatabaseType::Sing);
  EXPECT_EQ(sing->LookupCode(ip("1.2.3.4")), codes{"us"});
  EXPECT_EQ(sing->LookupCode(ip("1.2.4.4")), codes{});
  EXPECT_EQ(sing->LookupCode(ip("8.8.8.8")), codes{});

  // A record may be a list or a single string here, and letter case is kept: "CA" stays "CA". The
  // MaxMind layout further down lowers it, so "US" comes back as "us".
  auto meta = country("Kalvo-geoip0", {"1.2.3.0/24=[\"us\",\"CA\"]", "5.6.0.0/16=\"jp\"", "7.7.7.0/24=\"\"",
                                       "9.9.9.0/24={\"country\":{\"iso_code\":\"US\"}}"});
  ASSERT_TRUE(meta);
  EXPECT_NE(geotest::MMDBLookup(file("Kalvo-geoip0.mmdb"), "1.2.3.4").find("\"CA\" <utf8_string>"), std::string::npos);
  EXPECT_EQ(meta->Type(), DatabaseType::MetaV0);
  EXPECT_EQ(meta->LookupCode(ip("1.2.3.4")), (codes{"us", "CA"}));
  EXPECT_EQ(meta->LookupCode(ip("5.6.7.8")), codes{"jp"});
  EXPECT_EQ(meta->LookupCode(ip("7.7.7.7")), codes{""});
  EXPECT_EQ(meta->LookupCode(ip("9.9.9.9")), codes{});  // a record of another form

  // The code is taken from country.iso_code alone; a record that has just a continent gives no
  // codes.
  auto mm = country("GeoLite2-Country", {"1.2.3.0/24={\"country\":{\"iso_code\":\"US\"}}", "2a00:1450::/32={\"country\":{\"iso_code\":\"DE\"}}",
                                         "5.6.0.0/16={\"continent\":{\"code\":\"EU\"}}"});
  ASSERT_TRUE(mm);
  EXPECT_NE(geotest::MMDBLookup(file("GeoLite2-Country.mmdb"), "1.2.3.4").find("\"US\" <utf8_string>"), std::string::npos);
  EXPECT_EQ(mm->Type(), DatabaseType::Maxmind);
  EXPECT_EQ(mm->LookupCode(ip("1.2.3.4")), codes{"us"});
  EXPECT_EQ(mm->LookupCode(ip("2a00:1450::1")), codes{"de"});
  EXPECT_EQ(mm->LookupCode(ip("5.6.7.8")), codes{});
  EXPECT_EQ(mm->LookupCode(ip("8.8.8.8")), codes{});
}

TEST_F(MMDBTest, ASNLayouts) {
  geotest::LogLines logs;
  struct row {
    std::string type;
    std::string record;
    std::pair<std::string, std::string> hit, miss;
  } rows[] = {
      {"GeoLite2-ASN", R"({"autonomous_system_number":13335,"autonomous_system_organization":"Cloud Org"})",
       {"13335", "Cloud Org"}, {"0", ""}},
      {"DBIP-ASN-Lite (compat=GeoLite2-ASN)", R"({"autonomous_system_number":7,"autonomous_system_organization":"X"})",
       {"7", "X"}, {"0", ""}},
      {"ipinfo generic_asn_free.mmdb", R"({"asn":"AS15169","name":"Search Co"})", {"15169", "Search Co"}, {"", ""}},
      {"ipinfo generic_asn_free.mmdb", R"({"asn":"A","name":"Short"})", {"", ""}, {"", ""}},
      {"Other-ASN", R"({"asn":"AS1","name":"N"})", {"", ""}, {"", ""}},
  };
  for (const auto& r : rows) {
    std::string f = file("asn.mmdb");
    ASSERT_TRUE(geotest::MakeMMDB(f, r.type, {"1.2.3.0/24=" + r.record}));
    auto db = Open(f);
    ASSERT_TRUE(db.has_value());
    ASNReader reader(*db);
    EXPECT_EQ(reader.LookupASN(ip("1.2.3.4")), r.hit) << r.type << " " << r.record;
    EXPECT_EQ(reader.LookupASN(ip("8.8.8.8")), r.miss) << r.type;
  }
  // The message is logged per lookup, not per reader: one row of this type times two lookups makes
  // 2.
  EXPECT_EQ(logs.Count("Unsupported ASN type: Other-ASN"), 2);
}

TEST_F(MMDBTest, InstancesOpenOnceAndAgainAfterReload) {
  geotest::LogLines logs;
  // Nothing there: an error, not the end of the process; the next call tries again.
  auto none = IPInstance();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text().rfind("Can't load MMDB: ", 0), 0u) << none.error().Text();
  // A present but unreadable file fails like a missing one. No reload stands between these
  // failures and the success below, so a failed open must not be remembered.
  geotest::WriteAll(file("Country.mmdb"), "not a database");
  EXPECT_FALSE(Verify(file("Country.mmdb")));
  EXPECT_FALSE(IPInstance().has_value());
  EXPECT_FALSE(ASNInstance().has_value());

  ASSERT_TRUE(geotest::MakeMMDB(file("Country.mmdb"), "sing-geoip", {"1.2.3.0/24=\"us\""}));
  EXPECT_TRUE(Verify(file("Country.mmdb")));
  auto first = IPInstance();
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_EQ((*first)->LookupCode(ip("1.2.3.4")), codes{"us"});
  auto again = IPInstance();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(first->get(), again->get());
  EXPECT_TRUE(logs.Has("Load MMDB file: " + file("Country.mmdb")));

  // A replaced file is opened at the next call after a reload; the old holder keeps its database.
  std::string next = file("next.mmdb");
  // The new database is built under another name and renamed into place. A rename swaps the
  // directory entry and leaves the old file's bytes alone for whoever still has it open or mapped;
  // writing over Country.mmdb would change them under the first reader.
  ASSERT_TRUE(geotest::MakeMMDB(next, "sing-geoip", {"1.2.3.0/24=\"jp\""}));
  fs::rename(next, file("Country.mmdb"));
  // Replacing the file has no effect until ReloadIP is called.
  EXPECT_EQ(IPInstance().value().get(), first->get());
  ReloadIP();
  auto fresh = IPInstance();
  ASSERT_TRUE(fresh.has_value());
  EXPECT_NE(fresh->get(), first->get());
  EXPECT_EQ((*fresh)->LookupCode(ip("1.2.3.4")), codes{"jp"});
  EXPECT_EQ((*first)->LookupCode(ip("1.2.3.4")), codes{"us"});

  // ASNInstance failed earlier in this test and now succeeds without ReloadASN, since the file
  // exists.
  ASSERT_TRUE(geotest::MakeMMDB(file("ASN.mmdb"), "GeoLite2-ASN", {"1.2.3.0/24={\"autonomous_system_number\":5}"}));
  auto asn = ASNInstance();
  ASSERT_TRUE(asn.has_value()) << asn.error().Text();
  EXPECT_EQ((*asn)->LookupASN(ip("1.2.3.4")).first, "5");
}

}  // namespace
}  // namespace korvel::mmdb
