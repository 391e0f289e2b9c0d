// The X11 hotkey service on a private Xvfb: xdotool presses the keys as a user would, from outside the process.
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QProcess>
#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include "platform/hotkeys/hotkeys.h"
#include "tests/support/x_server.h"

namespace tarvolen::hotkeys {
namespace {

constexpr std::uint32_t kA = 0x70004, kJ = 0x7000d, kK = 0x7000e;

void xdotool(const QStringList& args) {
  QProcess p;
  p.start(QStringLiteral(XDOTOOL), args);
  ASSERT_TRUE(p.waitForFinished(20000)) << args.join(u' ').toStdString();
  ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
}

// Runs the event loop until `done` holds or 20 s pass.
bool pumpUntil(const std::function<bool()>& done) {
  QDeadlineTimer deadline(20000);
  while (!done() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  return done();
}

// Gives the server time to deliver what it would deliver: a round trip through xdotool, then the loop.
void settle() {
  xdotool({QStringLiteral("getmouselocation")});
  QDeadlineTimer deadline(300);
  while (!deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
}

class HotkeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = makeGlobalHotkeys([this](const QString& line) { logs.push_back(line.toStdString()); });
  }
  std::unique_ptr<GlobalHotkeys> service_;
  std::vector<std::string> logs;
};

TEST_F(HotkeysTest, AGrabbedCombinationFiresWithCapsLockTooAndNotAfterUnregisterAll) {
  int fired = 0, other = 0;
  ASSERT_TRUE(service_->registerHotKey("k", kK, {Modifier::control, Modifier::alt}, [&] { ++fired; }));
  ASSERT_TRUE(service_->registerHotKey("a", kA, {Modifier::shift, Modifier::meta}, [&] { ++other; }));
  xdotool({"key", "ctrl+alt+k"});
  ASSERT_TRUE(pumpUntil([&] { return fired == 1; }));
  // With Caps Lock on the press carries the Lock bit: the binding still fires.
  xdotool({"key", "Caps_Lock"});
  xdotool({"key", "ctrl+alt+k"});
  ASSERT_TRUE(pumpUntil([&] { return fired == 2; }));
  xdotool({"key", "Caps_Lock"});
  // Another modifier set or key is not the binding.
  xdotool({"key", "ctrl+k"});
  xdotool({"key", "ctrl+alt+j"});
  xdotool({"key", "super+shift+a"});
  ASSERT_TRUE(pumpUntil([&] { return other == 1; }));
  EXPECT_EQ(fired, 2);

  service_->unregisterAll();
  xdotool({"key", "ctrl+alt+k"});
  xdotool({"key", "super+shift+a"});
  settle();
  EXPECT_EQ(fired, 2);
  EXPECT_EQ(other, 1);
  EXPECT_TRUE(logs.empty());
}

TEST_F(HotkeysTest, AKeyAnotherClientHoldsIsLoggedAndTheRestRegister) {
  // Another client grabs Ctrl+Alt+J on the root first.
  xcb_connection_t* rival = xcb_connect(nullptr, nullptr);
  ASSERT_FALSE(xcb_connection_has_error(rival));
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(rival)).data->root;
  const auto keycode = xcb_keycode_t(*evdevFromHid(kJ) + kX11KeycodeOffset);
  xcb_generic_error_t* error = xcb_request_check(
      rival, xcb_grab_key_checked(rival, 1, root, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1, keycode,
                                  XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
  ASSERT_EQ(error, nullptr);

  int held = 0, spare = 0;
  EXPECT_FALSE(service_->registerHotKey("held", kJ, {Modifier::control, Modifier::alt}, [&] { ++held; }));
  EXPECT_TRUE(service_->registerHotKey("free", kK, {Modifier::control, Modifier::alt}, [&] { ++spare; }));
  EXPECT_FALSE(service_->registerHotKey("fn", kK, {Modifier::fn}, [] {}));
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_NE(logs[0].find("hotkey held not registered: the combination is held by another client"), std::string::npos);
  // X never sees Fn: the binding is refused with the reason, whatever its key.
  EXPECT_EQ(logs[1], "hotkey fn not registered: Fn is handled inside the keyboard and never reaches X11, so a binding "
                     "with it cannot fire");
  xdotool({"key", "ctrl+alt+k"});
  ASSERT_TRUE(pumpUntil([&] { return spare == 1; }));
  // The rival's grab is untouched: our refused registration took nothing of it.
  xcb_disconnect(rival);
  settle();
  // Once the rival is gone the combination can be had.
  EXPECT_TRUE(service_->registerHotKey("held", kJ, {Modifier::control, Modifier::alt}, [&] { ++held; }));
  xdotool({"key", "ctrl+alt+j"});
  ASSERT_TRUE(pumpUntil([&] { return held == 1; }));
}

}  // namespace
}  // namespace tarvolen::hotkeys

int main(int argc, char** argv) {
  tarvolen::testing::XServer x(XVFB, nullptr);
  if (!x.ok()) {
    std::fprintf(stderr, "no X server\n");
    return 1;
  }
  qputenv("QT_QPA_PLATFORM", "xcb");
  QGuiApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
