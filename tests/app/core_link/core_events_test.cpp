/*
 * Checks how events from the core reach listeners and what follows a crash. Events are built from
 * JSON, queued with add() and delivered when the event loop is pumped; what the listeners, the
 * notices and the error hook received is then compared as text. The last two tests work without
 * the handler: one fixes the order of the reset after a crash and which failures may be retried,
 * the other that a second reconnect request joins the chain already running.
 */
#include <stdexcept>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "app/core_link/core_auto_reconnect.h"
#include "app/core_link/core_failure.h"
#include "tests/app/core_link/test_support.h"

namespace tarvolen::corelink {
namespace {

using models::CoreEventType;
using testing::RecordingListener;
using testing::RecordingNotices;

// The text must be valid JSON, as parse throws otherwise and the test itself would fail. Bad
// events are therefore written as valid JSON of the wrong shape.
models::CoreEvent ev(CoreEventType type, const char* dataJson) {
  return models::CoreEvent{type, boost::json::parse(dataJson)};
}

class Events : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ensureApp();
    // Errors that escape an event's handling end up here as text. The hook captures this, so
    // TearDown has to clear it before the fixture is gone.
    state::setUnhandledErrorHook([this](std::exception_ptr e) { unhandled_.push_back(errorText(e).toStdString()); });
    handler_.addListener(&listener_);
  }
  void TearDown() override { state::setUnhandledErrorHook(nullptr); }

  RecordingNotices notices_;
  CoreEventHandler handler_{&notices_};
  RecordingListener listener_;
  std::vector<std::string> unhandled_;
};

TEST_F(Events, HandledOnALaterTurnInArrivalOrder) {
  handler_.add(ev(CoreEventType::crash, "\"core done\""));
  handler_.add(ev(CoreEventType::loaded, "\"rules\""));
  handler_.add(ev(CoreEventType::delay, R"({"name":"hk","url":"u","value":120})"));
  // No LogLevel is given, and the entry is delivered as "info".
  handler_.add(ev(CoreEventType::log, R"({"Payload":"started","dateTime":"1999-01-01 00:00:00"})"));
  // add() may only queue: a listener called from inside it would already show up here.
  EXPECT_TRUE(listener_.got.empty());
  testing::pump();
  EXPECT_EQ(listener_.got,
            (std::vector<std::string>{"crash: core done", "loaded: rules", "delay: hk 120", "log: info started"}));
}

TEST_F(Events, RequestLosesOnlyRemoteDestination) {
  handler_.add(ev(CoreEventType::request,
                  R"({"id":"c1","upload":1,"download":2,"start":"2024-01-02T03:04:05Z","chains":["DIRECT"],
                      "rule":"MATCH","rulePayload":"","metadata":{"host":"a.example","remoteDestination":"1.2.3.4",
                      "destinationPort":"443"}})"));
  testing::pump();
  // If the event failed to parse, no request is recorded, and the message then shows the error the
  // hook caught.
  ASSERT_EQ(listener_.requests.size(), 1u) << (unhandled_.empty() ? "" : unhandled_[0]);
  const auto& m = listener_.requests[0].metadata;
  EXPECT_EQ(m.host, "a.example");
  EXPECT_EQ(m.destinationPort, "443");
  EXPECT_EQ(m.remoteDestination, "");
}

// Each event carries a state for one resource, and the text shown is chosen from it: updating
// gives "Updating GEOIP...", finished gives "GEOIP updated", skipped gives "ASN skipped".
TEST_F(Events, GeoUpdatesShowANoticeAndSetTheResourcesCell) {
  handler_.add(ev(CoreEventType::geoUpdate, R"({"type":"GEOIP","updating":true})"));
  handler_.add(ev(CoreEventType::geoUpdate, R"({"type":"GEOIP","updating":false})"));
  handler_.add(ev(CoreEventType::geoUpdate, R"({"type":"ASN","updating":false,"skipped":true})"));
  // An error outranks skipped: the notice shows its text alone.
  handler_.add(ev(CoreEventType::geoUpdate, R"({"type":"ASN","updating":false,"skipped":true,"error":"dial ***"})"));
  // An empty error counts as none, so this one reads as updated.
  handler_.add(ev(CoreEventType::geoUpdate, R"({"type":"GEOSITE","updating":false,"error":""})"));
  handler_.add(ev(CoreEventType::geoUpdate, R"({"type":"COUNTRY","updating":true})"));
  testing::pump();
  std::vector<std::string> shown;
  for (const auto& n : notices_.notices) shown.push_back(n.text.toStdString());
  EXPECT_EQ(shown, (std::vector<std::string>{"Updating GEOIP...", "GEOIP updated", "ASN skipped", "dial ***",
                                             "GEOSITE updated"}));
  // The cell follows updating alone, so success, skip and error all set it to false. COUNTRY is
  // rejected before it causes a notice or a cell change, which leaves five entries for six events.
  EXPECT_EQ(listener_.got,
            (std::vector<std::string>{"updating: geo_resource_GEOIP true", "updating: geo_resource_GEOIP false",
                                      "updating: geo_resource_ASN false", "updating: geo_resource_ASN false",
                                      "updating: geo_resource_GEOSITE false"}));
  ASSERT_EQ(unhandled_.size(), 1u);
  EXPECT_EQ(unhandled_[0], "core event: Invalid geo resource: COUNTRY");
}

TEST_F(Events, BadDataOrAThrowingHandlerStopsOnlyItsOwnEvent) {
  struct Throwing : RecordingListener {
    void onLoaded(const std::string& name) override {
      if (name == "boom") throw std::runtime_error("handler failed");
      RecordingListener::onLoaded(name);
    }
  } throwing;
  // The fixture's listener is taken out so that the throwing one is alone and each failure is
  // counted once.
  handler_.removeListener(&listener_);
  handler_.addListener(&throwing);
  handler_.add(ev(CoreEventType::loaded, "\"boom\""));
  handler_.add(ev(CoreEventType::loaded, "{\"not\":\"text\"}"));
  handler_.add(ev(CoreEventType::log, R"({"LogLevel":"loud","Payload":"x"})"));
  handler_.add(ev(CoreEventType::delay, "[]"));
  handler_.add(ev(CoreEventType::loaded, "\"next\""));
  testing::pump();
  EXPECT_EQ(throwing.got, std::vector<std::string>{"loaded: next"});
  // Five events, four failures: the handler's own throw, an object where a name belongs, the
  // unknown level "loud" and an array for a delay. The fifth still arrives, so one failure must
  // not end the delivery of the queue.
  ASSERT_EQ(unhandled_.size(), 4u);
  EXPECT_EQ(unhandled_[0], "handler failed");
  // throwing is a local and handler_ outlives it, so its pointer must not stay registered.
  handler_.removeListener(&throwing);
}

TEST_F(Events, ListenersMayLeaveWhileAnEventIsOffered) {
  struct Leaving : RecordingListener {
    CoreEventHandler* handler = nullptr;
    void onCrash(const std::string& r) override {
      RecordingListener::onCrash(r);
      // Changes the listener list while the handler is going through it. The other listener must
      // still get both crashes, and this one nothing after the first.
      handler->removeListener(this);
    }
  } leaving;
  leaving.handler = &handler_;
  handler_.addListener(&leaving);
  handler_.add(ev(CoreEventType::crash, "\"core done\""));
  handler_.add(ev(CoreEventType::crash, "\"again\""));
  testing::pump();
  EXPECT_EQ(leaving.got, std::vector<std::string>{"crash: core done"});
  EXPECT_EQ(listener_.got, (std::vector<std::string>{"crash: core done", "crash: again"}));
  EXPECT_TRUE(unhandled_.empty());
}

TEST(CrashRecoveryPieces, ResetOrderAndRetryableFailures) {
  struct Targets : CrashResetTargets {
    std::vector<std::string> got;
    void setListenerStarted(bool v) override { got.push_back(std::string("listener ") + (v ? "on" : "off")); }
    void setRealTunEnable(bool v) override { got.push_back(std::string("tun ") + (v ? "on" : "off")); }
    void setRealSystemProxyEnable(bool v) override { got.push_back(std::string("proxy ") + (v ? "on" : "off")); }
    void setCoreStatus(models::CoreStatus s) override { got.push_back(std::string(models::valueName(s))); }
  } targets;
  resetConnectionStateAfterCrash(targets);
  // Comparing the whole list fixes the order too: the three flags go off before the status becomes
  // disconnected.
  EXPECT_EQ(targets.got, (std::vector<std::string>{"listener off", "tun off", "proxy off", "disconnected"}));

  using S = CoreFailureStage;
  // Walks all stages, so a newly added one is expected to be retryable until it is listed as fatal
  // here.
  for (S s : models::enumValues<S>()) {
    const bool fatal = s == S::elevationCancelled || s == S::elevationDenied || s == S::coreMissing ||
                       s == S::configApply;
    EXPECT_EQ(isRetryableFailure(std::make_exception_ptr(CoreFailure(s))), !fatal) << models::valueName(s);
  }
  EXPECT_TRUE(isRetryableFailure(std::make_exception_ptr(std::runtime_error("x"))));
}

TEST(CrashRecoveryPieces, OneChainOfAttemptsAtATime) {
  testing::ensureApp();
  // Holds the first attempt open, so the second startAttempts finds a chain still running.
  auto gate = state::Signal::make();
  int loops = 0;
  CoreAutoReconnect::IsCurrent seen;
  CoreAutoReconnect reconnect([&](CoreAutoReconnect::IsCurrent isCurrent) -> QCoro::Task<void> {
    ++loops;
    seen = isCurrent;
    co_await gate->wait();
  });
  auto first = reconnect.startAttempts([] { return true; });
  auto second = reconnect.startAttempts([] { return true; });
  // The second caller gets the same signal, and the loop body isn't entered again.
  EXPECT_EQ(first, second);
  EXPECT_EQ(loops, 1);
  EXPECT_EQ(reconnect.generation(), 1);
  EXPECT_TRUE(seen());
  reconnect.cancel();
  // cancel() doesn't stop the coroutine; it makes isCurrent answer false, and the attempt has to
  // ask. The signal completes once the gate lets the coroutine return.
  EXPECT_FALSE(seen());
  gate->complete({});
  EXPECT_TRUE(first->isCompleted());
  EXPECT_FALSE(reconnect.isRunning());

  // A condition that is false from the start, or a disposed object, gives a completed signal
  // without running the loop, so loops stays at 1.
  EXPECT_TRUE(reconnect.startAttempts([] { return false; })->isCompleted());
  reconnect.dispose();
  EXPECT_TRUE(reconnect.startAttempts([] { return true; })->isCompleted());
  EXPECT_EQ(loops, 1);
}

}  // namespace
}  // namespace tarvolen::corelink
