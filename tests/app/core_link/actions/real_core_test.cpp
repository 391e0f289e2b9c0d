// Start-up against the real core executable: the application starts it, initialises the kernel, applies a profile
// written by hand and opens the mixed listener, and a page on a loopback http.server comes through it. While the
// connection runs, the application's HTTP picks the mixed port, a group refresh reads the core, and an excluded
// Wi-Fi network suspends the listener.
#include <algorithm>
#include <chrono>
#include <cstdio>

#include <QElapsedTimer>
#include <QFile>
#include <QNetworkProxyFactory>
#include <QProcess>

#include "app/core_link/actions/core_manager_root.h"
#include "app/profiles/subscription_headers.h"
#include "app/state/http/app_http_overrides.h"
#include "app/state/listeners/listener_hub.h"
#include "app/state/listeners/wifi_listener.h"
#include "app/state/logger/app_logger.h"
#include "app/state/providers/actions.h"
#include "app/state/providers/run_state.h"
#include "app/state/providers/settings.h"
#include "tests/app/core_link/actions/real_core_fixture.h"
#include "tests/support/ports.h"

namespace tarvolen::state::testing {
namespace {

using namespace std::chrono_literals;

using testsupport::lowFreePort;

// A Wi-Fi name source answering what the test sets.
class FakeSsid final : public platform::WifiSsidSource {
 public:
  QCoro::Task<std::optional<QString>> getSsid() override { co_return answer; }
  std::optional<QString> answer;
};

class RealCoreStartup : public RealCoreFixture {
 protected:
  void SetUp() override {
    ensureApp();
    setUpCoreLink(QStringLiteral("\\\\.\\pipe\\tarvolenCore_real"), userAgent_);
  }

  void TearDown() override {
    QNetworkProxyFactory::setApplicationProxyFactory(nullptr);
    stopCore();
    releaseCoreLink();
    if (http_) {
      http_->kill();
      http_->waitForFinished(5000);
    }
    EXPECT_TRUE(waitUntil(corelink::testing::noChildren, 5000ms)) << "a child process was left behind";
  }

  // python3's http.server on a loopback port, serving `root`; the port, or 0.
  int startHttpServer(const QString& root) {
    const int port = lowFreePort();
    http_ = std::make_unique<QProcess>();
    http_->setWorkingDirectory(root);
    http_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    http_->start(QStringLiteral("python3"),
                 {QStringLiteral("-m"), QStringLiteral("http.server"), QString::number(port), QStringLiteral("--bind"),
                  QStringLiteral("127.0.0.1")});
    if (!http_->waitForStarted(5000)) return 0;
    // Python starts slowly on a loaded machine; a server that died (its port taken meanwhile) ends the wait.
    waitUntil([&] { return accepts(port) || http_->state() == QProcess::NotRunning; }, 30000ms);
    return accepts(port) ? port : 0;
  }

  static std::string curlThrough(int proxy, int web) {
    return curlPage("http://127.0.0.1:" + std::to_string(proxy), web, 20);
  }

  const std::string userAgent_ =
      profiles::buildUserAgentText(std::nullopt, std::string("4.5.6"), profiles::PlatformText{"linux", "x86_64"});
  std::unique_ptr<QProcess> http_;
};

TEST_F(RealCoreStartup, StartupAppliesTheProfileAndTheListenerCarriesAPage) {
  const QString www = QDir(dir_.path()).filePath(QStringLiteral("www"));
  QDir().mkpath(www);
  {
    QFile page(QDir(www).filePath(QStringLiteral("page.txt")));
    ASSERT_TRUE(page.open(QIODevice::WriteOnly));
    page.write("page through the mixed port\n");
  }
  const int web = startHttpServer(www);
  ASSERT_NE(web, 0) << "python3 http.server did not start";
  const int mixed = lowFreePort();
  ASSERT_NE(mixed, 0);

  // The profile as a download would leave it; its port is the one the settings' patch writes over.
  constexpr std::int64_t kProfile = 7;
  QDir(home_).mkpath(QStringLiteral("profiles"));
  QDir(home_).mkpath(QStringLiteral("lists"));
  {
    QFile list(QDir(home_).filePath(QStringLiteral("lists/local.yaml")));
    ASSERT_TRUE(list.open(QIODevice::WriteOnly));
    list.write("proxies:\n  - {name: l1, type: socks5, server: 127.0.0.1, port: 1080}\n");
  }
  {
    QFile profile(QDir(home_).filePath(QStringLiteral("profiles/7.yaml")));
    ASSERT_TRUE(profile.open(QIODevice::WriteOnly));
    profile.write("mixed-port: 7890\n"
                  "dns:\n  enable: true\n  nameserver: [127.0.0.1]\n  default-nameserver: [127.0.0.1]\n"
                  "proxy-providers:\n  local: {type: file, path: ./lists/local.yaml}\n"
                  "proxy-groups:\n  - {name: pick, type: select, proxies: [REJECT, DIRECT]}\n"
                  "rules:\n  - MATCH,DIRECT\n");
  }
  // The kernel's resolver listens on a port of its own, so parallel runs do not meet on the default one.
  const int dns = lowFreePort();
  ASSERT_NE(dns, 0);
  const models::Config config = loopbackConfig(kProfile, mixed, dns);

  makeContainer(config, kProfile);
  ASSERT_TRUE(waitUntil([&] { return profileRowStored(*container_, kProfile); }));

  QElapsedTimer startup;
  startup.start();
  auto init = container_->notifier(coreActionProvider)->initCoreQueued();
  ASSERT_TRUE(waitUntil([&] { return init.isReady(); }, 60000ms)) << trace();
  ASSERT_NO_THROW(run(init));
  const bool listening = waitUntil([&] { return accepts(mixed); }, 10000ms);
  const qint64 toListener = startup.elapsed();
  std::printf("[ figure ] start-up to the listener accepting: %lld ms\n", static_cast<long long>(toListener));
  std::fflush(stdout);
  ASSERT_TRUE(listening) << "nothing accepts on the mixed port " << mixed;

  const std::vector<std::string> expected = {"getIsInit", "initVexlo", "getConfig", "setupConfig", "startListener"};
  EXPECT_EQ(server_.steps(), expected);
  // The group and provider listings came from the core itself and were read: the kernel's GLOBAL first, then the
  // profile's group with its members.
  EXPECT_GE(server_.count("getProxies"), 1u);
  EXPECT_GE(server_.count("getExternalProviders"), 1u);
  const auto groups = container_->read(groupsProvider).items();
  ASSERT_EQ(groups.size(), 2u) << trace();
  EXPECT_EQ(groups[0].name, "GLOBAL");
  EXPECT_EQ(groups[1].name, "pick");
  ASSERT_EQ(groups[1].all.size(), 2u);
  EXPECT_EQ(groups[1].all.items()[0].name, "REJECT");
  EXPECT_EQ(groups[1].all.items()[1].type, "Direct");
  EXPECT_EQ(groups[1].now, std::optional<std::string>("REJECT"));
  const auto providers = container_->read(providersProvider).items();
  ASSERT_EQ(providers.size(), 1u) << trace();
  EXPECT_EQ(providers[0].name, "local");
  EXPECT_EQ(providers[0].type, "Proxy");
  EXPECT_EQ(providers[0].vehicleType, "File");
  const std::string listPath = QDir(home_).filePath(QStringLiteral("lists/local.yaml")).toStdString();
  EXPECT_EQ(providers[0].path, std::optional<std::string>(listPath));
  for (const char* name : kGeoSeedFiles)
    EXPECT_TRUE(QFile::exists(QDir(home_).filePath(QString::fromLatin1(name)))) << name << " was not seeded";
  EXPECT_EQ(container_->read(coreStatusProvider), models::CoreStatus::connected);
  EXPECT_TRUE(container_->notifier(setupActionProvider)->listenerStarted());
  EXPECT_EQ(curlThrough(mixed, web), "page through the mixed port\n");
  EXPECT_TRUE(notices_.notices.empty()) << notices_.notices.front().text.toStdString();

  // The connection switched on and off again: the stop closes the port.
  container_->notifier(initProvider)->setState(true);
  auto on = container_->notifier(setupActionProvider)->updateRunStatus(true, true);
  ASSERT_TRUE(waitUntil([&] { return on.isReady(); }, 30000ms));
  ASSERT_NO_THROW(run(on));
  EXPECT_TRUE(container_->read(isStartProvider));
  EXPECT_EQ(curlThrough(mixed, web), "page through the mixed port\n");

  // The written config.yaml names the application's User-Agent.
  {
    ASSERT_EQ(userAgent_, "dravonet/4.5.6 (linux; x86_64)");
    QFile yaml(QDir(home_).filePath(QStringLiteral("config.yaml")));
    ASSERT_TRUE(yaml.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(yaml.readAll());
    EXPECT_TRUE(text.contains(QStringLiteral("\n\"global-ua\": \"dravonet/4.5.6 (linux; x86_64)\"\n")))
        << text.toStdString();
  }

  // The application's own HTTP: through the mixed port for an outside host, direct for loopback.
  AppHttpOverrides::install([this] { return container_.get(); });
  auto proxyFor = [](const char* url) {
    return QNetworkProxyFactory::proxyForQuery(QNetworkProxyQuery(QUrl(QString::fromLatin1(url)))).value(0);
  };
  const QNetworkProxy outside = proxyFor("https://example.com/sub");
  EXPECT_EQ(outside.type(), QNetworkProxy::HttpProxy);
  EXPECT_EQ(outside.port(), mixed);
  EXPECT_TRUE(outside.hostName() == QStringLiteral("localhost") || outside.hostName() == QStringLiteral("127.0.0.1"))
      << outside.hostName().toStdString();
  EXPECT_EQ(proxyFor("http://127.0.0.1:1/").type(), QNetworkProxy::NoProxy);

  // A group refresh asks the real core again and fills emptied groups.
  container_->notifier(groupsProvider)->setState(models::List<models::Group>());
  const auto listings = server_.count("getProxies");
  auto refresh = container_->notifier(proxiesActionProvider)->updateGroups();
  ASSERT_TRUE(waitUntil([&] { return refresh.isReady(); }, 30000ms));
  const auto refreshed = run(refresh);
  EXPECT_GT(server_.count("getProxies"), listings);
  ASSERT_EQ(refreshed.size(), 2u) << trace();
  const auto regrouped = container_->read(groupsProvider).items();
  ASSERT_EQ(regrouped.size(), 2u) << trace();
  EXPECT_EQ(regrouped[1].name, "pick");
  EXPECT_EQ(regrouped[1].all.size(), 2u);

  // Joining an excluded Wi-Fi network, named by the injected source, suspends the connection: the listener
  // closes its port and the application's HTTP goes direct; leaving it opens the port again.
  {
    AppLogger logger{&clock_};
    CoreManagerRoot root(*container_, events_, clock_);
    ConnectListenerActions actions(*container_, root);
    ListenerHub hub(*container_, actions, debouncer_, clock_, logger);
    container_->notifier(excludeSSIDsProvider)->setState(models::List<std::string>{"cafe"});
    FakeSsid source;
    WifiListener wifi(*container_, source, logger);
    source.answer = QStringLiteral("cafe");
    wifi.onConnectivityChanged({ConnectionKind::wifi});
    EXPECT_TRUE(waitUntil([&] { return container_->read(suspendProvider); }, 5000ms));
    EXPECT_FALSE(container_->read(activeConnectionProvider));
    EXPECT_TRUE(waitUntil([&] { return !accepts(mixed); }, 20000ms)) << "the port " << mixed << " is still open";
    EXPECT_EQ(proxyFor("https://example.com/sub").type(), QNetworkProxy::NoProxy);
    EXPECT_TRUE(container_->read(isStartProvider));

    wifi.onConnectivityChanged({ConnectionKind::ethernet});
    EXPECT_TRUE(waitUntil([&] { return !container_->read(suspendProvider); }, 5000ms));
    EXPECT_TRUE(waitUntil([&] { return accepts(mixed); }, 20000ms)) << "the port " << mixed << " stayed closed";
    EXPECT_EQ(proxyFor("https://example.com/sub").port(), mixed);
    root.dispose();
  }
  auto off = container_->notifier(setupActionProvider)->updateRunStatus(false);
  ASSERT_TRUE(waitUntil([&] { return off.isReady(); }, 30000ms));
  ASSERT_NO_THROW(run(off));
  EXPECT_FALSE(container_->read(isStartProvider));
  EXPECT_TRUE(waitUntil([&] { return !accepts(mixed); }, 5000ms)) << "the port " << mixed << " is still open";
}

}  // namespace
}  // namespace tarvolen::state::testing
