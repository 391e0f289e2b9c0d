// Layout and main navigation: the view mode from the width, the fixed navigation table and what the navigation
// and the "more" selector offer of it, the shell's navigation state and the profile list's layout.
#pragma once

#include "app/state/container/container.h"
#include "app/state/providers/view_state_records.h"

namespace tarvolen::state {

// The view mode of a width: mobile up to 600, laptop up to 840, desktop beyond; a width that is not a number is
// desktop.
models::ViewMode viewModeOf(double width);
// Profile cards per row: floor(width / 280), at least 1; a non-finite width gives 1.
std::int64_t profileColumnsOf(double contentWidth);

extern const Provider<models::ViewMode> viewModeProvider;
extern const Provider<bool> isMobileViewProvider;
extern const Provider<double> overlayTopOffsetProvider;
extern const Provider<models::NavigationItemsState> navigationItemsStateProvider;
extern const Provider<models::NavigationItemsState> currentNavigationItemsStateProvider;
extern const Provider<models::MoreToolsSelectorState> moreToolsSelectorStateProvider;
extern const Provider<models::NavigationState> navigationStateProvider;
extern const Provider<models::ProfilesState> profilesStateProvider;

}  // namespace tarvolen::state
