/*
 * Checks site and IP matchers that are looked up by country or list code, working on real list
 * files in a scratch home directory. The fixture resets the process-wide loader, site matcher kind
 * and caches, and the tests then load by code and compare matches, error texts and log lines. A
 * scripted loader that counts its loads shows how concurrent requests share one, and a loopback
 * file server feeds the start-up checks that replace invalid or missing files. Because matchers
 * are cached, a test that switches loader or matcher clears the cache before loading the same code
 * again.
 */
#include "korvel/component/geodata/geodata.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "korvel/component/ca/ca.h"
#include "korvel/component/mmdb/mmdb.h"
#include "korvel/constant/path/path.h"
#include "tests/korvel/common/net/sync.h"
#include "tests/korvel/component/geodata/dat_fixture.h"
#include "tests/korvel/component/geodata/log_lines.h"
#include "tests/korvel/component/mmdb/mmdb_fixture.h"

namespace korvel::geodata {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The attribute keys differ in case and in value kind (bool, int, none at all), so the tests can
// show that selection goes by the key without regard to case and does not need a true value.
const char* kSites = R"(
  entry { country_code: "CN" domain { type: RootDomain value: "cn-site.com" } }
  entry { country_code: "google"
    domain { type: RootDomain value: "google.com" attribute { key: "CN" bool_value: true } }
    domain { type: Full value: "ads.google.com" attribute { key: "ads" bool_value: true } attribute { key: "cn" int_value: 1 } }
    domain { type: Full value: "adservice.google.com" attribute { key: "Ads" } } })";

std::string ips() {
  return "entry { country_code: \"cn\" cidr { ip: \"" + geotest::OctalBytes({1, 0, 1, 0}) +
         "\" prefix: 24 } } entry { country_code: \"us\" cidr { ip: \"" + geotest::OctalBytes({8, 8, 8, 0}) +
         "\" prefix: 24 } }";
}

// Gives every test an empty home directory and default settings, so that no test depends on which
// one ran before it.
class GeodataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The trust store is built here, not on an I/O thread: OpenSSL's per-thread error state of a pool thread
    // that is still running at exit would be reported as a leak.
    ca::GetCertPool();
    // The process id keeps test processes that run at the same time out of each other's folders.
    home_ = fs::temp_directory_path() / ("geodata-test-" + std::to_string(::getpid()));
    fs::remove_all(home_);
    fs::create_directories(home_);
    constant::SetHomeDir(home_.string());
    SetLoader("standard");
    SetSiteMatcher("succinct");
    // A matcher cached by an earlier test would otherwise answer for this test's files without
    // reading them.
    ClearGeoSiteCache();
    ClearGeoIPCache();
  }
  void TearDown() override { fs::remove_all(home_); }
  std::string file(const std::string& name) const { return (home_ / name).string(); }
  // Finds the files as the kernel does, which also sets the current file names.
  void writeLists() {
    geotest::WriteAll(file("GeoSite.dat"), geotest::Site(kSites));
    geotest::WriteAll(file("GeoIP.dat"), geotest::GeoIP(ips()));
    constant::Path().GeoSite();
    constant::Path().GeoIP();
  }

  fs::path home_;
};

TEST_F(GeodataTest, SiteCodesKeysAndAttributes) {
  writeLists();
  // Subscribed before the first load, because lines published earlier would not be collected.
  geotest::LogLines logs;
  struct row {
    const char* code;
    const char* key;  // the "Load GeoSite rule" line, or "" for an error
    size_t count;
    const char* in;
    const char* out;
  } rows[] = {
      {"cn", "cn", 1, "a.cn-site.com", "google.com"},
      {"!CN", "", 1, "google.com", "cn-site.com"},
      {"Google @ Ads @", "google@ads", 2, "adservice.google.com", "google.com"},
      {"google@ads@cn", "google@ads,cn", 1, "ads.google.com", "adservice.google.com"},
      {"google", "google", 3, "www.google.com", "cn-site.com"},
  };
  // "Google @ Ads @" is trimmed and lower-cased, its empty last attribute is dropped, and two
  // records carry an ads key. "google@ads@cn" needs both keys on one record, which leaves
  // ads.google.com alone. "!CN" matches whatever cn does not, yet its count stays that of the cn
  // list, 1.
  for (const auto& r : rows) {
    auto m = LoadGeoSiteMatcher(r.code);
    ASSERT_TRUE(m.has_value()) << r.code << ": " << m.error().Text();
    EXPECT_EQ((*m)->Count(), r.count) << r.code;
    EXPECT_TRUE((*m)->ApplyDomain(r.in)) << r.code;
    EXPECT_FALSE((*m)->ApplyDomain(r.out)) << r.code;
    if (*r.key) {
      // Count compares whole lines, so the line for google@ads is not counted for google. Unlike
      // Has it does not wait, so the line must already have been published when the load returns.
      EXPECT_EQ(logs.Count(std::string("Load GeoSite rule: ") + r.key), 1) << r.code;
    }
  }
  // "!CN" and "cn" share the entry loaded for "cn".
  EXPECT_EQ(logs.Count("Load GeoSite rule: cn"), 1);
  // Comparing the pointers proves that both spellings reach one cached matcher, not merely two
  // equal ones.
  EXPECT_EQ(LoadGeoSiteMatcher("CN").value().get(), LoadGeoSiteMatcher("cn").value().get());

  // An attribute that selects nothing is no error: the result is a matcher with no records, and a
  // log line tells of it.
  auto none = LoadGeoSiteMatcher("google@nothing");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ((*none)->Count(), 0u);
  EXPECT_TRUE(logs.Has("attribute match no rule: geosite: google@nothing"));

  // Cleared so that "cn@" causes a load itself. The plain "cn" then gets the same pointer, so an
  // empty attribute list leaves no trace in the cache key.
  ClearGeoSiteCache();
  auto bare = LoadGeoSiteMatcher("cn@");
  ASSERT_TRUE(bare.has_value());
  EXPECT_TRUE(logs.Has("empty attribute list: cn@"));
  EXPECT_EQ(LoadGeoSiteMatcher("cn").value().get(), bare->get());

  struct bad {
    const char* code;
    const char* err;
  } bads[] = {{"", "country code could not be empty"},
              {"!", "country code could not be empty"},
              {"@ads", "empty listname in rule: @ads"},
              {"nope", "list nope not found"}};
  // "!" loses its mark first and is then as empty as "". "@ads" is not empty but has no list name
  // before the attribute, hence its own message.
  for (const auto& b : bads) {
    auto m = LoadGeoSiteMatcher(b.code);
    ASSERT_FALSE(m.has_value()) << b.code;
    EXPECT_EQ(m.error().Text(), b.err);
  }

  // "hybrid" is accepted as another name and reads back as "mph". The cache is cleared so that the
  // next matcher is built by the newly chosen kind.
  SetSiteMatcher("hybrid");
  EXPECT_EQ(SiteMatcher(), "mph");
  ClearGeoSiteCache();
  auto mph = LoadGeoSiteMatcher("google@ads");
  ASSERT_TRUE(mph.has_value());
  EXPECT_TRUE((*mph)->ApplyDomain("ADS.google.com"));
}

TEST_F(GeodataTest, IPCodesLoadersAndVerify) {
  writeLists();
  auto cn = LoadGeoIPMatcher("CN");
  ASSERT_TRUE(cn.has_value()) << cn.error().Text();
  EXPECT_TRUE((*cn)->Match(*IP::Parse("1.0.1.7")));
  auto notCn = LoadGeoIPMatcher("!cn");
  ASSERT_TRUE(notCn.has_value());
  EXPECT_FALSE((*notCn)->Match(*IP::Parse("1.0.1.7")));
  EXPECT_TRUE((*notCn)->Match(*IP::Parse("8.8.8.8")));
  EXPECT_EQ(LoadGeoIPMatcher("").error().Text(), "country code could not be empty");
  // Unlike the site lookup, a lone "!" gets past the empty check, and the empty code that remains
  // leaves two spaces in the message.
  EXPECT_EQ(LoadGeoIPMatcher("!").error().Text(), "country  not found");
  EXPECT_EQ(LoadGeoIPMatcher("zz").error().Text(), "country zz not found");

  // Verify returns an Error, which tests as false when there is none, so EXPECT_FALSE means that
  // the file passed.
  EXPECT_FALSE(Verify("GeoSite.dat"));
  EXPECT_FALSE(Verify("GeoIP.dat"));
  EXPECT_EQ(Verify("other.dat").Text(), "not support name");

  SetLoader("memc");
  EXPECT_EQ(LoaderName(), "memconservative");
  // Without this the cn matcher cached above would be returned and the missing loader would go
  // unnoticed.
  ClearGeoIPCache();
  EXPECT_EQ(LoadGeoIPMatcher("cn").error().Text(), "unable to locate GeoData loader memconservative");
  SetLoader("standard");

  auto loader = GetGeoDataLoader("standard");
  ASSERT_TRUE(loader.has_value());
  // rfind with position 0 finding index 0 is a prefix test; the rest of the message depends on the
  // path and the system's error text.
  EXPECT_EQ((*loader)->Impl().LoadSiteByPath("missing.dat", "cn").error().Text().rfind(
                "failed to open file: missing.dat, base error: open ", 0),
            0u);
  // Every one of the three bytes has its continuation bit set, so the first protobuf tag never
  // ends and parsing fails.
  EXPECT_FALSE((*loader)->Impl().LoadSiteByBytes("\xff\xff\xff", "cn").has_value());

  // A file name in other letters is found and read under that name.
  fs::rename(file("GeoSite.dat"), file("GEOSITE.dat"));
  // This call does the search and stores the name found, so it has to come before GeoSiteFileName
  // and the load below.
  EXPECT_EQ(constant::Path().GeoSite(), file("GEOSITE.dat"));
  EXPECT_EQ(constant::GeoSiteFileName(), "GEOSITE.dat");
  ClearGeoSiteCache();
  EXPECT_TRUE(LoadGeoSiteMatcher("google").has_value());
  EXPECT_FALSE(Verify("GEOSITE.dat"));
  // The current file name outlives the test, so the file is renamed back and searched for again to
  // restore it.
  fs::rename(file("GEOSITE.dat"), file("GeoSite.dat"));
  constant::Path().GeoSite();
}

// Counts loads; each takes a while so that concurrent requests overlap, and fails while told to.
class countingLoader final : public LoaderImplementation {
 public:
  // Static because the loader is created through the registered factory and the test never holds
  // the object; atomic because two threads may load at once.
  static inline std::atomic<int> loads{0};
  static inline std::atomic<bool> fail{false};
  Result<router::DomainList> LoadSiteByPath(std::string_view, std::string_view) override {
    // Counted before the sleep, so a second load would show up even if it overlapped the first.
    loads++;
    std::this_thread::sleep_for(200ms);
    if (fail) return Fail("scripted failure");
    // The arguments are ignored, so any code, such as "shared", yields this one record.
    router::Domain d;
    d.set_type(router::Domain::Full);
    d.set_value("one.example");
    return router::DomainList{d};
  }
  Result<router::DomainList> LoadSiteByBytes(std::string_view, std::string_view) override { return Fail("no"); }
  Result<router::CIDRList> LoadIPByPath(std::string_view, std::string_view) override { return Fail("no"); }
  Result<router::CIDRList> LoadIPByBytes(std::string_view, std::string_view) override { return Fail("no"); }
};

// Registers the factory while the program's globals are initialised, so the name is known before a
// test selects it.
const Registrar<LoaderImplementationCreator> kCounting{{"counting"}, [] { return std::make_unique<countingLoader>(); }};

TEST_F(GeodataTest, ConcurrentRequestsShareOneLoadAndFailuresAreNotKept) {
  SetLoader("counting");
  // Asks for one code from two threads. Each thread writes its own result, and both are joined
  // before the results are read.
  auto both = [](const char* code) {
    Result<router::DomainMatcherPtr> a, b;
    std::thread t1([&] { a = LoadGeoSiteMatcher(code); });
    std::thread t2([&] { b = LoadGeoSiteMatcher(code); });
    t1.join();
    t2.join();
    return std::pair{a, b};
  };
  countingLoader::fail = true;
  auto [fa, fb] = both("shared");
  // The two requests overlap during the 200 ms load, so one load serves both and both get its
  // error.
  EXPECT_EQ(countingLoader::loads, 1);
  ASSERT_FALSE(fa.has_value());
  ASSERT_FALSE(fb.has_value());
  EXPECT_EQ(fa.error().Text(), "scripted failure");
  EXPECT_EQ(fb.error().Text(), "scripted failure");

  countingLoader::fail = false;
  auto [a, b] = both("shared");
  // The total goes from 1 to 2: the failure was not cached, so the retry loads again, once for
  // both threads. The upper-case request below finds the cached matcher and leaves the total at 2.
  EXPECT_EQ(countingLoader::loads, 2);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->get(), b->get());
  EXPECT_TRUE(LoadGeoSiteMatcher("SHARED").has_value());
  EXPECT_EQ(countingLoader::loads, 2);
  SetLoader("standard");
}

// Runs an init coroutine to its end from plain test code. The lambda is a temporary that lives
// until the return statement is complete, so the captured fn stays valid while Sync waits for the
// result.
Error init(Task<Error> (*fn)()) {
  return korvel::testing::Sync([fn]() -> Task<Error> { co_return co_await fn(); }());
}

TEST_F(GeodataTest, ChecksDownloadMissingAndInvalidFiles) {
  // Kept beside the home directory, not in it, because the test later inspects the home directory
  // for leftovers.
  fs::path served = home_.parent_path() / ("geodata-served-" + std::to_string(::getpid()));
  fs::remove_all(served);
  fs::create_directories(served);
  std::string reqLog = (served / "requests.log").string();
  geotest::WriteAll((served / "site.dat").string(), geotest::Site(kSites));
  geotest::WriteAll((served / "ip.dat").string(), geotest::GeoIP(ips()));
  geotest::WriteAll((served / "page.html").string(), "<html>not a list file</html>");
  ASSERT_TRUE(geotest::MakeMMDB((served / "country.mmdb").string(), "sing-geoip", {"1.2.3.0/24=\"us\""}));
  ASSERT_TRUE(geotest::MakeMMDB((served / "asn.mmdb").string(), "GeoLite2-ASN",
                                {"1.2.3.0/24={\"autonomous_system_number\":9}"}));
  geotest::FileServer srv(served.string(), reqLog);
  ASSERT_TRUE(srv.Ok());
  geotest::LogLines logs;
  auto urls = [&](std::string site, std::string ip, std::string mmdb, std::string asn) {
    // The settings take the addresses in the order IP list, MMDB, ASN, site list, which differs
    // from the order of the lambda's parameters.
    SetGeoXUrl({srv.URL(ip), srv.URL(mmdb), srv.URL(asn), srv.URL(site)});
  };

  // A file without "cn" fails its check and is downloaded again.
  geotest::WriteAll(file("GeoSite.dat"), geotest::Site(R"(entry { country_code: "us" domain { type: Full value: "a.us" } })"));
  urls("/site.dat", "/ip.dat", "/country.mmdb", "/asn.mmdb");
  EXPECT_FALSE(GeoSiteEnable());
  EXPECT_FALSE(init(InitGeoSite));
  EXPECT_TRUE(GeoSiteEnable());
  EXPECT_TRUE(logs.Has("GeoSite.dat invalid, remove and download: list cn not found"));
  // The stored file must equal the served one byte for byte, which shows that the us-only list was
  // replaced and not merged.
  EXPECT_EQ(geotest::ReadAll(file("GeoSite.dat")), geotest::Site(kSites));
  EXPECT_TRUE(LoadGeoSiteMatcher("google").has_value());

  // A missing file: a 404 page and a body that is no list file are refused and nothing is stored.
  fs::remove(file("GeoIP.dat"));
  // The mode decides what InitGeoIP looks after: GeoIP.dat when true, the MaxMind database when
  // false.
  SetGeodataMode(true);
  urls("/site.dat", "/missing.dat", "/country.mmdb", "/asn.mmdb");
  auto e = init(InitGeoIP);
  EXPECT_EQ(e.Text().rfind("can't download GeoIP.dat: unexpected status 404", 0), 0u) << e.Text();
  // The flag is true although the init just failed, so it does not tell whether a usable file is
  // in place.
  EXPECT_TRUE(GeoIpEnable());
  urls("/site.dat", "/page.html", "/country.mmdb", "/asn.mmdb");
  e = init(InitGeoIP);
  EXPECT_EQ(e.Text().rfind("can't download GeoIP.dat: ", 0), 0u) << e.Text();
  EXPECT_FALSE(fs::exists(file("GeoIP.dat")));
  // GeoSite.dat is still there, so the loop below has at least one name to check for temporary
  // download files.
  EXPECT_EQ(fs::directory_iterator(home_) == fs::directory_iterator(), false);
  for (auto& ent : fs::directory_iterator(home_)) EXPECT_EQ(ent.path().string().find(".tmp-"), std::string::npos);
  urls("/site.dat", "/ip.dat", "/country.mmdb", "/asn.mmdb");
  EXPECT_FALSE(init(InitGeoIP));
  EXPECT_TRUE(logs.Has("Can't find GeoIP.dat, start download"));
  EXPECT_TRUE(logs.Has("Download GeoIP.dat finish"));
  EXPECT_TRUE(LoadGeoIPMatcher("cn").value()->Match(*IP::Parse("1.0.1.1")));

  // The MaxMind databases: missing, then an unreadable file replaced.
  SetGeodataMode(false);
  EXPECT_FALSE(init(InitGeoIP));
  EXPECT_TRUE(logs.Has("Can't find MMDB, start download"));
  // The body served as /country.mmdb is stored under the local name geoip.orbdb, whatever the
  // address ends in.
  EXPECT_TRUE(mmdb::Verify(file("geoip.orbdb")));
  geotest::WriteAll(file("ASN.mmdb"), "garbage");
  EXPECT_FALSE(init(InitASN));
  EXPECT_TRUE(logs.Has("ASN invalid, remove and download"));
  EXPECT_TRUE(ASNEnable());
  auto asn = mmdb::ASNInstance();
  ASSERT_TRUE(asn.has_value()) << asn.error().Text();
  EXPECT_EQ((*asn)->LookupASN(*IP::Parse("1.2.3.4")).first, "9");

  // The log shows that the downloads really went to the configured addresses; the newline in each
  // pattern pins the end of the path.
  std::string requests = geotest::ReadAll(reqLog);
  EXPECT_NE(requests.find("/site.dat\n"), std::string::npos);
  EXPECT_NE(requests.find("/missing.dat\n"), std::string::npos);
  EXPECT_NE(requests.find("/asn.mmdb\n"), std::string::npos);
  // TearDown removes the home directory alone, so this folder is removed here.
  fs::remove_all(served);
}

}  // namespace
}  // namespace korvel::geodata
