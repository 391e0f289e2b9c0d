/*
 * Tests the locale tag parser, the helper that shares one run between callers, and the main
 * window's handling of closing, hiding, pausing and launch at login. The window tests drive the
 * controller and manager with direct calls, setting changes or events fired from a fake window,
 * then compare the flags, counters and lines the fakes recorded. Delays run on a virtual clock, so
 * a time limit is reached only when a test advances it. Two tests leave the fakes: one writes a
 * real autostart entry below a temporary directory, the other raises a real signal in the test
 * process.
 */
#include <csignal>
#include <coroutine>
#include <filesystem>
#include <fstream>

#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "app/shell/root/app_window_manager.h"
#include "app/shell/root/locale_tag.h"
#include "app/shell/root/run_once.h"
#include "app/shell/root/window_controller.h"
#include "app/state/providers/app_state.h"
#include "app/state/providers/settings.h"
#include "app/state/utils/clock.h"
#include "app/state/utils/keyed_debouncer.h"
#include "app/state/utils/keyed_throttler.h"
#include "app/state/utils/render_pause_controller.h"
#include "platform/autostart/autostart.h"
#include "platform/window/window_controls.h"
#include "platform/window_ext/window_ext.h"
#include "tests/app/state/providers/providers_test_support.h"

namespace tarvolen::shell {
namespace {

using namespace std::chrono_literals;

// The number of parts decides their meaning: one is the language, two are language and country,
// three put the script between them. Four parts give nothing, and neither does a tag with an empty
// part: "zh__CN" splits into "zh", "" and "CN" and is refused as a whole, not read as "zh" plus
// "CN".
TEST(LocaleTag, PartsByCount) {
  struct Case {
    std::optional<std::string_view> tag;
    std::optional<LocaleParts> want;
  };
  const Case cases[] = {
      {"ja", LocaleParts{"ja", std::nullopt, std::nullopt}},
      {"zh_CN", LocaleParts{"zh", std::nullopt, "CN"}},
      {"zh_Hans_CN", LocaleParts{"zh", "Hans", "CN"}},
      {"a_b_c_d", std::nullopt},
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"_", std::nullopt},
      {"ja_", std::nullopt},
      {"zh__CN", std::nullopt},
  };
  // The message tests the tag first, because dereferencing an empty optional is undefined.
  for (const Case& c : cases) EXPECT_EQ(parseLocaleTag(c.tag), c.want) << (c.tag ? *c.tag : "(none)");
}

// A door the test opens: coroutines that await it wait until then.
struct Gate {
  // Handles do not own their coroutines, so the tasks waiting here must still be alive when
  // release() resumes them.
  std::vector<std::coroutine_handle<>> waiting;
  bool open = false;
  auto operator co_await() {
    struct Awaiter {
      Gate& g;
      // Once the door is open, a coroutine that arrives runs straight on and is never added to the
      // list.
      bool await_ready() const { return g.open; }
      void await_suspend(std::coroutine_handle<> h) { g.waiting.push_back(h); }
      void await_resume() const {}
    };
    return Awaiter{*this};
  }
  void release() {
    open = true;
    // The list is moved out before anything resumes, since a resumed coroutine may wait at a gate
    // again and a push into the vector being walked would invalidate the loop. Because open is
    // already set, one release() carries a run through several waits: in the third call below,
    // prepare resumes and the action behind it passes the same gate without stopping.
    auto w = std::move(waiting);
    for (auto h : w) h.resume();
  }
};

// Takes the task by value so that it lives in this coroutine's frame while it is awaited. The
// caller's optional is held by reference and must outlive the run; as long as it is empty, the run
// has not finished.
QCoro::Task<void> collect(QCoro::Task<Outcome> task, std::optional<Outcome>& into) { into = co_await std::move(task); }

// Two callers meet while prepare is held at the gate, so the second has to join the first. The
// gate is then closed again for a third call, and a fourth comes after that one has succeeded.
TEST(RunOnce, CallersShareOneRunAndAFailedPrepareLetsTheNextOneRun) {
  OnceHolder holder;
  Gate gate;
  int runs = 0;
  int prepares = 0;
  bool prepareFails = true;
  auto action = [&]() -> QCoro::Task<Outcome> {
    ++runs;
    co_await gate;
    co_return Outcome();
  };
  auto prepare = [&]() -> QCoro::Task<Outcome> {
    // Counted before the wait, so a run that is still held at the gate already shows.
    ++prepares;
    co_await gate;
    if (prepareFails) co_return std::unexpected(std::string("not ready"));
    co_return Outcome();
  };
  std::optional<Outcome> first, second, third;
  auto a = collect(runOnce(holder, action, prepare), first);
  auto b = collect(runOnce(holder, action, prepare), second);
  EXPECT_EQ(prepares, 1);
  gate.release();
  ASSERT_TRUE(first && second);
  // Both callers get the error of the one failed prepare, and the action behind it never starts.
  EXPECT_EQ(first->error(), "not ready");
  EXPECT_EQ(second->error(), "not ready");
  EXPECT_EQ(runs, 0);
  // The holder has to be empty after a failure, or the next caller would be given the old error
  // instead of a new attempt.
  EXPECT_FALSE(holder.pending());

  prepareFails = false;
  // Closed again so that the third call really waits in prepare, as the first did, and does not
  // finish at once.
  gate.open = false;
  auto c = collect(runOnce(holder, action, prepare), third);
  EXPECT_EQ(prepares, 2);
  gate.release();
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->has_value());
  EXPECT_EQ(runs, 1);
  // Kept after a success: later callers get the outcome without a new run.
  std::optional<Outcome> fourth;
  auto d = collect(runOnce(holder, action, prepare), fourth);
  // Filled without another release(): the stored outcome is handed over at once.
  ASSERT_TRUE(fourth);
  EXPECT_EQ(runs, 1);
}

// A window manager that records what it was asked and answers from its own state.
class FakeWindow final : public window::WindowControls {
 public:
  void setFrameless(bool) override {}
  bool startSystemMove() override {
    ++moves;
    return true;
  }
  void show() override { visible = true; }
  void hide() override { visible = false; }
  void focus() override { ++focuses; }
  void minimize() override { minimized = true; }
  void maximize() override { maximized = true; }
  void unmaximize() override { maximized = false; }
  void restore() override { minimized = false; }
  void setAlwaysOnTop(bool on) override { onTop = on; }
  void setSkipTaskbar(bool skip) override { skipTaskbar = skip; }
  void setPreventClose(bool) override {}
  bool isVisible() const override { return visible; }
  bool isMinimized() const override { return minimized; }
  bool isMaximized() const override { return maximized; }
  bool isFullScreen() const override { return fullScreen; }
  bool isAlwaysOnTop() const override { return onTop; }
  bool isSkipTaskbar() const override { return skipTaskbar; }
  void setListener(std::function<void(window::WindowEvent)> l) override { listener = std::move(l); }
  // Needs a listener to be set beforehand, since calling an empty std::function throws
  // std::bad_function_call.
  void fire(window::WindowEvent e) { listener(e); }

  // The window starts visible, so a test can see a hide without showing it first. No method here
  // changes fullScreen; a test sets it directly.
  bool visible = true, minimized = false, maximized = false, fullScreen = false, onTop = false, skipTaskbar = false;
  int moves = 0, focuses = 0;
  std::function<void(window::WindowEvent)> listener;
};

class Frames final : public state::FrameScheduling {
 public:
  void suspendFrames() override { ++suspends; }
  void restoreFrames() override { ++restores; }
  void scheduleFrame() override { ++frames; }
  int suspends = 0, restores = 0, frames = 0;
};

class WindowManagerTest : public state::testing::StateTest {
 protected:
  // Only the controller is built here. Each test calls makeManager() itself, because the
  // launch-at-login function has to be chosen when the manager is constructed.
  void SetUp() override {
    StateTest::SetUp();
    container_ = &startup();
    controller_ = std::make_unique<WindowController>(window_, pause_, [this](bool restore) { placements.push_back(restore); },
                                                     [this](const QString& l) { lines.push_back(l.toStdString()); });
  }
  void TearDown() override {
    // The manager was built on the container from the base fixture's startup(), so it goes before
    // the base tears down.
    manager_.reset();
    StateTest::TearDown();
  }
  // Without an argument the launch-at-login service stays an empty function, so tests that change
  // that setting pass their own.
  void makeManager(std::function<std::expected<void, std::string>(bool)> autoLaunch = {}) {
    AppWindowManager::Services s;
    s.saveConfigNow = [this]() -> QCoro::Task<std::expected<bool, state::StorageFailure>> {
      // Counts attempts, not successes: a save that is about to fail is included.
      ++saves;
      if (saveFails) co_return std::unexpected(state::StorageFailure{"write", "store_unavailable"});
      co_return true;
    };
    s.exitApp = [this]() -> QCoro::Task<void> {
      ++exits;
      co_return;
    };
    s.saveWindowPlacement = [this](bool restore) { saved.push_back(restore); };
    s.scheduleSavePreferences = [this] { ++scheduledSaves; };
    s.setAutoLaunch = std::move(autoLaunch);
    s.log = [this](const QString& l) { lines.push_back(l.toStdString()); };
    s.notice = [this](const QString& n) { notices.push_back(n.toStdString()); };
    manager_ = std::make_unique<AppWindowManager>(*controller_, *container_, debouncer_, std::move(s));
  }
  // Applies the change to a copy of the current settings and passes it through the notifier, so
  // the manager learns of it as a provider change and not by a direct call.
  void setSetting(auto change) {
    container_->notifier(state::appSettingProvider)->updateStateIfChanged([&](const models::AppSettingProps& a) {
      return a.copyWith([&](models::AppSettingProps& n) { change(n); });
    });
  }
  // Matches whole lines only, so "pause" does not count a longer line that contains it.
  int count(const std::string& line) const { return int(std::count(lines.begin(), lines.end(), line)); }

  // Declared ahead of the debouncer and the throttler, which take it in their constructors;
  // members are destroyed in reverse order, so it also outlives them.
  state::VirtualClock clock_;
  state::KeyedDebouncer debouncer_{clock_};
  state::KeyedThrottler throttler_{clock_};
  Frames frames_;
  state::RenderPauseController pause_{throttler_, frames_, [this](const QString& l) { lines.push_back(l.toStdString()); }};
  FakeWindow window_;
  state::ProviderContainer* container_ = nullptr;
  std::unique_ptr<WindowController> controller_;
  std::unique_ptr<AppWindowManager> manager_;
  bool saveFails = false;
  int saves = 0, exits = 0, scheduledSaves = 0;
  std::vector<bool> placements, saved;
  std::vector<std::string> lines, notices;
};

TEST_F(WindowManagerTest, CloseHidesToTheTrayExitsOrKeepsTheWindowOnAFailedSave) {
  makeManager();
  // minimizeOnExit on (the default): save, hide, off the taskbar.
  window_.fire(window::WindowEvent::closeRequested);
  EXPECT_EQ(saves, 1);
  EXPECT_EQ(exits, 0);
  EXPECT_FALSE(window_.visible);
  EXPECT_TRUE(window_.skipTaskbar);

  // A failed save keeps the window.
  controller_->showMainWindow();
  EXPECT_FALSE(window_.skipTaskbar);
  saveFails = true;
  manager_->requestClose();
  EXPECT_EQ(saves, 2);
  EXPECT_TRUE(window_.visible);
  saveFails = false;

  // Off: the close box exits; Ctrl+W still only hides.
  setSetting([](models::AppSettingProps& a) { a.minimizeOnExit = false; });
  manager_->requestClose();
  EXPECT_EQ(exits, 1);
  // The fake exit only counts, so a hidden window here would mean that the manager had hidden it
  // on the way out.
  EXPECT_TRUE(window_.visible);
  manager_->closeWindowShortcut();
  EXPECT_EQ(exits, 1);
  // Four close requests, three saves: the first hide, the failed attempt, and one from the last
  // two requests.
  EXPECT_EQ(saves, 3);
  EXPECT_FALSE(window_.visible);
}

TEST_F(WindowManagerTest, HidingPausesRenderingOnceAfterFiveSecondsAndShowingCancelsIt) {
  makeManager();
  controller_->hideMainWindow();
  // A second hide while the first is still counting down must not lead to a second pause.
  controller_->hideMainWindow();
  clock_.advance(4999ms);
  EXPECT_EQ(frames_.suspends, 0);
  clock_.advance(1ms);
  EXPECT_EQ(frames_.suspends, 1);
  EXPECT_EQ(count("pause"), 1);
  manager_->hovered();
  // Hovering is enough to end the pause, and it asks for one frame so that the window is drawn
  // again.
  EXPECT_EQ(count("resume"), 1);
  EXPECT_EQ(frames_.frames, 1);

  controller_->hideMainWindow();
  // Shown after 3 s of the 5 s wait. The further 10 s pass the moment at which the pause would
  // have come, and the count stays at 1.
  clock_.advance(3s);
  controller_->showMainWindow();
  clock_.advance(10s);
  EXPECT_EQ(count("pause"), 1);
  EXPECT_TRUE(window_.visible);
  EXPECT_EQ(placements, std::vector<bool>{true});
}

TEST_F(WindowManagerTest, WindowEventsSavePlacementLogAndPause) {
  makeManager();
  using window::WindowEvent;
  // Firing an event does not change the fake's state, so the flag is set by hand first, to agree
  // with what a handler may ask the window.
  window_.minimized = true;
  window_.fire(WindowEvent::minimized);
  EXPECT_EQ(scheduledSaves, 1);
  EXPECT_EQ(count("minimize"), 1);
  clock_.advance(5s);
  EXPECT_TRUE(pause_.isPaused());
  window_.minimized = false;
  window_.fire(WindowEvent::restored);
  EXPECT_FALSE(pause_.isPaused());
  EXPECT_EQ(count("restore"), 1);
  window_.fire(WindowEvent::focused);
  window_.fire(WindowEvent::moved);
  window_.fire(WindowEvent::blurred);
  // Compares order as well as number: of the five events fired, three placements are saved, true
  // first and then false twice.
  EXPECT_EQ(saved, (std::vector<bool>{true, false, false}));
  EXPECT_EQ(count("focus"), 1);
}

TEST_F(WindowManagerTest, TitleBarTogglesMaximiseAndPinAndDoesNotDragAFullScreenWindow) {
  makeManager();
  manager_->toggleMaximize();
  EXPECT_TRUE(window_.maximized);
  EXPECT_TRUE(manager_->maximized());
  manager_->toggleMaximize();
  EXPECT_FALSE(window_.maximized);
  EXPECT_FALSE(manager_->maximized());
  manager_->toggleAlwaysOnTop();
  EXPECT_TRUE(window_.onTop);
  EXPECT_TRUE(manager_->alwaysOnTop());
  manager_->startDrag();
  window_.fullScreen = true;
  manager_->startDrag();
  // Two drags were requested and one reached the window; the second was held back because the
  // window reported full screen.
  EXPECT_EQ(window_.moves, 1);
}

TEST_F(WindowManagerTest, AFailingHandlerGoesToTheUnhandledErrorReport) {
  std::vector<std::string> reported;
  // The hook refers to a local vector, so it is cleared again before the test ends.
  state::setUnhandledErrorHook([&](std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      reported.push_back(ex.what());
    }
  });
  makeManager();
  setSetting([](models::AppSettingProps& a) { a.minimizeOnExit = false; });
  // Replace the exit by one that throws.
  manager_.reset();
  // With minimizeOnExit off, the close request goes to exitApp, so the other services can stay
  // empty.
  AppWindowManager::Services s;
  s.exitApp = []() -> QCoro::Task<void> {
    throw std::runtime_error("exit broke");
    // Never reached, but it makes the lambda a coroutine: the exception is kept in the task and
    // appears where the task is awaited, not at the call.
    co_return;
  };
  manager_ = std::make_unique<AppWindowManager>(*controller_, *container_, debouncer_, std::move(s));
  EXPECT_NO_THROW(window_.fire(window::WindowEvent::closeRequested));
  state::setUnhandledErrorHook({});
  EXPECT_EQ(reported, std::vector<std::string>{"exit broke"});
}

// Launch at login on the real XDG entry: the setting's last value within 600 ms is written once.
TEST_F(WindowManagerTest, LaunchAtLoginChangesTheEntryOnceAndOnlyQueriesAMatchingState) {
  QTemporaryDir config;
  // The space in the path is deliberate, as the entry has to stay well formed with it.
  const std::filesystem::path exe = "/opt/tarvolen apps/tarvolen";
  platform::AutoLaunch service("tarvolen", exe, config.path().toStdString());
  int changes = 0;
  makeManager([&](bool on) -> std::expected<void, std::string> {
    // Asks for the current state first, so changes counts real writes and not calls.
    if (service.isEnabled() == on) return {};
    ++changes;
    return service.setAutoLaunch(on);
  });
  setSetting([](models::AppSettingProps& a) { a.autoLaunch = true; });
  clock_.advance(200ms);
  setSetting([](models::AppSettingProps& a) { a.autoLaunch = false; });
  clock_.advance(200ms);
  setSetting([](models::AppSettingProps& a) { a.autoLaunch = true; });
  // The setting went on at 0 ms, off at 200 and on at 400. At 1000 ms the entry has been written
  // once, as on.
  clock_.advance(600ms);
  EXPECT_EQ(changes, 1);
  EXPECT_TRUE(service.isEnabled());
  // Already enabled: asked, not changed.
  manager_->setAutoLaunch(true);
  EXPECT_EQ(changes, 1);
#ifdef DESKTOP_FILE_VALIDATE
  QProcess validate;
  validate.start(QStringLiteral(DESKTOP_FILE_VALIDATE), {QString::fromStdString(service.entryPath().string())});
  ASSERT_TRUE(validate.waitForFinished(10000));
  EXPECT_EQ(validate.exitCode(), 0) << validate.readAllStandardOutput().toStdString();
#endif
}

TEST_F(WindowManagerTest, AFailingLaunchAtLoginServiceIsLoggedAndShownAndTheSettingStays) {
  makeManager([](bool) -> std::expected<void, std::string> { return std::unexpected(std::string("read-only")); });
  setSetting([](models::AppSettingProps& a) { a.autoLaunch = true; });
  clock_.advance(600ms);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].find("read-only"), std::string::npos);
  // The notice text must also stand in the log as a line of its own, word for word.
  EXPECT_EQ(count(notices[0]), 1);
  // The failure does not roll the setting back: it keeps what the user chose.
  EXPECT_TRUE(container_->read(state::appSettingProvider).autoLaunch);
}

// A termination signal reaches the manager as shouldTerminate on the event loop, and runs the exit once.
TEST_F(WindowManagerTest, ATerminationSignalRunsTheExit) {
  makeManager();
  window_ext::WindowExtSource source;
  // Must come before the raise, because the default action of SIGHUP ends the process.
  source.start();
  manager_->listenTo(source);
  int requests = 0;
  // Connected after the manager, since Qt calls directly connected slots in the order of
  // connection: by the time requests is 1, the manager has had its turn.
  QObject::connect(&source, &window_ext::WindowExtSource::shouldTerminate, [&] { ++requests; });
  ASSERT_EQ(::raise(SIGHUP), 0);
  EXPECT_TRUE(state::testing::waitUntil([&] { return requests == 1; }));
  EXPECT_EQ(exits, 1);
  EXPECT_EQ(count("shouldTerminate"), 1);
}

}  // namespace
}  // namespace tarvolen::shell
