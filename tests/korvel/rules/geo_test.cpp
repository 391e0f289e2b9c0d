// GEOIP, IP-ASN and GEOSITE over fixture files in a home directory of their own: MaxMind databases written by
// the Perl writer and list files encoded by protoc.
#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "korvel/common/base/blocking.h"
#include "korvel/common/base/runtime.h"
#include "korvel/component/geodata/geodata.h"
#include "korvel/component/mmdb/mmdb.h"
#include "korvel/constant/path/path.h"
#include "korvel/rules/common/geo.h"
#include "tests/korvel/component/mmdb/mmdb_fixture.h"
#include "tests/korvel/rules/rules_support.h"
#include "tests/support/log_lines.h"

namespace korvel::rules {
namespace {

namespace fs = std::filesystem;

// The refused downloads touch OpenSSL's per-thread state: made at start, its keys live where the leak checker
// looks, instead of looking leaked at exit.
const bool opensslEarly = [] {
  OPENSSL_init_ssl(0, nullptr);
  return RAND_status() == 1;
}();

using testing::parseLine;
using testing::toHost;
using testing::toIP;

// Gives each test an empty home directory and resets the process-wide state: geodata mode, loader,
// download addresses and caches. Without the reloads and clears a database or list opened by an
// earlier test could answer after its file is gone.
class GeoRules : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("rules-geo-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    constant::SetHomeDir(dir_.string());
    geodata::SetGeodataMode(false);
    geodata::SetLoader("memconservative");
    // Nothing may be downloaded: a missing file fails at once.
    geodata::SetGeoXUrl({"http://127.0.0.1:1/geoip", "http://127.0.0.1:1/mmdb", "http://127.0.0.1:1/asn",
                         "http://127.0.0.1:1/geosite"});
    mmdb::ReloadIP();
    mmdb::ReloadASN();
    geodata::ClearGeoIPCache();
    geodata::ClearGeoSiteCache();
  }
  void TearDown() override {
    geodata::SetGeodataMode(false);
    fs::remove_all(dir_);
  }
  std::string file(const std::string& name) { return (dir_ / name).string(); }

  fs::path dir_;
};

TEST_F(GeoRules, MmdbCountriesAreLookedUpOncePerConnection) {
  ASSERT_TRUE(geotest::MakeMMDB(file("Country.mmdb"), "sing-geoip", {"1.2.3.0/24=\"us\"", "5.6.0.0/16=\"cn\""}));
  // Checks the fixture itself first, so a later mismatch points at the rules and not at the
  // database.
  ASSERT_NE(geotest::MMDBLookup(file("Country.mmdb"), "5.6.7.8").find("\"cn\" <utf8_string>"), std::string::npos);
  auto us = parseLine("GEOIP,US,Proxy");
  auto cn = parseLine("GEOIP,cn,DIRECT");
  auto notUs = parseLine("GEOIP,!us,DIRECT");
  // The message picks the error of the first parse that failed, since only a failed result has an
  // error to read.
  ASSERT_TRUE(us && cn && notUs) << (us ? cn ? notUs.error().Text() : cn.error().Text() : us.error().Text());
  EXPECT_EQ((*us)->Payload(), "us");
  constant::RuleMatchHelper none;

  auto m = toIP("5.6.7.8");
  // No match, yet the lookup leaves its codes in the metadata, where the next rule finds them.
  EXPECT_FALSE((*us)->Match(m, none).first);
  ASSERT_TRUE(m->DstGeoIP);
  EXPECT_EQ(*m->DstGeoIP, std::vector<std::string>{"cn"});
  // The second rule reads the stored codes: with the database gone it still answers for this connection.
  fs::remove(file("Country.mmdb"));
  // Drops the database already open; otherwise it could keep answering although the file is
  // removed.
  mmdb::ReloadIP();
  EXPECT_EQ((*cn)->Match(m, none), (std::pair<bool, std::string>{true, "DIRECT"}));
  EXPECT_FALSE((*notUs)->Match(m, none).first) << "a negated code never matches in this mode";
  EXPECT_FALSE((*cn)->Match(toIP("5.6.7.8"), none).first) << "a new connection looks up again, and finds no file";

  auto src = parseLine("SRC-GEOIP,cn,DIRECT");
  EXPECT_FALSE(src) << "the database is gone";
  EXPECT_TRUE(parseLine("GEOIP,LAN,DIRECT")) << "lan needs no file";
}

TEST_F(GeoRules, GeoipViewsAndTheFallbackFilter) {
  ASSERT_TRUE(geotest::MakeMMDB(file("Country.mmdb"), "sing-geoip", {"5.6.0.0/16=\"cn\""}));
  auto g = testing::run(common::NewGEOIP("CN", "DIRECT", false, true));
  ASSERT_TRUE(g) << g.error().Text();
  EXPECT_TRUE((*g)->MatchIp(*IP::Parse("5.6.1.1")));
  EXPECT_FALSE((*g)->MatchIp(*IP::Parse("8.8.8.8")));
  auto f = (*g)->DnsFallbackFilter();
  EXPECT_FALSE(f.MatchIp(*IP::Parse("10.0.0.1")));
  EXPECT_FALSE(f.MatchIp(*IP::Parse("5.6.1.1")));
  EXPECT_TRUE(f.MatchIp(*IP::Parse("8.8.8.8")));
  // The rule was built from the database, so there is no list matcher to hand out and no entries
  // to count.
  EXPECT_EQ((*g)->GetIPMatcher().error().Text(), "not geodata mode");
  EXPECT_EQ((*g)->GetRecodeSize(), 0);
}

TEST_F(GeoRules, AsnOfAnUnsupportedDatabaseIsBlank) {
  tarvolen::test::logLines logs;
  ASSERT_TRUE(geotest::MakeMMDB(file("ASN.mmdb"), "Some-ASN",
                                {R"(1.2.3.0/24={"autonomous_system_number":13335,"autonomous_system_organization":"Org"})"}));
  auto asn = parseLine("IP-ASN,13335,DIRECT");
  ASSERT_TRUE(asn) << asn.error().Text();
  constant::RuleMatchHelper none;
  auto m = toIP("1.2.3.4");
  EXPECT_FALSE((*asn)->Match(m, none).first);
  // A single blank marks a lookup that found nothing usable, while an empty string, as in the last
  // check of this test, means that side was not looked up.
  EXPECT_EQ(m->DstIPASN, " ");
  EXPECT_TRUE(logs.WaitFor(tarvolen::test::startsWith("Unsupported ASN type: Some-ASN")));

  fs::remove(file("ASN.mmdb"));
  // The same record under a supported type, so the database type alone decides the difference.
  ASSERT_TRUE(geotest::MakeMMDB(file("ASN.mmdb"), "GeoLite2-ASN",
                                {R"(1.2.3.0/24={"autonomous_system_number":13335,"autonomous_system_organization":"Org"})"}));
  mmdb::ReloadASN();
  auto src = parseLine("SRC-IP-ASN,13335,DIRECT");
  ASSERT_TRUE(src);
  // The destination lies outside the database and the source inside, so a match can come from the
  // source address only.
  m = toIP("9.9.9.9");
  m->SrcIP = *IP::Parse("1.2.3.4");
  EXPECT_TRUE((*src)->Match(m, none).first);
  EXPECT_EQ(m->SrcIPASN, "13335 Org");
  EXPECT_EQ(m->DstIPASN, "");
}

TEST_F(GeoRules, GeodataModeReadsTheListFiles) {
  geotest::WriteAll(file("GeoIP.dat"),
                    geotest::GeoIP("entry { country_code: \"CN\" cidr { ip: \"" + geotest::OctalBytes({5, 6, 0, 0}) +
                                   "\" prefix: 16 } }"));
  geotest::WriteAll(file("GeoSite.dat"),
                    geotest::Site("entry { country_code: \"CN\" domain { type: RootDomain value: \"cn.test\" } } "
                                  "entry { country_code: \"lst\" domain { type: Full value: \"a.test\" } }"));
  // Set before any rule is parsed, because parsing already depends on the mode and loads the list;
  // the missing list below fails there too, not at match time.
  geodata::SetGeodataMode(true);
  auto cn = parseLine("GEOIP,cn,DIRECT");
  ASSERT_TRUE(cn) << cn.error().Text();
  auto notCn = parseLine("GEOIP,!cn,DIRECT");
  ASSERT_TRUE(notCn) << notCn.error().Text();
  constant::RuleMatchHelper none;
  auto m = toIP("5.6.7.8");
  EXPECT_TRUE((*cn)->Match(m, none).first);
  EXPECT_EQ(*m->DstGeoIP, std::vector<std::string>{"cn"});
  EXPECT_FALSE((*notCn)->Match(m, none).first);
  EXPECT_TRUE((*notCn)->Match(toIP("8.8.8.8"), none).first);
  EXPECT_EQ(std::dynamic_pointer_cast<constant::RuleGroup>(*cn)->GetRecodeSize(), 1);

  auto site = parseLine("GEOSITE,!lst,Proxy");
  ASSERT_TRUE(site) << site.error().Text();
  EXPECT_EQ((*site)->Payload(), "!lst");
  EXPECT_TRUE((*site)->Match(toHost("b.test"), none).first);
  EXPECT_FALSE((*site)->Match(toHost("a.test"), none).first);
  // Plain negation would turn an empty host into a match, as it is not in the list.
  EXPECT_FALSE((*site)->Match(toHost(""), none).first) << "no host, no match";
  auto missing = parseLine("GEOSITE,xyz,Proxy");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(),
            "load GeoSite data error, failed to decode geodata file: GeoSite.dat, base error: list xyz not found in "
            "GeoSite.dat");
}


// A geodata update replaced the file and cleared the cache: the rules keep answering from the lists they hold
// while the new ones load off the matching thread, then answer from the new file.
TEST_F(GeoRules, ClearedCacheReloadsBehindTheMatchers) {
  auto site = [](const std::string& domain) {
    return geotest::Site("entry { country_code: \"CN\" domain { type: RootDomain value: \"cn.test\" } } "
                         "entry { country_code: \"lst\" domain { type: Full value: \"" + domain + "\" } }");
  };
  auto geoip = [](int first) {
    return geotest::GeoIP("entry { country_code: \"CN\" cidr { ip: \"" + geotest::OctalBytes({first, 6, 0, 0}) +
                          "\" prefix: 16 } }");
  };
  geotest::WriteAll(file("GeoSite.dat"), site("old.test"));
  geotest::WriteAll(file("GeoIP.dat"), geoip(5));
  geodata::SetGeodataMode(true);
  auto lst = parseLine("GEOSITE,lst,Proxy");
  ASSERT_TRUE(lst) << lst.error().Text();
  auto notLst = parseLine("GEOSITE,!lst,Proxy");
  ASSERT_TRUE(notLst) << notLst.error().Text();
  auto cn = parseLine("GEOIP,cn,DIRECT");
  ASSERT_TRUE(cn) << cn.error().Text();
  constant::RuleMatchHelper none;

  // Every blocking-pool thread held: the reloads that the clear starts wait behind these jobs.
  std::promise<void> release;
  // A shared_future so that each job holds its own copy; one set_value then frees them all.
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<unsigned> holding{0};
  std::vector<std::future<Result<bool>>> busy;
  for (unsigned i = 0; i < runtime::BlockingThreads(); ++i)
    busy.push_back(boost::asio::co_spawn(runtime::Strand(), runtime::Blocking([gate, &holding] {
                                           // Counting up before blocking tells the test that this
                                           // job has a thread; once the count equals the pool size
                                           // no thread is left for a reload.
                                           holding.fetch_add(1);
                                           gate.wait();
                                           return true;
                                         }),
                                         boost::asio::use_future));
  while (holding.load() < runtime::BlockingThreads()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  // Files are replaced before the caches are cleared, since the clear starts the reload and it has
  // to read the new contents.
  geotest::WriteAll(file("GeoSite.dat"), site("new.test"));
  geotest::WriteAll(file("GeoIP.dat"), geoip(9));
  geodata::ClearGeoSiteCache();
  geodata::ClearGeoIPCache();
  // The matches after the clear answer from the lists in hand until the new ones are in. (lst is not matched
  // here: it shows below that the clear itself starts the reload.)
  EXPECT_FALSE((*notLst)->Match(toHost("old.test"), none).first);
  // At this point old.test still counts as listed and new.test as not listed, the reverse of what
  // the new file says.
  EXPECT_TRUE((*notLst)->Match(toHost("new.test"), none).first);
  EXPECT_TRUE((*cn)->Match(toIP("5.6.7.8"), none).first);
  release.set_value();
  // Waits for the jobs to finish, as they refer to holding on this stack frame, and rethrows
  // whatever one of them threw.
  for (auto& f : busy) f.get();

  // The clear itself started the reload: lst's new list comes in with no match asking for it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto* held = dynamic_cast<common::GEOSITE*>(lst->get());
  ASSERT_NE(held, nullptr);
  auto heldNew = [&] {
    // The shared list may be null, so it is tested before use.
    auto m = held->held().Shared();
    return m && m->ApplyDomain("new.test");
  };
  while (!heldNew() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(heldNew());

  // These matches can themselves ask for a reload, which is why the lst check above comes first.
  // All three rules must have switched, and both waits share the one 30 s deadline.
  auto swapped = [&] {
    return (*lst)->Match(toHost("new.test"), none).first && !(*notLst)->Match(toHost("new.test"), none).first &&
           (*cn)->Match(toIP("9.6.7.8"), none).first;
  };
  while (!swapped() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(swapped());
  EXPECT_FALSE((*lst)->Match(toHost("old.test"), none).first);
  EXPECT_TRUE((*notLst)->Match(toHost("old.test"), none).first);
  EXPECT_FALSE((*cn)->Match(toIP("5.6.7.8"), none).first);
}

}  // namespace
}  // namespace korvel::rules
