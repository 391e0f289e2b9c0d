/*
 * Runs the geo database updates against local servers, with a temporary folder as the home. A test
 * places a file on the server, runs an update to its end through run, then looks at three things:
 * the returned error, the file in the home and the calls recorded by the status hook. Home,
 * addresses, hook, download limit and ETag switch are set through global functions, so the fixture
 * or a small restore object sets or resets them. The ETag test uses nginx, whose log shows the
 * request headers, and the last test uses a socket that never answers.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include "korvel/common/base/runtime.h"
#include "korvel/component/geodata/fetch.h"
#include "korvel/component/geodata/geodata.h"
#include "korvel/component/mmdb/mmdb.h"
#include "korvel/component/resource/vehicle.h"
#include "korvel/component/updater/updater.h"
#include "korvel/constant/path/path.h"
#include "tests/korvel/common/net/sync.h"
#include "tests/korvel/component/geodata/dat_fixture.h"
#include "tests/korvel/component/geodata/log_lines.h"
#include "tests/korvel/component/mmdb/mmdb_fixture.h"
#include "tests/support/nginx.h"
#include "tests/support/peer_process.h"

namespace korvel::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One report as the hook received it, with the error kept as text so that whole calls compare with
// ==. A run reports updating=true at its start and updating=false at its end; skipped and the
// error text belong to the end report.
struct hookCall {
  std::string type;
  bool updating, skipped;
  std::string err;
  friend bool operator==(const hookCall&, const hookCall&) = default;
};

class GeoUpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() / ("geo-updater-test-" + std::to_string(::getpid()));
    served_ = fs::temp_directory_path() / ("geo-updater-served-" + std::to_string(::getpid()));
    for (auto& d : {home_, served_}) {
      fs::remove_all(d);
      fs::create_directories(d);
    }
    constant::SetHomeDir(home_.string());
    geodata::SetLoader("standard");
    SetGeoUpdateStatusHook([this](std::string_view t, bool u, bool s, const Error& e) {
      // Updates can run on another thread, as in the last test, while the test thread reads the
      // list, so both sides take the lock.
      std::lock_guard lk(mu_);
      calls_.push_back({std::string(t), u, s, e.Text()});
    });
    srv_ = std::make_unique<geotest::FileServer>(served_.string(), (served_ / "requests.log").string());
    ASSERT_TRUE(srv_->Ok());
  }
  void TearDown() override {
    // The hook captures this fixture, so it is removed before the members it writes to go away.
    SetGeoUpdateStatusHook(nullptr);
    srv_.reset();
    fs::remove_all(home_);
    fs::remove_all(served_);
  }
  std::string home(const std::string& n) const { return (home_ / n).string(); }
  std::string served(const std::string& n) const { return (served_ / n).string(); }
  void urls() {
    // The four addresses are given by position: GeoIP, MMDB, ASN, GeoSite.
    geodata::SetGeoXUrl({srv_->URL("/GeoIP.dat"), srv_->URL("/Country.mmdb"), srv_->URL("/ASN.mmdb"),
                         srv_->URL("/GeoSite.dat")});
  }
  // Empties the list as it returns it, so each call shows only the reports since the last one.
  // Taking back() of the result is valid only after a run that has reported.
  std::vector<hookCall> takeCalls() {
    std::lock_guard lk(mu_);
    return std::exchange(calls_, {});
  }

  fs::path home_, served_;
  std::unique_ptr<geotest::FileServer> srv_;
  std::mutex mu_;
  std::vector<hookCall> calls_;
};

Error run(Task<Error> (*fn)()) {
  return korvel::testing::Sync([fn]() -> Task<Error> { co_return co_await fn(); }());
}

TEST_F(GeoUpdaterTest, ListFileFetchedSkippedRefusedAndReported) {
  urls();
  // The list "cn" has to be in the file, because the updater refuses a GeoSite database without
  // it.
  const std::string good = geotest::Site(R"(entry { country_code: "cn" domain { type: Full value: "a.cn" } })");
  geotest::WriteAll(served("GeoSite.dat"), good);
  EXPECT_FALSE(run(UpdateGeoSite));
  EXPECT_EQ(geotest::ReadAll(home("GeoSite.dat")), good);
  EXPECT_EQ(takeCalls(), (std::vector<hookCall>{{"GEOSITE", true, false, ""}, {"GEOSITE", false, false, ""}}));

  // Unchanged content: skipped, the file is not written.
  auto before = fs::last_write_time(home("GeoSite.dat"));
  // Moves the clock on a little, so that a rewrite would show as a later file time.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(run(UpdateGeoSite));
  EXPECT_EQ(fs::last_write_time(home("GeoSite.dat")), before);
  EXPECT_EQ(takeCalls().back(), (hookCall{"GEOSITE", false, true, ""}));

  // A readable database without "cn", a body that is no database at all, and a missing file. Each
  // must fail with its own message and leave the good file from the first run in the home.
  struct row {
    std::string body;  // empty: the file is not served
    std::string err;
  } rows[] = {
      {geotest::Site(R"(entry { country_code: "us" domain { type: Full value: "a.us" } })"),
       "invalid GeoSite database file: list cn not found"},
      {"<html>", "invalid GeoSite database file: proto: cannot parse invalid wire-format data"},
      {"", "can't download GeoSite database file: unexpected status 404 File not found"},
  };
  for (const auto& r : rows) {
    if (r.body.empty())
      fs::remove(served("GeoSite.dat"));
    else
      geotest::WriteAll(served("GeoSite.dat"), r.body);
    auto e = run(UpdateGeoSite);
    EXPECT_EQ(e.Text().substr(0, r.err.size()), r.err);
    EXPECT_EQ(geotest::ReadAll(home("GeoSite.dat")), good);
    // The hook has to receive the same text that the caller gets back.
    EXPECT_EQ(takeCalls().back().err, e.Text());
  }
  // A file with ".tmp-" in its name would be a leftover of one of the refused downloads.
  for (auto& ent : fs::directory_iterator(home_)) EXPECT_EQ(ent.path().string().find(".tmp-"), std::string::npos);
}

TEST_F(GeoUpdaterTest, PrivateHomeKeepsItsModeAndAnOversizedBodyLeavesTheOldFile) {
  urls();
  ::chmod(home_.c_str(), 0700);
  const std::string good = geotest::Site(R"(entry { country_code: "cn" domain { type: Full value: "a.cn" } })");
  geotest::WriteAll(served("GeoSite.dat"), good);
  ASSERT_FALSE(run(UpdateGeoSite));
  // The mode has to be exactly 0700: saving a database must not open a private home to group or
  // others.
  EXPECT_EQ(fs::status(home_).permissions() & fs::perms::all, fs::perms::owner_all);

  // Reads the limit when constructed and sets it back when destroyed, so the small limit does not
  // reach other tests even if an ASSERT leaves early.
  struct restore {
    size_t was = geodata::DownloadLimit();
    ~restore() { geodata::SetDownloadLimit(was); }
  } r;
  EXPECT_EQ(r.was, size_t{256} << 20);
  geodata::SetDownloadLimit(size_t{1} << 20);
  // Three times the limit of 1 MiB, or 1048576 bytes, which is the number the error names.
  geotest::WriteAll(served("GeoSite.dat"), std::string(size_t{3} << 20, 'x'));
  auto e = run(UpdateGeoSite);
  EXPECT_NE(e.Text().find("body larger than 1048576 bytes"), std::string::npos) << e.Text();
  EXPECT_EQ(geotest::ReadAll(home("GeoSite.dat")), good);
  for (auto& ent : fs::directory_iterator(home_)) EXPECT_EQ(ent.path().string().find(".tmp-"), std::string::npos);
  EXPECT_EQ(fs::status(home_).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(GeoUpdaterTest, MaxMindDatabaseReplacedOnlyByAValidOneAndReopened) {
  urls();
  ASSERT_TRUE(geotest::MakeMMDB(home("Country.mmdb"), "sing-geoip", {"1.2.3.0/24=\"us\""}));
  // Held through the update on purpose, to show at the end that replacing the file leaves a reader
  // already in use unharmed.
  auto old = mmdb::IPInstance();
  ASSERT_TRUE(old.has_value());
  geotest::WriteAll(served("Country.mmdb"), "not a database");
  auto e = run(UpdateMMDB);
  EXPECT_EQ(e.Text().rfind("invalid MMDB database file: open ", 0), 0u) << e.Text();
  // The refused body never reached the home: the file there still opens as a database.
  EXPECT_TRUE(mmdb::Verify(home("Country.mmdb")));

  ASSERT_TRUE(geotest::MakeMMDB(served("Country.mmdb"), "sing-geoip", {"1.2.3.0/24=\"jp\""}));
  EXPECT_FALSE(run(UpdateMMDB));
  // Asks for the instance again; "jp" shows that the update dropped the open database and that the
  // new file was read.
  auto fresh = mmdb::IPInstance();
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ((*fresh)->LookupCode(*IP::Parse("1.2.3.4")), std::vector<std::string>{"jp"});
  // The reader handed out before still answers from its own copy.
  EXPECT_EQ((*old)->LookupCode(*IP::Parse("1.2.3.4")), std::vector<std::string>{"us"});
  EXPECT_EQ(takeCalls().back(), (hookCall{"MMDB", false, false, ""}));

  // Only the ASN file present: its time is the last update time.
  fs::remove(home("Country.mmdb"));
  // The file was never made in this test; fs::remove just returns false then.
  fs::remove(home("GeoSite.dat"));
  ASSERT_TRUE(geotest::MakeMMDB(home("ASN.mmdb"), "GeoLite2-ASN", {"1.2.3.0/24={\"autonomous_system_number\":1}"}));
  auto t = getUpdateTime();
  ASSERT_TRUE(t.has_value());
  // The file time is first converted from file_clock to the system clock, and both sides are cut
  // to whole seconds before they are compared.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count(),
            std::chrono::duration_cast<std::chrono::seconds>(
                std::chrono::file_clock::to_sys(fs::last_write_time(home("ASN.mmdb"))).time_since_epoch())
                .count());
}

// nginx answers a matching If-None-Match with 304; its log shows what each request carried.
TEST_F(GeoUpdaterTest, StoredETagMakesAnUnchangedDatabaseA304) {
  const uint16_t port = static_cast<uint16_t>(testsupport::lowFreePort());
  const std::string dir = served("nginx"), log = served("nginx/access.log");
  fs::create_directories(dir + "/www");
  // Each log line holds the path, the If-None-Match header and the status. With escape=none a
  // missing header is logged as nothing, which leaves two blanks in a row, as in "/Country.mmdb
  // 200", and the quotes of an ETag appear as sent.
  std::ofstream(dir + "/nginx.conf") << testsupport::NginxConf(
      dir, "  log_format etags escape=none '$request_uri $http_if_none_match $status';\n  server {\n    listen 127.0.0.1:" +
               std::to_string(port) + ";\n    root " + dir + "/www;\n    access_log " + log + " etags;\n  }\n");
  testsupport::PeerProcess nginx({"nginx", "-e", dir + "/nginx-error.log", "-p", dir, "-c", dir + "/nginx.conf"});
  ASSERT_TRUE(testsupport::WaitListening("127.0.0.1", port)) << "nginx did not start";
  geodata::SetGeoXUrl({"", "http://127.0.0.1:" + std::to_string(port) + "/Country.mmdb", "", ""});
  ASSERT_TRUE(geotest::MakeMMDB(dir + "/www/Country.mmdb", "sing-geoip", {"1.2.3.0/24=\"us\""}));
  // Turns ETag support back on however the test ends, since the switch is global.
  struct restore {
    ~restore() { resource::SetETag(true); }
  } etagBack;
  resource::SetETag(true);
  // Reads the whole log again, so the number of lines is the number of requests so far and the
  // last line is the newest.
  auto requests = [&] {
    std::vector<std::string> lines;
    std::ifstream in(log);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  };

  // Where the country database lives (its name depends on which files are there).
  auto local = [] { return constant::Path().MMDB(); };
  ASSERT_FALSE(run(UpdateMMDB));
  auto before = fs::last_write_time(local());
  std::this_thread::sleep_for(20ms);
  ASSERT_FALSE(run(UpdateMMDB));
  EXPECT_EQ(takeCalls().back(), (hookCall{"MMDB", false, true, ""}));
  EXPECT_EQ(fs::last_write_time(local()), before);
  auto lines = requests();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "/Country.mmdb  200") << "nothing stored yet: an unconditional request";
  // The header begins with a quote, so this request did carry the ETag stored by the first run.
  EXPECT_EQ(lines[1].rfind("/Country.mmdb \"", 0), 0u) << lines[1];
  EXPECT_TRUE(lines[1].ends_with("\" 304")) << lines[1];

  // Without ETag support the same bytes come again and are skipped by comparison.
  resource::SetETag(false);
  ASSERT_FALSE(run(UpdateMMDB));
  // The hook reports skipped here just as for the 304; only the log tells that the whole body was
  // sent this time.
  EXPECT_EQ(takeCalls().back(), (hookCall{"MMDB", false, true, ""}));
  EXPECT_EQ(fs::last_write_time(local()), before);
  lines = requests();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], "/Country.mmdb  200");

  // A changed local copy no longer matches the stored digest: nothing is sent, and the served file returns.
  resource::SetETag(true);
  geotest::WriteAll(local(), "changed by hand");
  ASSERT_FALSE(run(UpdateMMDB));
  lines = requests();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[3], "/Country.mmdb  200");
  EXPECT_TRUE(mmdb::Verify(local()));
}

TEST_F(GeoUpdaterTest, OneRunOfAllDatabasesAtATime) {
  geotest::LogLines logs;
  // Nothing in use yet: nothing is downloaded.
  EXPECT_FALSE(run(UpdateGeoDatabases));
  EXPECT_EQ(geotest::ReadAll(served("requests.log")), "");

  // ASN in use; its address accepts connections and never answers while the first run waits on it.
  ASSERT_TRUE(geotest::MakeMMDB(home("ASN.mmdb"), "GeoLite2-ASN", {"1.2.3.0/24={\"autonomous_system_number\":1}"}));
  // Marks the ASN database as in use. The call above made no request because nothing was in use.
  EXPECT_FALSE(korvel::testing::Sync([]() -> Task<Error> { co_return co_await geodata::InitASN(); }()));
  ASSERT_TRUE(geodata::ASNEnable());
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // No accept call follows. The system completes connections from the backlog, so the client
  // connects, sends its request and waits for an answer that does not come.
  ASSERT_EQ(::listen(fd, 8), 0);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  // Starts from the addresses now set and changes only ASN. The port was left 0 for bind, so the
  // system chose one and getsockname read it back.
  auto u = geodata::GeoXUrls();
  u.ASN = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/ASN.mmdb";
  geodata::SetGeoXUrl(u);

  // The first run blocks until the socket is closed, so it needs a thread of its own.
  auto first = std::async(std::launch::async, [] { return run(UpdateGeoDatabases); });
  // Waits up to 3 seconds (300 times 10 ms) for the first run to report its start. Before that the
  // second call might not overlap with it and would not be refused.
  for (int i = 0; i < 300 && takeCalls().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(run(UpdateGeoDatabases).Text(), "GEO database is updating, skip");
  ::close(fd);  // the waiting connection is reset
  auto e = first.get();
  EXPECT_EQ(e.Text().rfind("can't download ASN database file: ", 0), 0u) << e.Text();
  EXPECT_TRUE(logs.Has("[GEO] update GEO database error: " + e.Text()));
  // UpdateGeoDatabases was called three times, but the line may appear only twice.
  EXPECT_EQ(logs.Count("[GEO] Updating GEO database"), 2);
}

}  // namespace
}  // namespace korvel::updater
