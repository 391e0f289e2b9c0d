// The one event-loop pump of the Qt tests: runs the application's event loop until a condition holds or a limit
// passes, or for a fixed time.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <chrono>
#include <functional>

namespace tarvolen::testing {

// False when the limit passed first.
inline bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > limit.count()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

// Runs the loop for d.
inline void pump(std::chrono::milliseconds d) {
  waitFor([] { return false; }, d);
}

}  // namespace tarvolen::testing
