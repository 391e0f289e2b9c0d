// Hotkeys as text and the recorder's state: keys pressed become a binding, Confirm checks and stores it.
#include <gtest/gtest.h>

#include "app/state/providers/settings.h"
#include "app/ui_kit/hotkey_keys.h"
#include "app/ui_kit/hotkey_recorder_state.h"
#include "platform/hotkeys/hotkeys.h"
#include "tests/app/state/providers/providers_test_support.h"

namespace tarvolen::ui_kit {
namespace {

using models::HotAction;
using models::HotKeyAction;
using models::KeyboardModifier;

// An empty key stands for an action with no hotkey.
HotKeyAction binding(HotAction action, std::optional<std::int64_t> key, std::vector<KeyboardModifier> mods) {
  HotKeyAction b;
  b.action = action;
  b.key = key;
  b.modifiers = models::Set<KeyboardModifier>(std::move(mods));
  return b;
}

TEST(HotkeyKeys, LabelsAndBindingTexts) {
  // Letters run on from 0x70004, and the digits start at 1 with 0 last. Left and right Ctrl share
  // one label, and a code without a label gives "Unknown" instead of an empty text.
  const std::pair<std::int64_t, const char*> labels[] = {
      {0x70004, "A"},      {0x7001d, "Z"},       {0x7001e, "1"},     {0x70026, "9"},  {0x70027, "0"},
      {0x7002c, "SPACE"},  {0x70031, "\\"},      {0x70032, "Unknown"}, {0x70034, "\""}, {0x70038, "/"},
      {0x70039, "CAPSLOCK"}, {0x7003a, "F1"},    {0x70045, "F12"},   {0x7004c, "DELETE"}, {0x7004f, "\u2192"},
      {0x70052, "\u2191"}, {0x700e0, "CTRL"},    {0x700e4, "CTRL"},  {0x700e7, "WIN"}, {0x12, "FN"},
      {0x70053, "Unknown"}};
  for (const auto& [code, label] : labels) EXPECT_EQ(hotkeyKeyLabel(code), QString::fromUtf8(label)) << code;

  // Modifiers are joined by spaces and only the key is set off by a plus; with no modifiers the
  // plus goes too, as in "F5".
  EXPECT_EQ(hotkeyBindingText(binding(HotAction::view, 0x70004, {KeyboardModifier::control, KeyboardModifier::shift})),
            "CTRL SHIFT+A");
  EXPECT_EQ(hotkeyBindingText(binding(HotAction::view, 0x7003e, {})), "F5");
  EXPECT_EQ(hotkeyBindingText(binding(HotAction::view, 0x7ffff, {KeyboardModifier::alt})), "ALT+Unknown");
  EXPECT_EQ(hotkeyBindingText(binding(HotAction::view, std::nullopt, {})), "No HotKey");
}

TEST(HotkeyKeys, UsageAndX11KeycodesMapBothWays) {
  // X11 keycodes are the input codes plus 8: A is 38, left Ctrl 37, F1 67, Up 111.
  const std::pair<std::uint32_t, std::int64_t> codes[] = {
      {38, 0x70004}, {37, 0x700e0}, {67, 0x7003a}, {111, 0x70052}, {65, 0x7002c}, {133, 0x700e3}};
  // For A, 38 gives usage 0x70004, and that usage gives back 38 - 8 = 30, the input code. An
  // unmapped code returns an empty optional, which equals no number.
  for (const auto& [x11, usage] : codes) {
    EXPECT_EQ(usageFromNativeScanCode(x11), usage) << x11;
    EXPECT_EQ(hotkeys::evdevFromHid(std::uint32_t(usage)), x11 - hotkeys::kX11KeycodeOffset) << usage;
  }
  // 3 is below the offset of 8, so no input code can correspond to it.
  EXPECT_EQ(usageFromNativeScanCode(3), std::nullopt);
  EXPECT_EQ(hotkeys::evdevFromHid(0x12), std::nullopt) << "fn is no key of the keyboard page";
}

// Starts the app state with two bindings, Start on Ctrl+Alt+A and View on Ctrl+B, and attaches a
// recorder to it. Tips are collected as text, so a test can see why a confirm was refused.
class RecorderTest : public state::testing::StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    models::Config config;
    config.hotKeyActions = {binding(HotAction::start, 0x70004, {KeyboardModifier::control, KeyboardModifier::alt}),
                            binding(HotAction::view, 0x70005, {KeyboardModifier::control})};
    // The container is borrowed from the base class, whose own SetUp must therefore run first.
    container_ = &startup(config);
    recorder_.setContainer(container_);
    recorder_.setTipSink([this](const QString& t) { tips.push_back(t.toStdString()); });
  }
  // Reads the provider anew on each call and returns a copy, so a list taken before a confirm can
  // be compared with the one after.
  std::vector<HotKeyAction> stored() const {
    const auto list = container_->read(state::hotKeyActionsProvider);
    return {list.begin(), list.end()};
  }
  // Takes a usage code directly, whereas keyPressed takes an X11 keycode and has to map it first.
  void press(std::int64_t usage) { recorder_.keyEvent(usage, true); }
  void release(std::int64_t usage) { recorder_.keyEvent(usage, false); }

  state::ProviderContainer* container_ = nullptr;
  HotkeyRecorderState recorder_;
  std::vector<std::string> tips;
};

TEST_F(RecorderTest, PressedKeysBecomeTheValue) {
  recorder_.setActionName("mode");
  EXPECT_FALSE(recorder_.hasKey());
  // Ctrl alone: the Ctrl key itself, no modifier.
  recorder_.keyPressed(37);
  EXPECT_EQ(recorder_.value(), binding(HotAction::mode, 0x700e0, {}));
  // Then A while Ctrl is held.
  recorder_.keyPressed(38);
  // The same Ctrl that was the key a moment ago now counts as a modifier, because a later key
  // arrived while it was down.
  EXPECT_EQ(recorder_.value(), binding(HotAction::mode, 0x70004, {KeyboardModifier::control}));
  EXPECT_EQ(recorder_.modifierLabels(), QStringList{"CTRL"});
  EXPECT_EQ(recorder_.keyLabel(), "A");
  // Right Shift and left Alt join in declaration order whatever order they went down in.
  press(0x700e5);
  press(0x700e2);
  press(0x7003a);
  EXPECT_EQ(recorder_.value(),
            binding(HotAction::mode, 0x7003a, {KeyboardModifier::alt, KeyboardModifier::control, KeyboardModifier::shift}));
  // Released keys no longer count.
  release(0x700e5);
  release(0x700e2);
  recorder_.keyReleased(37);
  // A and F1 were never released, yet F2 stands alone: the last key pressed is the key, and of
  // those still held only modifiers would be added.
  press(0x7003b);
  EXPECT_EQ(recorder_.value(), binding(HotAction::mode, 0x7003b, {}));
}

TEST_F(RecorderTest, ConfirmRefusesAKeyWithoutModifierAndAnotherActionsKeysButStoresItsOwn) {
  const auto before = stored();
  recorder_.setActionName("mode");
  press(0x70006);
  // C alone has no modifier, which gives the first of the two tips checked below.
  EXPECT_FALSE(recorder_.confirm());
  // Start's keys: Ctrl+Alt+A.
  press(0x700e0);
  press(0x700e2);
  press(0x70004);
  EXPECT_FALSE(recorder_.confirm());
  EXPECT_EQ(tips, (std::vector<std::string>{"Please enter the correct hotkey", "Hotkey conflict"}));
  EXPECT_EQ(stored(), before);
  // The refused value stays for another try.
  EXPECT_EQ(recorder_.value(), binding(HotAction::mode, 0x70004, {KeyboardModifier::alt, KeyboardModifier::control}));

  // Start's own binding confirmed unchanged is stored again, no conflict.
  tips.clear();
  recorder_.setActionName("start");
  // The conflict check has to leave out the action being edited, or no binding could be confirmed
  // unchanged.
  EXPECT_TRUE(recorder_.confirm());
  EXPECT_TRUE(tips.empty());
  EXPECT_EQ(stored(), before);

  // Remove frees the combination; a new action's binding is appended.
  recorder_.remove();
  // Removing clears the key and modifiers but keeps the entry in its place, so the new action
  // below becomes the third entry and not the second.
  EXPECT_EQ(stored()[0], binding(HotAction::start, std::nullopt, {}));
  recorder_.setActionName("mode");
  press(0x700e0);
  press(0x700e2);
  press(0x70004);
  // The very keys refused above are accepted now that Start no longer holds them.
  EXPECT_TRUE(recorder_.confirm());
  ASSERT_EQ(stored().size(), 3u);
  // The same combination was expected with Alt first further up, so equality must not depend on
  // the order in which modifiers are listed.
  EXPECT_EQ(stored()[2], binding(HotAction::mode, 0x70004, {KeyboardModifier::control, KeyboardModifier::alt}));
}

}  // namespace
}  // namespace tarvolen::ui_kit
