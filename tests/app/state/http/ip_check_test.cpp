/*
 * Exercises the public-IP check at two levels. checkIpRace is given several services at once and
 * returns the first usable answer; runNetworkDetection wraps such a check and publishes loading
 * flag and result through networkDetectionProvider. Loopback servers play the good, failing,
 * hanging and unreadable services, while the captured log lines tell how each failure was classed.
 * Network traffic runs in real time, but the hold on the loading flag follows the virtual clock
 * and ends only when a test advances it.
 */
#include "app/state/http/ip_check.h"

#include <memory>

#include <QNetworkAccessManager>
#include <QTcpServer>
#include <QTcpSocket>
#include <gtest/gtest.h>

#include "app/state/logger/app_logger.h"
#include "app/state/providers/other_state.h"
#include "app/state/utils/clock.h"
#include "tests/app/state/http/lookup_server.h"
#include "tests/app/state/providers/providers_test_support.h"

namespace tarvolen::state {
namespace {

using testing::LookupServer;
using testing::waitUntil;

// Takes an object only if "ip" and "cc" are both present and both strings. if_contains gives null
// for a missing key, so each pointer is tested before its type; anything else is refused with
// nullopt.
IpLookupService service(const QUrl& url) {
  return {url, [](const boost::json::object& o) -> std::optional<models::IpInfo> {
            const auto* ip = o.if_contains("ip");
            const auto* cc = o.if_contains("cc");
            if (!ip || !ip->is_string() || !cc || !cc->is_string()) return std::nullopt;
            return models::IpInfo{std::string(ip->as_string()), std::string(cc->as_string())};
          }};
}

class IpCheckTest : public testing::StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    logger_.setConsole([this](const QString& line) { lines_.push_back(line.toStdString()); });
  }
  // Counts lines, not occurrences: a line that holds the text twice adds one.
  int count(const std::string& part) const {
    int n = 0;
    for (const auto& l : lines_) n += l.find(part) != std::string::npos;
    return n;
  }
  bool logged(const std::string& part) const {
    for (const auto& l : lines_)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  // Declared before logger_, which is constructed with its address.
  VirtualClock clock_;
  AppLogger logger_{&clock_};
  std::vector<std::string> lines_;
  QNetworkAccessManager http_;
};

TEST_F(IpCheckTest, FirstGoodAnswerWinsAndTheRestAreCancelled) {
  // The body is well formed, so only the status 500 can rule this answer out. The good service
  // stands last in the list: the order of answers decides, not the order of services.
  LookupServer failing(500, R"({"ip":"9.9.9.9","cc":"XX"})");
  LookupServer hanging(200, {}, true);
  LookupServer good(200, R"({"ip":"203.0.113.7","cc":"NL"})");
  auto result = QCoro::waitFor(checkIpRace(
      http_, {service(failing.url()), service(hanging.url()), service(good.url())}, nullptr, logger_));
  EXPECT_FALSE(result.cancelled);
  ASSERT_TRUE(result.info);
  EXPECT_EQ(result.info->ip, "203.0.113.7");
  EXPECT_EQ(result.info->countryCode, "NL");
  // The server learns of the abort only when its event loop handles the closed socket, hence the
  // wait.
  EXPECT_TRUE(waitUntil([&] { return hanging.closedEarly == 1; }));
}

TEST_F(IpCheckTest, NoUsableAnswerGivesNoDataAndLoadingClearsTwoSecondsLater) {
  LookupServer failing(500, R"({"ip":"9.9.9.9","cc":"XX"})");
  LookupServer unreadable(200, R"({"address":"9.9.9.9"})");  // a 200 its parser refuses is no success
  LookupServer notJson(200, "<html>");
  auto& c = startup();
  auto sub = c.listen<models::NetworkDetectionState>(networkDetectionProvider, [](const auto&, const auto&) {});
  bool done = false;
  // Made outside the coroutine: g++ 12 cannot brace-initialise this inside its body.
  std::vector<IpLookupService> services{service(failing.url()), service(unreadable.url()), service(notJson.url()),
                                        service(QUrl(QStringLiteral("http://127.0.0.1:1/closed")))};
  // The coroutine reaches its captures through the closure, so `run` has to stay alive until the
  // task ends.
  auto run = [&]() -> QCoro::Task<void> {
    co_await runNetworkDetection(c, http_, std::move(services), logger_, clock_);
    done = true;
  };
  auto task = run();
  // The timer for the loading hold starts only after the race has ended without data, so by now
  // all four services have failed.
  ASSERT_TRUE(waitUntil([&] { return clock_.pendingTimers() > 0; }));
  // The HTTP 500 is an empty answer; the refused 200 and the non-JSON body are not JSON of the service's form.
  EXPECT_EQ(count("checkIp data empty"), 1);
  EXPECT_EQ(count("checkIp error invalid json"), 2);
  // The two invalid JSON answers and the refused connection; the HTTP 500 is logged as empty data
  // instead.
  EXPECT_EQ(count("checkIp error "), 3);
  EXPECT_TRUE(logged("checkIp res: null"));
  EXPECT_TRUE(c.read(networkDetectionProvider).isLoading);
  clock_.advance(std::chrono::milliseconds(1999));
  EXPECT_TRUE(c.read(networkDetectionProvider).isLoading);
  clock_.advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(done);
  EXPECT_EQ(c.read(networkDetectionProvider), (models::NetworkDetectionState{false, std::nullopt}));
}

TEST_F(IpCheckTest, ANewerCheckCancelsTheRunningOne) {
  LookupServer hanging(200, {}, true);
  LookupServer good(200, R"({"ip":"198.51.100.2","cc":"DE"})");
  auto& c = startup();
  auto sub = c.listen<models::NetworkDetectionState>(networkDetectionProvider, [](const auto&, const auto&) {});
  bool firstDone = false;
  std::vector<IpLookupService> firstServices{service(hanging.url())};
  auto runFirst = [&]() -> QCoro::Task<void> {
    co_await runNetworkDetection(c, http_, std::move(firstServices), logger_, clock_);
    firstDone = true;
  };
  auto first = runFirst();
  // The first check's request is at the server before the newer check starts: a cancellation that came earlier
  // would leave the server nothing to see closed.
  ASSERT_TRUE(waitUntil([&] { return hanging.requests == 1; }));
  QCoro::waitFor(runNetworkDetection(c, http_, {service(good.url())}, logger_, clock_));
  EXPECT_TRUE(waitUntil([&] { return firstDone && hanging.closedEarly == 1; }));
  // Read after the first check has ended as well, so a cancelled check that still wrote its own
  // result would show up here.
  const auto state = c.read(networkDetectionProvider);
  EXPECT_FALSE(state.isLoading);
  ASSERT_TRUE(state.ipInfo);
  EXPECT_EQ(state.ipInfo->ip, "198.51.100.2");
}

}  // namespace
}  // namespace tarvolen::state
