// Which presentation the sheet openers choose for the layout and options, and the list spacing inside sheets.
#include <QGuiApplication>
#include <QQuickItem>

#include <gtest/gtest.h>

#include "app/ui_kit/sheet_presentation.h"

namespace tarvolen::ui_kit {
namespace {

// A process can hold one application object, so an existing one is reused. The arguments are
// static because QGuiApplication keeps references to them for its whole life.
void sheetTestApp() {
  static int argc = 1;
  static char name[] = "app_ui_kit_test";
  static char* argv[] = {name, nullptr};
  if (!QCoreApplication::instance()) new QGuiApplication(argc, argv);
}

TEST(SheetPresentationTest, LayoutAndOptionsChooseThePresentation) {
  using T = SheetType;
  struct Case {
    const char* name;
    SheetPresentation got;
    SheetPresentation want;
  };
  // The first argument is true for a narrow layout. A side sheet is 360 wide unless the options
  // give a width, while bottom sheets and pages report width 0 and no blur: the narrow sheet asks
  // for 480 and still gets 0.
  const Case cases[] = {
      {"wide sheet", sheetPresentation(false, {}), {T::SideSheet, 360, true}},
      {"wide sheet, 480", sheetPresentation(false, {480, false, {}}), {T::SideSheet, 480, true}},
      {"narrow sheet", sheetPresentation(true, {480, false, {}}), {T::BottomSheet, 0, false}},
      {"wide page-or-sheet", pageOrSheetPresentation(false, {}), {T::SideSheet, 360, true}},
      {"wide, no blur", pageOrSheetPresentation(false, {400, false, false}), {T::SideSheet, 400, false}},
      {"wide, page flag", pageOrSheetPresentation(false, {std::nullopt, true, true}), {T::Page, 0, false}},
      {"narrow page-or-sheet", pageOrSheetPresentation(true, {}), {T::Page, 0, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(SheetPresentationTest, ListBottomSpaceFollowsTheScope) {
  sheetTestApp();
  // These items live on the stack, so parents are declared before children. Each child is then
  // destroyed first and detaches itself, and no parent tries to delete it.
  SheetScope scope;
  QQuickItem inner(&scope);
  // Two levels below the scope, so the lookup must climb past the direct parent to find it.
  QQuickItem deeper(&inner);
  scope.setType(SheetType::BottomSheet);
  EXPECT_EQ(sheetListBottomSpace(&deeper), 68);
  scope.setType(SheetType::SideSheet);
  EXPECT_EQ(sheetListBottomSpace(&deeper), 10);
  scope.setType(SheetType::Page);
  EXPECT_EQ(sheetListBottomSpace(&deeper), 10);
  // With no scope above it, an item gets the same 10 as in a side sheet or page.
  QQuickItem alone;
  EXPECT_EQ(sheetListBottomSpace(&alone), 10);
}

}  // namespace
}  // namespace tarvolen::ui_kit
