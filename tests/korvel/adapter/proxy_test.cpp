/*
 * Runs URL tests through a proxy against a local nginx and checks the delay returned, the stored
 * histories, the alive marks and the result hook. One server is started for the whole suite and
 * shared through static members, while each test makes its own proxy and so begins with empty
 * histories. The hook and the unified delay switch are set by free functions, not on a proxy, so
 * they would leak from one test into the next if they were not reset after each. A test passes a
 * URL and a status range, waits for the coroutine, then reads the state the proxy kept.
 */
#include "korvel/adapter/adapter.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>

#include "korvel/adapter/outbound/builtin.h"
#include "korvel/common/base/first_of.h"
#include "korvel/component/ca/ca.h"
#include "tests/korvel/tunnel/fakes.h"
#include "tests/support/peer_process.h"

namespace korvel::adapter {
namespace {

using namespace std::chrono_literals;
using net::Task;
using testing::await;

// nginx on 127.0.0.1 with a 204 and a 404 location, run in the foreground from a directory of its own.
class UrlTest : public ::testing::Test {
 protected:
  // The order matters: the directory must exist before the config is written into it, and the
  // config before nginx reads it. The outcome of the wait for the port is stored rather than
  // asserted here, and SetUp turns it into a failure of each test.
  static void SetUpTestSuite() {
    // The trust store is built here, on the main thread: OpenSSL's per-thread error state of an io thread,
    // which reading the system roots creates, is never released while the pool's threads outlive the test.
    (void)ca::GetTLSConfig(ca::Option{});
    // The process id in the name keeps two test runs on one machine out of each other's directory.
    dir_ = new std::string(std::filesystem::temp_directory_path() / ("urltest-" + std::to_string(::getpid())));
    std::filesystem::create_directories(*dir_);
    port_ = testsupport::lowFreePort();
    const std::string& d = *dir_;
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // nginx opens the file. The paths for the pid, the error log and the temporary bodies point
    // into this directory, so nginx needs no write access to its system directories.
    std::ofstream(d + "/nginx.conf") << "daemon off;\nmaster_process off;\npid " << d << "/nginx.pid;\nerror_log "
                                     << d << "/error.log;\nevents { worker_connections 64; }\nhttp {\n"
                                     << "  access_log off;\n  client_body_temp_path " << d << "/body;\n"
                                     << "  proxy_temp_path " << d << "/proxy;\n  fastcgi_temp_path " << d
                                     << "/fcgi;\n  uwsgi_temp_path " << d << "/uwsgi;\n  scgi_temp_path " << d
                                     << "/scgi;\n  server {\n    listen 127.0.0.1:" << port_ << ";\n"
                                     << "    location = /generate_204 { return 204; }\n"
                                     << "    location = /missing { return 404; }\n  }\n}\n";
    // The -e option names the error log for the time before the config is read, when nginx would
    // otherwise try its built-in path.
    nginx_ = new testsupport::PeerProcess({"nginx", "-e", d + "/error.log", "-p", d, "-c", d + "/nginx.conf"});
    ready_ = testsupport::WaitListening("127.0.0.1", port_);
  }
  static void TearDownTestSuite() {
    // The process object goes first, because nginx has its pid file and error log in the directory
    // removed next.
    delete nginx_;
    std::filesystem::remove_all(*dir_);
    delete dir_;
  }
  void SetUp() override { ASSERT_TRUE(ready_) << "nginx did not start"; }
  void TearDown() override {
    // The hook set in the first test captures locals of that test by reference, so leaving it in
    // place would let a later URL test call into a dead stack frame.
    SetDelayResultHook(nullptr);
    SetUnifiedDelay(false);
  }
  static std::string url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  static inline std::string* dir_;
  static inline int port_;
  static inline testsupport::PeerProcess* nginx_;
  static inline bool ready_;
};

utils::IntRanges<uint16_t> ok2xx() { return {utils::Range<uint16_t>(200, 299)}; }

TEST_F(UrlTest, DirectDelayHistoryAndHook) {
  auto p = NewProxy(outbound::NewDirect());
  // A URL with no result yet counts as alive, yet its last delay reads 0xFFFF, the same value a
  // failed URL gives further down.
  EXPECT_TRUE(p->AliveForTestUrl(url("/x")));
  EXPECT_EQ(p->LastDelayForTestUrl(url("/x")), 0xFFFF);
  auto fresh = boost::json::parse(*p->MarshalJSON()).as_object();
  EXPECT_EQ(fresh.at("history"), boost::json::array());
  EXPECT_EQ(fresh.at("extra"), boost::json::object());
  EXPECT_EQ(fresh.at("name").as_string(), "DIRECT");
  EXPECT_EQ(fresh.at("type").as_string(), "Direct");

  std::vector<std::tuple<std::string, std::string, uint16_t>> heard;
  // Guards the list in case the hook is called on a thread other than the test's.
  std::mutex mu;
  SetDelayResultHook([&](const std::string& u, const std::string& n, uint16_t d) {
    std::lock_guard lk(mu);
    heard.emplace_back(u, n, d);
  });
  auto d = await(p->URLTest(Context::Background(), url("/generate_204"), ok2xx()));
  ASSERT_TRUE(d) << d.error().Text();
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(std::get<0>(heard[0]), url("/generate_204"));
  EXPECT_EQ(std::get<1>(heard[0]), "DIRECT");
  // The hook hears the very number the caller gets, not a second measurement.
  EXPECT_EQ(std::get<2>(heard[0]), *d);
  EXPECT_TRUE(p->AliveForTestUrl(url("/generate_204")));
  // A loopback answer often comes in under a millisecond: still a passed test, never the failure mark 0.
  EXPECT_GE(*d, 1);
  EXPECT_EQ(p->LastDelayForTestUrl(url("/generate_204")), *d);

  // 404 against 200-299: alive overall, dead for that URL.
  auto miss = await(p->URLTest(Context::Background(), url("/missing"), ok2xx()));
  ASSERT_TRUE(miss) << miss.error().Text();
  EXPECT_FALSE(p->AliveForTestUrl(url("/missing")));
  // This URL was never tested, so it has no record of its own and the proxy's overall state
  // answers.
  EXPECT_TRUE(p->AliveForTestUrl(url("/other")));
  // A status outside the range is not an error for the caller, who still gets the measured time.
  // The two histories differ, though: the URL's own gets 0, the overall one the real delay.
  EXPECT_EQ(p->ExtraDelayHistories().at(url("/missing")).History->back().Delay, 0);
  EXPECT_EQ(p->DelayHistory().back().Delay, *miss);
  EXPECT_EQ(p->LastDelayForTestUrl(url("/missing")), 0xFFFF);

  // "ftp" has no default port: the scheme error, recorded under that URL.
  auto ftp = await(p->URLTest(Context::Background(), "ftp://127.0.0.1/file", {}));
  ASSERT_FALSE(ftp);
  EXPECT_EQ(ftp.error().Text(), "ftp://127.0.0.1/file scheme not Support");
  EXPECT_FALSE(p->AliveForTestUrl("ftp://127.0.0.1/file"));
  auto j = boost::json::parse(*p->MarshalJSON()).as_object();
  // Unlike the 404, a test that ends in an error marks the whole proxy as dead, not just the URL.
  EXPECT_FALSE(j.at("alive").as_bool());
  EXPECT_TRUE(j.at("extra").as_object().contains("ftp://127.0.0.1/file"));
}

TEST_F(UrlTest, EleventhResultDropsTheFirst) {
  auto p = NewProxy(outbound::NewDirect());
  std::vector<constant::DelayHistory> all;
  for (int i = 0; i < 11; ++i) {
    ASSERT_TRUE(await(p->URLTest(Context::Background(), url("/generate_204"), {})));
    // This copy is taken after the first round, so its front is the result that must later be
    // gone.
    if (i == 0) all = p->DelayHistory();
  }
  auto h = p->DelayHistory();
  ASSERT_EQ(h.size(), 10u);
  // Ten entries alone would not show which one was dropped; a later time at the front proves that
  // it was the oldest.
  EXPECT_GT(h.front().Time, all.front().Time);
  EXPECT_EQ(p->ExtraDelayHistories().at(url("/generate_204")).History->size(), 10u);
}

// DIRECT, 300 ms slower to connect.
class slowDirect final : public outbound::Base {
 public:
  slowDirect() : Base(testing::baseOption("slow", constant::AdapterType::Direct, true)) {}
  // The pause comes before the real dial, so it counts as connect time and not as part of a
  // request.
  Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, constant::MetadataPtr m) override {
    co_await Sleep(300ms);
    co_return co_await direct_->DialContext(std::move(ctx), std::move(m));
  }

 private:
  std::shared_ptr<outbound::Direct> direct_ = outbound::NewDirect();
};

// Loopback requests take far less than 300 ms, so that bound tells whether the dial was counted:
// the plain delay must reach it, the unified one must stay below.
TEST_F(UrlTest, UnifiedDelayTimesTheSecondRequest) {
  auto p = NewProxy(std::make_shared<slowDirect>());
  auto plain = await(p->URLTest(Context::Background(), url("/generate_204"), {}));
  ASSERT_TRUE(plain);
  EXPECT_GE(*plain, 300);
  SetUnifiedDelay(true);
  auto unified = await(p->URLTest(Context::Background(), url("/generate_204"), {}));
  ASSERT_TRUE(unified);
  EXPECT_LT(*unified, 300) << "the dial is not part of the second request";
}

}  // namespace
}  // namespace korvel::adapter
