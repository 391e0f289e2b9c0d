// The window-extension events of the desktop: a termination request (SIGTERM, SIGINT, SIGHUP or the session's
// logout), sleep and wake (logind's PrepareForSleep, when a system bus exists) and a tray host appearing (a
// StatusNotifierWatcher on the session bus). All signals arrive on the UI thread.
#pragma once

#include <memory>

#include <QObject>

namespace tarvolen::window_ext {

class WindowExtSource : public QObject {
  Q_OBJECT

 public:
  explicit WindowExtSource(QObject* parent = nullptr);
  ~WindowExtSource() override;

  // Installs the signal handlers (once per process) and connects to the buses that exist; what is missing is
  // skipped.
  void start();

 signals:
  void taskbarCreated();
  void shouldTerminate();
  void systemSleep();
  void systemWake();

 private slots:
  void prepareForSleep(bool sleeping);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvolen::window_ext
