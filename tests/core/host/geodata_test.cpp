// Country codes and geodata updates: in process against a loopback file server, and over the core's pipe.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>

#include "core/host/housekeeping.h"
#include "korvel/component/geodata/geodata.h"
#include "korvel/component/mmdb/mmdb.h"
#include "korvel/component/updater/updater.h"
#include "korvel/constant/path/path.h"
#include "tests/korvel/component/mmdb/mmdb_fixture.h"
#include "tests/support/core_process.h"

namespace tarvolen::core {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

struct hookCall {
  std::string type;
  bool updating;
  bool callReturned;  // handleUpdateGeoData had returned when the hook ran
  std::string err;
};

class GeoData : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/core-geo-XXXXXX";
    home = fs::path(::mkdtemp(tmpl));
    served = home / "served";
    fs::create_directories(served);
    korvel::constant::SetHomeDir(home.string());
    korvel::mmdb::ReloadIP();
  }
  void TearDown() override {
    korvel::updater::SetGeoUpdateStatusHook(nullptr);
    korvel::mmdb::ReloadIP();
    fs::remove_all(home);
  }
  fs::path home, served;
};

TEST_F(GeoData, CountryCodeOfAnAddressOrNothing) {
  EXPECT_EQ(countryCodeOf("1.2.3.4"), "") << "no database in the home directory";
  ASSERT_TRUE(geotest::MakeMMDB((home / "Country.mmdb").string(), "GeoLite2-Country",
                                {"1.2.3.0/24={\"country\":{\"iso_code\":\"US\"}}",
                                 "2a00:1450::/32={\"country\":{\"iso_code\":\"JP\"}}", "5.5.5.0/24={\"city\":\"x\"}"}));
  const std::pair<const char*, const char*> cases[] = {
      {"1.2.3.4", "us"}, {"2a00:1450::7", "jp"}, {"::ffff:1.2.3.4", "us"}, {"8.8.8.8", ""},
      {"5.5.5.5", ""},  // a record without a country
      {"1.2.3", ""},     {"example.com", ""},  {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(countryCodeOf(in), want) << in;
}

TEST_F(GeoData, OnlyTheFourKindsStartAnUpdateAndTheCallDoesNotWaitForIt) {
  ASSERT_TRUE(geotest::MakeMMDB((home / "Country.mmdb").string(), "sing-geoip", {"1.2.3.0/24=\"us\""}));
  ASSERT_TRUE(geotest::MakeMMDB((served / "next.mmdb").string(), "sing-geoip", {"1.2.3.0/24=\"jp\""}));
  const std::string requests = (home / "requests.log").string();
  geotest::FileServer server(served.string(), requests);
  ASSERT_TRUE(server.Ok());
  const auto url = server.URL("/next.mmdb");
  korvel::geodata::SetGeoXUrl({url, url, url, url});
  EXPECT_EQ(countryCodeOf("1.2.3.4"), "us");

  std::mutex mu;
  std::vector<hookCall> calls;
  std::atomic<bool> returned{false};
  std::promise<void> ended;
  korvel::updater::SetGeoUpdateStatusHook([&](std::string_view type, bool updating, bool, const korvel::Error& err) {
    // Waits a while for the call to come back: a call that waited for the update would still be inside.
    for (int i = 0; i < 500 && updating && !returned; ++i) std::this_thread::sleep_for(10ms);
    std::lock_guard lk(mu);
    calls.push_back({std::string(type), updating, returned.load(), err ? err.Text() : ""});
    if (!updating) ended.set_value();
  });
  for (const char* kind : {"mmdb", "geoip", "Mmdb", " MMDB", "MMDB ", "GEO", ""}) handleUpdateGeoData(kind);
  handleUpdateGeoData("MMDB");
  returned = true;
  ASSERT_EQ(ended.get_future().wait_for(30s), std::future_status::ready);

  std::lock_guard lk(mu);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].type, "MMDB");
  EXPECT_TRUE(calls[0].updating);
  EXPECT_TRUE(calls[0].callReturned);
  EXPECT_EQ(calls[1].type, "MMDB");
  EXPECT_EQ(calls[1].err, "");
  EXPECT_EQ(geotest::ReadAll(requests), "/next.mmdb\n") << "one download, for the one kind";
  EXPECT_EQ(countryCodeOf("1.2.3.4"), "jp") << "the updated database is read";
}

TEST(GeoDataPipe, RowsAnswerOverThePipe) {
  testsupport::CoreProcess core;
  ASSERT_TRUE(core.StartAndAccept(TARVOLEN_CORE_EXE));
  ASSERT_TRUE(geotest::MakeMMDB(core.Dir() + "/Country.mmdb", "Kalvo-geoip0", {"1.2.3.0/24=[\"us\",\"ca\"]"}));
  auto init = core.Call("initVexlo", json::value(json::serialize(json::object{{"home-dir", core.Dir()}})));
  ASSERT_TRUE(init);
  ASSERT_EQ(init->at("data"), true);
  for (const auto& [ip, want] : std::vector<std::pair<std::string, std::string>>{{"1.2.3.9", "us"}, {"9.9.9.9", ""}}) {
    auto r = core.Call("getCountryCode", json::value(ip));
    ASSERT_TRUE(r) << ip;
    EXPECT_EQ(r->at("code"), 0);
    EXPECT_EQ(r->at("data"), json::value(want)) << ip;
  }
  for (const char* kind : {"geoip", "asn", "other"}) {
    auto r = core.Call("updateGeoData", json::value(kind));
    ASSERT_TRUE(r) << kind;
    EXPECT_EQ(r->at("code"), 0);
    EXPECT_EQ(r->at("data"), "") << kind;
  }
  EXPECT_TRUE(core.Others().empty());
}

}  // namespace
}  // namespace tarvolen::core
