// The release rule's probes: each view type made and destroyed 100 times offscreen leaves no animation or QML
// timer running, no Qt timer firing, no object running in the trees the test can walk, and every signal of the
// long-lived objects (application, engine, window, the modules' singletons) with as many receivers as before.
//
// What is seen, with public API only:
// - every QAbstractAnimation and every QML animation or Behavior, wherever it lives: they tick through the
//   animation driver, and the driver installed here reports whether any of them is still registered;
// - Qt timers (QTimer, startTimer) that fire within the watch window (after the one-shot work a close posts has
//   run), by the timer events the application delivers (an application-wide event filter), against the receivers
//   seen before any view was made;
// - objects left under the host item, the application, the engine or the window, walked for QTimer::isActive and
//   for a "running" or "active" property that is true; this is the only probe that sees a QML Timer, which ticks
//   outside the driver;
// - connections left on the long-lived objects' signals (a JS connect() or a Connections never undone), counted
//   per signal after one made view has gone and again after the hundred.
// What is not seen: a QML Timer left running outside those trees, a Qt timer longer than the watch window that
// never fires in it, a parentless object that holds nothing running, and work outside Qt's timers (threads,
// sockets).
#pragma once

#include <cstdio>
#include <functional>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QAbstractAnimation>
#include <QAnimationDriver>
#include <QBasicTimer>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QMetaMethod>
#include <QMetaProperty>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QTimer>
#include <QtQml/qqml.h>

namespace tarvolen::testing::release {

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
  std::map<const QObject*, std::string> names;  // told when one fires where it should not
  bool eventFilter(QObject* o, QEvent* e) override {
    // A bare parentless QObject is no view's: QML makes none, and the views' C++ states time with QTimer. The state's
    // own background work ticks on one now and then, longer apart than a baseline can wait for.
    if (e->type() == QEvent::Timer && !o->parent() && o->metaObject() == &QObject::staticMetaObject) return false;
    // Qt's process-wide image cache sweeps the images nobody shows any more on its own timer, started by the first
    // view that drops one; no view owns it.
    if (e->type() == QEvent::Timer && std::strcmp(o->metaObject()->className(), "QQuickPixmapStore") == 0) return false;
    if (e->type() == QEvent::Timer && receivers.insert(o).second) {
      std::string name = o->metaObject()->className();
      for (QObject* p = o->parent(); p; p = p->parent()) name += std::string(" in ") + p->metaObject()->className();
      names[o] = name;
    }
    return false;
  }
};

inline void spin(std::chrono::milliseconds span) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < span.count()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

struct ViewType {
  QString uri;
  QString name;
  bool singleton = false;
};

// The module's types: its QML files from its qmldir, its C++ types from its qmltypes file.
inline std::vector<ViewType> typesOf(const QString& uri, const QString& dir) {
  std::vector<ViewType> out;
  QFile qmldir(dir + QStringLiteral("/qmldir"));
  EXPECT_TRUE(qmldir.open(QIODevice::ReadOnly)) << qmldir.fileName().toStdString();
  QString typeinfo;
  static const QRegularExpression fileType(QStringLiteral(R"(^(singleton\s+)?([A-Z]\w*)\s+[\d.]+\s+\S+\.qml$)"));
  for (const QByteArray& raw : qmldir.readAll().split('\n')) {
    const QString line = QString::fromUtf8(raw).trimmed();
    if (line.startsWith(QStringLiteral("typeinfo "))) typeinfo = line.mid(9).trimmed();
    if (const auto m = fileType.match(line); m.hasMatch())
      out.push_back({uri, m.captured(2), !m.captured(1).isEmpty()});
  }
  if (!typeinfo.isEmpty()) {
    QFile types(dir + u'/' + typeinfo);
    EXPECT_TRUE(types.open(QIODevice::ReadOnly)) << types.fileName().toStdString();
    const QString text = QString::fromUtf8(types.readAll());
    // One Component block per C++ type: its exports, and whether it is a singleton.
    const QRegularExpression exported(QStringLiteral("\"") + QRegularExpression::escape(uri) +
                                      QStringLiteral(R"(/([A-Z]\w*) [\d.]+")"));
    std::set<QString> seen;
    for (const QString& block : text.split(QStringLiteral("Component {"))) {
      const bool singleton = block.contains(QStringLiteral("isSingleton: true"));
      for (auto it = exported.globalMatch(block); it.hasNext();) {
        const QString name = it.next().captured(1);
        if (seen.insert(name).second) out.push_back({uri, name, singleton});
      }
    }
  }
  return out;
}

inline std::vector<std::string> runningUnder(QObject* root) {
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

// QObject::receivers is protected; a pointer to it named through a subclass is not.
struct ReceiversAccess : QObject {
  using QObject::receivers;
};

// Receivers per signal of every object under `roots` (and the roots), keyed by object and signal.
class ListenerCounts {
 public:
  struct Key {
    QPointer<QObject> object;
    const QObject* address;
    int method;
    bool operator<(const Key& o) const { return address != o.address ? address < o.address : method < o.method; }
  };
  static ListenerCounts of(const std::vector<QObject*>& roots) {
    ListenerCounts out;
    std::set<QObject*> done;
    const std::function<void(QObject*)> walk = [&](QObject* o) {
      if (!o || !done.insert(o).second) return;
      const QMetaObject* meta = o->metaObject();
      for (int m = 0; m < meta->methodCount(); ++m) {
        const QMetaMethod method = meta->method(m);
        if (method.methodType() != QMetaMethod::Signal) continue;
        const QByteArray signature = QByteArray("2") + method.methodSignature();
        const int n = (o->*(&ReceiversAccess::receivers))(signature.constData());
        out.counts_[Key{o, o, m}] = {n, std::string(meta->className()) + "::" + method.methodSignature().toStdString()};
      }
      for (QObject* child : o->children()) walk(child);
    };
    for (QObject* root : roots) walk(root);
    return out;
  }
  // The signals, on objects alive in both, whose receivers differ from `before`.
  std::vector<std::string> changedSince(const ListenerCounts& before) const {
    std::vector<std::string> out;
    for (const auto& [key, now] : counts_) {
      auto it = before.counts_.find(key);
      if (it == before.counts_.end() || !key.object || !it->first.object) continue;
      if (it->second.second != now.second) continue;  // another object at the same address
      if (it->second.first != now.first)
        out.push_back(now.second + " " + std::to_string(it->second.first) + " -> " + std::to_string(now.first));
    }
    return out;
  }

 private:
  std::map<Key, std::pair<int, std::string>> counts_;
};

// The bench the view types are made on: an installed driver, the timer filter, an engine and a window with a host
// item. `longLived` gives the objects whose signals must keep their receivers (the singletons, the state's).
class ReleaseBench {
 public:
  ReleaseBench() {
    driver.install();
    QCoreApplication::instance()->installEventFilter(&timers);
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    host.setParentItem(window.contentItem());
    host.setSize(QSizeF(400, 400));
  }
  ~ReleaseBench() {
    QCoreApplication::instance()->removeEventFilter(&timers);
    driver.uninstall();
  }

  // Receivers that tick before any view is made (the engine's own housekeeping, the state's timers).
  void takeBaseline() {
    timers.receivers.clear();
    spin(1000ms);
    baseline = timers.receivers;
  }

  std::vector<QObject*> longLivedRoots() {
    std::vector<QObject*> roots{QCoreApplication::instance(), &engine, &window, window.contentItem()};
    for (QObject* o : longLived) roots.push_back(o);
    return roots;
  }

  // Makes `qml` once (false, with `error` told, when it cannot be made), then 100 times more, and checks the rule.
  bool check(const QString& name, const QByteArray& qml, std::string& error) {
    QQmlComponent component(&engine);
    component.setData(qml, QUrl(QStringLiteral("qrc:/release/%1.qml").arg(name)));
    QObject* probe = component.isReady() ? component.create() : nullptr;
    if (!probe) {
      error = component.errorString().toStdString();
      return false;
    }
    if (auto* item = qobject_cast<QQuickItem*>(probe)) item->setParentItem(&host);
    spin(20ms);
    delete probe;
    spin(20ms);
    const ListenerCounts before = ListenerCounts::of(longLivedRoots());
    for (int i = 0; i < 100; ++i) {
      QObject* made = component.create();
      EXPECT_TRUE(made);
      if (!made) return true;
      if (auto* item = qobject_cast<QQuickItem*>(made)) item->setParentItem(&host);
      // Every tenth one lives through a few frames, so what it starts has started.
      if (i % 10 == 0) spin(20ms);
      delete made;
    }
    // The one-shot work a close posts (the state's release of what nobody listens to any more) runs first.
    spin(50ms);
    timers.receivers.clear();
    spin(150ms);
    EXPECT_FALSE(driver.isRunning()) << "an animation or QML timer still runs";
    for (const QObject* r : timers.receivers)
      EXPECT_TRUE(baseline.count(r) || r == &driver) << "a Qt timer still fires on " << timers.names[r];
    EXPECT_TRUE(host.childItems().isEmpty());
    for (QObject* root : {static_cast<QObject*>(&host), static_cast<QObject*>(QCoreApplication::instance()), static_cast<QObject*>(&engine),
                          static_cast<QObject*>(window.contentItem())}) {
      for (const std::string& left : runningUnder(root)) ADD_FAILURE() << "still running: " << left;
    }
    for (const std::string& changed : ListenerCounts::of(longLivedRoots()).changedSince(before))
      ADD_FAILURE() << "listeners changed: " << changed;
    return true;
  }

  // The probes see what they claim: a live animation runs the driver; a live QML timer (which the driver does not
  // show) is found by the walk; a Qt timer left behind fires into the filter; a connection left on a long-lived
  // object changes its count.
  void proveProbes(const QByteArray& liveAnimation) {
    {
      QQmlComponent component(&engine);
      component.setData(liveAnimation, QUrl(QStringLiteral("qrc:/release/Live.qml")));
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
    {
      const ListenerCounts before = ListenerCounts::of(longLivedRoots());
      QObject receiver;
      QObject::connect(&window, &QQuickWindow::widthChanged, &receiver, [] {});
      const auto changed = ListenerCounts::of(longLivedRoots()).changedSince(before);
      ASSERT_EQ(changed.size(), 1u);
      EXPECT_EQ(changed[0].rfind("QQuickWindow", 0), 0u) << changed[0];
    }
  }

  WatchedDriver driver;
  TimerEvents timers;
  std::set<const QObject*> baseline;
  std::vector<QObject*> longLived;
  QQmlEngine engine;
  QQuickWindow window;
  QQuickItem host;
};

// The long-lived instances of the singletons among `types`, made in `engine` by a reader that names each.
inline std::vector<QObject*> singletonsOf(QQmlEngine& engine, const std::vector<ViewType>& types) {
  std::vector<QObject*> out;
  for (const ViewType& t : types) {
    if (!t.singleton) continue;
    QQmlComponent reader(&engine);
    reader.setData(QStringLiteral("import QtQuick\nimport %1\nQtObject { readonly property QtObject it: %2 }\n")
                       .arg(t.uri, t.name)
                       .toUtf8(),
                   QUrl(QStringLiteral("qrc:/release/singleton_%1.qml").arg(t.name)));
    std::unique_ptr<QObject> made(reader.create());
    if (QObject* it = made ? made->property("it").value<QObject*>() : nullptr)
      out.push_back(it);
    else
      ADD_FAILURE() << "singleton " << t.name.toStdString() << ": " << reader.errorString().toStdString();
  }
  return out;
}

}  // namespace tarvolen::testing::release
