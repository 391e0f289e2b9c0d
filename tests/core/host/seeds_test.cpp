// The geodata seeds the application installs on a new home: real data the kernel reads as it lies, with every
// download address refused, so that a profile with the default DNS settings and geodata rules starts offline.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "korvel/component/geodata/geodata.h"
#include "korvel/component/mmdb/mmdb.h"
#include "korvel/constant/path/path.h"
#include "korvel/hub/executor/executor.h"
#include "tests/support/await.h"

namespace tarvolen::core {
namespace {

namespace fs = std::filesystem;

class Seeds : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/core-seeds-XXXXXX";
    home = fs::path(::mkdtemp(tmpl));
    // Under the names the application copies them to.
    for (const char* name : {"GEOIP.orbdb", "GEOIP.dat", "GEOSITE.dat", "ASN.mmdb"})
      fs::copy_file(fs::path(TARVOLEN_GEODATA_SEEDS) / name, home / name);
    korvel::constant::SetHomeDir(home.string());
    // Finds the files as the kernel's start does, in any letter case, which sets the current file names.
    korvel::constant::Path().GeoSite();
    korvel::constant::Path().GeoIP();
    korvel::mmdb::ReloadIP();
    korvel::mmdb::ReloadASN();
    korvel::geodata::ClearGeoIPCache();
    korvel::geodata::ClearGeoSiteCache();
  }
  void TearDown() override {
    korvel::mmdb::ReloadIP();
    korvel::mmdb::ReloadASN();
    fs::remove_all(home);
  }
  korvel::Result<korvel::config::ConfigPtr> parse(const std::string& doc) {
    auto bytes = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(doc.data()), doc.size());
    return testsupport::await(korvel::hub::executor::ParseWithBytes(bytes));
  }
  fs::path home;
};

korvel::IP seedAddress(const char* s) { return *korvel::IP::Parse(s); }

TEST_F(Seeds, CountriesSitesAndNumbersAnswerFromTheShippedFiles) {
  auto countries = korvel::mmdb::IPInstance();
  ASSERT_TRUE(countries) << countries.error().Text();
  const std::pair<const char*, const char*> known[] = {
      {"1.0.1.1", "cn"}, {"114.114.114.114", "cn"}, {"8.8.8.8", "us"}, {"2001:4860:4860::8888", "us"},
      {"::ffff:1.0.1.1", "cn"}, {"127.0.0.1", ""}};
  for (const auto& [addr, code] : known) {
    auto got = (*countries)->LookupCode(seedAddress(addr));
    EXPECT_EQ(got.empty() ? "" : got.front(), code) << addr;
  }
  auto asn = korvel::mmdb::ASNInstance();
  ASSERT_TRUE(asn) << asn.error().Text();
  EXPECT_EQ((*asn)->LookupASN(seedAddress("192.175.48.1")).first, "112");

  auto cn = korvel::geodata::LoadGeoSiteMatcher("cn");
  ASSERT_TRUE(cn) << cn.error().Text();
  EXPECT_TRUE((*cn)->ApplyDomain("www.gov.cn"));
  EXPECT_TRUE((*cn)->ApplyDomain("cn"));
  EXPECT_FALSE((*cn)->ApplyDomain("example.com"));
  EXPECT_FALSE((*cn)->ApplyDomain("cn.example.com"));
  auto priv = korvel::geodata::LoadGeoSiteMatcher("private");
  ASSERT_TRUE(priv) << priv.error().Text();
  for (const char* name : {"localhost", "printer.lan", "nas.local", "router.home.arpa", "1.168.192.in-addr.arpa"})
    EXPECT_TRUE((*priv)->ApplyDomain(name)) << name;
  EXPECT_FALSE((*priv)->ApplyDomain("example.com"));

  // The list file answers as the MaxMind one does, and names the private ranges.
  auto listCn = korvel::geodata::LoadGeoIPMatcher("cn");
  ASSERT_TRUE(listCn) << listCn.error().Text();
  EXPECT_TRUE((*listCn)->Match(seedAddress("1.0.1.1")));
  EXPECT_FALSE((*listCn)->Match(seedAddress("8.8.8.8")));
  auto listPrivate = korvel::geodata::LoadGeoIPMatcher("private");
  ASSERT_TRUE(listPrivate) << listPrivate.error().Text();
  EXPECT_TRUE((*listPrivate)->Match(seedAddress("192.168.1.1")));
  EXPECT_TRUE((*listPrivate)->Match(seedAddress("::1")));
  EXPECT_FALSE((*listPrivate)->Match(seedAddress("1.0.1.1")));
}

// The application's default DNS block (a GeoSite policy, the GeoIP fallback filter) and geodata rules of every
// kind, in both geodata modes: the parse succeeds only if no file had to be fetched.
TEST_F(Seeds, AProfileNeedingEveryDatabaseParsesWithNoDownload) {
  for (const char* mode : {"false", "true"}) {
    const std::string doc = std::string("geodata-mode: ") + mode + R"(
geodata-loader: memconservative
geox-url:
  geoip: http://127.0.0.1:1/geoip.dat
  mmdb: http://127.0.0.1:1/geoip.orbdb
  asn: http://127.0.0.1:1/asn.mmdb
  geosite: http://127.0.0.1:1/geosite.dat
dns:
  enable: true
  enhanced-mode: fake-ip
  nameserver: [127.0.0.1:1]
  nameserver-policy:
    "geosite:cn": 127.0.0.1:1
  fallback: [127.0.0.1:1]
  fallback-filter:
    geoip: true
    geoip-code: CN
rules:
  - GEOSITE,private,DIRECT
  - GEOSITE,cn,DIRECT
  - GEOIP,CN,DIRECT
  - IP-ASN,112,DIRECT
  - MATCH,DIRECT
)";
    auto cfg = parse(doc);
    EXPECT_TRUE(cfg) << mode << ": " << cfg.error().Text();
    for (const char* name : {"GEOIP.orbdb", "GEOIP.dat", "GEOSITE.dat", "ASN.mmdb"})
      EXPECT_EQ(fs::file_size(home / name), fs::file_size(fs::path(TARVOLEN_GEODATA_SEEDS) / name)) << name;
  }
}

}  // namespace
}  // namespace tarvolen::core
