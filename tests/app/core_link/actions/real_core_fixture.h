// The app's side of the pipe with the real core executable: the real pipe server (its methods recorded), the
// controller launching REAL_CORE_PATH, the core client, a fresh database, home and runtime directory, and the
// connect services over them. Each test makes the container; its own windows, peers and checks stay with it.
#pragma once

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QFile>

#include "app/profiles/loaders/assembly_loaders.h"
#include "platform/ipc/local_pipe_server.h"
#include "tests/app/core_link/actions/connect_test_support.h"

namespace tarvolen::state::testing {

// Whether something accepts on the loopback `port`.
inline bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The body curl fetches from http://127.0.0.1:`web`/page.txt through `proxy` (a proxy URL), or "".
inline std::string curlPage(const std::string& proxy, int web, int seconds) {
  const std::string cmd = "curl -s --max-time " + std::to_string(seconds) + " -x " + proxy + " http://127.0.0.1:" +
                          std::to_string(web) + "/page.txt 2>/dev/null";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// The real pipe server, with the methods the application sends recorded in order.
class RecordingServer final : public ipc::PipeTransport {
 public:
  void startServer(const QString& name, ipc::TransportSink sink) override { server.startServer(name, std::move(sink)); }
  bool sendFrame(const QByteArray& message) override {
    const auto request = json::parse(message.toStdString()).as_object();
    methods.emplace_back(request.at("method").as_string());
    return server.sendFrame(message);
  }
  void stopServer() override { server.stopServer(); }
  std::optional<std::uint32_t> peerUid() const override { return server.peerUid(); }

  // The start-up's own steps, without the polls and the group and provider refreshes that come between them.
  std::vector<std::string> steps() const {
    std::vector<std::string> out;
    for (const auto& m : methods)
      if (m != "getTunStatus" && m != "getProxies" && m != "getExternalProviders") out.push_back(m);
    return out;
  }
  std::size_t count(std::string_view method) const {
    return static_cast<std::size_t>(std::count(methods.begin(), methods.end(), method));
  }

  ipc::LocalPipeServer server;
  std::vector<std::string> methods;
};

class RealCoreFixture : public ::testing::Test {
 protected:
  // The link to a core not yet started, on the pipe `pipe`; `userAgent` replaces the services' default one.
  void setUpCoreLink(const QString& pipe, std::optional<std::string> userAgent = std::nullopt) {
    ASSERT_TRUE(dir_.isValid());
    hadRuntime_ = qEnvironmentVariableIsSet("XDG_RUNTIME_DIR");
    oldRuntime_ = qgetenv("XDG_RUNTIME_DIR");
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(dir_.path()));
    home_ = QDir(dir_.path()).filePath(QStringLiteral("home"));
    QDir().mkpath(home_);
    setAppClock(&clock_);
    db_ = std::make_unique<database::AppDatabase>(home_);
    setStateDatabase(db_.get());
    controller_.emplace(server_, events_, clock_, pipe);
    ASSERT_TRUE(waitUntil([&] { return controller_->endpointStart()->isCompleted(); }));
    corelink::CoreLaunchSetup launch;
    launch.corePath = QStringLiteral(REAL_CORE_PATH);
    controller_->setLaunchSetup(launch);
    client_.emplace(*controller_, [this] { return home_; });
    setStateCoreApi(&*client_);
    corelink::setNoticeSink(&notices_);
    corelink::installRunFailureDisplay();

    ConnectServices services;
    services.core = &*client_;
    services.clock = &clock_;
    services.debouncer = &debouncer_;
    services.homeDir = [this] { return home_; };
    if (userAgent) services.defaultUserAgent = *userAgent;
    // seedRoot stays the application's resource prefix: the test binary carries its own seeds there.
    services.startCore = [this](bool privileged) { return client_->startCore(privileged); };
    setConnectServices(std::move(services));
    profiles::useAssemblyLoaders([this](std::int64_t id) { return client_->getProfileConfig(id); });
    auto& global = GlobalAppState::instance();
    global.lastSetupDigest.reset();
    global.startupResume = true;
  }

  // The core shut down and the container gone; what the test made over the client goes next.
  void stopCore() {
    if (controller_) {
      auto stop = controller_->shutdownCore();
      EXPECT_TRUE(waitUntil([&] { return stop.isReady(); }, std::chrono::milliseconds(15000)));
    }
    drainEvents();
    auto& global = GlobalAppState::instance();
    global.setLoadingTarget(nullptr, nullptr);
    keep_.clear();
    container_.reset();
    drainEvents();
  }

  // The services, the client, the database and the runtime directory released.
  void releaseCoreLink() {
    setConnectServices({});
    // The assembly's loaders hold this test's core client.
    setVexloConfigLoader(nullptr);
    setScriptLoader(nullptr);
    setSetupStateLoader(nullptr);
    corelink::setNoticeSink(nullptr);
    setStateCoreApi(nullptr);
    client_.reset();
    controller_.reset();
    server_.stopServer();
    if (db_) finishDatabaseWrites(*db_);
    setStateDatabase(nullptr);
    db_.reset();
    setAppClock(nullptr);
    if (hadRuntime_) qputenv("XDG_RUNTIME_DIR", oldRuntime_);
    else qunsetenv("XDG_RUNTIME_DIR");
  }

  // The settings that keep the kernel on loopback: `mixed` for the mixed port, its resolver on `dns` (a port of
  // its own, so parallel runs do not meet on the default one) asking 127.0.0.1 only.
  static models::Config loopbackConfig(std::int64_t profile, int mixed, int dns) {
    models::Config config;
    config.currentProfileId = profile;
    auto& patch = config.patchVexloConfig;
    patch.mixedPort = mixed;
    patch.dns.listen = "127.0.0.1:" + std::to_string(dns);
    patch.dns.nameserver = {"127.0.0.1"};
    patch.dns.defaultNameserver = {"127.0.0.1"};
    patch.dns.proxyServerNameserver = {"127.0.0.1"};
    patch.dns.fallback = {};
    patch.dns.nameserverPolicy = {};
    patch.dns.fallbackFilter.geoip = false;
    return config;
  }

  // The container as start-up makes it, with the profile `id` put in and made current.
  void makeContainer(const models::Config& config, std::int64_t id) {
    container_ = makeStartupContainer(models::initialAppState(3, models::Brightness::light), config);
    GlobalAppState::instance().setLoadingTarget(container_.get(), &clock_);
    keep_.push_back(container_->listen<models::Config>(configProvider, [](const auto&, const auto&) {}));
    models::Profile p;
    p.id = id;
    p.label = "by hand";
    container_->notifier(profilesProvider)->putProfile(p);
    container_->notifier(currentProfileIdProvider)->setState(id);
  }

  // What was sent, logged and noticed, for a failure's message.
  std::string trace() const {
    std::string out = "sent:";
    for (const auto& m : server_.methods) out += " " + m;
    for (const auto& l : log_.lines) out += "\n  " + l.text;
    for (const auto& n : notices_.notices) out += "\n  notice: " + n.text.toStdString();
    return out;
  }

  template <class T>
  T run(QCoro::Task<T>& task) {
    return corelink::testing::resultOf(task);
  }

  corelink::testing::LogCapture log_;
  QtClock clock_;
  QTemporaryDir dir_;
  QString home_;
  bool hadRuntime_ = false;
  QByteArray oldRuntime_;
  RecordingServer server_;
  corelink::testing::RecordingNotices notices_;
  corelink::CoreEventHandler events_{&notices_};
  KeyedDebouncer debouncer_{clock_};
  std::unique_ptr<database::AppDatabase> db_;
  std::optional<corelink::CoreController> controller_;
  std::optional<corelink::CoreClient> client_;
  std::unique_ptr<ProviderContainer> container_;
  std::vector<Subscription> keep_;
};

}  // namespace tarvolen::state::testing
