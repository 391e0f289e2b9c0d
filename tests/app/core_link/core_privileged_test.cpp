// The privileged start (helper service, then the elevated fallback) and the stop of an elevated core, with a
// stand-in helper on 127.0.0.1, a fake launcher and a hand-driven pipe, on a virtual clock.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <QThread>

#include "app/core_link/core_client.h"
#include "app/core_link/helper_client.h"
#include "app/core_link/random_id.h"
#include "tests/app/core_link/test_support.h"

namespace tarvolen::corelink {
namespace {

using namespace std::chrono_literals;
using S = CoreFailureStage;
using service::WindowsHelperServiceStatus;

// Every server it starts reports ready on the next loop turn; the test connects clients by hand.
class AutoReadyTransport final : public ipc::PipeTransport {
 public:
  // The ready event is queued, so the caller gets it only after this call has returned. The lambda
  // keeps its own run number: if a start makes runs 1 and a stop makes it 2 before the loop turns,
  // 1 no longer matches and the stale ready is dropped.
  void startServer(const QString& pipeName, ipc::TransportSink s) override {
    started.push_back(pipeName);
    sink = std::move(s);
    const auto run = ++runs;
    QMetaObject::invokeMethod(
        &context, [this, run] { if (run == runs && sink) sink({0, {}}); }, Qt::QueuedConnection);
  }
  // Accepts every frame and answers none, so a request made through this transport ends only by a
  // hand-fed event or by the controller's own time limit.
  bool sendFrame(const QByteArray& message) override {
    frames.push_back(message.toStdString());
    return true;
  }
  // Raising the run number here cancels a ready that is still queued. Without a sink, event() does
  // nothing until the next start.
  void stopServer() override {
    ++runs;
    ++stops;
    sink = nullptr;
  }
  std::optional<std::uint32_t> peerUid() const override { return uid; }
  // Delivers on the caller's stack, unlike the queued ready, so the controller has handled the
  // event when this returns unless it defers work itself.
  void event(ipc::TransportEventKind kind) {
    if (sink) sink({static_cast<std::uint8_t>(kind), {}});
  }
  // Each comparison adds 0 or 1. The frames are never cleared, so the count covers the whole test,
  // and a frame without a string "method" would throw here.
  int shutdownsSent() const {
    int n = 0;
    for (const auto& f : frames) n += boost::json::parse(f).at("method").as_string() == "shutdown";
    return n;
  }

  QObject context;
  std::vector<QString> started;
  ipc::TransportSink sink;
  std::vector<std::string> frames;
  // User id 0 is root, so by default the connected peer passes as an elevated core. A test sets
  // another id to make that check fail.
  std::optional<std::uint32_t> uid = 0u;
  int runs = 0;
  int stops = 0;
};

// Shared by the launcher and the child: the controller owns the child, yet the test can still set
// its exit code, and can read the terminate count after the child has been destroyed.
struct FakeChildState {
  std::optional<std::int64_t> exit;
  bool exitOnTerminate = true;
  int terminates = 0;
};

class FakeChild final : public elevation::ElevatedChild {
 public:
  explicit FakeChild(std::shared_ptr<FakeChildState> s) : s_(std::move(s)) {}
  qint64 pid() const override { return 4242; }
  std::optional<std::int64_t> pollExit() override { return s_->exit; }
  // Counts every request, but ends the child only while exitOnTerminate is set. Otherwise pollExit
  // keeps returning nothing, like a process that ignores the signal.
  void terminate() override {
    ++s_->terminates;
    if (s_->exitOnTerminate) s_->exit = 1;
  }
  // Uses the real pkexec mapping, so the exit codes a test sets are judged by production code.
  std::optional<elevation::LaunchFailure> earlyExitMeaning(std::int64_t code) const override {
    return elevation::pkexecExitMeaning(code);
  }

 private:
  std::shared_ptr<FakeChildState> s_;
};

class FakeLauncher final : public elevation::ElevatedLauncher {
 public:
  // The launch is recorded before the failure is decided, so a refused launch counts too. failCode
  // stays in force until a test changes it, and child always refers to the latest successful
  // launch.
  std::expected<std::unique_ptr<elevation::ElevatedChild>, elevation::LaunchFailure> launch(
      const QString& corePath, const QString& argument) override {
    launches.emplace_back(corePath, argument);
    if (failCode) return std::unexpected(elevation::LaunchFailure{*failCode, elevation::LaunchFailureKind::failed, QString()});
    child = std::make_shared<FakeChildState>();
    return std::make_unique<FakeChild>(child);
  }
  std::optional<std::uint32_t> failCode;
  std::vector<std::pair<QString, QString>> launches;
  std::shared_ptr<FakeChildState> child;
};

// The stand-in helper in python3, on a port of its own choosing.
class ScriptedHelper {
 public:
  // The script prints its port as the first line on stdout, and the constructor waits up to 10 s
  // for it. Only stderr is forwarded, because stdout has to stay readable here. EXPECT is used
  // since ASSERT cannot return from a constructor.
  ScriptedHelper(const QString& mode, const QString& record) {
    process_.setProgram(QStringLiteral("/usr/bin/python3"));
    process_.setArguments({QStringLiteral(SCRIPTED_HELPER), mode, record});
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.start();
    EXPECT_TRUE(process_.waitForStarted(5000));
    EXPECT_TRUE(testing::waitUntil([&] { return process_.canReadLine(); }, 10000));
    port = static_cast<quint16>(process_.readLine().trimmed().toUInt());
  }
  // Closing stdin comes first and leaves the script 5 s to end by itself. The wait after kill
  // reaps the process, which the child check in TearDown depends on.
  ~ScriptedHelper() {
    process_.closeWriteChannel();
    if (!process_.waitForFinished(5000)) {
      process_.kill();
      process_.waitForFinished(5000);
    }
  }
  quint16 port = 0;

 private:
  QProcess process_;
};

// A loopback port with nobody listening.
quint16 closedPort() {
  // Port 0 lets the system choose a free port. The server is destroyed on return, which closes the
  // listener, so a later connection to this number is refused.
  QTcpServer s;
  EXPECT_TRUE(s.listen(QHostAddress::LocalHost, 0));
  return s.serverPort();
}

const QByteArray kToken = QByteArrayLiteral("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");

class Privileged : public ::testing::Test {
 protected:
  // The core is an empty file: it only has to exist, since the fake launcher never runs it. The
  // pump delivers the transport's queued ready, without which endpointStart would not be complete.
  void SetUp() override {
    testing::ensureApp();
    ASSERT_TRUE(dir_.isValid());
    core_ = QDir(dir_.path()).filePath(QStringLiteral("tarvolenCore"));
    QFile f(core_);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    controller_.emplace(transport_, events_, clock_, basePipeName());
    testing::pump();
    ASSERT_TRUE(controller_->endpointStart()->isCompleted());
  }
  // Moving the clock 400 s lets outstanding virtual timers run out while the controller still
  // exists. It is destroyed before the log is searched, so lines written during its destruction
  // are checked as well.
  void TearDown() override {
    clock_.advance(400s);
    testing::pump();
    controller_.reset();
    // Checked without printing: a failure must not put the token into the test output either.
    for (const auto& l : log_.lines) EXPECT_TRUE(l.text.find(kToken.toStdString()) == std::string::npos);
    EXPECT_TRUE(testing::waitUntil(testing::noChildren, 5000)) << "a child process was left behind";
  }
  // Not the gtest hook SetUp: each test calls this itself before it starts or stops a core. A
  // plain status function is wrapped in a coroutine that finishes at once, and an empty one leaves
  // the query empty.
  void setUp(HelperClient* helper, std::function<WindowsHelperServiceStatus()> status) {
    std::function<QCoro::Task<WindowsHelperServiceStatus>()> query;
    if (status) query = [status]() -> QCoro::Task<WindowsHelperServiceStatus> { co_return status(); };
    controller_->setLaunchSetup(CoreLaunchSetup{core_, helper, std::move(query), &launcher_, 30s});
  }
  // Covers at most 120 s of virtual time, which is 2400 rounds at 50 ms. The condition is tested
  // before and after the pump, so the clock does not move once it holds; it may run twice a round,
  // which matters if it has side effects.
  bool drive(const std::function<bool()>& done, std::chrono::milliseconds step = 50ms) {
    for (int i = 0; i < 120000 / step.count(); ++i) {
      if (done()) return true;
      testing::pump();
      if (done()) return true;
      clock_.advance(step);
    }
    return done();
  }
  // Connects the core as soon as the launcher has started one.
  void connectWhenLaunched(std::size_t launches = 1) {
    // The count is the total for the whole test, not the launches since this call. A failed ASSERT
    // leaves only this helper, not the test that called it.
    ASSERT_TRUE(drive([&] { return launcher_.launches.size() >= launches; }));
    testing::pump();
    transport_.event(ipc::TransportEventKind::connected);
  }
  // Drives the task to its end, then lets resultOf rethrow what the coroutine threw. If nothing
  // was thrown, the test is marked failed and the returned value only satisfies the signature.
  CoreFailure failureOf(QCoro::Task<void>& task) {
    EXPECT_TRUE(drive([&] { return task.isReady(); }));
    try {
      testing::resultOf(task);
    } catch (const CoreFailure& f) {
      return f;
    }
    ADD_FAILURE() << "no CoreFailure";
    return CoreFailure(S::quickConnection);
  }
  // Reads the whole file again on each call, so it can be polled. A file that does not exist yet
  // gives an empty list, and the empty piece after the last newline is skipped.
  std::vector<boost::json::object> recorded() const {
    std::vector<boost::json::object> out;
    QFile f(record_);
    if (!f.open(QIODevice::ReadOnly)) return out;
    for (const QByteArray& line : f.readAll().split('\n'))
      if (!line.isEmpty()) out.push_back(boost::json::parse(line.toStdString()).as_object());
    return out;
  }

  testing::LogCapture log_;
  QTemporaryDir dir_;
  QString core_;
  // This initialiser reads dir_, so dir_ has to be declared above it.
  QString record_ = QDir(dir_.path()).filePath(QStringLiteral("requests.jsonl"));
  state::VirtualClock clock_;
  AutoReadyTransport transport_;
  testing::RecordingNotices notices_;
  CoreEventHandler events_{&notices_};
  FakeLauncher launcher_;
  // Built in SetUp, once the application object exists. Being the last member it is also destroyed
  // first, before the transport, events and clock it was given, even if SetUp stops early.
  std::optional<CoreController> controller_;
};

TEST_F(Privileged, HelperStartCarriesTheTokenAndTheCoreArgument) {
  ScriptedHelper helperServer(QStringLiteral("ok"), record_);
  HelperClient helper([] { return kToken; }, helperServer.port);
  setUp(&helper, [] { return WindowsHelperServiceStatus::running; });
  auto start = controller_->startCoreGuarded(true);
  // Waits in real time for the request to arrive over the socket. The virtual clock stands still
  // meanwhile, so no virtual time limit can expire.
  ASSERT_TRUE(testing::waitUntil([&] { return !recorded().empty(); }));
  transport_.event(ipc::TransportEventKind::connected);
  ASSERT_TRUE(drive([&] { return start.isReady(); }));
  testing::resultOf(start);
  EXPECT_TRUE(controller_->helperMode);
  EXPECT_TRUE(launcher_.launches.empty());
  const auto r = recorded().at(0);
  EXPECT_EQ(r.at("path").as_string(), "/start");
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print the token on a mismatch.
  EXPECT_TRUE(r.at("token").as_string() == kToken.toStdString());
  const auto body = boost::json::parse(r.at("body").as_string()).as_object();
  EXPECT_EQ(body.at("path").as_string(), core_.toStdString());
  EXPECT_EQ(body.at("arg").as_string(), coreArgument(controller_->endpoint()->pipeName()).toStdString());

  // The stop sends the shutdown action, then asks the helper.
  auto stop = controller_->stopCore();
  // The pump lets the stop get as far as its shutdown request; the event after it plays the core
  // closing its pipe.
  testing::pump();
  transport_.event(ipc::TransportEventKind::disconnected);
  ASSERT_TRUE(testing::waitUntil([&] { return stop.isReady(); }));
  EXPECT_TRUE(testing::resultOf(stop));
  EXPECT_EQ(transport_.shutdownsSent(), 1);
  EXPECT_FALSE(controller_->helperMode);
  ASSERT_EQ(recorded().size(), 2u);
  EXPECT_EQ(recorded().at(1).at("path").as_string(), "/stop");
}

// In each round the helper fails in its own way and the launcher then refuses with 1223. The
// refusal must be the reported failure, with the helper's failure kept as its cause, so that
// neither is lost.
TEST_F(Privileged, HelperFailuresBecomeTheCauseOfTheFallbacksFailure) {
  struct Case {
    const char* mode;  // nullptr: nobody listens
    const char* message;
  } cases[] = {
      {"boom", "Windows helper /start failed: boom"},
      {"401", "Windows helper /start failed: HTTP 401"},
      {nullptr, "Windows helper /start failed: connectionError"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Left empty for the round without a listener. Otherwise the process lives for one round only,
    // so every mode gets a fresh helper.
    std::optional<ScriptedHelper> helperServer;
    if (c.mode) helperServer.emplace(QString::fromLatin1(c.mode), record_);
    HelperClient helper([] { return kToken; }, helperServer ? helperServer->port : closedPort());
    setUp(&helper, [] { return WindowsHelperServiceStatus::running; });
    launcher_.failCode = 1223;
    auto start = controller_->startCoreGuarded(true);
    // The helper's reply comes over a real socket: let the loop run before virtual time moves on.
    ASSERT_TRUE(testing::waitUntil([&] { return !controller_->helperMode || start.isReady() || !launcher_.launches.empty(); }));
    const auto f = failureOf(start);
    EXPECT_EQ(f.kind(), S::elevationCancelled);
    EXPECT_EQ(f.message(), QStringLiteral("ShellExecuteExW: Win32 1223"));
    // ASSERT, because the next lines dereference the cause.
    ASSERT_TRUE(f.cause());
    EXPECT_EQ(f.cause()->kind(), S::helperStart);
    EXPECT_EQ(f.cause()->message(), QString::fromLatin1(c.message));
    EXPECT_FALSE(controller_->helperMode);
    ASSERT_TRUE(helper.lastError());
    EXPECT_FALSE(helper.lastError()->contains(QString::fromLatin1(kToken)));
  }
}

// The status never settles, so the start polls until its 3 s are over and then falls back to the
// launcher. Code 5 refuses that launch, and the unavailable helper is reported as the cause.
TEST_F(Privileged, TransitioningHelperIsUnavailableAfterThreeSeconds) {
  int polls = 0;
  setUp(nullptr, [&] {
    ++polls;
    return WindowsHelperServiceStatus::transitioning;
  });
  launcher_.failCode = 5;
  auto start = controller_->startCoreGuarded(true);
  // Read after the call, but still the time of the start, since only drive moves the clock.
  const auto begun = clock_.elapsed();
  const auto f = failureOf(start);
  EXPECT_GE(clock_.elapsed() - begun, 3s);
  EXPECT_EQ(f.kind(), S::elevationDenied);
  ASSERT_TRUE(f.cause());
  EXPECT_EQ(f.cause()->kind(), S::helperUnavailable);
  EXPECT_EQ(f.cause()->message(), QStringLiteral("SCM: WindowsHelperServiceStatus.transitioning; "));
  EXPECT_GE(polls, 12);  // every 250 ms for 3 s
}

// Without a helper service the start goes to the launcher. It also replaces the endpoint, so the
// argument must name the new pipe; a core given the old name would dial an address no longer
// served.
TEST_F(Privileged, ElevatedCoreGetsTheNewEndpointsArgument) {
  setUp(nullptr, [] { return WindowsHelperServiceStatus::none; });
  const QString oldPipe = controller_->endpoint()->pipeName();
  auto start = controller_->startCoreGuarded(true);
  connectWhenLaunched();
  ASSERT_TRUE(drive([&] { return start.isReady(); }));
  testing::resultOf(start);
  EXPECT_TRUE(controller_->elevated);
  ASSERT_EQ(launcher_.launches.size(), 1u);
  EXPECT_NE(controller_->endpoint()->pipeName(), oldPipe);
  EXPECT_EQ(launcher_.launches[0].second, coreArgument(controller_->endpoint()->pipeName()));
  EXPECT_NE(launcher_.launches[0].second, coreArgument(oldPipe));

  // The core exits later: no longer elevated, but known until the next stop.
  launcher_.child->exit = 0;
  // Long enough for the controller to poll the child and notice its exit.
  clock_.advance(200ms);
  EXPECT_FALSE(controller_->elevated);
  EXPECT_TRUE(controller_->elevatedProcess());
}

TEST_F(Privileged, UnverifiedElevationFailsAndIsStopped) {
  setUp(nullptr, [] { return WindowsHelperServiceStatus::none; });
  // The pipe connects as usual, but its peer is not root, so the connection alone must not count
  // as an elevated start.
  transport_.uid = 1000u;
  auto start = controller_->startCoreGuarded(true);
  connectWhenLaunched();
  // The guard's stop: the shutdown action gets no reply, then terminate ends the fake.
  auto stopWhenAsked = [&] {
    // The pipe closes only after both the shutdown frame and the terminate, so the stop has to go
    // through both steps. Until then drive keeps moving the clock past the unanswered shutdown.
    if (transport_.shutdownsSent() > 0 && launcher_.child && launcher_.child->exit)
      transport_.event(ipc::TransportEventKind::disconnected);
    return start.isReady();
  };
  ASSERT_TRUE(drive(stopWhenAsked));
  // The start has already ended here, so this only collects its failure.
  const auto f = failureOf(start);
  EXPECT_EQ(f.kind(), S::elevationUnverified);
  EXPECT_EQ(f.message(), QStringLiteral("TokenElevation = 0"));
  EXPECT_EQ(launcher_.child->terminates, 1);
  EXPECT_FALSE(controller_->elevatedProcess());
  EXPECT_FALSE(controller_->elevated);
}

TEST_F(Privileged, AQuoteInTheCoreArgumentIsRefusedBeforeAnyPrompt) {
  // The template has no placeholder, so Qt appends its random part and the quote stays in the
  // directory name.
  QTemporaryDir quoted(QDir(dir_.path()).filePath(QStringLiteral("a\"b")));
  ASSERT_TRUE(quoted.isValid());
  const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
  // Set before the start, because the start creates a new endpoint and its address lies under this
  // directory. The variable is put back only after the start has ended.
  qputenv("XDG_RUNTIME_DIR", QFile::encodeName(quoted.path()));
  setUp(nullptr, [] { return WindowsHelperServiceStatus::none; });
  auto start = controller_->startCoreGuarded(true);
  const auto f = failureOf(start);
  if (saved.isEmpty()) qunsetenv("XDG_RUNTIME_DIR");
  else qputenv("XDG_RUNTIME_DIR", saved);
  EXPECT_EQ(f.kind(), S::coreStart);
  EXPECT_EQ(f.message(), QStringLiteral("Invalid core path or IPC address"));
  EXPECT_TRUE(launcher_.launches.empty());
}

// No connection is ever reported, so the exit code alone decides: 126 means cancelled, 127 denied,
// and 3, which has no pkexec meaning, is an ordinary core exit.
TEST_F(Privileged, PkexecExitsBeforeTheConnectionAreDeclinedOrRefused) {
  setUp(nullptr, [] { return WindowsHelperServiceStatus::none; });
  for (auto [code, kind] : {std::pair{126, S::elevationCancelled}, std::pair{127, S::elevationDenied},
                            std::pair{3, S::coreExited}}) {
    SCOPED_TRACE(code);
    auto start = controller_->startCoreGuarded(true);
    // Launches add up over the rounds, so each round waits for one more than the count so far, or
    // for the start to end early.
    const auto launches = launcher_.launches.size();
    ASSERT_TRUE(drive([&] { return launcher_.launches.size() > launches || start.isReady(); }));
    if (launcher_.child) launcher_.child->exit = code;
    const auto f = failureOf(start);
    EXPECT_EQ(f.kind(), kind);
    EXPECT_FALSE(controller_->elevatedProcess());
  }
}

TEST_F(Privileged, AnElevatedCoreIgnoringTerminateFailsTheStopAndStaysKnown) {
  setUp(nullptr, [] { return WindowsHelperServiceStatus::none; });
  auto start = controller_->startCoreGuarded(true);
  connectWhenLaunched();
  ASSERT_TRUE(drive([&] { return start.isReady(); }));
  testing::resultOf(start);
  // Changed only after a successful start, so the stop meets a running child that terminate cannot
  // end.
  launcher_.child->exitOnTerminate = false;
  // A root core the user cannot signal and that outlives its pipe.
  transport_.event(ipc::TransportEventKind::disconnected);
  testing::pump();
  // Read after the disconnect has been handled, so a different name later on can only come from
  // the stop.
  const QString before = controller_->endpoint()->pipeName();

  auto stop = controller_->stopCore();
  const auto begun = clock_.elapsed();
  // The stop gives the core 3 s before it replaces the endpoint. With 100 ms steps the change is
  // seen a little late, hence the upper bound of 3.5 s.
  ASSERT_TRUE(drive([&] { return controller_->endpoint()->pipeName() != before || stop.isReady(); }, 100ms));
  const auto replacedAfter = clock_.elapsed() - begun;
  EXPECT_GE(replacedAfter, 3s);
  EXPECT_LE(replacedAfter, 3500ms);
  ASSERT_TRUE(drive([&] { return stop.isReady(); }, 100ms));
  // A second wait of at least 3 s follows the replacement, so the whole stop takes 6 s or more
  // before it gives up.
  EXPECT_GE(clock_.elapsed() - begun, replacedAfter + 3s);
  try {
    testing::resultOf(stop);
    ADD_FAILURE() << "the stop succeeded";
  } catch (const CoreFailure& f) {
    EXPECT_EQ(f.kind(), S::coreStop);
    EXPECT_EQ(f.message(), QString());
  }
  EXPECT_TRUE(controller_->elevatedProcess());

  // No second core joins it.
  auto again = controller_->startCoreGuarded(true);
  // The start fails with the stop's own kind, and the launch count below shows that the launcher
  // was not asked again.
  const auto f = failureOf(again);
  EXPECT_EQ(f.kind(), S::coreStop);
  EXPECT_EQ(launcher_.launches.size(), 1u);

  // Once it has gone, the next stop forgets it.
  launcher_.child->exit = 0;
  auto last = controller_->stopCore();
  ASSERT_TRUE(drive([&] { return last.isReady(); }));
  EXPECT_TRUE(testing::resultOf(last));
  EXPECT_FALSE(controller_->elevatedProcess());
}

// A reported connection is enough here; no core is launched. The second stop joins the first, so
// one frame and one disconnect finish both tasks.
TEST_F(Privileged, ConcurrentStopsShareOneShutdownAndAnUnconnectedStopSendsNone) {
  setUp(nullptr, [] { return WindowsHelperServiceStatus::none; });
  transport_.event(ipc::TransportEventKind::connected);
  auto a = controller_->stopCore();
  auto b = controller_->stopCore();
  testing::pump();
  EXPECT_EQ(transport_.shutdownsSent(), 1);
  EXPECT_TRUE(controller_->expectingDisconnect);
  transport_.event(ipc::TransportEventKind::disconnected);
  ASSERT_TRUE(drive([&] { return a.isReady() && b.isReady(); }));
  EXPECT_TRUE(testing::resultOf(a));
  EXPECT_TRUE(testing::resultOf(b));

  // Not connected: no action, and a waiting call ends with the empty reply.
  auto call = controller_->sendActionRequest(models::ActionMethod::getProxies, 60s);
  auto c = controller_->stopCore();
  ASSERT_TRUE(drive([&] { return c.isReady(); }, 10ms));
  EXPECT_TRUE(testing::resultOf(c));
  // Still the single frame from the first half: the stop without a connection added none.
  EXPECT_EQ(transport_.shutdownsSent(), 1);
  EXPECT_FALSE(controller_->expectingDisconnect);
  // ASSERT, since reading the result below needs a finished call.
  ASSERT_TRUE(call.isReady());
  EXPECT_FALSE(testing::resultOf(call).has_value());
}

// A helper that takes the request and never answers: the wait for the answer has its own limit, named as such.
TEST(HelperClientLimits, AnUnansweredRequestEndsAsAReceiveTimeout) {
  testing::ensureApp();
  QTcpServer silent;
  ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
  // Holding the accepted sockets without reading or closing them leaves the client nothing but its
  // own limit to end the request.
  std::vector<QTcpSocket*> held;
  QObject::connect(&silent, &QTcpServer::newConnection, [&] {
    while (QTcpSocket* s = silent.nextPendingConnection()) held.push_back(s);
  });
  HelperClient client([] { return QByteArray("t"); }, silent.serverPort());
  // Real time, not virtual: waitFor runs the event loop until the request ends, so a short limit
  // keeps the test quick.
  client.receiveTimeout = 300ms;
  const auto reply = QCoro::waitFor(client.request(QStringLiteral("/stop")));
  EXPECT_FALSE(reply);
  ASSERT_TRUE(client.lastError());
  EXPECT_EQ(*client.lastError(), QStringLiteral("Windows helper /stop failed: receiveTimeout"));
  // One connection also shows that the request was not sent again after the timeout.
  EXPECT_EQ(held.size(), 1u);
}

// The service manager's query blocks: it runs on a worker, and the answer comes back to the caller's thread.
TEST(HelperStatusQuery, RunsOffTheCallingThread) {
  // Notes the thread it was called on. Its answer is a success holding no configuration, which is
  // not an error and must come out as the status none.
  struct Query final : service::ServiceQuery {
    const QThread* ranOn = nullptr;
    std::expected<std::optional<service::HelperServiceConfig>, service::ServiceQueryError> queryHelperServiceConfig()
        override {
      ranOn = QThread::currentThread();
      return std::optional<service::HelperServiceConfig>();
    }
  } query;
  // waitFor returns only when the worker has answered, so ranOn can be read afterwards and the
  // local query outlives its use.
  const auto status = QCoro::waitFor(queryHelperStatusOffThread(query, QStringLiteral("/x/helper")));
  EXPECT_EQ(status, WindowsHelperServiceStatus::none);
  // Checked first, because a query that never ran would leave null, and null also differs from the
  // current thread.
  ASSERT_NE(query.ranOn, nullptr);
  EXPECT_NE(query.ranOn, QThread::currentThread());
}

// Several codes share a kind, as 2 and 3 do, so the message has to carry the number itself. 1155
// stands for a code that gets the general elevationFailed.
TEST(ElevationFailureFromCode, FollowsTheCodeTable) {
  struct Case {
    std::uint32_t code;
    S kind;
  } cases[] = {{2, S::coreMissing},      {3, S::coreMissing},         {5, S::elevationDenied},
               {1260, S::elevationDenied}, {1223, S::elevationCancelled}, {1155, S::elevationFailed}};
  for (const auto& c : cases) {
    const auto f = elevationFailureFromCode(c.code);
    EXPECT_EQ(f.kind(), c.kind) << c.code;
    EXPECT_EQ(f.message(), QStringLiteral("ShellExecuteExW: Win32 ") + QString::number(c.code));
  }
}

}  // namespace
}  // namespace tarvolen::corelink
