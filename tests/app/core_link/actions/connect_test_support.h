// The app's side of the pipe with a scripted core: the controller and the core client on a transport that answers
// each action from a table (on the virtual clock when an answer waits), a core start that connects at once (or
// fails as scripted), a fresh database and home directory, and the container as start-up makes it.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include <QCoreApplication>
#include <QDir>
#include <QMetaObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "app/core_link/actions/action_context.h"
#include "app/core_link/actions/common_action_notifier.h"
#include "app/core_link/actions/core_action_notifier.h"
#include "app/core_link/actions/setup_action_notifier.h"
#include "app/core_link/core_client.h"
#include "app/core_link/core_controller.h"
#include "app/core_link/core_event_handler.h"
#include "app/core_link/core_failure.h"
#include "app/core_link/core_notices.h"
#include "app/database/app_database.h"
#include "app/state/global/global_app_state.h"
#include "app/state/providers/app_state.h"
#include "app/state/providers/core_access.h"
#include "app/state/providers/families.h"
#include "app/state/providers/database_access.h"
#include "app/state/providers/other_state.h"
#include "app/state/providers/override_state.h"
#include "app/state/providers/profiles.h"
#include "app/state/providers/run_state.h"
#include "app/state/providers/settings.h"
#include "app/state/utils/clock.h"
#include "app/state/utils/keyed_debouncer.h"
#include "platform/ipc/pipe_transport.h"
#include "tests/app/core_link/test_support.h"
#include "tests/app/state/container/container_test_support.h"

namespace tarvolen::state::testing {

namespace json = boost::json;

// How the scripted core answers one action.
struct Answer {
  std::string data = "true";  // the reply's data, as JSON
  int code = 0;
  bool reply = true;  // false: the core never answers
  std::chrono::milliseconds wait{0};
};

inline Answer text(const std::string& t) { return Answer{json::serialize(json::value(t))}; }
inline Answer none() { return Answer{"null", 0, false}; }

inline const char* kListing =
    R"({"proxies":{"n1":{"name":"n1","type":"Shadowsocks"},"G":{"name":"G","type":"Selector","all":["n1"],"now":"n1"}},"all":["G"]})";

class ScriptedCore final : public ipc::PipeTransport {
 public:
  explicit ScriptedCore(VirtualClock& clock) : clock_(clock) {
    set("getIsInit", Answer{"false"});
    set("initVexlo", Answer{"true"});
    set("getConfig", Answer{R"({"mixed-port":7890,"rule":["MATCH,DIRECT"],)"
                            R"("proxies":[{"name":"n1","type":"ss","server":"127.0.0.1","port":8388}],)"
                            R"("proxy-groups":[{"name":"G","type":"select","proxies":["n1"]}]})"});
    set("setupConfig", text(""));
    set("startListener", Answer{"true"});
    set("stopListener", Answer{"true"});
    set("getTunStatus", Answer{"false"});
    set("getProxies", Answer{kListing});
    set("getExternalProviders", text("[]"));
    set("getTrafficSnapshot", text(R"({"current":{"up":1,"down":2},"total":{"up":10,"down":20}})"));
    set("resetTraffic", Answer{"true"});
  }

  // Every later request of `method` gets `a`.
  void set(const std::string& method, Answer a) { answers_[method] = {std::move(a)}; }
  // The next requests of `method` get these in turn, then the last one again.
  void script(const std::string& method, std::deque<Answer> list) { answers_[method] = std::move(list); }
  std::size_t count(const std::string& method) const {
    std::size_t n = 0;
    for (const auto& m : methods)
      if (m == method) ++n;
    return n;
  }
  // The methods sent, without the background TUN status and proxy-listing calls.
  std::vector<std::string> mainMethods() const {
    std::vector<std::string> out;
    for (const auto& m : methods)
      if (m != "getTunStatus" && m != "getProxies" && m != "getExternalProviders") out.push_back(m);
    return out;
  }
  json::object lastRequest(const std::string& method) const {
    for (auto it = requests.rbegin(); it != requests.rend(); ++it)
      if (it->at("method").as_string() == method) return *it;
    return {};
  }

  // ipc::PipeTransport
  void startServer(const QString&, ipc::TransportSink s) override {
    sink_ = std::move(s);
    post([this] { emitEvent(ipc::TransportEventKind::ready); });
  }
  bool sendFrame(const QByteArray& message) override {
    auto request = json::parse(message.toStdString()).as_object();
    const std::string method(request.at("method").as_string());
    const std::string id(request.at("id").as_string());
    methods.push_back(method);
    requests.push_back(request);
    if (method == "shutdown") {
      post([this] { disconnect(); });
      return true;
    }
    auto it = answers_.find(method);
    if (it == answers_.end() || it->second.empty()) return true;
    Answer a = it->second.front();
    if (it->second.size() > 1) it->second.pop_front();
    if (!a.reply) return true;
    const std::string frame = "{\"method\":\"" + method + "\",\"data\":" + a.data + ",\"id\":\"" + id +
                              "\",\"code\":" + std::to_string(a.code) + "}";
    auto deliver = [this, frame, gen = generation_] {
      if (gen == generation_) emitEvent(ipc::TransportEventKind::data, QByteArray::fromStdString(frame));
    };
    if (a.wait.count() > 0) clock_.startTimer(a.wait, deliver);
    else post(deliver);
    return true;
  }
  void stopServer() override {}

  void connect() {
    connected = true;
    emitEvent(ipc::TransportEventKind::connected);
  }
  // The core goes away (asked or not); replies still on their way are dropped.
  void disconnect() {
    if (!connected) return;
    connected = false;
    ++generation_;
    emitEvent(ipc::TransportEventKind::disconnected);
  }

  std::vector<std::string> methods;
  std::vector<json::object> requests;
  bool connected = false;

 private:
  void post(std::function<void()> f) {
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(f), Qt::QueuedConnection);
  }
  void emitEvent(ipc::TransportEventKind kind, QByteArray payload = {}) {
    if (sink_) sink_(ipc::TransportEvent{static_cast<std::uint8_t>(kind), std::move(payload)});
  }

  VirtualClock& clock_;
  ipc::TransportSink sink_;
  std::map<std::string, std::deque<Answer>> answers_;
  int generation_ = 0;
};

// The core starts: connected at once, or failing with the next scripted failure.
struct StartScript {
  std::deque<std::exception_ptr> failures;
  std::vector<bool> privileged;  // one entry per start, in order
};

// Runs one last, empty job through the database and waits for it: writes nobody awaited (started with rollback)
// finish before the database goes, or their tasks never resume.
inline void finishDatabaseWrites(database::AppDatabase& db) {
  bool done = false;
  auto last = [](database::AppDatabase& d, bool& flag) -> QCoro::Task<void> {
    auto queued = d.run<int>([](database::Session&) -> database::DbResult<int> { return 0; });
    co_await std::move(queued);
    flag = true;
  };
  auto finished = last(db, done);
  EXPECT_TRUE(waitUntil([&] { return done; }));
}

// Whether the database's stream of profiles holds the row `id` and the current profile is read. A profile put in
// the container is only safe once its row is back: a delivery of the list from before the write drops it again.
inline bool profileRowStored(ProviderContainer& container, std::int64_t id) {
  const auto stored = container.read(profilesStreamProvider);
  if (!stored.hasData()) return false;
  for (const auto& q : *stored.value())
    if (q.id == id) return container.read(currentProfileProvider).has_value();
  return false;
}

class ConnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ensureApp();
    ASSERT_TRUE(dir_.isValid());
    home_ = QDir(dir_.path()).filePath(QStringLiteral("home"));
    QDir().mkpath(home_);
    setAppClock(&clock_);
    db_ = std::make_unique<database::AppDatabase>(home_);
    setStateDatabase(db_.get());
    controller_.emplace(core_, events_, clock_, QStringLiteral("\\\\.\\pipe\\tarvolenCore_connect"));
    ASSERT_TRUE(waitUntil([&] { return controller_->endpointStart()->isCompleted(); }));
    client_.emplace(*controller_, [this] { return home_; });
    setStateCoreApi(&*client_);
    corelink::setNoticeSink(&notices_);
    corelink::installRunFailureDisplay();

    ConnectServices services;
    services.core = &*client_;
    services.clock = &clock_;
    services.debouncer = &debouncer_;
    services.homeDir = [this] { return home_; };
    services.seedRoot = seedRoot();
    services.startCore = [this](bool privileged) { return scriptedStart(privileged); };
    setConnectServices(std::move(services));
    setSetupStateLoader([](SetupStateInputs, std::optional<std::int64_t> id) -> QCoro::Task<models::SetupState> {
      models::SetupState s;
      s.profileId = id;
      co_return s;
    });
    auto& global = GlobalAppState::instance();
    global.lastSetupDigest.reset();
    global.startupResume = true;
  }

  void TearDown() override {
    clock_.advance(std::chrono::seconds(400));
    drainEvents();
    auto& global = GlobalAppState::instance();
    global.setLoadingTarget(nullptr, nullptr);
    keep_.clear();
    container_.reset();
    drainEvents();
    clock_.advance(std::chrono::seconds(400));
    drainEvents();
    setConnectServices({});
    setSetupStateLoader(nullptr);
    corelink::setNoticeSink(nullptr);
    setStateCoreApi(nullptr);
    client_.reset();
    controller_.reset();
    if (db_) finishDatabaseWrites(*db_);
    setStateDatabase(nullptr);
    db_.reset();
    setAppClock(nullptr);
  }

  ProviderContainer& startup(models::Config config = models::Config{}) {
    container_ = makeStartupContainer(models::initialAppState(3, models::Brightness::light), config);
    GlobalAppState::instance().setLoadingTarget(container_.get(), &clock_);
    // As the application's listeners do, something watches the settings, so changes to them stay.
    keep_.push_back(container_->listen<models::Config>(configProvider, [](const auto&, const auto&) {}));
    return *container_;
  }

  QString seedRoot() const { return QDir(dir_.path()).filePath(QStringLiteral("seeds")) + QStringLiteral("/"); }
  void writeSeeds() {
    QDir().mkpath(seedRoot());
    for (const char* name : kGeoSeedFiles) {
      QFile f(seedRoot() + QString::fromLatin1(name));
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      f.write(QByteArray("seed of ") + name);
    }
  }

  QCoro::Task<QString> scriptedStart(bool privileged) {
    starts_.privileged.push_back(privileged);
    if (!starts_.failures.empty()) {
      auto failure = starts_.failures.front();
      starts_.failures.pop_front();
      std::rethrow_exception(failure);
    }
    controller_->elevated = privileged;
    core_.connect();
    co_return QString();
  }

  template <class P>
  auto notifier(const P& p) {
    return container_->notifier(p);
  }

  // A connected core whose start-up has finished, the profile applied and the listener open.
  void connectAndInit() {
    core_.set("getIsInit", Answer{"true"});
    auto init = notifier(coreActionProvider)->initCoreQueued();
    ASSERT_NO_THROW(run(init));
    container_->notifier(initProvider)->setState(true);
  }

  void addCurrentProfile(std::int64_t id = 7) {
    models::Profile p;
    p.id = id;
    p.label = "profile";
    container_->notifier(profilesProvider)->putProfile(p);
    container_->notifier(currentProfileIdProvider)->setState(id);
    // Until the database has the row: a delivery of the list from before the write would drop it again.
    ASSERT_TRUE(waitUntil([&] { return profileRowStored(*container_, id); }));
  }


  // Runs the loop until the task ends; its failure is thrown.
  template <class T>
  T run(QCoro::Task<T>& task) {
    return corelink::testing::resultOf(task);
  }

  corelink::testing::LogCapture log_;
  VirtualClock clock_;
  QTemporaryDir dir_;
  QString home_;
  ScriptedCore core_{clock_};
  corelink::testing::RecordingNotices notices_;
  corelink::CoreEventHandler events_{&notices_};
  KeyedDebouncer debouncer_{clock_};
  std::unique_ptr<database::AppDatabase> db_;
  std::optional<corelink::CoreController> controller_;
  std::optional<corelink::CoreClient> client_;
  std::unique_ptr<ProviderContainer> container_;
  std::vector<Subscription> keep_;
  StartScript starts_;
};

}  // namespace tarvolen::state::testing
