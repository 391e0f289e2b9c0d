/*
 * Checks how the system description is built and when the service settles on it. The pure helpers
 * are called directly with fixed strings. The service runs against a HeldQuery, which suspends the
 * device query until release(), and a VirtualClock, whose advance() moves the time limit, so query
 * and limit can be raced in either order without real waiting. The last test uses the real clock
 * and the platform's own query instead.
 */
#include "app/state/http/app_http_service.h"

#include <coroutine>

#include <gtest/gtest.h>

#include "app/state/utils/clock.h"
#include "platform/os/os.h"
#include "tests/app/state/providers/providers_test_support.h"

namespace tarvolen::state {
namespace {

using namespace std::chrono_literals;
using Result = std::expected<::platform::os::DeviceInfo, std::string>;

const SystemDescription kFallback{"linux 6.1.0-18-amd64", "", "x64"};

::platform::os::DeviceInfo debian() {
  ::platform::os::DeviceInfo info;
  info.systemId = "debian";
  info.prettyName = "Debian GNU/Linux 12 (bookworm)";
  info.kernel = {6, 1, 0};
  return info;
}

// A device query that answers only when the test says so.
struct HeldQuery {
  int calls = 0;
  // Empty until the query is suspended and again after release(); resuming an empty handle is
  // undefined, so release() may be called only while a query waits.
  std::coroutine_handle<> waiter;
  // Read after the gate opens, so a test can set it at any point before release().
  Result answer = debian();
  struct Awaiter {
    HeldQuery& q;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) { q.waiter = h; }
    void await_resume() const noexcept {}
  };
  // The returned lambda is a coroutine that finds `this` through its closure: closure and
  // HeldQuery must both outlive a suspended call.
  AppHttpService::DeviceQuery fn() {
    return [this]() -> QCoro::Task<Result> {
      ++calls;
      Awaiter gate{*this};
      co_await gate;
      Result r = answer;
      co_return r;
    };
  }
  void release() { std::exchange(waiter, {}).resume(); }
};

// Sets `done` once the service's description is resolved (parameters, not captures: they live in the frame).
QCoro::Task<void> resolve(AppHttpService& service, bool& done) {
  co_await service.resolveSystemDescription();
  done = true;
}

TEST(SystemDescription, FallbackAndDeviceReport) {
  EXPECT_EQ(fallbackOsInfo("6.1.0-18-amd64", "linux_x64"), kFallback);
  // The architecture is the part after the underscore; without one the text comes back whole.
  EXPECT_EQ(architectureOf("linux_arm64"), "arm64");
  EXPECT_EQ(architectureOf("plain"), "plain");
  EXPECT_EQ(describeLinuxSystem(debian(), kFallback),
            (SystemDescription{"Debian GNU/Linux 12 (bookworm) Kernel 6.1.0", "", "x64"}));
  // A report without a distribution is not one this service can describe.
  ::platform::os::DeviceInfo bare;
  // The kernel alone is set, so the result is the fallback and not a name made of a bare version.
  bare.kernel = {6, 1, 0};
  EXPECT_EQ(describeLinuxSystem(bare, kFallback), kFallback);
}

TEST(SystemDescription, OsReleaseValues) {
  // Covers double, single and no quotes, escaped quotes, a comment and a line without "=". "ID"
  // has to match the whole key, since VERSION_ID, IDLE and ID_LIKE are there to be confused with
  // it.
  const std::string text =
      "# comment\nNAME=\"Debian GNU/Linux\"\nVERSION_ID='12'\nID=debian\nPRETTY_NAME=\"A \\\"quoted\\\" name\"\n"
      "IDLE\nID_LIKE=x\n";
  EXPECT_EQ(::platform::os::OsReleaseValue(text, "NAME"), "Debian GNU/Linux");
  EXPECT_EQ(::platform::os::OsReleaseValue(text, "VERSION_ID"), "12");
  EXPECT_EQ(::platform::os::OsReleaseValue(text, "ID"), "debian");
  EXPECT_EQ(::platform::os::OsReleaseValue(text, "PRETTY_NAME"), "A \"quoted\" name");
  EXPECT_EQ(::platform::os::OsReleaseValue(text, "MISSING"), "");
}

TEST(AppHttpService, TheFallbackStandsAtOnceAndTheReportReplacesItWithinTwoSeconds) {
  testing::ensureApp();
  VirtualClock clock;
  HeldQuery query;
  AppHttpService service(clock, query.fn(), kFallback);
  EXPECT_FALSE(service.systemDescription());
  bool first = false, second = false;
  auto a = resolve(service, first);
  EXPECT_EQ(service.systemDescription(), kFallback);
  clock.advance(1500ms);
  // Joins the lookup already running 1500 ms in; one release() then has to finish both callers.
  auto b = resolve(service, second);
  EXPECT_FALSE(first || second);
  query.release();
  EXPECT_TRUE(first && second);
  EXPECT_EQ(query.calls, 1);
  EXPECT_EQ(service.systemDescription()->name, "Debian GNU/Linux 12 (bookworm) Kernel 6.1.0");
}

TEST(AppHttpService, ASlowOrFailingQueryKeepsTheFallback) {
  testing::ensureApp();
  {
    VirtualClock clock;
    HeldQuery query;
    AppHttpService service(clock, query.fn(), kFallback);
    bool done = false;
    auto a = resolve(service, done);
    // The limit is exactly 2 s: at 1999 ms the caller still waits, one more millisecond ends it.
    clock.advance(1999ms);
    EXPECT_FALSE(done);
    clock.advance(1ms);
    EXPECT_TRUE(done);
    query.release();  // the late answer changes nothing
    EXPECT_EQ(service.systemDescription(), kFallback);
    // A later call shares the finished first one: no second query.
    bool again = false;
    auto b = resolve(service, again);
    EXPECT_TRUE(again);
    EXPECT_EQ(query.calls, 1);
  }
  VirtualClock clock;
  HeldQuery query;
  query.answer = std::unexpected(std::string("no such file"));
  AppHttpService service(clock, query.fn(), kFallback);
  bool done = false;
  auto a = resolve(service, done);
  // The clock has not moved, so the error itself ends the wait.
  query.release();
  EXPECT_TRUE(done);
  EXPECT_EQ(service.systemDescription(), kFallback);
}

TEST(AppHttpService, ThePlatformQueryDescribesThisMachine) {
  testing::ensureApp();
  QtClock clock;
  AppHttpService service(clock);
  bool done = false;
  auto a = resolve(service, done);
  // Five seconds exceeds the service's 2 s limit, so even a query that never answers ends in the
  // fallback by then.
  ASSERT_TRUE(testing::waitUntil([&] { return done; }, std::chrono::seconds(5)));
  ASSERT_TRUE(service.systemDescription());
  const auto& d = *service.systemDescription();
  EXPECT_TRUE(d.name.startsWith("linux ") || d.name.contains(" Kernel ")) << d.name.toStdString();
  EXPECT_TRUE(d.detail.isEmpty());
  EXPECT_FALSE(d.architecture.isEmpty());
}

}  // namespace
}  // namespace tarvolen::state
