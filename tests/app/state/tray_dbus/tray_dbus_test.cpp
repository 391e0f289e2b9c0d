// The tray over D-Bus: a StatusNotifierWatcher of the test's own receives the item, reads its menu through
// dbusmenu and clicks an entry, as a desktop's tray host does.
#include <unistd.h>

#include <QApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QProcess>

#include <gtest/gtest.h>

#include "app/state/listeners/quick_actions.h"
#include "app/state/listeners/tray_listener.h"
#include "app/state/providers/app_state.h"
#include "app/state/providers/other_state.h"
#include "app/state/providers/run_state.h"
#include "app/state/providers/settings.h"
#include "platform/tray/qt_tray_service.h"
#include "tests/app/state/providers/providers_test_support.h"
#include "tests/support/tray_host.h"
#include "tests/support/x_server.h"

namespace tarvolen::state {

namespace {

// Ownership of this bus name is how the fixture tells that the watcher process is ready or gone.
const QString kWatcher = QStringLiteral("org.kde.StatusNotifierWatcher");

// Runs the event loop in slices of at most 50 ms until done() holds or 20 s have passed. done() is
// asked once more at the end, so it must bear being called again after it has returned true.
bool pumpUntil(const std::function<bool()>& done) {
  QDeadlineTimer deadline(20000);
  while (!done() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  return done();
}

class TrayDbusTest : public testing::StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    ASSERT_TRUE(bus().isConnected());
    // The watcher owns its name before the tray service is created, so the item has a host to
    // register with.
    startWatcher();
    models::Config config;
    config.patchVexloConfig = config.patchVexloConfig.copyWith([](models::PatchVexloConfig& p) {
      p.mixedPort = 7890;
      p.mode = models::Mode::rule;
    });
    container_ = &startup(config);
    TrayActions actions;
    actions.toggleSystemProxy = [this] {
      // What the host wires: applySystemProxy with the negation of what the switches show.
      applied.push_back(!container_->read(systemProxyDisplayEnabledProvider));
      toggleSystemProxy(*container_);
    };
    actions.toggleTun = [this] { log.push_back("tun"); };
    // Resume, pause and TUN share one log, so a test can check their order as well as their
    // presence.
    actions.resumeRendering = [this] { log.push_back("resume"); };
    actions.scheduleRenderPause = [this] { log.push_back("pause"); };
    tray_ = std::make_unique<tray::QtTrayService>();
    listener_ = std::make_unique<TrayListener>(*container_, *tray_, std::move(actions), QStringLiteral(ASSET_DIR));
  }
  void TearDown() override {
    // The listener was built on *tray_, so it goes before the service. The watcher stays up until
    // both are gone, and the base fixture is torn down last.
    listener_.reset();
    tray_.reset();
    stopWatcher();
    StateTest::TearDown();
  }
  static QDBusConnection bus() { return QDBusConnection::sessionBus(); }
  void startWatcher() {
    // Emptied so that a wait after a restart cannot be met by an item the previous watcher
    // reported.
    items_.clear();
    watcher_ = std::make_unique<QProcess>();
    // Stderr passes through to the test's own output, while stdout stays piped because the
    // registrations are read from it.
    watcher_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // A read may end in the middle of a line, so only complete lines are taken and the rest waits
    // for the next signal.
    QObject::connect(watcher_.get(), &QProcess::readyReadStandardOutput, [this, w = watcher_.get()] {
      while (w->canReadLine()) {
        const QString line = QString::fromUtf8(w->readLine()).trimmed();
        // The prefix with its space is 11 characters long, so "registered abc" leaves "abc".
        if (line.startsWith(u"registered ")) items_.push_back(line.mid(11));
      }
    });
    // Starts this same binary again; main() sees the argument and runs the watcher instead of the
    // tests. The child inherits the environment and so joins the same session bus.
    watcher_->start(QCoreApplication::applicationFilePath(), {QStringLiteral("--watcher")});
    ASSERT_TRUE(watcher_->waitForStarted(10000));
    // A started process has not necessarily claimed its name yet, so the bus itself is asked.
    ASSERT_TRUE(pumpUntil([] { return bus().interface()->isServiceRegistered(kWatcher).value(); }));
  }
  // Does nothing when no watcher is held. After the kill it also waits for the bus to drop the
  // name; otherwise the readiness check of a following startWatcher() could be met by the old
  // owner.
  void stopWatcher() {
    if (!watcher_) return;
    watcher_->kill();
    watcher_->waitForFinished(10000);
    watcher_.reset();
    pumpUntil([] { return !bus().interface()->isServiceRegistered(kWatcher).value(); });
  }
  // A run time of 0 already counts as running; stopped is the absence of a value.
  void run(bool on) {
    container_->notifier(runTimeProvider)->setState(on ? std::optional<std::int64_t>(0) : std::nullopt);
  }
  std::optional<tarvolen::testing::MenuNode> layout(const QString& item) {
    QDBusConnection b = bus();
    return tarvolen::testing::trayMenuLayout(b, item);
  }
  // Rows, once the exported menu has caught up with `want`.
  std::vector<std::string> waitForRows(const QString& item, const std::vector<std::string>& want) {
    // Keeps the last layout that could be read, so after a timeout the caller's comparison prints
    // the rows actually seen.
    std::vector<std::string> got;
    pumpUntil([&] {
      if (auto l = layout(item)) got = tarvolen::testing::trayMenuRows(*l);
      return got == want;
    });
    return got;
  }
  // Gives -1 when the menu could not be read.
  int idOf(const QString& item, const std::string& label) {
    auto l = layout(item);
    return l ? tarvolen::testing::trayMenuId(*l, label) : -1;
  }

  std::unique_ptr<QProcess> watcher_;
  QStringList items_;
  std::unique_ptr<tray::QtTrayService> tray_;
  std::unique_ptr<TrayListener> listener_;
  ProviderContainer* container_ = nullptr;
  std::vector<bool> applied;
  std::vector<std::string> log;
};

TEST_F(TrayDbusTest, TheWatcherGetsTheItemAndItsMenuFollowsTheConnection) {
  run(false);
  listener_->start();
  ASSERT_TRUE(pumpUntil([&] { return !items_.isEmpty(); }));
  const QString item = items_.front();
  // While stopped, the menu lacks the TUN and system proxy rows together with their separator.
  const std::vector<std::string> off{"Show", "-", "[Rule*]", "[Global]", "-", "Copying environment variables >", "-",
                                     "Exit"};
  EXPECT_EQ(waitForRows(item, off), off);
  run(true);
  const std::vector<std::string> on{"Show", "-", "[Rule*]", "[Global]", "-", "[TUN]", "[System proxy*]", "-",
                                    "Copying environment variables >", "-", "Exit"};
  EXPECT_EQ(waitForRows(item, on), on);
  // Set on the provider rather than by a click, so toggleTun does not run and "tun" stays out of
  // the log checked below.
  container_->notifier(realTunEnableProvider)->setState(true);
  const std::vector<std::string> tun{"Show", "-", "[Rule*]", "[Global]", "-", "[TUN*]", "[System proxy*]", "-",
                                     "Copying environment variables >", "-", "Exit"};
  EXPECT_EQ(waitForRows(item, tun), tun);

  // The host clicks "System proxy": the switch runs with the negation of what it shows, then the pause is re-armed.
  const int id = idOf(item, "System proxy");
  // Id 0 is the root of a dbusmenu, so an entry's id has to be above it.
  ASSERT_GT(id, 0);
  QDBusConnection b = bus();
  tarvolen::testing::clickTrayMenu(b, item, id);
  ASSERT_TRUE(pumpUntil([&] { return applied.size() == 1; }));
  // The row was starred, so the display provider read true and its negation, false, is recorded.
  EXPECT_EQ(applied, std::vector<bool>{false});
  EXPECT_EQ(log, (std::vector<std::string>{"resume", "pause"}));
  const std::vector<std::string> cleared{"Show", "-", "[Rule*]", "[Global]", "-", "[TUN*]", "[System proxy]", "-",
                                         "Copying environment variables >", "-", "Exit"};
  EXPECT_EQ(waitForRows(item, cleared), cleared);
}

// The tray and listener live on across the restart; nothing here calls start() a second time, so
// the second registration has to come from the tray noticing the new watcher.
TEST_F(TrayDbusTest, ARestartedWatcherGetsTheItemAgain) {
  listener_->start();
  ASSERT_TRUE(pumpUntil([&] { return !items_.isEmpty(); }));
  stopWatcher();
  startWatcher();
  ASSERT_TRUE(pumpUntil([&] { return !items_.isEmpty(); }));
  auto menu = layout(items_.front());
  ASSERT_TRUE(menu);
  EXPECT_FALSE(tarvolen::testing::trayMenuRows(*menu).empty());
}

}  // namespace
}  // namespace tarvolen::state

// Plays three roles. With --watcher it is the tray host; without the marker variable it replaces
// itself with a copy run under a private bus; with the variable set it runs the tests. The marker
// keeps the copy from relaunching once more.
int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--watcher") {
    // The watcher in a process of its own, as a desktop's is: the tray's calls to it block. Each registered
    // item is written to stdout.
    QCoreApplication app(argc, argv);
    tarvolen::testing::TrayWatcher watcher;
    watcher.onRegistered = [](const QString& item) {
      std::printf("registered %s\n", qPrintable(item));
      // Stdout is a pipe here and therefore buffered in blocks; without the flush the line would
      // not reach the waiting test.
      std::fflush(stdout);
    };
    if (!watcher.start(QDBusConnection::sessionBus())) return 2;
    return app.exec();
  }
  // A private session bus, so that the test's watcher owns its name whatever the desktop runs.
  if (!qEnvironmentVariableIsSet("TARVOLEN_PRIVATE_BUS")) {
    ::setenv("TARVOLEN_PRIVATE_BUS", "1", 1);
    // Builds "dbus-run-session -- <this binary> <its arguments>"; the "--" ends the tool's own
    // options, so test flags pass through untouched.
    std::vector<char*> args{const_cast<char*>("dbus-run-session"), const_cast<char*>("--")};
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    // execv() finds the end of the arguments by this null.
    args.push_back(nullptr);
    ::execv(DBUS_RUN_SESSION, args.data());
    // Reached only if execv() failed, as on success it does not return.
    std::perror("dbus-run-session");
    return 1;
  }
  // Declared before the application so that the X server outlives it.
  tarvolen::testing::XServer x(XVFB, nullptr);
  if (!x.ok()) return 1;
  // Qt picks its platform plugin while QApplication is constructed, so this has to come first.
  qputenv("QT_QPA_PLATFORM", "xcb");
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

