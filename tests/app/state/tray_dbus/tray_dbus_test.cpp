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
#include "tests/support/x_server.h"

namespace tarvolen::state {

// The watcher side of the StatusNotifierItem protocol, run in a process of its own (this program with
// "--watcher") as a desktop's is: the tray's calls to it block. Each registered item is written to stdout.
class FakeWatcher : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
  Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
  Q_PROPERTY(int ProtocolVersion READ protocolVersion)
  Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)

 public:
  bool hostRegistered() const { return true; }
  int protocolVersion() const { return 0; }
  QStringList items() const { return items_; }

 public slots:
  Q_SCRIPTABLE void RegisterStatusNotifierItem(const QString& service) {
    items_.push_back(service);
    std::printf("registered %s\n", qPrintable(service));
    std::fflush(stdout);
    emit StatusNotifierItemRegistered(service);
  }
  Q_SCRIPTABLE void RegisterStatusNotifierHost(const QString&) {}

 signals:
  Q_SCRIPTABLE void StatusNotifierItemRegistered(const QString& service);
  Q_SCRIPTABLE void StatusNotifierItemUnregistered(const QString& service);
  Q_SCRIPTABLE void StatusNotifierHostRegistered();

 private:
  QStringList items_;
};

namespace {

const QString kWatcher = QStringLiteral("org.kde.StatusNotifierWatcher");

bool pumpUntil(const std::function<bool()>& done) {
  QDeadlineTimer deadline(20000);
  while (!done() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  return done();
}

struct MenuNode {
  int id = 0;
  QVariantMap props;
  std::vector<MenuNode> children;
};

MenuNode readNode(const QDBusArgument& arg) {
  MenuNode n;
  arg.beginStructure();
  arg >> n.id >> n.props;
  arg.beginArray();
  while (!arg.atEnd()) {
    QDBusVariant v;
    arg >> v;
    n.children.push_back(readNode(v.variant().value<QDBusArgument>()));
  }
  arg.endArray();
  arg.endStructure();
  return n;
}

// A row as a tray host would draw it: "-" for a separator, "[label]" for a check box ("*" when checked),
// "label >" for a submenu. Hidden rows are left out.
std::vector<std::string> rows(const MenuNode& root) {
  std::vector<std::string> out;
  for (const MenuNode& c : root.children) {
    if (c.props.contains(QStringLiteral("visible")) && !c.props.value(QStringLiteral("visible")).toBool()) continue;
    if (c.props.value(QStringLiteral("type")).toString() == u"separator") {
      out.push_back("-");
      continue;
    }
    std::string label = c.props.value(QStringLiteral("label")).toString().toStdString();
    if (c.props.value(QStringLiteral("toggle-type")).toString() == u"checkmark") {
      const bool on = c.props.value(QStringLiteral("toggle-state")).toInt() == 1;
      label = "[" + label + (on ? "*" : "") + "]";
    }
    if (c.props.value(QStringLiteral("children-display")).toString() == u"submenu") label += " >";
    out.push_back(label);
  }
  return out;
}

class TrayDbusTest : public testing::StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    ASSERT_TRUE(bus().isConnected());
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
    actions.resumeRendering = [this] { log.push_back("resume"); };
    actions.scheduleRenderPause = [this] { log.push_back("pause"); };
    tray_ = std::make_unique<tray::QtTrayService>();
    listener_ = std::make_unique<TrayListener>(*container_, *tray_, std::move(actions), QStringLiteral(ASSET_DIR));
  }
  void TearDown() override {
    listener_.reset();
    tray_.reset();
    stopWatcher();
    StateTest::TearDown();
  }
  static QDBusConnection bus() { return QDBusConnection::sessionBus(); }
  void startWatcher() {
    items_.clear();
    watcher_ = std::make_unique<QProcess>();
    watcher_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QObject::connect(watcher_.get(), &QProcess::readyReadStandardOutput, [this, w = watcher_.get()] {
      while (w->canReadLine()) {
        const QString line = QString::fromUtf8(w->readLine()).trimmed();
        if (line.startsWith(u"registered ")) items_.push_back(line.mid(11));
      }
    });
    watcher_->start(QCoreApplication::applicationFilePath(), {QStringLiteral("--watcher")});
    ASSERT_TRUE(watcher_->waitForStarted(10000));
    ASSERT_TRUE(pumpUntil([] { return bus().interface()->isServiceRegistered(kWatcher).value(); }));
  }
  void stopWatcher() {
    if (!watcher_) return;
    watcher_->kill();
    watcher_->waitForFinished(10000);
    watcher_.reset();
    pumpUntil([] { return !bus().interface()->isServiceRegistered(kWatcher).value(); });
  }
  void run(bool on) {
    container_->notifier(runTimeProvider)->setState(on ? std::optional<std::int64_t>(0) : std::nullopt);
  }
  // The registered item's menu path, read from the item as a host does.
  QString menuPath(const QString& item) {
    QDBusMessage get = QDBusMessage::createMethodCall(item, QStringLiteral("/StatusNotifierItem"),
                                                      QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    get << QStringLiteral("org.kde.StatusNotifierItem") << QStringLiteral("Menu");
    QDBusMessage reply = bus().call(get, QDBus::BlockWithGui, 10000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
      lastError = reply.errorMessage().toStdString();
      return {};
    }
    return reply.arguments().at(0).value<QDBusVariant>().variant().value<QDBusObjectPath>().path();
  }
  std::optional<MenuNode> layout(const QString& item) {
    QDBusMessage call = QDBusMessage::createMethodCall(item, menuPath(item), QStringLiteral("com.canonical.dbusmenu"),
                                                       QStringLiteral("GetLayout"));
    call << 0 << -1 << QStringList();
    QDBusMessage reply = bus().call(call, QDBus::BlockWithGui, 10000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() < 2) {
      if (lastError.empty()) lastError = reply.errorMessage().toStdString();
      return std::nullopt;
    }
    return readNode(reply.arguments().at(1).value<QDBusArgument>());
  }
  // Rows, once the exported menu has caught up with `want`.
  std::vector<std::string> waitForRows(const QString& item, const std::vector<std::string>& want) {
    std::vector<std::string> got;
    pumpUntil([&] {
      if (auto l = layout(item)) got = rows(*l);
      return got == want;
    });
    return got;
  }
  int idOf(const QString& item, const std::string& label) {
    auto l = layout(item);
    if (!l) return -1;
    for (const MenuNode& c : l->children)
      if (c.props.value(QStringLiteral("label")).toString().toStdString() == label) return c.id;
    return -1;
  }

  std::unique_ptr<QProcess> watcher_;
  QStringList items_;
  std::unique_ptr<tray::QtTrayService> tray_;
  std::unique_ptr<TrayListener> listener_;
  ProviderContainer* container_ = nullptr;
  std::vector<bool> applied;
  std::vector<std::string> log;
  std::string lastError;
};

TEST_F(TrayDbusTest, TheWatcherGetsTheItemAndItsMenuFollowsTheConnection) {
  run(false);
  listener_->start();
  ASSERT_TRUE(pumpUntil([&] { return !items_.isEmpty(); }));
  const QString item = items_.front();
  const std::vector<std::string> off{"Show", "-", "[Rule*]", "[Global]", "-", "Copying environment variables >", "-",
                                     "Exit"};
  EXPECT_EQ(waitForRows(item, off), off) << lastError;
  run(true);
  const std::vector<std::string> on{"Show", "-", "[Rule*]", "[Global]", "-", "[TUN]", "[System proxy*]", "-",
                                    "Copying environment variables >", "-", "Exit"};
  EXPECT_EQ(waitForRows(item, on), on);
  container_->notifier(realTunEnableProvider)->setState(true);
  const std::vector<std::string> tun{"Show", "-", "[Rule*]", "[Global]", "-", "[TUN*]", "[System proxy*]", "-",
                                     "Copying environment variables >", "-", "Exit"};
  EXPECT_EQ(waitForRows(item, tun), tun);

  // The host clicks "System proxy": the switch runs with the negation of what it shows, then the pause is re-armed.
  const int id = idOf(item, "System proxy");
  ASSERT_GT(id, 0);
  QDBusMessage click = QDBusMessage::createMethodCall(item, menuPath(item), QStringLiteral("com.canonical.dbusmenu"),
                                                      QStringLiteral("Event"));
  click << id << QStringLiteral("clicked") << QVariant::fromValue(QDBusVariant(0)) << 0u;
  bus().call(click, QDBus::BlockWithGui, 10000);
  ASSERT_TRUE(pumpUntil([&] { return applied.size() == 1; }));
  EXPECT_EQ(applied, std::vector<bool>{false});
  EXPECT_EQ(log, (std::vector<std::string>{"resume", "pause"}));
  const std::vector<std::string> cleared{"Show", "-", "[Rule*]", "[Global]", "-", "[TUN*]", "[System proxy]", "-",
                                         "Copying environment variables >", "-", "Exit"};
  EXPECT_EQ(waitForRows(item, cleared), cleared);
}

TEST_F(TrayDbusTest, ARestartedWatcherGetsTheItemAgain) {
  listener_->start();
  ASSERT_TRUE(pumpUntil([&] { return !items_.isEmpty(); }));
  stopWatcher();
  startWatcher();
  ASSERT_TRUE(pumpUntil([&] { return !items_.isEmpty(); }));
  auto menu = layout(items_.front());
  ASSERT_TRUE(menu) << lastError;
  EXPECT_FALSE(rows(*menu).empty());
}

}  // namespace
}  // namespace tarvolen::state

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--watcher") {
    QCoreApplication app(argc, argv);
    tarvolen::state::FakeWatcher watcher;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.registerObject(QStringLiteral("/StatusNotifierWatcher"), &watcher, QDBusConnection::ExportAllContents) ||
        !bus.registerService(QStringLiteral("org.kde.StatusNotifierWatcher")))
      return 2;
    return app.exec();
  }
  // A private session bus, so that the test's watcher owns its name whatever the desktop runs.
  if (!qEnvironmentVariableIsSet("TARVOLEN_PRIVATE_BUS")) {
    ::setenv("TARVOLEN_PRIVATE_BUS", "1", 1);
    std::vector<char*> args{const_cast<char*>("dbus-run-session"), const_cast<char*>("--")};
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execv(DBUS_RUN_SESSION, args.data());
    std::perror("dbus-run-session");
    return 1;
  }
  tarvolen::testing::XServer x(XVFB, nullptr);
  if (!x.ok()) return 1;
  qputenv("QT_QPA_PLATFORM", "xcb");
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

#include "tray_dbus_test.moc"
