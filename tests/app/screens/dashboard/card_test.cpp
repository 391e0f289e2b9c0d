// The connection card and the page header over a test container: the card switches through the quick connection
// with a fake core link and the desktop's fake proxy on the virtual clock.
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <QCoreApplication>

#include <gtest/gtest.h>

#include "app/account/panel_actions.h"
#include "app/account/panel_providers.h"
#include "app/account/session/panel_session.h"
#include "app/state/global/global_app_state.h"
#include "app/core_link/actions/system_proxy_actions.h"
#include "app/core_link/core_failure.h"
#include "app/core_link/core_notices.h"
#include "app/screens/dashboard/connect_button_state.h"
#include "app/screens/dashboard/dashboard_page_state.h"
#include "app/state/logger/app_logger.h"
#include "app/state/providers/app_state.h"
#include "app/state/providers/other_state.h"
#include "app/state/providers/profiles.h"
#include "app/state/providers/run_state.h"
#include "app/state/providers/settings.h"
#include "tests/app/state/container/container_test_support.h"
#include "tests/app/state/listeners/fake_native_proxy.h"
#include "tests/app/state/providers/providers_test_support.h"

namespace tarvolen::screens::dashboard {
namespace {

using models::CoreStatus;
using namespace std::chrono_literals;
using state::testing::drainEvents;

// Drives the connection card and the page header through their public calls and reads back the
// texts and flags the page would show. In the card tests a press goes through the actions object,
// two recording hooks and the fake desktop proxy, and returns to the card as provider changes. The
// header tests hand the page a restart coroutine or a fake panel and watch notices and the current
// page label. Delays run on a virtual clock, so a test advances the clock, drains events to
// deliver what that released, and only then reads state.
struct RecordingSink final : corelink::NoticeSink {
  void showNotice(const QString& text, std::optional<corelink::NoticeAction>) override {
    notices.push_back(text.toStdString());
  }
  void showConfirmDialog(const QString&, const QString&) override {}
  std::vector<std::string> notices;
};

// Milliseconds are cut to whole seconds, not rounded: 3'723'999 is 1 h, 2 min, 3 s and 999 ms and
// reads 01:02:03. A missing time reads like zero. The text stops at 99:59:59, so 100 hours and
// 1000 hours look the same and the field keeps its width.
TEST(ElapsedTime, Texts) {
  const std::vector<std::pair<std::optional<std::int64_t>, const char*>> cases{
      {std::nullopt, "00:00:00"},
      {0, "00:00:00"},
      {3'723'999, "01:02:03"},
      {(99LL * 3600 + 59 * 60 + 59) * 1000, "99:59:59"},
      {100LL * 3600 * 1000, "99:59:59"},
      {1000LL * 3600 * 1000, "99:59:59"},
  };
  for (const auto& [ms, text] : cases) EXPECT_EQ(elapsedTimeText(ms), text);
}

// Builds the whole path behind the card's button, with the outer ends replaced by recorders. Tests
// steer it with native.delay and coreNeverConnects, and read steps, tunRequests, native.calls and
// sink.notices afterwards.
class CardTest : public state::testing::StateTest {
 protected:
  // The order matters: the configuration must be complete before the container starts with it, and
  // the applier must exist before the actions object that takes a reference to it.
  void SetUp() override {
    StateTest::SetUp();
    models::Config config;
    // copyWith hands the lambda a copy to edit and returns it, so the result has to be assigned
    // back. The bypass entry and the port set below reappear in the desktop call as "start 7890
    // localhost".
    config.networkProps = config.networkProps.copyWith([](models::NetworkProps& n) {
      n.systemProxy = true;
      n.bypassDomain = models::List<std::string>{"localhost"};
    });
    config.patchVexloConfig = config.patchVexloConfig.copyWith([](models::PatchVexloConfig& p) { p.mixedPort = 7890; });
    c = &startup(config);
    corelink::setNoticeSink(&sink);
    // The applier reports through this callback, which lets a test tell the state reported for the
    // desktop proxy from the user's setting, held in another provider.
    applier = std::make_unique<state::NativeProxyApplier>(
        native.start(), native.stop(), [this](bool s) { c->notifier(state::realSystemProxyEnableProvider)->setState(s); });
    // The first callback records what it is asked and agrees, so an empty tunRequests proves that
    // no such request was made.
    actions = std::make_unique<state::SystemProxyActions>(
        *c, *applier, clock, logger,
        [this](bool enable) -> QCoro::Task<bool> {
          tunRequests.push_back(enable);
          co_return true;
        },
        []() -> QCoro::Task<bool> { co_return false; });
    state::SystemProxyActions::ConnectionHooks hooks;
    // The step is recorded before the throw, so a failed attempt still leaves
    // "ensureCoreConnected" in the list and shows how far the connection got.
    hooks.ensureCoreConnected = [this]() -> QCoro::Task<void> {
      steps.push_back("ensureCoreConnected");
      if (coreNeverConnects)
        throw corelink::CoreFailure(models::CoreFailureStage::quickConnection,
                                    QStringLiteral("Core did not become connected"));
      co_return;
    };
    // Stands in for traffic polling by writing the run time itself: 0 ms makes the card count as
    // running and show 00:00:00, an empty value makes it stopped.
    hooks.syncTrafficPolling = [this](bool running) -> QCoro::Task<void> {
      steps.push_back(running ? "start" : "stop");
      c->notifier(state::runTimeProvider)->setState(running ? std::optional<std::int64_t>(0) : std::nullopt);
      co_return;
    };
    actions->setConnectionHooks(hooks);
    c->notifier(state::coreStatusProvider)->setState(CoreStatus::connected);
  }
  // Takes things down from the user inwards. The card goes first because its callback uses the
  // actions. The long advance then lets sleeps still waiting on the clock run out while the
  // applier exists. The sink is a member of this fixture, so the global pointer to it is cleared
  // before the fixture ends.
  void TearDown() override {
    card.reset();
    actions.reset();
    clock.advance(48h);
    applier.reset();
    corelink::setNoticeSink(nullptr);
    StateTest::TearDown();
  }
  // Replaces the card of an earlier call, which makes any reference to that one invalid; callers
  // must take the returned reference anew. The press callback looks up actions only when it runs.
  ConnectButtonState& makeCard() {
    card = std::make_unique<ConnectButtonState>(
        *c, [this](bool on) { return actions->applyQuickConnection(on); }, clock);
    return *card;
  }
  // Stores profile 1 and a visible selector group "G". With withMembers false the group exists but
  // is empty, which the card must treat like having no nodes at all.
  void nodes(bool withMembers = true) {
    models::Profile p;
    p.id = 1;
    p.label = "P";
    c->notifier(state::profilesProvider)->putProfile(p);
    models::Group g;
    g.name = "G";
    g.type = models::GroupType::Selector;
    g.hidden = false;
    if (withMembers) {
      // The group's current pick is what the card's node text shows, hence "n1" in the tests.
      g.now = "n1";
      g.all = models::List<models::Proxy>{models::Proxy{"n1", "Shadowsocks", {}}};
    }
    c->notifier(state::groupsProvider)->setState(models::List<models::Group>{g});
    drainEvents();
  }
  // The user's stored wish, which a failed connection must leave on even though
  // realSystemProxyEnableProvider stays false.
  bool setting() { return c->read(state::networkSettingProvider).systemProxy; }

  // Members are built in this order and destroyed in reverse. The logger and the fake proxy are
  // constructed from the clock, so it has to be declared ahead of them.
  state::VirtualClock clock;
  state::AppLogger logger{&clock};
  state::testing::FakeNativeProxy native{clock};
  RecordingSink sink;
  state::ProviderContainer* c = nullptr;
  std::unique_ptr<state::NativeProxyApplier> applier;
  std::unique_ptr<state::SystemProxyActions> actions;
  std::unique_ptr<ConnectButtonState> card;
  std::vector<std::string> steps;
  std::vector<bool> tunRequests;
  // Read each time the hook runs, so a test may set it after SetUp has installed the hooks.
  bool coreNeverConnects = false;
};

TEST_F(CardTest, PendingShowsConnectingTheRingOnlyAtFirstAndIgnoresASecondPress) {
  nodes();
  // Keeps the desktop's answer open for a virtual second; without it the pending state would have
  // no length to observe.
  native.delay = 1s;
  auto& s = makeCard();
  EXPECT_TRUE(s.enabled());
  EXPECT_EQ(s.label(), "Start connection");
  EXPECT_EQ(s.statusText(), "Not connected");
  EXPECT_EQ(s.nodeText(), "n1");

  s.toggle();
  // Checked before any event is drained: the press itself must switch the card to pending, or a
  // quick second press could slip through.
  EXPECT_TRUE(s.pending());
  EXPECT_TRUE(s.showRing());
  EXPECT_FALSE(s.enabled());
  EXPECT_EQ(s.label(), "Connecting...");
  EXPECT_EQ(s.statusText(), "Connecting...");
  EXPECT_EQ(s.secondLine(), "");
  drainEvents();
  ASSERT_EQ(native.calls, std::vector<std::string>{"start 7890 localhost"});  // waiting for the desktop
  s.toggle();                                                        // ignored while pending
  drainEvents();
  // The ring's limit is pinned from both sides: still shown at 319 ms, gone at 320 ms. The card
  // stays pending beyond it, so only the ring is timed, not the operation.
  clock.advance(319ms);
  EXPECT_TRUE(s.showRing());
  clock.advance(1ms);
  EXPECT_FALSE(s.showRing());
  EXPECT_TRUE(s.pending());
  EXPECT_EQ(s.label(), "Connecting...");
  EXPECT_EQ(s.statusKind(), "pending");

  // The clock stands at 320 ms, so another second takes it to 1320 ms, past the desktop's 1 s
  // delay. Draining then delivers the completion to the card.
  clock.advance(1s);
  drainEvents();
  EXPECT_FALSE(s.pending());
  EXPECT_TRUE(s.running());
  // Core first, polling last, and each just once. Had the second press been accepted, its own
  // steps would follow here.
  EXPECT_EQ(steps, (std::vector<std::string>{"ensureCoreConnected", "start"}));
  EXPECT_EQ(s.label(), "Disconnect");
  EXPECT_EQ(s.statusText(), "Network connected");
  EXPECT_EQ(s.secondLine(), "00:00:00");
  // 100 hours are 360,000,000 ms, one second over the longest text, so the card must show the
  // capped value. It also proves that the line follows the provider while connected.
  c->notifier(state::runTimeProvider)->setState(std::optional<std::int64_t>(100LL * 3600 * 1000));
  drainEvents();
  EXPECT_EQ(s.secondLine(), "99:59:59");

  // Off again: Disconnecting... while the desktop answers.
  s.toggle();
  EXPECT_EQ(s.label(), "Disconnecting...");
  EXPECT_EQ(s.statusText(), "Disconnecting...");
  drainEvents();
  clock.advance(1s);
  drainEvents();
  EXPECT_FALSE(s.running());
  EXPECT_EQ(steps.back(), "stop");
  // Neither a successful connect nor a successful disconnect shows a notice; the card's own texts
  // are enough.
  EXPECT_TRUE(sink.notices.empty());
}

// The button is on while running, whatever the nodes, so that the user can still disconnect.
// Otherwise it needs both a connected core and a group with members.
TEST_F(CardTest, EnabledAndHintMatrix) {
  // One row: the state to set up, then what the card must show. The field second is the line under
  // the status, status the status text and node the node text.
  struct Case {
    const char* name;
    bool nodes, members, running;
    CoreStatus core;
    bool enabled;
    const char* second;
    const char* status;
    const char* node;
  };
  // Where both problems apply, the core's message wins over the sync prompt, as the second row
  // shows. The "no profile" rows have to stay ahead of the others: nodes() stores a profile and
  // nothing in the loop removes it again.
  const Case cases[] = {
      {"no profile, core up", false, false, false, CoreStatus::connected, false,
       "Click the sync button at the top to update nodes.", "Click the sync button at the top to update nodes.",
       "Click the sync button at the top to update nodes."},
      {"no profile, core down", false, false, false, CoreStatus::disconnected, false,
       "Core connection failed. Check the core status.", "Core connection failed. Check the core status.",
       "Core connection failed. Check the core status."},
      {"groups without members", true, false, false, CoreStatus::connected, false,
       "Click the sync button at the top to update nodes.", "Click the sync button at the top to update nodes.",
       "Click the sync button at the top to update nodes."},
      {"core connecting", true, true, false, CoreStatus::connecting, false, "Connecting...", "Not connected", "n1"},
      {"running without nodes", false, false, true, CoreStatus::connected, true, "00:00:00", "Network connected",
       "Click the sync button at the top to update nodes."},
      {"ready", true, true, false, CoreStatus::connected, true, "", "Not connected", "n1"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Clears the groups of the previous row; otherwise a row with nodes set to false would inherit
    // "n1".
    c->notifier(state::groupsProvider)->setState({});
    if (k.nodes) nodes(k.members);
    c->notifier(state::coreStatusProvider)->setState(k.core);
    // Zero and empty differ here: 0 ms means running since just now, an empty value means not
    // running.
    c->notifier(state::runTimeProvider)->setState(k.running ? std::optional<std::int64_t>(0) : std::nullopt);
    drainEvents();
    auto& s = makeCard();
    // The profile row comes back from the database worker; the card follows it when it lands.
    state::testing::waitUntil(
        [&] {
          return s.enabled() == k.enabled && s.secondLine() == QString::fromUtf8(k.second) &&
                 s.statusText() == QString::fromUtf8(k.status) && s.nodeText() == QString::fromUtf8(k.node);
        },
        5s);
    // The wait's result is not used. Repeating the four checks names the exact value that is off
    // if the wait ran into its limit.
    EXPECT_EQ(s.enabled(), k.enabled);
    EXPECT_EQ(s.secondLine(), k.second);
    EXPECT_EQ(s.statusText(), k.status);
    EXPECT_EQ(s.nodeText(), k.node);
  }
}

TEST_F(CardTest, DirectModeShowsSmartRoutingAndTheSyncPrompt) {
  nodes();
  auto& s = makeCard();
  // Goes through the card, so the mode must arrive in the stored configuration and not just in the
  // card's own flag.
  s.chooseMode(QStringLiteral("global"));
  drainEvents();
  EXPECT_TRUE(s.globalMode());
  EXPECT_EQ(c->read(state::patchVexloConfigProvider).mode, models::Mode::global);
  // Sets direct mode behind the card's back, so the card has to pick it up from the provider.
  c->notifier(state::patchVexloConfigProvider)
      ->setState(c->read(state::patchVexloConfigProvider).copyWith([](models::PatchVexloConfig& p) {
        p.mode = models::Mode::direct;
      }));
  drainEvents();
  EXPECT_FALSE(s.globalMode());  // "Smart routing" selected
  // The group "G" with "n1" is still stored. In direct mode the card nevertheless reports no
  // nodes, which switches the button off and brings up the sync prompt in both lines.
  EXPECT_FALSE(s.hasNodes());
  EXPECT_FALSE(s.enabled());
  EXPECT_EQ(s.secondLine(), "Click the sync button at the top to update nodes.");
  EXPECT_EQ(s.nodeText(), "Click the sync button at the top to update nodes.");
}

TEST_F(CardTest, ACoreThatNeverConnectsLeavesEverythingAsItWas) {
  nodes();
  coreNeverConnects = true;
  auto& s = makeCard();
  s.toggle();
  drainEvents();
  clock.advance(1s);
  drainEvents();
  EXPECT_FALSE(s.pending());
  EXPECT_FALSE(s.running());
  // One press gives one notice. The failure's message is searched for inside it, so the words
  // around the message are left open.
  ASSERT_EQ(sink.notices.size(), 1u);
  EXPECT_NE(sink.notices[0].find("Core did not become connected"), std::string::npos) << sink.notices[0];
  // The attempt ends at the first hook. Polling was not started, so the run time stays empty and
  // the card falls back to its idle label.
  EXPECT_EQ(steps, std::vector<std::string>{"ensureCoreConnected"});
  EXPECT_FALSE(c->read(state::isStartProvider));
  EXPECT_TRUE(setting());
  // The desktop is only told to stay clear.
  for (const auto& call : native.calls) EXPECT_EQ(call, "stop");
  EXPECT_FALSE(c->read(state::realSystemProxyEnableProvider));
  EXPECT_TRUE(tunRequests.empty());
  EXPECT_EQ(s.label(), "Start connection");
}

// Page header: the chip and the sync button.
class PageTest : public state::testing::StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    c = &startup();
    // The version is global to the application object. The compact tooltip reads it and puts a "v"
    // in front, giving "Tarvolen v1.2.3".
    QCoreApplication::setApplicationVersion(QStringLiteral("1.2.3"));
  }
  state::VirtualClock clock;
  state::ProviderContainer* c = nullptr;
};

// The wide header leaves the version out of the tooltip and spells out the sync label; the compact
// one adds the version and shortens the label. Sync is off here because no panel session has been
// set.
TEST_F(PageTest, ChipTextsFollowTheCoreAndTheWidth) {
  c->notifier(state::coreStatusProvider)->setState(CoreStatus::connected);
  DashboardPageState page(*c, clock, []() -> QCoro::Task<void> { co_return; });
  EXPECT_EQ(page.chipTooltip(), "Connected · Restart the proxy core");
  EXPECT_FALSE(page.attention());
  EXPECT_EQ(page.syncLabel(), "Sync plan info");
  EXPECT_FALSE(page.syncEnabled());
  page.setCompact(true);
  EXPECT_EQ(page.chipTooltip(), "Tarvolen v1.2.3 · Connected · Restart the proxy core");
  EXPECT_EQ(page.syncLabel(), "Sync");
  c->notifier(state::coreStatusProvider)->setState(CoreStatus::disconnected);
  drainEvents();
  EXPECT_TRUE(page.attention());
  EXPECT_EQ(page.chipStatusKind(), "error");
  EXPECT_EQ(page.chipStatusText(), "Disconnected");
}

// The restart body counts its starts before it sleeps, so an accepted second tap would show as 2.
// Once the first restart has ended, the next tap must count again.
TEST_F(PageTest, ASecondTapDuringARestartIsIgnored) {
  int restarts = 0;
  DashboardPageState page(*c, clock, [&]() -> QCoro::Task<void> {
    ++restarts;
    co_await clock.sleep(1s);
  });
  page.restart();
  EXPECT_TRUE(page.restarting());
  EXPECT_EQ(page.chipStatusText(), "Restarting core...");
  EXPECT_EQ(page.chipTooltip(), "Restarting core... · Restart the proxy core");
  page.restart();
  clock.advance(1s);
  drainEvents();
  EXPECT_EQ(restarts, 1);
  EXPECT_FALSE(page.restarting());
  page.restart();
  clock.advance(1s);
  EXPECT_EQ(restarts, 2);
}

// A restart that ends after a second with `failure` (none: success); its frame holds everything it reads, so it
// outlives the page that started it.
QCoro::Task<void> restartAfterASecond(state::VirtualClock& clock, std::exception_ptr failure) {
  // The clock is taken by reference and must outlive the sleep, which the fixture's clock does.
  // The failure is taken by value and lives in the coroutine's frame.
  co_await clock.sleep(1s);
  // The test for null is required: rethrowing an empty exception_ptr is undefined behaviour. An
  // empty one stands for success.
  if (failure) std::rethrow_exception(failure);
}

TEST_F(PageTest, TheRestartsOutcomeIsANoticeAndAUserErrorShowsItsOwnText) {
  std::vector<std::string> notices;
  // These notices leave through a signal of the application-wide state, not through the notice
  // sink. The connection has no receiver object that would end it, and its lambda writes to a
  // local vector, so it is cut by hand at the end.
  auto connection = QObject::connect(&state::GlobalAppState::instance(), &state::GlobalAppState::noticeRequested,
                                     [&](const QString& text) { notices.push_back(text.toStdString()); });
  struct Case {
    std::exception_ptr failure;
    std::string notice;
  };
  // Only a CoreUserError is shown in its own words. The details "busy" and "pipe closed" must not
  // reach the user; both become the general message.
  const Case cases[] = {
      {nullptr, "Core restarted"},
      {std::make_exception_ptr(corelink::CoreUserError(QStringLiteral("The helper service is not installed."))),
       "The helper service is not installed."},
      {std::make_exception_ptr(corelink::CoreFailure(models::CoreFailureStage::coreStop, QStringLiteral("busy"))),
       "Core restart failed. Please try again."},
      {std::make_exception_ptr(std::runtime_error("pipe closed")), "Core restart failed. Please try again."},
  };
  for (const Case& row : cases) {
    // The lambda is an ordinary function that returns the helper's coroutine, so nothing that runs
    // after the sleep reads the lambda's captures.
    DashboardPageState page(*c, clock, [this, &row] { return restartAfterASecond(clock, row.failure); });
    notices.clear();
    page.restart();
    clock.advance(1s);
    drainEvents();
    EXPECT_EQ(notices, std::vector<std::string>{row.notice});
    EXPECT_FALSE(page.restarting()) << row.notice;
  }

  // A page closed during the restart still reports its outcome.
  notices.clear();
  auto page = std::make_unique<DashboardPageState>(*c, clock, [this] {
    return restartAfterASecond(clock, std::make_exception_ptr(corelink::CoreUserError(QStringLiteral("gone"))));
  });
  page->restart();
  // Destroys the page while the restart is still asleep. The failure sits in the coroutine's frame
  // and the notice goes through the application-wide state, so neither needs the page.
  page.reset();
  clock.advance(1s);
  drainEvents();
  EXPECT_EQ(notices, std::vector<std::string>{"gone"});
  QObject::disconnect(connection);
}

// The panel's side of the plan actions: each call recorded, a scripted failure.
struct FakePanel final : account::PanelAccountActions {
  // Calls onNoPlan at once, as if there were nothing to renew, which forces the page onto its
  // fallback.
  QCoro::Task<void> openRenewCheckout(account::PanelState, std::function<void()> onNoPlan) override {
    calls.push_back("renew");
    onNoPlan();
    co_return;
  }
  QCoro::Task<void> openPlanCheckout(account::PanelState, account::PlanPrice price) override {
    calls.push_back("checkout " + price.period);
    co_return;
  }
  // Records before it throws, so a failed import is counted as well. The exception is kept in the
  // task and comes out where the caller awaits it.
  QCoro::Task<void> importPanelSubscription(std::string url) override {
    calls.push_back("import " + url);
    if (fail) throw std::runtime_error("offline");
    co_return;
  }
  QCoro::Task<void> importPanelSubscriptionUrl(std::string url, bool, bool) override {
    calls.push_back("import url " + url);
    co_return;
  }
  QCoro::Task<void> refreshPanelSections() override {
    calls.push_back("refresh");
    co_return;
  }
  std::vector<std::string> calls;
  bool fail = false;
};

TEST_F(PageTest, SyncAndRenewGoThroughThePanel) {
  FakePanel panel;
  // Registers a pointer to a local object in global state, so the test must clear it before panel
  // goes out of scope.
  account::setPanelAccountActions(&panel);
  std::vector<std::string> notices;
  auto connection = QObject::connect(&state::GlobalAppState::instance(), &state::GlobalAppState::noticeRequested,
                                     [&](const QString& text) { notices.push_back(text.toStdString()); });
  account::PanelState p;
  p.configured = p.authenticated = true;
  account::PanelSubscription sub;
  // The blanks around the address are deliberate: the import is expected to receive it trimmed.
  sub.subscribeUrl = "  https://panel.test/s  ";
  sub.transferEnable = 10;
  sub.enabled = true;
  p.subscription = sub;
  c->notifier(account::panelSessionProvider)->setValue(p);
  drainEvents();
  DashboardPageState page(*c, clock, []() -> QCoro::Task<void> { co_return; });
  EXPECT_TRUE(page.syncEnabled());
  EXPECT_EQ(page.renewLabel(), "Renew subscription");
  page.sync();
  drainEvents();
  // The import comes before the refresh of the panel's sections, and a sync makes exactly these
  // two calls.
  EXPECT_EQ(panel.calls, (std::vector<std::string>{"import https://panel.test/s", "refresh"}));
  panel.fail = true;
  page.sync();
  drainEvents();
  // The list covers both syncs: one success notice, then the general failure text in place of the
  // thrown "offline". The syncing flag must clear after the failure too, or the button would stay
  // blocked.
  EXPECT_EQ(notices, (std::vector<std::string>{"Nodes updated", "Could not update nodes. Check your network and retry."}));
  EXPECT_FALSE(page.syncing());

  // Renewal without an offer falls back to the plans page; an empty subscription URL sends the sync there too.
  page.renew();
  drainEvents();
  EXPECT_EQ(panel.calls.back(), "renew");
  EXPECT_EQ(c->read(state::currentPageLabelProvider), models::PageLabel::plans);
  EXPECT_FALSE(page.renewing());
  // Moves away from the plans page first; otherwise the later check would pass on what the renewal
  // left behind.
  c->notifier(state::currentPageLabelProvider)->setState(models::PageLabel::dashboard);
  sub.subscribeUrl = " ";
  p.subscription = sub;
  c->notifier(account::panelSessionProvider)->setValue(p);
  drainEvents();
  // A blank address trims to nothing, so the sync must open the plans page without calling the
  // panel. An unchanged count proves that no call was made.
  const std::size_t before = panel.calls.size();
  page.sync();
  drainEvents();
  EXPECT_EQ(panel.calls.size(), before);
  EXPECT_EQ(c->read(state::currentPageLabelProvider), models::PageLabel::plans);
  QObject::disconnect(connection);
  account::setPanelAccountActions(nullptr);
}

}  // namespace
}  // namespace tarvolen::screens::dashboard
