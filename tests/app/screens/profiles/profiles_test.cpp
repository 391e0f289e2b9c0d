// The profiles page: its texts, its state over a real database file with fake operations, the sort sheet's
// order, the last-update text on a virtual clock, and its QML loaded offscreen.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtQml/qqmlextensionplugin.h>

#include <gtest/gtest.h>

#include "app/database/profiles_dao.h"
#include "app/screens/profiles/profiles_page_actions.h"
#include "app/screens/profiles/profiles_page_state.h"
#include "app/state/providers/app_state.h"
#include "app/state/providers/families.h"
#include "app/state/providers/profiles.h"
#include "app/state/providers/settings.h"
#include "app/state/qml/state_scope.h"
#include "app/state/utils/one_shot.h"
#include "app/ui_kit/format_time_ago.h"
#include "tests/app/state/providers/providers_test_support.h"
#include "tests/support/event_pump.h"
#include "tests/support/quick_app.h"

// Checks the profiles page from its text helpers up to the drawn page. A test puts profiles into
// the container, lets the database and the event loop catch up, and then reads the cards of a page
// state built over that container. Imports, updates, deletes, exports and link copies go to a fake
// that logs them, while selecting and reordering change the container and the stored rows
// themselves. After a change that passes through the database, settle() has to run before the
// result is checked. The static QML plugins are imported here so that the engine can find the
// modules which the pages import.
Q_IMPORT_QML_PLUGIN(Tarvolen_StatePlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_UiKitPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_ControlsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_StylePlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_UiKit_ControlsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_UiKit_IconsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_Screens_ProfilesPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_Editors_CodeEditorPlugin)

namespace tarvolen::screens::profiles {
namespace {

using models::Profile;
using ::tarvolen::testing::collect;
using ::tarvolen::testing::warnings;

TEST(ProfileTexts, TimeAgo) {
  const QDateTime now = QDateTime::fromMSecsSinceEpoch(1'700'000'000'000);
  // Units are cut off, not rounded, and each limit is tested on both sides. A month counts as 30
  // days and a year as 365, so 364 days give 12 months and 800 days give 2 years. A time in the
  // future, the case of -3600, reads as "Just now".
  const std::vector<std::pair<qint64, QString>> cases{
      {-3600, "Just now"},       {0, "Just now"},           {59, "Just now"},        {60, "1 minute ago"},
      {119, "1 minute ago"},     {3599, "59 minutes ago"},  {3600, "1 hour ago"},    {86399, "23 hours ago"},
      {86400, "1 day ago"},      {29 * 86400, "29 days ago"}, {30 * 86400, "1 month ago"},
      {364 * 86400, "12 months ago"}, {365 * 86400, "1 year ago"}, {800 * 86400, "2 years ago"}};
  for (const auto& [ago, want] : cases) EXPECT_EQ(ui_kit::formatTimeAgo(now.addSecs(-ago), now), want) << ago;
  // 1536 / 1024 is 1.5, and a fraction is shown only when there is one: 2048 bytes read as 2KB.
  EXPECT_EQ(ui_kit::formatFileInfo({1536, now.addSecs(-120)}, now), QStringLiteral("1.5KB  \u00b7  2 minutes ago"));
}

TEST(ProfileTexts, SubscriptionUsage) {
  constexpr std::int64_t GiB = 1LL << 30;
  // The first two amounts are added as the usage: (1 + 0.5) / 10 is the fraction 0.15. The final 0
  // is the case without an expiry, which gives the "Long term effective" text.
  auto u = ui_kit::subscriptionUsage(models::SubscriptionInfo{GiB, GiB / 2, 10 * GiB, 0});
  ASSERT_TRUE(u);
  EXPECT_DOUBLE_EQ(u->fraction, 0.15);
  EXPECT_EQ(u->text, QStringLiteral("1.5GB / 10GB \u00b7 Long term effective"));
  // With a total of 0 there is nothing to take a fraction of, so no usage is returned, just as for
  // a profile without any info.
  EXPECT_FALSE(ui_kit::subscriptionUsage(models::SubscriptionInfo{5, 5, 0, 0}));
  EXPECT_FALSE(ui_kit::subscriptionUsage(std::nullopt));
  u = ui_kit::subscriptionUsage(models::SubscriptionInfo{20, 0, 10, 0});
  ASSERT_TRUE(u);
  EXPECT_DOUBLE_EQ(u->fraction, 1.0);  // over the total: a full bar, the real amounts
  EXPECT_TRUE(u->text.startsWith(QStringLiteral("20B / 10B")));
}

// Logs each request with the profile's id or the number of profiles, so tests compare whole call
// lists. The requests finish at once, apart from updateAll, which waits for `release` so that a
// test can look at the page during an update.
class FakeActions final : public ProfilesPageActions {
 public:
  QCoro::Task<void> addFromQrImage() override {
    calls.push_back("qrcode");
    co_return;
  }
  QCoro::Task<void> addFromFile() override {
    calls.push_back("file");
    co_return;
  }
  QCoro::Task<void> addFromUrlPrompt() override {
    calls.push_back("url");
    co_return;
  }
  QCoro::Task<std::vector<models::UpdatingMessage>> updateAll(std::vector<Profile> profiles) override {
    calls.push_back("updateAll:" + std::to_string(profiles.size()));
    // The local pointer keeps this run on its own signal even when the test puts a new one into
    // `release` for the next run.
    auto gate = release;
    co_await gate->wait();
    co_return std::vector<models::UpdatingMessage>{};
  }
  QCoro::Task<void> updateNow(Profile p) override {
    calls.push_back("sync:" + std::to_string(p.id));
    co_return;
  }
  QCoro::Task<void> confirmDelete(Profile p) override {
    calls.push_back("delete:" + std::to_string(p.id));
    co_return;
  }
  QCoro::Task<void> exportFile(Profile p) override {
    calls.push_back("export:" + std::to_string(p.id));
    co_return;
  }
  void copyLink(const Profile& p) override { calls.push_back("copy:" + std::to_string(p.id)); }

  std::vector<std::string> calls;
  std::shared_ptr<state::Signal> release = state::Signal::make();
};

// Without a URL the profile counts as a file profile; that is how the tests choose between the two
// kinds.
Profile profile(std::int64_t id, std::string label, std::string url = {}, std::optional<std::int64_t> order = {}) {
  Profile p;
  p.id = id;
  p.label = std::move(label);
  p.url = std::move(url);
  p.order = order;
  return p;
}

class ProfilesPageTest : public state::testing::StateTest {
 protected:
  void SetUp() override {
    ::tarvolen::testing::quickApp("app_screen_profiles_test");
    StateTest::SetUp();
    c = &startup();
    // With no side bar the content is as wide as the view, so the widths given to width() can be
    // compared with the column limits directly.
    c->notifier(state::sideWidthProvider)->setState(0.0);
    width(1000);
  }
  // The QML objects go first, then the pointer to the container they read. Settling after that
  // lets database work still under way finish before the base class closes things down.
  void TearDown() override {
    window.reset();
    engine.reset();
    if (previous) qInstallMessageHandler(previous);
    state::qml::setStateContainer(nullptr);
    settle();
    StateTest::TearDown();
  }
  // Sends an empty job through the database and waits for it, then drains the events that earlier
  // work has posted. Several rounds are run because handling one answer can start another query; a
  // single round could return with a stored change not yet on the cards.
  void settle() {
    for (int round = 0; round < 4; ++round) {
      QCoro::waitFor(db().run<int>([](database::Session&) -> database::DbResult<int> { return 0; }));
      state::testing::drainEvents();
    }
  }
  void width(double w) { c->notifier(state::viewSizeProvider)->setState(models::ViewSize{w, 700}); }
  void put(const Profile& p) { c->notifier(state::profilesProvider)->putProfile(p); }
  // Reads the rows through the DAO and not through the provider, so a check on them proves what
  // was stored and not merely what is held in memory.
  std::vector<std::pair<std::int64_t, std::optional<std::int64_t>>> storedOrders() {
    std::vector<std::pair<std::int64_t, std::optional<std::int64_t>>> out;
    const auto stored = QCoro::waitFor(db().profilesDao().selectProfilesOrdered().get());
    for (const auto& p : stored.value()) out.emplace_back(p.id, p.order);
    return out;
  }
  // Loads the page in a window with the test's container behind it. Warnings are cleared and
  // collected from here on, so those checked at the end of a test come from this page.
  QQuickWindow* openPage() {
    state::qml::setStateContainer(c);
    warnings().clear();
    previous = qInstallMessageHandler(&collect);
    engine = std::make_unique<QQmlEngine>();
    std::string error;
    window.reset(::tarvolen::testing::createWindow(
        *engine,
        QByteArrayLiteral("import QtQuick\nimport QtQuick.Window\nimport Tarvolen.Screens.Profiles\n"
                          "Window { id: w; visible: true; width: 900; height: 700\n"
                          "  property alias page: p\n"
                          "  ProfilesPage { id: p; anchors.fill: parent } }"),
        error));
    EXPECT_TRUE(window) << error;
    state::testing::drainEvents();
    return window.get();
  }
  // A missing item and a hidden one both count as not shown.
  bool shown(const char* name) {
    auto* item = window->findChild<QQuickItem*>(QString::fromUtf8(name));
    return item && item->isVisible();
  }
  std::string firstWarning() { return warnings().empty() ? std::string() : warnings().front(); }

  state::ProviderContainer* c = nullptr;
  QtMessageHandler previous = nullptr;
  std::unique_ptr<QQmlEngine> engine;
  std::unique_ptr<QQuickWindow> window;
};

TEST_F(ProfilesPageTest, ColumnsFollowTheContentWidth) {
  FakeActions fake;
  ProfilesPageState s(*c, &fake);
  // The figures fit one column for each full 280 pixels and at least one: 839 / 280 gives 2, 840 /
  // 280 gives 3, and 100 still gives 1.
  for (auto [w, cols] : std::vector<std::pair<double, int>>{{559, 1}, {560, 2}, {839, 2}, {840, 3}, {100, 1}}) {
    width(w);
    settle();
    EXPECT_EQ(s.columns(), cols) << w;
  }
}

TEST_F(ProfilesPageTest, CardsMenusAndTaps) {
  FakeActions fake;
  put(profile(1, "  ", "https://sub.invalid/a", 0));
  put(profile(2, "Local", {}, 1));
  settle();
  ProfilesPageState s(*c, &fake);
  settle();
  ASSERT_EQ(s.cards()->count(), 2);
  EXPECT_EQ(s.cards()->cards()[0].title, "1");  // a blank label shows the id
  EXPECT_TRUE(s.cards()->cards()[0].subscription);
  EXPECT_FALSE(s.cards()->cards()[1].subscription);

  // Flattens the menu into one list and marks the entries of a submenu with "more/", so that order
  // and nesting are compared in one step.
  auto keys = [&](qint64 id) {
    QStringList out;
    for (const auto& e : s.menuEntries(id)) {
      const auto m = e.toMap();
      out << m.value("key").toString();
      for (const auto& sub : m.value("children").toList()) out << "more/" + sub.toMap().value("key").toString();
    }
    return out;
  };
  EXPECT_EQ(keys(1), (QStringList{"edit", "preview", "sync", "more", "more/override", "more/copyLink",
                                  "more/exportFile", "delete"}));
  EXPECT_EQ(keys(2), (QStringList{"edit", "preview", "more", "more/override", "more/exportFile", "delete"}));
  // A file profile has no sync or link, even when asked directly.
  s.runMenuEntry(2, "sync");
  s.runMenuEntry(2, "copyLink");
  s.runMenuEntry(1, "sync");
  s.runMenuEntry(1, "copyLink");
  s.runMenuEntry(2, "delete");
  // Five entries were run and three arrived: sync and copyLink on the file profile were dropped by
  // the page state before reaching the actions.
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"sync:1", "copy:1", "delete:2"}));

  // The updating mark replaces the menu.
  c->notifier(state::isUpdatingProvider("profile_1"))->setState(true);
  settle();
  EXPECT_TRUE(s.cards()->cards()[0].updating);
  // The card that is updating offers no entries at all, so a second operation cannot be started
  // from its menu meanwhile.
  EXPECT_TRUE(s.menuEntries(1).isEmpty());

  s.select(2);
  settle();
  // Selecting writes the current profile's id into the container, and the cards take their mark
  // from there; exactly one of the two may carry it.
  EXPECT_EQ(c->read(state::currentProfileIdProvider), std::optional<std::int64_t>(2));
  EXPECT_TRUE(s.cards()->cards()[1].selected);
  EXPECT_FALSE(s.cards()->cards()[0].selected);
}

TEST_F(ProfilesPageTest, ASecondSyncDuringUpdateAllStartsNothing) {
  FakeActions fake;
  put(profile(1, "A", "https://a.invalid", 0));
  put(profile(2, "B", {}, 1));
  settle();
  ProfilesPageState s(*c, &fake);
  // The fake runs up to its gate within this call, so the updating mark and the log can be checked
  // without draining events.
  s.syncAll();
  EXPECT_TRUE(s.updatingAll());
  s.syncAll();
  // One entry for two calls shows that the second was ignored. The count of 2 includes the file
  // profile: the page state hands over the full list.
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"updateAll:2"}));
  fake.release->complete({});
  state::testing::drainEvents();
  EXPECT_FALSE(s.updatingAll());
  // The old signal is already completed and would let the next run through at once; a new one
  // makes it wait again.
  fake.release = state::Signal::make();
  s.syncAll();
  EXPECT_EQ(fake.calls.size(), 2u);
  // Lets the suspended update finish while the page state and the fake, both locals of this test,
  // still exist.
  fake.release->complete({});
  state::testing::drainEvents();
}

TEST_F(ProfilesPageTest, SortingTheFirstToTheEndStoresTheNewOrder) {
  FakeActions fake;
  put(profile(1, "A", {}, 0));
  put(profile(2, "B", {}, 1));
  put(profile(3, "C", {}, 2));
  settle();
  ProfilesPageState s(*c, &fake);
  settle();

  // A dismissed sheet: the working copy moved, nothing stored.
  {
    ProfilesSortState sheet;
    // The sheet takes a copy of the entries, so moving them changes nothing outside until its ids
    // are handed to reorder().
    sheet.setEntries(s.sortEntries());
    sheet.move(0, 2);
  }
  settle();
  using Orders = std::vector<std::pair<std::int64_t, std::optional<std::int64_t>>>;
  EXPECT_EQ(storedOrders(), (Orders{{1, 0}, {2, 1}, {3, 2}}));

  ProfilesSortState sheet;
  sheet.setEntries(s.sortEntries());
  sheet.setEntries({});  // the sheet keeps the copy it opened with
  EXPECT_EQ(sheet.position(0), "start");
  EXPECT_EQ(sheet.position(1), "middle");
  EXPECT_EQ(sheet.position(2), "end");
  sheet.move(0, 2);
  // Taking index 0 out of 1, 2, 3 and putting it at index 2 gives 2, 3, 1.
  EXPECT_EQ(sheet.ids(), (QVariantList{2, 3, 1}));
  s.reorder(sheet.ids());
  settle();
  // reorder() numbers the profiles by their place in the list, starting from 0: profile 2 gets 0,
  // profile 3 gets 1 and profile 1 gets 2.
  EXPECT_EQ(storedOrders(), (Orders{{2, 0}, {3, 1}, {1, 2}}));
  EXPECT_EQ(s.cards()->cards()[0].title, "B");
}

TEST_F(ProfilesPageTest, TheLastUpdateTextMovesOnWithTheClock) {
  state::VirtualClock clock;
  FakeActions fake;
  Profile p = profile(1, "A", {}, 0);
  // The profile starts 30 seconds old, so its age and the page's minute tick do not cross a minute
  // at the same moment.
  p.lastUpdateDate = models::DateTime::fromMilliseconds(clock.now().toMSecsSinceEpoch() - 30'000);
  put(p);
  settle();
  ProfilesPageState s(*c, &fake, &clock);
  settle();
  EXPECT_EQ(s.cards()->cards()[0].timeAgo, "Just now");
  clock.advance(std::chrono::seconds(59));
  EXPECT_EQ(s.cards()->cards()[0].timeAgo, "Just now");  // 89 s old, but no tick yet
  clock.advance(std::chrono::seconds(1));                 // the page's minute tick
  EXPECT_EQ(s.cards()->cards()[0].timeAgo, "1 minute ago");
  // The next tick finds an age of 30 + 60 + 60 = 150 seconds, which is cut to 2 minutes.
  clock.advance(std::chrono::seconds(60));
  EXPECT_EQ(s.cards()->cards()[0].timeAgo, "2 minutes ago");
}

TEST_F(ProfilesPageTest, EmptyPageShowsOnlyTheTextAndTheAddButton) {
  ASSERT_TRUE(openPage());
  EXPECT_TRUE(shown("emptyStateView"));
  auto* label = window->findChild<QQuickItem*>("emptyStateLabel");
  ASSERT_TRUE(label);
  EXPECT_EQ(label->property("text").toString(), "No profile, Please add a profile");
  EXPECT_FALSE(shown("syncAllButton"));
  EXPECT_FALSE(shown("sortButton"));
  EXPECT_FALSE(shown("profileGrid"));
  auto* add = window->findChild<QQuickItem*>("addProfileButton");
  ASSERT_TRUE(add);
  EXPECT_EQ(add->property("text").toString(), "Add Profile");
  // The profiles' drawing on its star stands above the text.
  QQuickItem* art = tarvolen::testing::findVisibleItem(window->contentItem(), QStringLiteral("profileIllustration"));
  ASSERT_TRUE(art);
  // The drawing may not be ready when the page is first shown, so the test waits for its status
  // before comparing positions and grabbing pixels.
  ASSERT_TRUE(tarvolen::testing::waitFor([&] {
    auto* svg = tarvolen::testing::findVisibleItem(art, QStringLiteral("themedSvgImage"));
    return svg && svg->property("status").toInt() == 1;
  }));
  // Both points are taken in scene coordinates, as the two items may have different parents: the
  // drawing's lower edge must lie above the label's upper edge.
  EXPECT_LT(art->mapToScene({0, art->height()}).y(), label->mapToScene({0, 0}).y());
  // A blank or single-coloured area would have very few colours; more than eight show that the
  // drawing was really painted.
  EXPECT_GT(tarvolen::testing::colourCount(tarvolen::testing::grabOf(window.get(), art)), 8);
  EXPECT_TRUE(warnings().empty()) << firstWarning();
}

TEST_F(ProfilesPageTest, PageWithProfilesLoadsWithoutWarnings) {
  Profile sub = profile(1, "Sub", "https://sub.invalid", 0);
  sub.subscriptionInfo = models::SubscriptionInfo{1, 2, 100, 0};
  put(sub);
  put(profile(2, "File", {}, 1));
  settle();
  ASSERT_TRUE(openPage());
  settle();
  EXPECT_FALSE(shown("emptyStateView"));
  EXPECT_TRUE(shown("syncAllButton"));
  EXPECT_TRUE(shown("sortButton"));
  auto* grid = window->findChild<QQuickItem*>("profileGrid");
  ASSERT_TRUE(grid);
  EXPECT_EQ(grid->property("count").toInt(), 2);
  QQuickItem* first = nullptr;
  // The item is fetched through the meta-object because the grid's C++ class is not part of Qt
  // Quick's public interface. A failed call leaves `first` null, and the next line catches that.
  QMetaObject::invokeMethod(grid, "itemAtIndex", Q_RETURN_ARG(QQuickItem*, first), Q_ARG(int, 0));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->property("title").toString(), "Sub");
  EXPECT_GT(first->width(), 200);  // two columns of a 900-wide page
  EXPECT_TRUE(warnings().empty()) << firstWarning();
}

TEST_F(ProfilesPageTest, AddSheetTilesStartTheirImports) {
  FakeActions fake;
  // Set before the window is created: the ProfilesPageState declared in the QML below is made by
  // the engine and cannot be given the fake as an argument.
  setAppProfilesPageActions(&fake);
  state::qml::setStateContainer(c);
  warnings().clear();
  previous = qInstallMessageHandler(&collect);
  engine = std::make_unique<QQmlEngine>();
  std::string error;
  window.reset(::tarvolen::testing::createWindow(
      *engine,
      QByteArrayLiteral("import QtQuick\nimport QtQuick.Window\nimport Tarvolen.Screens.Profiles\n"
                        "Window { id: w; visible: true; width: 500; height: 600\n"
                        "  ProfilesPageState { id: st }\n"
                        "  AddProfileSheet { anchors.fill: parent; pageState: st } }"),
      error));
  ASSERT_TRUE(window) << error;
  state::testing::drainEvents();
  auto* tiles = window->findChild<QQuickItem*>("addProfileTiles");
  ASSERT_TRUE(tiles);
  // A fatal check, since the loop below asks for exactly the indexes 0 to 2.
  ASSERT_EQ(tiles->property("count").toInt(), 3);
  QStringList texts;
  for (int i = 0; i < 3; ++i) {
    QQuickItem* tile = nullptr;
    QMetaObject::invokeMethod(tiles, "itemAtIndex", Q_RETURN_ARG(QQuickItem*, tile), Q_ARG(int, i));
    ASSERT_TRUE(tile);
    texts << tile->property("text").toString();
    QMetaObject::invokeMethod(tile, "clicked");
  }
  EXPECT_EQ(texts, (QStringList{"QR code\nScan QR code to obtain profile", "File\nDirectly upload profile",
                                "URL\nObtain profile through URL"}));
  state::testing::drainEvents();
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"qrcode", "file", "url"}));
  EXPECT_TRUE(warnings().empty()) << firstWarning();
  // The fake is a local of this test and is gone before TearDown runs, so the window that uses it
  // and the pointer to it are dropped here.
  window.reset();
  setAppProfilesPageActions(nullptr);
}

}  // namespace
}  // namespace tarvolen::screens::profiles
