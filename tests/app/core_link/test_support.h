// Shared pieces of the core link tests: the application object, captured log lines, a transport the test drives
// by hand, and running tasks on a virtual clock.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/json.hpp>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QCoro/QCoroTask>
#include <QElapsedTimer>

#include <gtest/gtest.h>

#include "app/core_link/core_controller.h"
#include "app/core_link/core_event_handler.h"
#include "app/core_link/core_notices.h"
#include "app/state/logger/app_logger.h"
#include "app/state/utils/clock.h"
#include "platform/ipc/pipe_transport.h"

namespace tarvolen::corelink::testing {

inline void ensureApp() {
  if (QCoreApplication::instance()) return;
  static int argc = 1;
  static char name[] = "app_core_link_test";
  static char* argv[] = {name, nullptr};
  new QCoreApplication(argc, argv);
}

// Runs the UI loop until `done` holds; false after 10 s.
inline bool waitUntil(const std::function<bool()>& done, int limitMs = 10000) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > limitMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// No child of this process is left, running or unreaped.
inline bool noChildren() {
  QDir proc(QStringLiteral("/proc"));
  const QString self = QString::number(::getpid());
  for (const QString& entry : proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    bool isPid = false;
    entry.toLongLong(&isPid);
    if (!isPid) continue;
    QFile stat(proc.filePath(entry + QStringLiteral("/stat")));
    if (!stat.open(QIODevice::ReadOnly)) continue;
    const QString text = QString::fromLatin1(stat.readAll());
    const auto fields = text.mid(text.lastIndexOf(u')') + 2).split(u' ');
    if (fields.size() > 1 && fields[1] == self) return false;
  }
  return true;
}

inline void pump() {
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

// The result of a task, running the UI loop (10 s at most) until it is done; rethrows its failure. (QCoro's
// waitFor never returns from a task that failed.)
template <class T>
T resultOf(QCoro::Task<T>& task) {
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
  std::exception_ptr error;
  bool done = false;
  [](QCoro::Task<T>& t, auto& v, std::exception_ptr& e, bool& d) -> QCoro::Task<void> {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await t;
        v.emplace(true);
      } else {
        v.emplace(co_await t);
      }
    } catch (...) {
      e = std::current_exception();
    }
    d = true;
  }(task, value, error, done);
  EXPECT_TRUE(waitUntil([&] { return done; })) << "the task did not finish";
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) return std::move(*value);
}

// The application log lines written while it lives.
class LogCapture {
 public:
  struct Line {
    models::LogLevel level;
    std::string text;
  };
  LogCapture() {
    auto& logger = state::AppLogger::instance();
    logger.setConsole([](const QString&) {});
    logger.attachLogList([] { return true; }, [this](const models::Log& l) { lines.push_back({l.logLevel, l.payload}); });
  }
  ~LogCapture() { state::AppLogger::instance().attachLogList(nullptr, nullptr); }
  // Lines that start with "[APP] " + `prefix`.
  std::vector<Line> starting(const std::string& prefix) const {
    std::vector<Line> out;
    for (const auto& l : lines)
      if (l.text.rfind("[APP] " + prefix, 0) == 0) out.push_back(l);
    return out;
  }
  std::vector<Line> lines;
};

// A transport whose events the test sends and whose frames it reads.
class FakeTransport final : public ipc::PipeTransport {
 public:
  void startServer(const QString& pipeName, ipc::TransportSink s) override {
    started.push_back(pipeName);
    sink = std::move(s);
  }
  bool sendFrame(const QByteArray& message) override {
    frames.push_back(message.toStdString());
    return sendResult;
  }
  void stopServer() override { ++stops; }

  void event(ipc::TransportEventKind kind, QByteArray payload = {}) {
    ASSERT_TRUE(sink);
    sink(ipc::TransportEvent{static_cast<std::uint8_t>(kind), std::move(payload)});
  }
  void data(const std::string& text) { event(ipc::TransportEventKind::data, QByteArray::fromStdString(text)); }
  // The request of a sent frame.
  boost::json::object frame(std::size_t i) const { return boost::json::parse(frames.at(i)).as_object(); }
  std::string idOf(std::size_t i) const { return std::string(frame(i).at("id").as_string()); }
  // A reply to sent frame `i`.
  void reply(std::size_t i, const std::string& dataJson, int code = 0) {
    const auto f = frame(i);
    data("{\"method\":\"" + std::string(f.at("method").as_string()) + "\",\"data\":" + dataJson + ",\"id\":\"" +
         idOf(i) + "\",\"code\":" + std::to_string(code) + "}");
  }

  std::vector<QString> started;
  ipc::TransportSink sink;
  std::vector<std::string> frames;
  bool sendResult = true;
  int stops = 0;
};

struct RecordedNotice {
  QString text;
  std::optional<NoticeAction> action;
};

class RecordingNotices final : public NoticeSink {
 public:
  void showNotice(const QString& text, std::optional<NoticeAction> action) override {
    notices.push_back({text, std::move(action)});
  }
  void showConfirmDialog(const QString& title, const QString& message) override {
    dialogs.emplace_back(title, message);
  }
  std::vector<RecordedNotice> notices;
  std::vector<std::pair<QString, QString>> dialogs;
};

// Every event as "type: payload".
class RecordingListener : public CoreEventListener {
 public:
  void onLog(const models::Log& entry) override {
    got.push_back("log: " + std::string(models::valueName(entry.logLevel)) + " " + entry.payload);
  }
  void onDelay(const models::Delay& d) override {
    got.push_back("delay: " + d.name + " " + std::to_string(d.value.value_or(-2)));
  }
  void onRequest(const models::TrackerInfo& r) override {
    got.push_back("request: " + r.id);
    requests.push_back(r);
  }
  void onLoaded(const std::string& name) override { got.push_back("loaded: " + name); }
  void onCrash(const std::string& reason) override { got.push_back("crash: " + reason); }
  void setUpdating(const QString& key, bool updating) override {
    got.push_back("updating: " + key.toStdString() + (updating ? " true" : " false"));
  }
  std::vector<std::string> got;
  std::vector<models::TrackerInfo> requests;
};

// A controller on a hand-driven transport and a virtual clock, its endpoint started and the core connected.
class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ensureApp();
    controller_.emplace(transport_, events_, clock_, QStringLiteral("\\\\.\\pipe\\tarvolenCore_test"));
    transport_.event(ipc::TransportEventKind::ready);
    ASSERT_TRUE(controller_->endpointStart()->isCompleted());
    events_.addListener(&listener_);
  }
  void TearDown() override {
    // Every timer runs out, so no coroutine is left suspended.
    clock_.advance(std::chrono::seconds(400));
    pump();
    events_.removeListener(&listener_);
    controller_.reset();
  }
  void connect() { transport_.event(ipc::TransportEventKind::connected); }

  LogCapture log_;
  state::VirtualClock clock_;
  FakeTransport transport_;
  RecordingNotices notices_;
  CoreEventHandler events_{&notices_};
  RecordingListener listener_;
  std::optional<CoreController> controller_;
};

}  // namespace tarvolen::corelink::testing
