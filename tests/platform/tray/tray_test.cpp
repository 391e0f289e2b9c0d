/*
 * Checks that a list of menu items becomes a real Qt menu and that a click comes back as an event
 * with the item's id. Items take their ids from the service, the menu is built from them, and an
 * action is triggered in code. The event arrives only after the event loop has turned, and a new
 * list or a destroy replaces or removes the menu.
 */
#include <QAction>
#include <QApplication>
#include <QMenu>

#include <gtest/gtest.h>

#include "platform/tray/qt_tray_service.h"

namespace tarvolen::tray {
namespace {

// The id is drawn from the service the menu is meant for, so items made through the same service
// don't share one by hand.
MenuItem item(TrayService& s, ItemType type, QString label, bool checked = false) {
  MenuItem i;
  i.id = s.nextItemId();
  i.type = type;
  i.label = std::move(label);
  i.checked = checked;
  return i;
}

TEST(QtTrayService, TheMenuFollowsTheItemsAndClicksReportTheirId) {
  QtTrayService tray;
  std::vector<MenuItem> menu;
  menu.push_back(item(tray, ItemType::normal, "Show"));
  menu.push_back(item(tray, ItemType::separator, ""));
  menu.push_back(item(tray, ItemType::checkbox, "Rule", true));
  MenuItem sub = item(tray, ItemType::submenu, "Copy");
  sub.submenu.push_back(item(tray, ItemType::normal, "Bash"));
  // The id is kept because push_back copies the submenu; the copy has the same id.
  const int bash = sub.submenu.back().id;
  menu.push_back(sub);
  // The search goes down into submenus, and gives null for an unknown id.
  EXPECT_EQ(findMenuItem(menu, bash)->label, "Bash");
  EXPECT_EQ(findMenuItem(menu, 999), nullptr);

  std::vector<std::pair<TrayEvent, int>> events;
  tray.setEventHandler([&](TrayEvent e, int id) { events.emplace_back(e, id); });
  tray.setContextMenu(menu);
  const auto actions = tray.menu()->actions();
  // A submenu counts as one action, so "Bash" is not among the four.
  ASSERT_EQ(actions.size(), 4);
  EXPECT_EQ(actions[0]->text(), "Show");
  EXPECT_TRUE(actions[1]->isSeparator());
  EXPECT_TRUE(actions[2]->isCheckable());
  EXPECT_TRUE(actions[2]->isChecked());
  ASSERT_NE(actions[3]->menu(), nullptr);
  QAction* bashAction = actions[3]->menu()->actions().at(0);
  EXPECT_EQ(bashAction->text(), "Bash");

  // Reported on the next turn, so that the receiver may rebuild the menu.
  bashAction->trigger();
  EXPECT_TRUE(events.empty());
  QCoreApplication::processEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], std::make_pair(TrayEvent::menuItemClicked, bash));

  // A rebuild replaces everything.
  tray.setContextMenu({item(tray, ItemType::normal, "Exit")});
  ASSERT_EQ(tray.menu()->actions().size(), 1);
  EXPECT_EQ(tray.menu()->actions()[0]->text(), "Exit");
  tray.destroy();
  EXPECT_EQ(tray.menu(), nullptr);
  tray.setContextMenu(menu);  // nothing left to change
}

}  // namespace
}  // namespace tarvolen::tray

int main(int argc, char** argv) {
  // Menus are widgets and need a QApplication; a QCoreApplication would not do.
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
