/*
 * Drives the IPC endpoint with hand-fed transport events and checks the names of its pipes. The
 * first tests use an endpoint alone and watch its start future, connected signal, message receiver
 * and captured log. The later ones go through a controller, to see what a disconnect does to
 * pending calls and the crash notice, and how an endpoint under a fallback name takes over from
 * the first. Effects build up within a test, so its log counts and stop counts depend on the
 * events sent before them.
 */
#include <QRegularExpression>

#include <gtest/gtest.h>

#include "app/core_link/core_failure.h"
#include "app/core_link/random_id.h"
#include "tests/app/core_link/test_support.h"

namespace tarvolen::corelink {
namespace {

using namespace std::chrono_literals;
using ipc::TransportEventKind;
using testing::ControllerTest;
using testing::FakeTransport;
using testing::LogCapture;

// Anchored at both ends, so text around the expected form is a mismatch. A pattern with a
// top-level "|" would need its own group, since each anchor would bind to the outer alternative
// only.
bool matches(const QString& text, const char* pattern) {
  return QRegularExpression(QStringLiteral("^") + pattern + "$").match(text).hasMatch();
}

TEST(PipeNames, HaveTheirForms) {
  // In this raw string two backslashes are one literal backslash to the regex, so the pattern
  // stands for \\.\pipe\tarvolenCore_ and 32 lower-case hex digits.
  const char* base = R"(\\\\\.\\pipe\\tarvolenCore_[0-9a-f]{32})";
  EXPECT_TRUE(matches(basePipeName(), base)) << basePipeName().toStdString();
  // The base name must stay the same from call to call, because the fallback is checked against it
  // as a prefix below; two fallbacks, in contrast, must differ.
  EXPECT_EQ(basePipeName(), basePipeName());
  const QString fallback = fallbackPipeName();
  EXPECT_TRUE(matches(fallback, (std::string(base) + "_[0-9]{16,}[a-z]{8}").c_str())) << fallback.toStdString();
  EXPECT_TRUE(fallback.startsWith(basePipeName()));
  EXPECT_NE(fallbackPipeName(), fallback);
}

// Each test makes its endpoint as a local, so the endpoint goes before the transport it was
// created on.
class Endpoint : public ::testing::Test {
 protected:
  void SetUp() override { testing::ensureApp(); }
  LogCapture log_;
  FakeTransport transport_;
};

TEST_F(Endpoint, KindsAndTheirEffects) {
  auto e = CoreIpcEndpoint::create("p", transport_);
  auto start = e->startEndpoint();
  EXPECT_FALSE(start.isReady());
  transport_.event(TransportEventKind::ready);
  ASSERT_TRUE(start.isReady());
  transport_.event(TransportEventKind::ready);  // a second ready changes nothing

  int disconnects = 0;
  e->setOnDisconnect([&] {
    ++disconnects;
    EXPECT_FALSE(e->isConnected());  // the signal is already the fresh one
  });
  // Kind 2 without a client still replaces the signal and runs the handler.
  auto first = e->connectedSignal();
  transport_.event(TransportEventKind::disconnected);
  EXPECT_EQ(disconnects, 1);
  EXPECT_NE(e->connectedSignal(), first);
  // Replacing the signal does not complete the old one, so a disconnect cannot look like a
  // connection to whoever still holds it.
  EXPECT_FALSE(first->isCompleted());

  transport_.event(TransportEventKind::connected);
  auto connected = e->connectedSignal();
  // With no disconnect in between, a second connected event keeps the same signal object, so its
  // waiters are not left on a stale one.
  transport_.event(TransportEventKind::connected);
  EXPECT_TRUE(e->isConnected());
  EXPECT_EQ(e->connectedSignal(), connected);

  // Messages before the receiver is set are kept for it.
  transport_.data("one");
  std::vector<QByteArray> got;
  e->listenIncoming([&](const QByteArray& p) { got.push_back(p); });
  transport_.data("two");
  // The kept message comes first: a receiver set late still sees the order of arrival.
  EXPECT_EQ(got, (std::vector<QByteArray>{"one", "two"}));

  // The start has already succeeded, so this error is only logged, under another text than an
  // error before ready gets.
  transport_.event(TransportEventKind::error, "late failure");
  transport_.event(static_cast<TransportEventKind>(9));
  // The event carries its kind as a raw byte, so values outside the enum can arrive; 9 and 200
  // each give one warning and nothing else.
  transport_.sink(ipc::TransportEvent{200, {}});
  ASSERT_EQ(log_.starting("IPC error: ").size(), 1u);
  EXPECT_EQ(log_.starting("IPC error: ")[0].level, models::LogLevel::error);
  ASSERT_EQ(log_.starting("IPC unknown frame type: ").size(), 2u);
  EXPECT_EQ(log_.starting("IPC unknown frame type: ")[0].text, "[APP] IPC unknown frame type: 9");
  EXPECT_EQ(log_.starting("IPC unknown frame type: ")[1].level, models::LogLevel::warning);
  // Repeated events still write their line, though they leave the state alone: two ready and two
  // connected events were sent.
  EXPECT_EQ(log_.starting("IPC Ready").size(), 2u);
  EXPECT_EQ(log_.starting("IPC Connected").size(), 2u);

  // Closing twice stops the server once and gives the same result.
  auto closed = e->closeEndpointOnce();
  EXPECT_EQ(e->closeEndpointOnce(), closed);
  EXPECT_TRUE(closed->isCompleted() && !closed->hasFailed());
  EXPECT_EQ(transport_.stops, 1);
  EXPECT_EQ(log_.starting("IPC close: listener and native server stopped").size(), 1u);
  transport_.data("after close");
  // The receiver is still set, yet data that arrives after the close does not reach it.
  EXPECT_EQ(got.size(), 2u);
}

TEST_F(Endpoint, ErrorBeforeReadyFailsTheStart) {
  auto e = CoreIpcEndpoint::create("p", transport_);
  auto start = e->startEndpoint();
  // Before ready, an error decides the start: the future fails with the transport's own text as
  // its message.
  transport_.event(TransportEventKind::error, "address in use");
  ASSERT_TRUE(start.isReady());
  try {
    testing::resultOf(start);
    // Reached only if resultOf returns without throwing, which would otherwise let the test pass
    // unnoticed.
    FAIL() << "no failure";
  } catch (const CoreFailure& f) {
    EXPECT_EQ(f.kind(), CoreFailureStage::ipcStart);
    EXPECT_EQ(f.message(), QStringLiteral("address in use"));
  }
  ASSERT_EQ(log_.starting("Failed to start IPC server: ").size(), 1u);
  EXPECT_EQ(log_.starting("Failed to start IPC server: ")[0].level, models::LogLevel::error);
}

TEST_F(Endpoint, ControllerStartsItsEndpointAtOnceAndKeepsTheOutcome) {
  CoreEventHandler events;
  state::VirtualClock clock;
  CoreController controller(transport_, events, clock, "p");
  // The constructor alone has started the endpoint; endpointStart() hands out the signal of that
  // start and does not begin another.
  ASSERT_EQ(transport_.started, std::vector<QString>{"p"});
  auto start = controller.endpointStart();
  EXPECT_FALSE(start->isCompleted());
  transport_.event(TransportEventKind::error, "no socket directory");
  EXPECT_TRUE(start->hasFailed());
  EXPECT_EQ(log_.starting("Failed to start IPC server: ").size(), 1u);
}

using Disconnect = ControllerTest;

TEST_F(Disconnect, UnexpectedOnePushesOneCrashAndEndsPendingCalls) {
  connect();
  auto call = controller_->invokeAction(models::ActionMethod::getMemory);
  EXPECT_FALSE(call.isReady());
  transport_.event(TransportEventKind::disconnected);
  // The call ends inside the disconnect event itself, with no time passing on the clock, and its
  // reply is empty.
  ASSERT_TRUE(call.isReady());
  EXPECT_FALSE(testing::resultOf(call));
  EXPECT_TRUE(controller_->stoppedSignal()->isCompleted());
  EXPECT_TRUE(listener_.got.empty());  // handled on a later turn
  testing::pump();
  EXPECT_EQ(listener_.got, (std::vector<std::string>{"crash: core done"}));
}

TEST_F(Disconnect, ExpectedOrDuringStartPushesNoCrash) {
  connect();
  controller_->expectingDisconnect = true;
  transport_.event(TransportEventKind::disconnected);
  // The flag covers one disconnect and is cleared by it, so a later unexpected one counts as a
  // crash again.
  EXPECT_FALSE(controller_->expectingDisconnect);
  connect();
  controller_->startingCore = true;
  auto call = controller_->invokeAction(models::ActionMethod::getMemory);
  transport_.event(TransportEventKind::disconnected);
  // During a start the crash notice is held back, but pending calls still have to end.
  EXPECT_TRUE(call.isReady());
  testing::pump();
  EXPECT_TRUE(listener_.got.empty());
}

TEST_F(Disconnect, ReplacedEndpointsLateDisconnectChangesNothing) {
  auto old = controller_->endpoint();
  bool helperStopped = false;
  controller_->helperMode = true;
  controller_->stopHelperCore = [&]() -> QCoro::Task<void> {
    helperStopped = true;
    co_return;
  };
  auto recreate = controller_->recreateEndpoint();
  // The helper is stopped before the new endpoint is ready: recreate is still pending here.
  EXPECT_TRUE(helperStopped);
  ASSERT_EQ(transport_.started.size(), 2u);
  EXPECT_TRUE(transport_.started[1].startsWith(basePipeName() + "_")) << transport_.started[1].toStdString();
  EXPECT_FALSE(recreate.isReady());
  transport_.event(TransportEventKind::ready);
  ASSERT_TRUE(recreate.isReady());
  testing::resultOf(recreate);
  EXPECT_FALSE(controller_->helperMode);
  EXPECT_NE(controller_->endpoint(), old);
  EXPECT_EQ(transport_.stops, 1);
  EXPECT_EQ(log_.starting("IPC fallback: new endpoint ready").size(), 1u);

  connect();
  auto call = controller_->invokeAction(models::ActionMethod::getMemory);
  // Given to the old endpoint directly, because transport events now reach its replacement. The
  // call and the stopped signal belong to the new link and must stay untouched.
  old->handleTransportEvent({static_cast<std::uint8_t>(TransportEventKind::disconnected), {}});
  EXPECT_FALSE(call.isReady());
  EXPECT_FALSE(controller_->stoppedSignal()->isCompleted());
  testing::pump();
  EXPECT_TRUE(listener_.got.empty());
}

TEST_F(Disconnect, FallbackThatDoesNotBecomeReadyFailsWithItsStep) {
  controller_->helperMode = true;
  auto recreate = controller_->recreateEndpoint();
  // No ready event is sent, so five virtual seconds end the wait.
  clock_.advance(5s);
  ASSERT_TRUE(recreate.isReady());
  try {
    testing::resultOf(recreate);
    FAIL() << "no failure";
  } catch (const CoreFailure& f) {
    EXPECT_EQ(f.kind(), CoreFailureStage::ipcStart);
    // The message begins with the step that failed, since the stage alone is the same as for a
    // first start.
    EXPECT_TRUE(f.message().startsWith("create-new-endpoint: ")) << f.message().toStdString();
  }
  // Helper mode is left even when the fallback fails.
  EXPECT_FALSE(controller_->helperMode);
}

}  // namespace
}  // namespace tarvolen::corelink
