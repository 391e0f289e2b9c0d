// The shell's decisions without a window: the gate's choice for each session state, the recovery view's runner,
// the navigation's bar and rail, the link policy, the exhausted allowance, the tile grid and the section row.
#include <cmath>
#include <limits>

#include <QCoro/QCoroTimer>
#include <QThread>

#include <gtest/gtest.h>

#include "app/account/api/panel_error.h"
#include "app/account/panel_ops.h"
#include "app/account/session/panel_session.h"
#include "app/account/session/session_store.h"
#include "app/account/shell/auth_gate.h"
#include "app/account/shell/recovery_view_state.h"
#include "app/account/shell/shell_navigation_state.h"
#include "app/account/views/account_links.h"
#include "app/account/views/section_status_state.h"
#include "app/account/views/tile_grid.h"
#include "app/state/providers/app_state.h"
#include "app/state/providers/settings.h"
#include "tests/app/state/providers/providers_test_support.h"
#include "tests/support/quick_app.h"
#include "tests/support/recording_url_launcher.h"

namespace tarvolen::account {
namespace {

using state::AsyncValue;
using state::testing::drainEvents;

std::exception_ptr panelError(std::optional<int> status, std::optional<PanelApiFailureType> kind = {}) {
  return std::make_exception_ptr(PanelApiError("failed", status, std::nullopt, kind));
}

PanelState stateOf(bool configured, bool authenticated) {
  PanelState s;
  s.configured = configured;
  s.authenticated = authenticated;
  s.guestConfig.tosUrl = "https://tos.example.test/";
  return s;
}

TEST(AuthGate, EverySessionStateHasItsView) {
  const auto restore = std::make_exception_ptr(SessionRestoreError());
  const auto expired = panelError(401);
  const auto timeout = std::make_exception_ptr(
      panelErrorFromTransport(HttpFailure{HttpFailureType::connectTimeout, std::nullopt, std::nullopt, {}}));
  const auto stored = AsyncValue<bool>::data(true);
  const auto none = AsyncValue<bool>::data(false);
  const auto checking = AsyncValue<bool>::loading();
  const auto loading = AsyncValue<PanelState>::loading();
  struct Case {
    const char* name;
    AsyncValue<PanelState> session;
    AsyncValue<bool> stored;
    GateView view;
    bool loading = false;
    bool unavailable = false;
    bool retry = false;
  };
  const Case cases[] = {
      {"signed in", AsyncValue<PanelState>::data(stateOf(true, true)), none, GateView::shell},
      {"refreshing", AsyncValue<PanelState>::loading(stateOf(true, true)), stored, GateView::shell},
      {"signed out", AsyncValue<PanelState>::data(stateOf(true, false)), none, GateView::signIn},
      {"not configured", AsyncValue<PanelState>::data(stateOf(false, false)), none, GateView::signIn, false, true,
       true},
      {"unreadable", AsyncValue<PanelState>::error(restore, ""), stored, GateView::recovery},
      {"expired, stored", AsyncValue<PanelState>::error(expired, ""), stored, GateView::signIn, false, true, true},
      {"timeout, stored", AsyncValue<PanelState>::error(timeout, ""), stored, GateView::shell},
      {"timeout, none", AsyncValue<PanelState>::error(timeout, ""), none, GateView::signIn, false, true, true},
      {"loading, stored", loading, stored, GateView::shell},
      {"loading, checking", loading, checking, GateView::blank},
      {"loading, none", loading, none, GateView::signIn, true, false, true},
      {"loading, check unreadable", loading, AsyncValue<bool>::error(restore, ""), GateView::recovery},
      {"loading, check failed", loading, AsyncValue<bool>::error(expired, ""), GateView::signIn, false, true, true},
  };
  for (const auto& k : cases) {
    const GateDecision d = decideAuthGate(k.session, k.stored);
    EXPECT_EQ(d.view, k.view) << k.name;
    if (k.view != GateView::signIn) continue;
    EXPECT_EQ(d.signIn.loading, k.loading) << k.name;
    EXPECT_EQ(d.signIn.unavailable, k.unavailable) << k.name;
    EXPECT_EQ(d.signIn.retry, k.retry) << k.name;
  }
  // The page of a signed-out session shows its guest configuration; a failure the default one with its text.
  EXPECT_EQ(decideAuthGate(cases[2].session, none).signIn.guestConfig.tosUrl, "https://tos.example.test/");
  const GateDecision failed = decideAuthGate(cases[5].session, stored);
  EXPECT_EQ(failed.signIn.guestConfig, GuestConfig{});
  EXPECT_TRUE(failed.signIn.failureReason.contains("Error code: HTTP_401")) << failed.signIn.failureReason.toStdString();
  EXPECT_TRUE(decideAuthGate(cases[3].session, none).signIn.failureReason.isEmpty());
}

// A task that completes when the test says so.
struct Gate {
  bool open = false;
  bool fail = false;
  int runs = 0;
  QCoro::Task<void> wait() {
    ++runs;
    const bool ok = co_await [this]() -> QCoro::Task<bool> {
      while (!open) co_await QCoro::sleepFor(std::chrono::milliseconds(1));
      co_return !fail;
    }();
    if (!ok) throw std::runtime_error("recovery failed");
  }
};

class RecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override { ::tarvolen::testing::quickApp("app_account_shell_test"); }
  bool turnUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 5000 && !done(); ++i) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      QThread::msleep(1);
    }
    return done();
  }
  state::ProviderContainer c;
};

TEST_F(RecoveryTest, OneActionAtATimeCancelRunsNothingAndAFailureStays) {
  Gate retry, again;
  int asked = 0;
  bool answer = false;
  SessionRecoveryViewState::Hooks hooks;
  hooks.onRetry = [&] { return retry.wait(); };
  hooks.onSignInAgain = [&] { return again.wait(); };
  hooks.confirm = [&]() -> QCoro::Task<bool> {
    ++asked;
    co_return answer;
  };
  SessionRecoveryViewState view(c, hooks);

  // Cancelled: nothing runs, nothing changes.
  view.signInAgain();
  EXPECT_TRUE(turnUntil([&] { return asked == 1; }));
  EXPECT_EQ(again.runs, 0);
  EXPECT_FALSE(view.busy());

  // While Retry runs, neither action starts again.
  view.retry();
  EXPECT_TRUE(view.busy());
  view.retry();
  answer = true;
  view.signInAgain();
  EXPECT_EQ(retry.runs, 1);
  EXPECT_EQ(asked, 1) << "no dialog while busy";
  retry.fail = true;
  retry.open = true;
  ASSERT_TRUE(turnUntil([&] { return !view.busy(); }));
  EXPECT_TRUE(view.failed());

  // Confirmed: Sign in again runs, clearing the failure while it runs.
  view.signInAgain();
  ASSERT_TRUE(turnUntil([&] { return again.runs == 1; }));
  EXPECT_TRUE(view.busy());
  EXPECT_FALSE(view.failed());
  again.open = true;
  ASSERT_TRUE(turnUntil([&] { return !view.busy(); }));
  EXPECT_FALSE(view.failed());
}

class NavigationTest : public state::testing::StateTest {
 protected:
  void SetUp() override {
    ::tarvolen::testing::quickApp("app_account_shell_test");
    StateTest::SetUp();
    c = &startup();
  }
  void width(double w) {
    c->notifier(state::viewSizeProvider)->setState(models::ViewSize{w, 700});
    drainEvents();
  }
  void label(models::PageLabel l) {
    c->notifier(state::currentPageLabelProvider)->setState(l);
    drainEvents();
  }
  static QStringList field(const QVariantList& items, const char* name) {
    QStringList out;
    for (const auto& i : items) out << i.toMap().value(QString::fromLatin1(name)).toString();
    return out;
  }
  state::ProviderContainer* c = nullptr;
};

TEST_F(NavigationTest, TheBarUpTo600PxTheRailAboveAndWhatEachSelects) {
  ShellNavigationState nav(*c);
  width(600);
  EXPECT_TRUE(nav.mobile());
  EXPECT_EQ(field(nav.barItems(), "text"), QStringList({"Home", "Plans", "Mine", "Tools"}));
  EXPECT_TRUE(nav.animatePages());
  width(601);
  EXPECT_FALSE(nav.mobile());
  EXPECT_EQ(field(nav.railItems(), "text"), QStringList({"Home", "Plans", "Mine"}));
  EXPECT_FALSE(nav.animatePages()) << "wide windows jump";

  label(models::PageLabel::tools);
  EXPECT_EQ(nav.railIndex(), -1);
  EXPECT_TRUE(nav.settingsSelected());
  EXPECT_EQ(nav.currentIndex(), 3);
  label(models::PageLabel::proxies);
  EXPECT_EQ(nav.railIndex(), -1);
  EXPECT_EQ(nav.currentIndex(), 0) << "the bar marks Home";
  nav.selectPage(QStringLiteral("plans"));
  drainEvents();
  EXPECT_EQ(c->read(state::currentPageLabelProvider), models::PageLabel::plans);
  EXPECT_EQ(nav.railIndex(), 1);

  // The side panel's width: the view's minus the content area's.
  nav.setContentWidth(505);
  EXPECT_DOUBLE_EQ(c->read(state::sideWidthProvider), 96);

  // Back: a page pushed inside the current one is the caller's to close; else the window's close handling.
  int closes = 0;
  setShellWindowCloseHandler([&]() -> QCoro::Task<void> {
    ++closes;
    co_return;
  });
  EXPECT_FALSE(nav.handleShellBack(true));
  EXPECT_EQ(closes, 0);
  EXPECT_FALSE(nav.handleShellBack(false));
  drainEvents();
  EXPECT_EQ(closes, 1);
  setShellWindowCloseHandler({});

  // The setting off: the narrow layout jumps too.
  c->notifier(state::appSettingProvider)
      ->setState(c->read(state::appSettingProvider).copyWith([](models::AppSettingProps& a) { a.isAnimateToPage = false; }));
  width(400);
  EXPECT_FALSE(nav.animatePages());
}

TEST_F(NavigationTest, TheSectionRowLoadsFailsAndRetries) {
  PanelSectionStatusState row(*c);
  EXPECT_FALSE(row.shown()) << "signed out, nothing loading";
  PanelState s = stateOf(true, true);
  s.sectionErrors[PanelAccountData::subscription] = QStringLiteral("failed");
  c->notifier(panelSessionProvider)->setValue(s);
  drainEvents();
  EXPECT_TRUE(row.shown());
  EXPECT_FALSE(row.loading());
  EXPECT_EQ(row.message(), "Could not load Subscription. Please retry.");
  s.loadingSections.insert(PanelAccountData::subscription);
  c->notifier(panelSessionProvider)->setValue(s);
  drainEvents();
  EXPECT_TRUE(row.loading()) << "loading wins over a stored error";
  EXPECT_EQ(row.message(), "Loading Subscription…");
  row.setSection(QStringLiteral("user"));
  EXPECT_FALSE(row.shown());
}

TEST(AccountLinks, OnlyWebAddressesWithAHostReachTheSystemAndOnlyWhenConfirmed) {
  ::tarvolen::testing::quickApp("app_account_shell_test");
  ::tarvolen::testing::RecordingUrlLauncher launcher;
  std::vector<QString> asked, notices;
  bool answer = false;
  ExternalLinkHooks hooks{[&](QString url) -> QCoro::Task<bool> {
                            asked.push_back(url);
                            co_return answer;
                          },
                          [&](QString text) { notices.push_back(text); }};
  auto run = [&](const char* url) {
    auto t = openExternalLink(QString::fromLatin1(url), hooks);
    drainEvents();
  };
  run("https://panel.example.test/tos");
  EXPECT_EQ(asked.size(), 1u);
  EXPECT_TRUE(launcher.opened.empty()) << "cancelled";
  answer = true;
  run("http://panel.example.test/tos?x=1");
  ASSERT_EQ(launcher.opened.size(), 1u);
  EXPECT_EQ(launcher.opened[0].toString(), "http://panel.example.test/tos?x=1");
  for (const char* refused : {"file:///etc/passwd", "javascript:alert(1)", "https:///nohost", "vexlo://install-config?url=x",
                              "mailto:a@b.test", ""}) {
    run(refused);
    EXPECT_EQ(launcher.opened.size(), 1u) << refused;
  }
  EXPECT_EQ(asked.size(), 2u) << "refused links ask nothing";
  ASSERT_EQ(notices.size(), 6u);
  EXPECT_EQ(notices[0], "This link is not supported in the app");
}

TEST(AccountOps, TheAllowanceIsExhaustedOnlyByRealUseAndTheSumSaturates) {
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::int64_t allowance, upload, download;
    bool exhausted;
  };
  const Case cases[] = {
      {1000, 600, 400, true}, {1000, 600, 399, false}, {1000, -1, 2000, false}, {1000, 2000, -1, false},
      {0, 600, 400, false},   {max, max, max, true},   {max, max - 1, 0, false}, {max, max / 2 + 1, max / 2 + 1, true},
  };
  for (const auto& k : cases) {
    PanelState s = stateOf(true, true);
    PanelSubscription sub;
    sub.enabled = true;
    sub.transferEnable = k.allowance;
    sub.upload = k.upload;
    sub.download = k.download;
    s.subscription = sub;
    EXPECT_EQ(isTrafficExhausted(s), k.exhausted) << k.allowance << " " << k.upload << " " << k.download;
  }
  PanelState s = stateOf(true, true);
  PanelSubscription sub;
  sub.enabled = true;
  sub.transferEnable = 1000;
  sub.upload = 1000;
  s.subscription = sub;
  s.loadingSections.insert(PanelAccountData::subscription);
  EXPECT_FALSE(isTrafficExhausted(s)) << "loading";
  s.loadingSections.clear();
  s.sectionErrors[PanelAccountData::subscription] = QStringLiteral("failed");
  EXPECT_FALSE(isTrafficExhausted(s)) << "failed";
}

TEST(TileGrid, TwoColumnsFrom330Px) {
  EXPECT_EQ(tileGridColumns(329), 1);
  EXPECT_DOUBLE_EQ(tileGridTileWidth(329), 329);
  EXPECT_EQ(tileGridColumns(330), 2);
  EXPECT_DOUBLE_EQ(tileGridTileWidth(330), 159);
  EXPECT_EQ(tileGridColumns(std::nan("")), 2);
  EXPECT_DOUBLE_EQ(tileGridRunSpacing(0), 12);
  EXPECT_DOUBLE_EQ(tileGridRunSpacing(20), 20);
}

}  // namespace
}  // namespace tarvolen::account
