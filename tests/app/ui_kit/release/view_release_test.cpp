// The release rule over every view type the kit's modules register: each made and destroyed 100 times leaves no
// animation or QML timer running, no Qt timer firing and no object behind in the trees the test can walk.
//
// What is seen, with public API only:
// - every QAbstractAnimation and every QML animation or Behavior, wherever it lives: they tick through the
//   animation driver, and the driver installed here reports whether any of them is still registered;
// - Qt timers (QTimer, startTimer) that fire within the watch window, by the timer events the application
//   delivers (an application-wide event filter), against the receivers seen before any view was made;
// - objects left under the host item, the application, the engine or the window, walked for QTimer::isActive and
//   for a "running" or "active" property that is true; this is the only probe that sees a QML Timer, which ticks
//   outside the driver.
// What is not seen: a QML Timer left running outside those trees, a Qt timer longer than the watch window that
// never fires in it, a parentless object that holds nothing running, and work outside Qt's timers (threads,
// sockets).
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QAnimationDriver>
#include <QBasicTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QMetaProperty>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QTimer>
#include <QtQml/QQmlExtensionPlugin>

Q_IMPORT_QML_PLUGIN(Tarvolen_UiKitPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_UiKit_ControlsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_UiKit_IconsPlugin)

namespace tarvolen::ui_kit {
namespace {

using namespace std::chrono_literals;

// Ticks animations on its own timer, so whether any is registered is readable.
class WatchedDriver : public QAnimationDriver {
 public:
  void start() override {
    QAnimationDriver::start();
    timer_.start(16, this);
    elapsed_.start();
  }
  void stop() override {
    timer_.stop();
    QAnimationDriver::stop();
  }
  qint64 elapsed() const override { return elapsed_.isValid() ? elapsed_.elapsed() : 0; }

 protected:
  void timerEvent(QTimerEvent* e) override {
    if (e->timerId() == timer_.timerId()) advance();
  }

 private:
  QBasicTimer timer_;
  QElapsedTimer elapsed_;
};

class TimerEvents : public QObject {
 public:
  std::set<const QObject*> receivers;
  bool eventFilter(QObject* o, QEvent* e) override {
    if (e->type() == QEvent::Timer) receivers.insert(o);
    return false;
  }
};

QGuiApplication& app() {
  static int argc = 1;
  static char name[] = "app_ui_kit_release_test";
  static char* argv[] = {name, nullptr};
  static QGuiApplication* a = new QGuiApplication(argc, argv);
  return *a;
}

void spin(std::chrono::milliseconds span) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < span.count()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

struct ViewType {
  QString uri;
  QString name;
};

// The module's types: its QML files from its qmldir, its C++ types from its qmltypes file.
std::vector<ViewType> typesOf(const QString& uri, const QString& dir) {
  std::vector<ViewType> out;
  QFile qmldir(dir + QStringLiteral("/qmldir"));
  EXPECT_TRUE(qmldir.open(QIODevice::ReadOnly)) << qmldir.fileName().toStdString();
  QString typeinfo;
  static const QRegularExpression fileType(QStringLiteral(R"(^(?:singleton\s+)?([A-Z]\w*)\s+[\d.]+\s+\S+\.qml$)"));
  for (const QByteArray& raw : qmldir.readAll().split('\n')) {
    const QString line = QString::fromUtf8(raw).trimmed();
    if (line.startsWith(QStringLiteral("typeinfo "))) typeinfo = line.mid(9).trimmed();
    if (line.startsWith(QStringLiteral("singleton "))) continue;
    if (const auto m = fileType.match(line); m.hasMatch()) out.push_back({uri, m.captured(1)});
  }
  if (!typeinfo.isEmpty()) {
    QFile types(dir + u'/' + typeinfo);
    EXPECT_TRUE(types.open(QIODevice::ReadOnly)) << types.fileName().toStdString();
    const QString text = QString::fromUtf8(types.readAll());
    const QRegularExpression exported(QStringLiteral("\"") + QRegularExpression::escape(uri) +
                                      QStringLiteral(R"(/([A-Z]\w*) [\d.]+")"));
    std::set<QString> seen;
    for (auto it = exported.globalMatch(text); it.hasNext();) {
      const QString name = it.next().captured(1);
      if (seen.insert(name).second) out.push_back({uri, name});
    }
  }
  return out;
}

std::vector<std::string> runningUnder(QObject* root) {
  std::vector<std::string> found;
  const std::function<void(QObject*)> walk = [&](QObject* o) {
    const QMetaObject* meta = o->metaObject();
    bool running = false;
    if (auto* timer = qobject_cast<QTimer*>(o)) running = timer->isActive();
    for (const char* name : {"running", "active"}) {
      const int i = meta->indexOfProperty(name);
      // A Loader's "active" says it loads, not that anything runs.
      if (i >= 0 && meta->property(i).typeId() == QMetaType::Bool && !o->inherits("QQuickLoader") &&
          meta->property(i).read(o).toBool())
        running = true;
    }
    if (auto* animation = qobject_cast<QAbstractAnimation*>(o))
      running = running || animation->state() == QAbstractAnimation::Running;
    if (running) found.push_back(std::string(meta->className()) + " " + o->objectName().toStdString());
    for (QObject* child : o->children()) walk(child);
    if (auto* item = qobject_cast<QQuickItem*>(o))
      for (QQuickItem* child : item->childItems())
        if (child->parent() != o) walk(child);
  };
  walk(root);
  return found;
}

TEST(ViewReleaseTest, EveryRegisteredViewTypeMadeAndDestroyed100TimesLeavesNothingRunning) {
  app();
  WatchedDriver driver;
  driver.install();
  TimerEvents timers;
  app().installEventFilter(&timers);

  QQmlEngine engine;
  engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
  QQuickWindow window;
  QQuickItem host(window.contentItem());
  host.setSize(QSizeF(400, 400));

  // Receivers that tick with no view made at all (the engine's own housekeeping).
  spin(300ms);
  const std::set<const QObject*> baseline = timers.receivers;

  std::vector<ViewType> all;
  for (const QString& entry : QString::fromUtf8(RELEASE_MODULES).split(u',', Qt::SkipEmptyParts)) {
    const auto parts = entry.split(u'=');
    ASSERT_EQ(parts.size(), 2);
    for (const ViewType& t : typesOf(parts[0], parts[1])) all.push_back(t);
  }
  ASSERT_GT(all.size(), 20u);

  int checked = 0;
  std::vector<std::string> unmade;
  for (const ViewType& t : all) {
    SCOPED_TRACE((t.uri + u' ' + t.name).toStdString());
    QQmlComponent component(&engine);
    component.setData(QStringLiteral("import QtQuick\nimport %1\n%2 {}\n").arg(t.uri, t.name).toUtf8(),
                      QUrl(QStringLiteral("qrc:/release/%1.qml").arg(t.name)));
    QObject* probe = component.isReady() ? component.create() : nullptr;
    // Types that cannot stand alone (required properties, uncreatable, not an object type).
    if (!probe) {
      unmade.push_back(t.name.toStdString());
      continue;
    }
    delete probe;
    for (int i = 0; i < 100; ++i) {
      QObject* made = component.create();
      ASSERT_TRUE(made);
      if (auto* item = qobject_cast<QQuickItem*>(made)) item->setParentItem(&host);
      // Every tenth one lives through a few frames, so what it starts has started.
      if (i % 10 == 0) spin(20ms);
      delete made;
    }
    timers.receivers.clear();
    spin(150ms);
    ++checked;
    EXPECT_FALSE(driver.isRunning()) << "an animation or QML timer still runs";
    for (const QObject* r : timers.receivers)
      EXPECT_TRUE(baseline.count(r) || r == &driver) << "a Qt timer still fires on " << r;
    EXPECT_TRUE(host.childItems().isEmpty());
    for (QObject* root : {static_cast<QObject*>(&host), static_cast<QObject*>(&app()),
                          static_cast<QObject*>(&engine), static_cast<QObject*>(window.contentItem())}) {
      for (const std::string& left : runningUnder(root)) ADD_FAILURE() << "still running: " << left;
    }
  }
  // The probes see what they claim: a live spinner runs the driver; a live QML timer (which the driver does not
  // show) is found by the walk; a Qt timer left behind fires into the filter.
  {
    QQmlComponent component(&engine);
    component.setData("import QtQuick\nimport Tarvolen.UiKit.Controls\nStarSpinner {}\n",
                      QUrl(QStringLiteral("qrc:/release/Live.qml")));
    std::unique_ptr<QObject> made(component.create());
    ASSERT_TRUE(made) << component.errorString().toStdString();
    spin(50ms);
    EXPECT_TRUE(driver.isRunning());
    made.reset();
    spin(50ms);
    EXPECT_FALSE(driver.isRunning());
  }
  {
    QQmlComponent component(&engine);
    component.setData("import QtQuick\nItem { Timer { running: true; repeat: true; interval: 20 } }\n",
                      QUrl(QStringLiteral("qrc:/release/Timer.qml")));
    auto* made = qobject_cast<QQuickItem*>(component.create());
    ASSERT_TRUE(made);
    made->setParentItem(&host);
    EXPECT_EQ(runningUnder(&host).size(), 1u);
    delete made;
  }
  {
    QTimer left;
    left.start(20);
    timers.receivers.clear();
    spin(100ms);
    EXPECT_TRUE(timers.receivers.count(&left));
  }

  std::string names;
  for (const auto& n : unmade) names += n + " ";
  std::printf("view types checked: %d of %zu; not made alone: %s\n", checked, all.size(), names.c_str());
  EXPECT_GT(checked, 20);
  app().removeEventFilter(&timers);
  driver.uninstall();
}

}  // namespace
}  // namespace tarvolen::ui_kit
