// Start-up against a stand-in core process over the real socket: the plain start, then the sequence of actions
// up to the open listener, and the stop that leaves no process behind.
#include <QElapsedTimer>
#include <QFile>

#include "platform/ipc/local_pipe_server.h"
#include "tests/app/core_link/actions/connect_test_support.h"

namespace tarvolen::state::testing {
namespace {

// The real pipe server, remembering the method of every request the application sends.
class RecordingPipe final : public ipc::PipeTransport {
 public:
  void startServer(const QString& name, ipc::TransportSink sink) override { server.startServer(name, std::move(sink)); }
  bool sendFrame(const QByteArray& message) override {
    // Recorded before forwarding, so a frame the server fails to send still counts as a request. A
    // message that is not JSON or has no "method" throws here and is never sent.
    methods.push_back(std::string(json::parse(message.toStdString()).at("method").as_string()));
    return server.sendFrame(message);
  }
  void stopServer() override { server.stopServer(); }
  std::optional<std::uint32_t> peerUid() const override { return server.peerUid(); }

  ipc::LocalPipeServer server;
  std::vector<std::string> methods;
};

// Everything global set below (environment, clock, database, core, services, loader) points at
// locals of this test, so each is cleared before its object goes, inner scopes first.
TEST(CoreProcess, StartupBringsTheStandInCoreToAnOpenListener) {
  ensureApp();
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString home = QDir(dir.path()).filePath(QStringLiteral("home"));
  // The trailing slash matters: the seed root is a plain prefix, and "…/seeds/" + "ASN.mmdb" gives
  // the path by simple joining.
  const QString seeds = QDir(dir.path()).filePath(QStringLiteral("seeds")) + QStringLiteral("/");
  QDir().mkpath(seeds);
  for (const char* name : kGeoSeedFiles) {
    QFile f(seeds + QString::fromLatin1(name));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("seed");
  }
  const QString script = QDir(dir.path()).filePath(QStringLiteral("script"));
  {
    QFile f(script);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // One answer per method, in the form of method, number, JSON. The false for getIsInit goes
    // with the initVexlo expected right after it in the recorded sequence.
    f.write("answer getIsInit 0 false\n"
            "answer initVexlo 0 true\n"
            "answer getConfig 0 {\"mixed-port\":7890,\"rule\":[\"MATCH,DIRECT\"],\"proxies\":[],\"proxy-groups\":[]}\n"
            "answer setupConfig 0 \"\"\n"
            "answer startListener 0 true\n"
            "answer getTunStatus 0 false\n"
            "answer getExternalProviders 0 \"[]\"\n");
    f.write(QByteArray("answer getProxies 0 ") + kListing + "\nserve\n");
  }
  const QByteArray savedRuntime = qgetenv("XDG_RUNTIME_DIR");
  // Both variables are set before the controller exists, because a child process inherits the
  // environment as it is at launch.
  qputenv("XDG_RUNTIME_DIR", QFile::encodeName(dir.path()));
  qputenv("FAKE_CORE_SCRIPT", QFile::encodeName(script));

  QtClock clock;
  setAppClock(&clock);
  auto db = std::make_unique<database::AppDatabase>(home);
  setStateDatabase(db.get());
  RecordingPipe pipe;
  corelink::testing::RecordingNotices notices;
  corelink::CoreEventHandler events(&notices);
  {
    corelink::CoreController controller(pipe, events, clock, QStringLiteral("\\\\.\\pipe\\tarvolenCore_process"));
    // The endpoint has to be up before any core is launched, as the core connects back to it.
    ASSERT_TRUE(waitUntil([&] { return controller.endpointStart()->isCompleted(); }));
    corelink::CoreLaunchSetup launch;
    launch.corePath = QStringLiteral(FAKE_CORE_PATH);
    controller.setLaunchSetup(launch);
    corelink::CoreClient client(controller, [home] { return home; });
    setStateCoreApi(&client);
    KeyedDebouncer debouncer(clock);
    ConnectServices services;
    services.core = &client;
    services.clock = &clock;
    services.debouncer = &debouncer;
    services.homeDir = [home] { return home; };
    services.seedRoot = seeds;
    setConnectServices(std::move(services));
    setSetupStateLoader([](SetupStateInputs, std::optional<std::int64_t> id) -> QCoro::Task<models::SetupState> {
      models::SetupState s;
      s.profileId = id;
      co_return s;
    });
    // This singleton outlives a single test, so values left by an earlier one in the same process
    // would carry over into this start-up.
    GlobalAppState::instance().lastSetupDigest.reset();
    GlobalAppState::instance().startupResume = true;
    {
      auto container = makeStartupContainer(models::initialAppState(3, models::Brightness::light), models::Config{});
      // Held in a variable so the subscription lasts through the test; declared after the
      // container, it is released before it.
      Subscription keep = container->listen<models::Config>(configProvider, [](const auto&, const auto&) {});
      models::Profile p;
      p.id = 5;
      container->notifier(profilesProvider)->putProfile(p);
      container->notifier(currentProfileIdProvider)->setState(std::int64_t{5});
      // The stored profile comes back through a stream, not at once. Starting earlier could run
      // the initialisation with no current profile.
      ASSERT_TRUE(waitUntil([&] {
        const auto stored = container->read(profilesStreamProvider);
        return stored.hasData() && !stored.value()->isEmpty() && container->read(currentProfileProvider).has_value();
      }));

      QElapsedTimer elapsed;
      elapsed.start();
      auto init = container->notifier(coreActionProvider)->initCoreQueued();
      corelink::testing::resultOf(init);
      // Printed as a figure only; no limit is checked, so a slow machine does not fail the test.
      const auto ms = elapsed.elapsed();
      std::printf("start-up to open listener: %lld ms\n", static_cast<long long>(ms));
      // Polls and refreshes may fall between the steps, so they are dropped before the exact
      // comparison: getIsInit, getTunStatus, initVexlo becomes getIsInit, initVexlo.
      std::vector<std::string> main;
      for (const auto& m : pipe.methods)
        if (m != "getTunStatus" && m != "getProxies" && m != "getExternalProviders") main.push_back(m);
      EXPECT_EQ(main, (std::vector<std::string>{"getIsInit", "initVexlo", "getConfig", "setupConfig",
                                                "startListener"}));
      EXPECT_EQ(container->read(coreStatusProvider), models::CoreStatus::connected);
      EXPECT_TRUE(container->notifier(setupActionProvider)->listenerStarted());
      EXPECT_TRUE(QFile::exists(QDir(home).filePath(QStringLiteral("config.yaml"))));
      EXPECT_TRUE(notices.notices.empty());

      auto stop = client.stopCore();
      EXPECT_TRUE(corelink::testing::resultOf(stop));
      // Lets events still queued from the stop run while the container and client are alive.
      drainEvents();
    }
    // Cleared here because the client and debouncer these refer to are destroyed at the closing
    // brace.
    setConnectServices({});
    setSetupStateLoader(nullptr);
    setStateCoreApi(nullptr);
  }
  pipe.stopServer();
  setStateDatabase(nullptr);
  db.reset();
  setAppClock(nullptr);
  qunsetenv("FAKE_CORE_SCRIPT");
  // qgetenv returns an empty array for an unset variable, so an empty saved value is restored as
  // unset.
  if (savedRuntime.isEmpty()) qunsetenv("XDG_RUNTIME_DIR");
  else qputenv("XDG_RUNTIME_DIR", savedRuntime);
  EXPECT_TRUE(corelink::testing::waitUntil(corelink::testing::noChildren, 5000)) << "a core was left behind";
}

TEST_F(ConnectTest, SeedsComeFromTheApplicationResources) {
  prepareGeoData(home_, QStringLiteral(":/assets/data/"));
  QFile asn(QDir(home_).filePath(QStringLiteral("ASN.mmdb")));
  ASSERT_TRUE(asn.open(QIODevice::ReadOnly));
  // Comparing the content, not just existence, shows that the file was filled from the resource
  // under the given prefix.
  EXPECT_EQ(asn.readAll(), QByteArray("test seed ASN.mmdb\n"));
}

}  // namespace
}  // namespace tarvolen::state::testing
