/*
 * Checks how the view size drives the navigation and the column counts. The fixture's tests start
 * a container, write a view width and a side width into the source providers, and read back what
 * is derived from them: view mode, navigation entries, selected index and columns. The reads
 * follow the writes directly with no wait between, so these derivations have to stay synchronous.
 * Widths sit on and just beside each breakpoint, and NaN, infinite and negative widths are
 * included because a layout must still get a usable count from them.
 */
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "app/state/providers/app_state.h"
#include "app/state/providers/navigation.h"
#include "app/state/providers/override_state.h"
#include "app/state/providers/proxies_view.h"
#include "app/state/providers/run_state.h"
#include "app/state/providers/settings.h"
#include "tests/app/state/providers/providers_test_support.h"

namespace tarvolen::state {
namespace {

using models::PageLabel;
using models::ViewMode;

std::vector<PageLabel> labels(const models::List<models::NavigationItem>& items) {
  std::vector<PageLabel> out;
  for (const auto& i : items) out.push_back(i.label);
  return out;
}

class NavigationTest : public testing::StateTest {
 protected:
  // Sets both sources on each call, so a side width from an earlier call never lingers: leaving
  // out `side` puts it back to 0, and the content width then equals the view width.
  void width(double w, double side = 0) {
    container_->notifier(viewSizeProvider)->setState(models::ViewSize{w, 700});
    container_->notifier(sideWidthProvider)->setState(side);
  }
  void layout(models::ProxiesLayout l) {
    auto n = container_->notifier(proxiesStyleSettingProvider);
    // Copies the current style and replaces the layout alone, so the other style settings keep
    // their values between cases.
    n->setState(n->state().copyWith(&models::ProxiesStyleProps::layout, l));
  }
};

// The view mode follows the whole run (the shell and every page read it), as does a profile's set-up state (the
// connect paths read it between runs): none is released when nobody watches it.
TEST(KeptProviders, ViewModeMobileFlagAndSetUpStateAreKept) {
  EXPECT_EQ(viewModeProvider.lifetime(), Lifetime::kept);
  EXPECT_EQ(isMobileViewProvider.lifetime(), Lifetime::kept);
  EXPECT_EQ(setupStateProvider(std::optional<std::int64_t>(1)).lifetime(), Lifetime::kept);
}

TEST_F(NavigationTest, ViewModeAndNavigationAcrossTheBreakpoints) {
  auto& c = startup();
  const std::vector<PageLabel> four{PageLabel::dashboard, PageLabel::plans, PageLabel::account, PageLabel::tools};
  // Pages without a rail entry of their own are reached from the Settings page's "More".
  const std::vector<PageLabel> more{PageLabel::proxies,     PageLabel::profiles,  PageLabel::requests,
                                    PageLabel::connections, PageLabel::resources, PageLabel::logs};
  struct Case {
    double width;
    ViewMode mode;
  };
  // Both limits belong to the narrower mode: 600 is still mobile and 840 still laptop. NaN
  // compares false with every limit, so it ends up in the widest mode.
  for (const Case& k : {Case{600, ViewMode::mobile}, Case{600.5, ViewMode::laptop}, Case{840, ViewMode::laptop},
                        Case{840.01, ViewMode::desktop}, Case{std::nan(""), ViewMode::desktop}}) {
    SCOPED_TRACE(k.width);
    width(k.width);
    EXPECT_EQ(c.read(viewModeProvider), k.mode);
    EXPECT_EQ(c.read(isMobileViewProvider), k.mode == ViewMode::mobile);
    EXPECT_EQ(c.read(overlayTopOffsetProvider), 96);
    const auto nav = c.read(navigationStateProvider);
    EXPECT_EQ(labels(nav.navigationItems), four);
    EXPECT_EQ(nav.viewMode, k.mode);
    EXPECT_EQ(labels(c.read(moreToolsSelectorStateProvider).navigationItems), more);
    // The full table holds the four main entries and the six under "More", whatever the width.
    EXPECT_EQ(c.read(navigationItemsStateProvider).value.size(), 10u);
  }
  // The navigation's form follows the width alone: desktop from just above 600.
  width(600);
  EXPECT_EQ(c.read(currentNavigationItemsStateProvider).value[0].modes.size(), 2u);
  c.notifier(currentPageLabelProvider)->setState(PageLabel::tools);
  // Tools is the last of the four entries, hence index 3.
  EXPECT_EQ(c.read(navigationStateProvider).currentIndex, 3);
  width(900);
  EXPECT_EQ(c.read(navigationStateProvider).currentIndex, 3);
  c.notifier(currentPageLabelProvider)->setState(PageLabel::proxies);
  // Proxies has no entry among the four, so the index falls back to 0 instead of pointing outside
  // the list.
  EXPECT_EQ(c.read(navigationStateProvider).currentIndex, 0);
  // Descriptions and pages come with the table.
  const auto table = c.read(navigationItemsStateProvider).value;
  EXPECT_EQ(table[5].description, std::optional<std::string>("requestsDesc"));
  EXPECT_EQ(table[2].builder().component, "ProxiesPage");
  EXPECT_FALSE(table[0].keep);
}

TEST_F(NavigationTest, ColumnCounts) {
  auto& c = startup();
  // The count never drops below 1, even for a negative width. The second column appears at exactly
  // 560.
  for (auto [content, cols] : std::vector<std::pair<double, std::int64_t>>{{-50, 1}, {0, 1}, {559.9, 1}, {560, 2}}) {
    width(content);
    EXPECT_EQ(c.read(profilesStateProvider).columns, cols) << content;
  }
  width(800, 240);  // the side navigation's width is taken off
  EXPECT_EQ(c.read(contentWidthProvider), 560);
  EXPECT_EQ(c.read(profilesStateProvider).columns, 2);

  struct Case {
    double content;
    std::int64_t loose, standard, tight;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Loose is one column below standard and tight one above, at each width. Going from 1000 to 1001
  // adds a column to all three. NaN and both infinities count as width 0, so no huge or undefined
  // number reaches the grid.
  for (const Case& k : {Case{0, 1, 2, 3}, Case{1000, 3, 4, 5}, Case{1001, 4, 5, 6}, Case{std::nan(""), 1, 2, 3},
                        Case{inf, 1, 2, 3}, Case{-inf, 1, 2, 3}}) {
    SCOPED_TRACE(k.content);
    width(k.content);
    layout(models::ProxiesLayout::loose);
    EXPECT_EQ(c.read(proxiesColumnsProvider), k.loose);
    layout(models::ProxiesLayout::standard);
    EXPECT_EQ(c.read(proxiesColumnsProvider), k.standard);
    layout(models::ProxiesLayout::tight);
    EXPECT_EQ(c.read(proxiesColumnsProvider), k.tight);
  }
  width(std::nan(""));
  EXPECT_EQ(c.read(profilesStateProvider).columns, 1);
}

TEST_F(NavigationTest, ProfileColumnsWatchOnlyTheCount) {
  auto& c = startup();
  width(600);
  int changes = 0;
  // The listener fires on a changed value, not on each recalculation: 600 to 620 gives 2 columns
  // both times and stays silent, while 840 gives 3 and fires once.
  auto sub = c.listen<models::ProfilesState>(profilesStateProvider, [&](const auto&, const auto&) { ++changes; });
  width(620);  // still 2 columns
  EXPECT_EQ(changes, 0);
  width(840);
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(c.read(profilesStateProvider).columns, 3);
}

}  // namespace
}  // namespace tarvolen::state
