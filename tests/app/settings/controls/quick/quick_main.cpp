// The shared controls under Qt Quick Test, with the modules they stand on linked in, and an animation clock the
// tests can stop and move by hand (`animationClock`).
#include <memory>

#include <QAnimationDriver>
#include <QElapsedTimer>
#include <QQmlContext>
#include <QQmlEngine>
#include <QTimer>
#include <QtQml/QQmlExtensionPlugin>
#include <QtQuickTest/quicktest.h>

Q_IMPORT_QML_PLUGIN(Tarvolen_ControlsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_UiKitPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_UiKit_ControlsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_StylePlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_StatePlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_UiKit_IconsPlugin)

// Real time until frozen; frozen, animations move only by advanceBy(ms). Resuming goes on from the frozen time.
// Like Qt's own driver, elapsed() counts from the driver's start.
class AnimationClock : public QAnimationDriver {
  Q_OBJECT

 public:
  AnimationClock() {
    real_.start();
    tick_.setInterval(16);
    connect(&tick_, &QTimer::timeout, this, [this] { advance(); });
  }
  qint64 elapsed() const override { return now() - startedAt_; }
  Q_INVOKABLE void freeze() {
    if (frozen_) return;
    frozenAt_ = now();
    frozen_ = true;
  }
  Q_INVOKABLE void advanceBy(int ms) {
    if (!frozen_) return;
    frozenAt_ += ms;
    advance();
  }
  Q_INVOKABLE void resume() {
    if (!frozen_) return;
    offset_ = frozenAt_ - real_.elapsed();
    frozen_ = false;
  }

 protected:
  void start() override {
    startedAt_ = now();
    QAnimationDriver::start();
    tick_.start();
  }
  void stop() override {
    tick_.stop();
    QAnimationDriver::stop();
  }

 private:
  qint64 now() const { return frozen_ ? frozenAt_ : offset_ + real_.elapsed(); }

  QElapsedTimer real_;
  QTimer tick_;
  bool frozen_ = false;
  qint64 frozenAt_ = 0;
  qint64 offset_ = 0;
  qint64 startedAt_ = 0;
};

class Setup : public QObject {
  Q_OBJECT
 public slots:
  void qmlEngineAvailable(QQmlEngine* engine) {
    engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
    if (!clock_) {
      clock_ = std::make_unique<AnimationClock>();
      clock_->install();
    }
    engine->rootContext()->setContextProperty(QStringLiteral("animationClock"), clock_.get());
  }

 private:
  std::unique_ptr<AnimationClock> clock_;
};

QUICK_TEST_MAIN_WITH_SETUP(app_settings_controls_quick_test, Setup)

#include "quick_main.moc"
