/*
 * Derives the layout and the main navigation from the window width, the current page and the
 * settings. The width gives the view mode, and a fixed table gives the full list of navigation
 * items. Two providers filter that list, one for the main navigation and one for the "more"
 * selector, and navigationStateProvider joins the filtered list with the current page and locale.
 * The values are recomputed from watched providers, so nothing here is set directly.
 */
#include "app/state/providers/navigation.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "app/state/providers/app_state.h"
#include "app/state/providers/profiles.h"
#include "app/state/providers/run_state.h"
#include "app/state/providers/settings.h"

namespace tarvolen::state {

using L = Lifetime;
using models::List;
using models::NavigationItem;
using models::NavigationItemMode;
using models::PageLabel;

namespace {

// Both limits belong to the smaller mode: 600 is still mobile and 840 still laptop.
constexpr double kMobileMaxWidth = 600;
constexpr double kLaptopMaxWidth = 840;
constexpr double kProfileCardWidth = 280;
constexpr double kOverlayTopOffset = 96;

// A null description leaves the item's description unset. `page` is the name that the item's
// builder puts into its view element.
struct TableRow {
  PageLabel label;
  const char* icon;
  const char* description;
  bool keep;
  std::vector<NavigationItemMode> modes;
  const char* page;
};

const std::vector<TableRow>& navigationTable() {
  using M = NavigationItemMode;
  // Row order is the order on screen, as the filters below keep it. The order within `modes` does
  // not matter, because hasMode searches the whole list.
  static const std::vector<TableRow> rows{
      {PageLabel::dashboard, "home_outlined", nullptr, false, {M::mobile, M::desktop}, "DashboardPage"},
      {PageLabel::plans, "storefront_outlined", nullptr, true, {M::mobile, M::desktop}, "PlansPage"},
      {PageLabel::proxies, "article", nullptr, true, {M::more}, "ProxiesPage"},
      {PageLabel::profiles, "folder", nullptr, true, {M::more}, "ProfilesPage"},
      {PageLabel::account, "person", nullptr, true, {M::mobile, M::desktop}, "AccountPage"},
      {PageLabel::requests, "view_timeline", "requestsDesc", true, {M::more}, "RequestsPage"},
      {PageLabel::connections, "ballot", "connectionsDesc", true, {M::more}, "ConnectionsPage"},
      {PageLabel::resources, "storage", "resourcesDesc", true, {M::more}, "ResourcesPage"},
      {PageLabel::logs, "terminal_rounded", "logsDesc", true, {M::more}, "LogsPage"},
      {PageLabel::tools, "settings", nullptr, true, {M::desktop, M::mobile}, "ToolsPage"},
  };
  return rows;
}

bool hasMode(const NavigationItem& item, NavigationItemMode mode) {
  return std::find(item.modes.begin(), item.modes.end(), mode) != item.modes.end();
}

}  // namespace

models::ViewMode viewModeOf(double width) {
  // NaN needs its own test: every comparison with it is false, so it would otherwise fall through
  // to mobile.
  if (std::isnan(width) || width > kLaptopMaxWidth) return models::ViewMode::desktop;
  return width > kMobileMaxWidth ? models::ViewMode::laptop : models::ViewMode::mobile;
}

std::int64_t profileColumnsOf(double contentWidth) {
  // Checked before the cast, because converting NaN or infinity to an integer is undefined.
  if (!std::isfinite(contentWidth)) return 1;
  // A width of 900 gives 900 / 280 = 3.2, so 3 columns; 200 gives 0, which is raised to 1.
  return std::max<std::int64_t>(1, static_cast<std::int64_t>(std::floor(contentWidth / kProfileCardWidth)));
}

const Provider<models::ViewMode> viewModeProvider("viewModeProvider", L::kept,
                                                  [](Ref& ref) { return viewModeOf(ref.watch(viewWidthProvider)); });

const Provider<bool> isMobileViewProvider("isMobileViewProvider", L::kept, [](Ref& ref) {
  return ref.watch(viewModeProvider) == models::ViewMode::mobile;
});

const Provider<double> overlayTopOffsetProvider("overlayTopOffsetProvider", L::released, [](Ref& ref) {
  // The watched values do not enter the result; they only make the provider depend on them, and
  // the offset is 96 each time.
  ref.watch(isMobileViewProvider);
  ref.watch(versionProvider);
  ref.watch(viewSizeProvider);
  return kOverlayTopOffset;
});

const Provider<models::NavigationItemsState> navigationItemsStateProvider(
    "navigationItemsStateProvider", L::released, [](Ref& ref) {
      // The selectors reduce each list to whether it is empty, so other changes to profiles or
      // groups do not matter here. The items themselves come from the table alone.
      ref.watch(profilesProvider.select([](const ProfileList& l) { return !l.isEmpty(); }));
      ref.watch(currentGroupsStateProvider.select([](const models::GroupsState& g) { return !g.value.isEmpty(); }));
      ref.watch(initProvider);
      std::vector<NavigationItem> items;
      for (const auto& row : navigationTable()) {
        NavigationItem item;
        item.icon = models::ViewElement{"MaterialIcon", models::json::object{{"name", row.icon}}};
        item.label = row.label;
        if (row.description) item.description = std::string(row.description);
        const std::string page = row.page;
        // The builder owns its copy of the page name and creates the element only when called.
        item.builder = models::Callback<models::ViewElement()>([page] { return models::ViewElement{page, nullptr}; });
        item.keep = row.keep;
        item.modes = List<NavigationItemMode>(row.modes);
        items.push_back(std::move(item));
      }
      return models::NavigationItemsState{List<NavigationItem>(std::move(items))};
    });

const Provider<models::NavigationItemsState> currentNavigationItemsStateProvider(
    "currentNavigationItemsStateProvider", L::released, [](Ref& ref) {
      const double width = ref.watch(viewWidthProvider);
      // The laptop mode navigates like desktop: only the width decides.
      const auto mode = (std::isnan(width) || width > kMobileMaxWidth) ? NavigationItemMode::desktop
                                                                       : NavigationItemMode::mobile;
      // As the table stands, both modes give the same four items in table order: dashboard, plans,
      // account and tools.
      std::vector<NavigationItem> items;
      for (const auto& item : ref.watch(navigationItemsStateProvider).value)
        if (hasMode(item, mode)) items.push_back(item);
      return models::NavigationItemsState{List<NavigationItem>(std::move(items))};
    });

const Provider<models::MoreToolsSelectorState> moreToolsSelectorStateProvider(
    "moreToolsSelectorStateProvider", L::released, [](Ref& ref) {
      const bool mobile = ref.watch(viewModeProvider) == models::ViewMode::mobile;
      std::vector<NavigationItem> items;
      // An item that is also in the desktop navigation is offered here only in mobile view. No row
      // combines `more` with `desktop` at present, so the same six items appear in every view
      // mode.
      for (const auto& item : ref.watch(navigationItemsStateProvider).value)
        if (hasMode(item, NavigationItemMode::more) && (!hasMode(item, NavigationItemMode::desktop) || mobile))
          items.push_back(item);
      return models::MoreToolsSelectorState{List<NavigationItem>(std::move(items))};
    });

const Provider<models::NavigationState> navigationStateProvider("navigationStateProvider", L::released, [](Ref& ref) {
  models::NavigationState s;
  s.pageLabel = ref.watch(currentPageLabelProvider);
  s.navigationItems = ref.watch(currentNavigationItemsStateProvider).value;
  s.viewMode = ref.watch(viewModeProvider);
  s.locale = ref.watch(appSettingProvider.select([](const models::AppSettingProps& a) { return a.locale; }));
  // The index counts within the filtered list, not the table: tools has index 3. A page reached
  // through the "more" selector, such as proxies, is not in that list and leaves the index at 0.
  s.currentIndex = 0;
  for (std::size_t i = 0; i < s.navigationItems.size(); ++i)
    if (s.navigationItems[i].label == s.pageLabel) {
      s.currentIndex = static_cast<std::int64_t>(i);
      break;
    }
  return s;
});

const Provider<models::ProfilesState> profilesStateProvider("profilesStateProvider", L::released, [](Ref& ref) {
  models::ProfilesState s;
  s.profiles = ref.watch(profilesProvider);
  s.currentProfileId = ref.watch(currentProfileIdProvider);
  // Selecting the column count instead of the width spares rebuilds while resizing: from 840 up to
  // just below 1120 it stays 3.
  s.columns = ref.watch(contentWidthProvider.select([](const double& w) { return profileColumnsOf(w); }));
  return s;
});

}  // namespace tarvolen::state
