#include <gtest/gtest.h>

#include "app/state/listeners/tray_and_hotkeys.h"

namespace tarvolen::state {
namespace {

using models::HotAction;
using models::HotKeyAction;
using models::KeyboardModifier;

class RecordingHotKeys final : public HotKeyService {
 public:
  void unregisterAll() override {
    ++clears;
    registered.clear();
  }
  void registerHotKey(const HotKeyAction& a, const QString& id, std::function<void()> onKeyDown) override {
    registered.push_back({a.action, id, std::move(onKeyDown)});
  }
  struct Entry {
    HotAction action;
    QString id;
    std::function<void()> onKeyDown;
  };
  std::vector<Entry> registered;
  int clears = 0;
};

TEST(HotKeys, OnlyEntriesWithAKeyAndAModifierAreRegistered) {
  const models::List<HotKeyAction> actions{
      HotKeyAction{HotAction::start, 65, models::Set<KeyboardModifier>{KeyboardModifier::control}},
      HotKeyAction{HotAction::mode, 66, {}},
      HotKeyAction{HotAction::tun, std::nullopt, models::Set<KeyboardModifier>{KeyboardModifier::alt}},
      HotKeyAction{HotAction::proxy, 67, models::Set<KeyboardModifier>{KeyboardModifier::shift, KeyboardModifier::meta}}};
  RecordingHotKeys service;
  std::vector<HotAction> ran;
  applyHotKeys(service, actions, [&](HotAction a) { ran.push_back(a); });
  ASSERT_EQ(service.registered.size(), 2u);
  EXPECT_EQ(service.clears, 1);
  EXPECT_NE(service.registered[0].id, service.registered[1].id);
  service.registered[1].onKeyDown();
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
