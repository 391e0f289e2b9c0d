// The one event-loop pump of the Qt tests: runs the application's event loop until a condition holds or a limit
// passes, or for a fixed time.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <chrono>
#include <functional>
#include <string>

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

// Turns the loop until `panel` (a stand-in panel) has had `n` requests to `path`: the application's requests go
// out from this thread, so a test that only waited would hold them back.
template <class Panel>
bool requestsArrive(const Panel& panel, const std::string& path, std::size_t n,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  return waitFor([&] { return panel.waitForRequests(path, n, std::chrono::milliseconds(0)); }, limit);
}

// Runs the loop for d.
inline void pump(std::chrono::milliseconds d) {
  waitFor([] { return false; }, d);
}

}  // namespace tarvolen::testing
