#include <gtest/gtest.h>

#include "app/state/listeners/tray_and_hotkeys.h"
#include "tests/app/state/listeners/recording_hot_keys.h"

namespace tarvolen::state {
namespace {

using models::HotAction;
using models::HotKeyAction;
using models::KeyboardModifier;

TEST(HotKeys, OnlyEntriesWithAKeyAndAModifierAreRegistered) {
  const models::List<HotKeyAction> actions{
      HotKeyAction{HotAction::start, 65, models::Set<KeyboardModifier>{KeyboardModifier::control}},
      HotKeyAction{HotAction::mode, 66, {}},
      HotKeyAction{HotAction::tun, std::nullopt, models::Set<KeyboardModifier>{KeyboardModifier::alt}},
      HotKeyAction{HotAction::proxy, 67, models::Set<KeyboardModifier>{KeyboardModifier::shift, KeyboardModifier::meta}}};
  testing::RecordingHotKeys service;
  std::vector<HotAction> ran;
  applyHotKeys(service, actions, [&](HotAction a) { ran.push_back(a); });
  ASSERT_EQ(service.registered.size(), 2u);
  EXPECT_EQ(service.clears, 1);
  EXPECT_NE(service.ids[0], service.ids[1]);
  service.keyDown[1]();
  EXPECT_EQ(ran, std::vector<HotAction>{HotAction::proxy});
}

TEST(Tray, NoDirectItemAndTheRunningStateDecidesTheIconFirst) {
  const auto items = trayModeItems(models::Mode::direct);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].mode, models::Mode::rule);
  EXPECT_EQ(items[1].mode, models::Mode::global);
  EXPECT_FALSE(items[0].checked || items[1].checked);
  EXPECT_TRUE(trayModeItems(models::Mode::global)[1].checked);
  EXPECT_EQ(trayIconAssetPath(false, true), "assets/images/icon/status_1.ico");
  EXPECT_EQ(trayIconAssetPath(false, false), "assets/images/icon/status_1.ico");
  EXPECT_EQ(trayIconAssetPath(true, false), "assets/images/icon/status_2.ico");
  EXPECT_EQ(trayIconAssetPath(true, true), "assets/images/icon/status_3.ico");
}

}  // namespace
}  // namespace tarvolen::state
