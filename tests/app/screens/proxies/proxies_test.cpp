// The proxies page: its geometry as one table of cases, its state over a test container (tabs, chooser, search,
// menu, delay tests of the shown group, unfolding), the node cards and the view settings, and its QML offscreen.
#include <optional>
#include <string>
#include <vector>

#include <QSignalSpy>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

#include <gtest/gtest.h>

#include "app/screens/proxies/proxies_geometry.h"
#include "app/screens/proxies/proxies_page_state.h"
#include "app/screens/proxies/proxies_settings_state.h"
#include "app/screens/proxies/proxy_cards.h"
#include "app/state/providers/actions.h"
#include "app/state/providers/families.h"
#include "app/state/providers/navigation.h"
#include "app/ui_kit/page_scaffold_state.h"
#include "app/state/providers/proxies_view.h"
#include "app/state/providers/settings.h"
#include "app/ui_kit/metrics/text_metrics.h"
#include "tests/app/screens/proxies/proxies_fixture.h"

Q_IMPORT_QML_PLUGIN(Tarvolen_StatePlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_UiKitPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_ControlsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_StylePlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_UiKit_ControlsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_UiKit_IconsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_Screens_ProxiesPlugin)

namespace tarvolen::screens::proxies {
namespace {

using models::Group;
using models::GroupType;
using models::ProxyCardType;
using testing::group;

constexpr double H = 50;   // header height of the cases
constexpr double C = 70;   // card height of the cases

TEST(ProxiesGeometry, ListItemsOffsetsAndPinnedHeaders) {
  const std::vector<Group> three{group("A", {"a1"}), group("B", {"b1", "b2", "b3", "b4", "b5"}), group("C", {"c"})};
  // All collapsed: a header and a gap per group.
  const auto folded = buildListLayout(three, {}, 2, H, C);
  EXPECT_EQ(folded.items.size(), 6u);
  EXPECT_EQ(folded.headerOffsets, (std::vector<double>{0, H + 8, 2 * (H + 8)}));

  // B unfolded: rows of 2, 2 and 1, each followed by a gap.
  const auto open = buildListLayout(three, models::Set<std::string>{"B"}, 2, H, C);
  std::vector<int> rows;
  for (const auto& i : open.items)
    if (i.kind == ListItemKind::row) rows.push_back(i.nodeCount);
  EXPECT_EQ(rows, (std::vector<int>{2, 2, 1}));
  EXPECT_EQ(open.headerOffsets[2], 2 * (H + 8) + 3 * (C + 8));
  EXPECT_EQ(open.totalExtent, 3 * (H + 8) + 3 * (C + 8));

  const auto& o = folded.headerOffsets;
  struct Case {
    double p;
    HeaderSelectorState want;
  };
  const double next = o[1];
  for (const auto& [p, want] : std::vector<Case>{{o[0], {0, 0}},
                                                 {next - H - 8 + 5, {5, 0}},
                                                 {next, {0, 1}},
                                                 {o[2] + 500, {0, 2}}})
    EXPECT_EQ(stickyHeaderAt(o, p, H), want) << p;
  // Above the first header (overscroll) no header is pinned.
  EXPECT_EQ(stickyHeaderAt(o, -12, H).currentIndex, -1);
  EXPECT_EQ(findHeaderIndex({}, 10), -1);
}

TEST(ProxiesGeometry, ScrollTargets) {
  // A collapsed group whose header is partly hidden under the bottom edge: jump to top + H − V + 24, clamped.
  EXPECT_EQ(keepGroupHeaderVisible(0, 300, 280, H, 1000), 280 + H - 300 + 24);
  EXPECT_EQ(keepGroupHeaderVisible(0, 300, 280, H, 20), 20);
  EXPECT_EQ(keepGroupHeaderVisible(100, 300, 150, H, 1000), std::nullopt);  // wholly visible
  EXPECT_EQ(keepGroupHeaderVisible(400, 300, 100, H, 1000), 100);           // wholly above
  EXPECT_EQ(keepGroupHeaderVisible(0, 300, 900, H, 1000), 900 + H - 300 + 24);  // wholly below

  // The selected node in the first row: offset −8, so the tab grid goes to at most 8.
  EXPECT_EQ(selectedProxyScrollOffset(1, 2, C), -8);
  EXPECT_EQ(tabLocateTarget(selectedProxyScrollOffset(1, 2, C), 1000), 8);
  EXPECT_EQ(tabLocateTarget(selectedProxyScrollOffset(1, 2, C), 5), 5);
  EXPECT_EQ(tabLocateTarget(100, 0), std::nullopt);
  // 3 columns, node 7: two rows above it.
  EXPECT_EQ(selectedProxyScrollOffset(7, 3, C), 2 * C + 8);
  EXPECT_EQ(listLocateTarget(116, selectedProxyScrollOffset(7, 3, C), 10000), 116 + 8 + 2 * C + 8);
  EXPECT_EQ(listLocateTarget(0, -8, 0), 0);  // a list that cannot scroll stays

  // Without a scroll extent every header lookup is 0; an unknown group gives the first header.
  const std::vector<Group> two{group("A", {"a"}), group("B", {"b"})};
  const auto layout = buildListLayout(two, {}, 2, H, C);
  EXPECT_EQ(groupHeaderOffset(layout, two, "B", 0), 0);
  EXPECT_EQ(groupHeaderOffset(layout, two, "B", 500), H + 8);
  EXPECT_EQ(groupHeaderOffset(layout, two, "Z", 500), 0);
  EXPECT_EQ(tabStripRightMargin(tabStripOverflows(0)), 16);
  EXPECT_EQ(tabStripRightMargin(tabStripOverflows(3)), 32);
}

TEST(ProxiesGeometry, CardAndHeaderHeightsFollowTheLineHeights) {
  const CardLineHeights lines{20, 16, 16};
  const double base = 2 * 20 + 16 + 16 + 8 + 4;
  EXPECT_EQ(proxyCardHeight(ProxyCardType::shrink, lines), base);
  EXPECT_EQ(proxyCardHeight(ProxyCardType::min, lines), base - 20);
  EXPECT_EQ(proxyCardHeight(ProxyCardType::expand, lines), base + 16 + 6);
  ::tarvolen::testing::quickApp("app_screen_proxies_test");
  ui_kit::TextMetrics small(1.0), large(1.4);
  EXPECT_GT(groupHeaderHeight(large), groupHeaderHeight(small));
  EXPECT_EQ(small.layouts(), 2);  // titleMedium and bodyMedium, measured once
  (void)groupHeaderHeight(small);
  EXPECT_EQ(small.layouts(), 2);
  EXPECT_GT(small.labelSmallHeight(), 0);
  EXPECT_GT(small.bodySmallHeight(), 0);
}

TEST(ProxyCardLook, DelaysAndTheirColours) {
  struct Case {
    std::optional<std::int64_t> d;
    DelayKind kind;
    QString text, color;
  };
  for (const auto& [d, kind, text, color] : std::vector<Case>{
           {1200, DelayKind::measured, "600 ms", "#C57F0A"},
           {599, DelayKind::measured, "300 ms", "#4CAF50"},
           {600, DelayKind::measured, "300 ms", "#C57F0A"},
           {std::nullopt, DelayKind::test, "", ""},
           {0, DelayKind::running, "", ""},
           {-1, DelayKind::timeout, "Timeout", "#F44336"}}) {
    const auto look = delayLook(d);
    EXPECT_EQ(look.kind, kind) << d.value_or(-99);
    EXPECT_EQ(look.text, text) << d.value_or(-99);
    EXPECT_EQ(look.color, color) << d.value_or(-99);
  }
}

class ProxiesPageTest : public testing::ProxiesFixture {};

TEST_F(ProxiesPageTest, CardsMarkTheCoreChoiceAndTheFixedNode) {
  groups({group("Auto", {"a", "b", "c"}, GroupType::URLTest, "b"), group("Pick", {"x", "y"})});
  profile({{"Auto", "a"}, {"Pick", "y"}});
  c->notifier(state::proxiesActionProvider)->applyDelayResult(models::Delay{"x", std::string(models::kDefaultTestUrl), 1200});
  settle();
  ProxiesPageState s(*c, actions.get());
  auto* autoCards = qobject_cast<ProxyCardModel*>(s.groupCards("Auto"));
  auto* pickCards = qobject_cast<ProxyCardModel*>(s.groupCards("Pick"));
  ASSERT_TRUE(autoCards && pickCards);
  ASSERT_EQ(autoCards->cards().size(), 3u);
  // The core's choice is drawn selected; the user's fixed node carries the mark.
  EXPECT_FALSE(autoCards->cards()[0].selected);
  EXPECT_TRUE(autoCards->cards()[0].fixedMark);
  EXPECT_TRUE(autoCards->cards()[1].selected);
  EXPECT_FALSE(autoCards->cards()[1].fixedMark);
  // A selector never shows the mark.
  EXPECT_TRUE(pickCards->cards()[1].selected);
  EXPECT_FALSE(pickCards->cards()[1].fixedMark);
  EXPECT_EQ(pickCards->cards()[0].look.text, "600 ms");
  EXPECT_EQ(autoCards->cards()[0].desc, "Shadowsocks");  // expand: the description line

  // The chain's name only on the selected card of the mode's current group.
  c->notifier(state::networkSettingProvider)->updateStateIfChanged([](const models::NetworkProps& n) {
    models::ChainProxyProps chain;
    chain.enabled = true;
    chain.server = "127.0.0.1";
    chain.port = 1080;
    return n.copyWith([&](models::NetworkProps& p) {
      p.chainProxy = chain;
      p.chainProxyProfiles = models::List<models::ChainProxyProfile>{models::ChainProxyProfile{"x", "Exit", chain}};
      p.selectedChainProxyId = std::string("x");
    });
  });
  settle();
  EXPECT_EQ(autoCards->cards()[1].shownName, QStringLiteral("b → Exit"));
  EXPECT_EQ(autoCards->cards()[0].shownName, "a");
  EXPECT_EQ(pickCards->cards()[1].shownName, "y");  // not the current group
}

TEST_F(ProxiesPageTest, TabsFollowTheNamesAndTheChooser) {
  groups({group("One", {"a"}), group("Two", {"b"}), group("Three", {"c"})});
  profile({}, std::string("Gone"));
  settle();
  ProxiesPageState s(*c, actions.get());
  settle();
  ASSERT_TRUE(s.isTab());
  EXPECT_EQ(s.tabNames(), (QStringList{"One", "Two", "Three"}));
  // The stored group is not among the names: the first tab, and it is stored.
  EXPECT_EQ(s.tabIndex(), 0);
  EXPECT_EQ(c->read(state::currentProfileProvider)->currentGroupName, std::optional<std::string>("One"));

  QSignalSpy moved(&s, &ProxiesPageState::tabMoved);
  s.chooseGroup("Three");
  settle();
  EXPECT_EQ(s.tabIndex(), 2);
  EXPECT_EQ(moved.count(), 1);
  EXPECT_EQ(c->read(state::currentProfileProvider)->currentGroupName, std::optional<std::string>("Three"));
  s.chooseGroup("Nope");  // not a tab: nothing
  EXPECT_EQ(s.tabIndex(), 2);

  // The floating "Delay Test" tests the group shown, not the first one; a press while it turns does nothing.
  s.pressDelayTest();
  s.pressDelayTest();
  settle();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !s.testing(); }, 3000));
  EXPECT_EQ(calls.tested, (std::vector<std::string>{"c"}));

  // A search without a match leaves no tab.
  s.search("zzz");
  settle();
  EXPECT_FALSE(s.hasGroups());
  EXPECT_EQ(s.tabIndex(), -1);
  calls.tested.clear();
  QTest::qWait(500);  // past the button's turn, so only the missing tab stops the press
  s.pressDelayTest();
  settle();
  EXPECT_TRUE(calls.tested.empty());
  s.search("");
  settle();
  ASSERT_EQ(s.tabIndex(), 2);  // the new tabs start at the stored group
  s.pressDelayTest();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !calls.tested.empty() && !s.testing(); }, 3000));
  EXPECT_EQ(calls.tested, (std::vector<std::string>{"c"}));
}

TEST_F(ProxiesPageTest, MenuOffersProvidersOnlyWithProviders) {
  ProxiesPageState s(*c, actions.get());
  ASSERT_EQ(s.menuEntries().size(), 1);
  EXPECT_EQ(s.menuEntries()[0].toMap()["text"], "Settings");
  models::ExternalProvider p;
  p.name = "subs";
  p.type = "Proxy";
  c->notifier(state::providersProvider)->setState(models::List<models::ExternalProvider>({p}));
  settle();
  ASSERT_EQ(s.menuEntries().size(), 2);
  EXPECT_EQ(s.menuEntries()[1].toMap()["text"], "Providers");
}

TEST_F(ProxiesPageTest, ListUnfoldsPerProfileAndHeadersTestTheirOwnGroup) {
  style(models::ProxiesType::list);
  c->notifier(state::viewSizeProvider)->setState(models::ViewSize{450, 700});  // two columns
  groups({group("A", {"a1", "a2"}), group("B", {"b1", "b2", "b3"})});
  ProxiesPageState s(*c, actions.get());
  settle();
  ASSERT_FALSE(s.isTab());
  ASSERT_EQ(s.columns(), 2);
  EXPECT_EQ(s.listRows()->count(), 4);
  // Without a current profile a toggle stores nothing.
  s.toggleGroup("B", 0, 600);
  settle();
  EXPECT_EQ(s.listRows()->count(), 4);

  profile();
  settle();
  QSignalSpy reset(s.listRows(), &QAbstractItemModel::modelReset);
  s.toggleGroup("B", 0, 600);
  settle();
  EXPECT_TRUE(c->read(state::unfoldSetProvider).contains("B"));
  EXPECT_EQ(s.listRows()->count(), 4 + 2 * 2);  // rows of 2 and 1 with their gaps
  EXPECT_EQ(reset.count(), 0);

  // A header's delay button tests its own group; a second press while it runs does nothing.
  s.testGroup("B");
  s.testGroup("B");
  settle();
  EXPECT_EQ(calls.tested, (std::vector<std::string>{"b1", "b2", "b3"}));
  // The header's own change when its test ends is not the card's.
  ASSERT_TRUE(state::testing::waitUntil([&] { return s.testingGroups().isEmpty(); }));
  settle();

  // A delay result changes only the row holding that card.
  QSignalSpy changed(s.listRows(), &QAbstractItemModel::dataChanged);
  c->notifier(state::proxiesActionProvider)->applyDelayResult(models::Delay{"b3", std::string(models::kDefaultTestUrl), 90});
  settle();
  ASSERT_GE(changed.count(), 1);
  for (const auto& call : changed) EXPECT_EQ(call[0].value<QModelIndex>().row(), 6);

  // The pinned header is published only when it changes: scrolling within B's rows keeps it.
  const double b = s.listLayout().headerOffsets[1];
  s.updateStickyHeader(b + 10);
  const int published = s.stickyPublications();
  EXPECT_EQ(s.stickyIndex(), 1);
  EXPECT_EQ(s.stickyHeader()["groupName"], "B");
  s.updateStickyHeader(b + 20);
  s.updateStickyHeader(b + 30);
  EXPECT_EQ(s.stickyPublications(), published);
  // The pinned copy follows its group's folding without a scroll.
  EXPECT_TRUE(s.stickyHeader()["expanded"].toBool());
  s.toggleGroup("B", b + 10, 600);
  settle();
  EXPECT_FALSE(s.stickyHeader()["expanded"].toBool());
  s.toggleGroup("B", 0, 600);
  settle();
  s.updateStickyHeader(b + 10);
  const int published2 = s.stickyPublications();
  // Folded A is pushed at once by B's header, which sits right below it.
  s.updateStickyHeader(5);
  EXPECT_EQ(s.stickyIndex(), 0);
  EXPECT_EQ(s.stickyOffset(), 5);
  EXPECT_EQ(s.stickyPublications(), published2 + 1);
}

TEST_F(ProxiesPageTest, SettingsChipsStoreOnlyChanges) {
  ProxiesSettingsState s(*c);
  QStringList titles;
  for (const auto& v : s.sections()) titles << v.toMap()["title"].toString();
  EXPECT_EQ(titles, (QStringList{"Style", "Sort", "Layout", "Size"}));
  const auto size = s.sections()[3].toMap()["chips"].toList();
  EXPECT_EQ(size[0].toMap()["label"], "Standard");  // expand is labelled by its own key

  const auto before = c->read(state::proxiesStyleSettingProvider);
  EXPECT_FALSE(s.choose("cardType", static_cast<int>(before.cardType)));  // the selected chip
  EXPECT_EQ(c->read(state::proxiesStyleSettingProvider), before);

  QSignalSpy changed(&s, &ProxiesSettingsState::changed);
  EXPECT_TRUE(s.choose("type", static_cast<int>(models::ProxiesType::list)));
  EXPECT_EQ(changed.count(), 1);
  ASSERT_EQ(s.sections().size(), 5);
  EXPECT_EQ(s.sections()[4].toMap()["title"], "Icon style");
  EXPECT_TRUE(s.choose("type", static_cast<int>(models::ProxiesType::tab)));
  EXPECT_EQ(s.sections().size(), 4);
  EXPECT_EQ(c->read(state::proxiesStyleSettingProvider).iconStyle, before.iconStyle);
}

const QByteArray kPage = QByteArrayLiteral(
    "import QtQuick\nimport QtQuick.Window\nimport Tarvolen.Screens.Proxies\n"
    "Window { id: w; visible: true; width: 900; height: 700\n"
    "  property alias page: p\n"
    "  ProxiesPage { id: p; anchors.fill: parent } }");

TEST_F(ProxiesPageTest, PageLoadsInBothStylesWithoutWarnings) {
  groups({group("One", {"a", "b", "c"}), group("Two", {"d"})});
  profile({{"One", "b"}});
  settle();
  ASSERT_TRUE(open(kPage));
  EXPECT_TRUE(shown("locateButton"));
  EXPECT_TRUE(shown("tabStrip"));
  EXPECT_FALSE(shown("chooserButton"));  // two tabs fit
  EXPECT_TRUE(shown("proxyCard_b"));
  // The group's node in use is drawn selected, the others not.
  EXPECT_TRUE(itemNamed(window->contentItem(), "proxyCard_b")->property("selected").toBool());
  EXPECT_FALSE(itemNamed(window->contentItem(), "proxyCard_a")->property("selected").toBool());
  auto* fab = itemNamed(window->contentItem(), "delayTestButton");
  ASSERT_TRUE(fab);
  EXPECT_EQ(fab->property("text").toString(), QStringLiteral("Delay Test"));
  EXPECT_TRUE(::tarvolen::testing::warnings().empty()) << firstWarning();

  style(models::ProxiesType::list);
  settle();
  frames();
  EXPECT_FALSE(shown("locateButton"));
  EXPECT_FALSE(itemNamed(window->contentItem(), "delayTestButton"));
  EXPECT_TRUE(shown("proxiesList"));
  EXPECT_TRUE(shown("groupHeader_One"));
  EXPECT_FALSE(shown("proxyCard_b"));
  // Unfolded, its cards come in the rows' slots; the row's spare slots draw nothing.
  window->findChild<ProxiesPageState*>()->toggleGroup("One", 0, 600);
  settle();
  frames();
  ASSERT_TRUE(shown("proxyCard_b"));
  EXPECT_TRUE(itemNamed(window->contentItem(), "proxyCard_b")->property("selected").toBool());
  EXPECT_TRUE(::tarvolen::testing::warnings().empty()) << firstWarning();

  // A search typed in the app bar that matches nothing shows the empty state.
  c->notifier(state::currentPageLabelProvider)->setState(models::PageLabel::proxies);
  auto* scaffold = window->findChild<ui_kit::PageScaffoldState*>();
  ASSERT_TRUE(scaffold);
  scaffold->enterSearch();
  scaffold->setSearchText("zzz");
  settle();
  frames();
  EXPECT_EQ(c->read(state::queryProvider(models::QueryTag::proxies)), "zzz");
  EXPECT_TRUE(shown("emptyStateView"));
  EXPECT_FALSE(shown("proxiesList"));
  // Leaving the page ends the search: the query is empty again and the groups come back.
  c->notifier(state::currentPageLabelProvider)->setState(models::PageLabel::dashboard);
  settle();
  frames();
  EXPECT_EQ(c->read(state::queryProvider(models::QueryTag::proxies)), "");
  EXPECT_EQ(scaffold->searchText(), "");
  EXPECT_TRUE(shown("proxiesList"));
  EXPECT_TRUE(::tarvolen::testing::warnings().empty()) << firstWarning();
}

TEST_F(ProxiesPageTest, TabsThatDoNotFitOfferTheChooser) {
  std::vector<Group> many;
  for (int i = 0; i < 12; ++i) many.push_back(group("A rather long group name " + std::to_string(i), {"n"}));
  groups(many);
  profile();
  settle();
  ASSERT_TRUE(open(kPage));
  EXPECT_TRUE(shown("chooserButton"));
  auto* strip = itemNamed(window->contentItem(), "tabStrip");
  ASSERT_TRUE(strip);
  EXPECT_EQ(window->contentItem()->width() - (strip->x() + strip->width()), 32);  // room for the button
  EXPECT_TRUE(::tarvolen::testing::warnings().empty()) << firstWarning();
}

TEST_F(ProxiesPageTest, SheetsLoadWithoutWarnings) {
  groups({group("One", {"a"}), group("Two", {"b"})});
  profile({}, std::string("One"));
  settle();
  for (const char* sheet : {"ProxiesSettingsSheet {}", "ProvidersPage {}",
                            "GroupChooserSheet { pageState: ProxiesPageState {} }",
                            "UpdateFailuresDialog { rows: [{ label: \"subs\", message: \"bad gateway\" }] }"}) {
    ASSERT_TRUE(open(QByteArrayLiteral("import QtQuick\nimport QtQuick.Window\nimport Tarvolen.Screens.Proxies\n"
                                       "Window { visible: true; width: 500; height: 700\n") +
                     sheet + "}"))
        << sheet;
    EXPECT_TRUE(::tarvolen::testing::warnings().empty()) << sheet << ": " << firstWarning();
    if (QByteArray(sheet).startsWith("UpdateFailuresDialog")) {
      auto* label = itemNamed(window->contentItem(), "failureLabel");
      ASSERT_TRUE(label);
      EXPECT_EQ(label->property("text").toString(), "subs");
    }
    window.reset();
    engine.reset();
  }
}

}  // namespace
}  // namespace tarvolen::screens::proxies
