// Which way each of the application's HTTP clients sends a request, with tinyproxy as the kernel's mixed port:
// client × connection × host. The public-IP lookups, the application's own requests and the panel's go through the
// mixed port while a connection runs, in rule mode too; the subscriptions' routed client only in global mode; 127.0.0.1
// never goes through it.
#include <memory>
#include <string>
#include <vector>

#include <QDir>
#include <QNetworkAccessManager>
#include <QNetworkProxyFactory>
#include <QNetworkReply>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "app/database/app_database.h"
#include "app/profiles/subscription/subscription_fetch.h"
#include "app/state/global/global_app_state.h"
#include "app/state/http/app_http_overrides.h"
#include "app/state/http/app_http_service.h"
#include "app/state/providers/app_state.h"
#include "app/state/providers/database_access.h"
#include "app/state/providers/other_state.h"
#include "app/state/providers/run_state.h"
#include "app/state/providers/settings.h"
#include "app/state/utils/clock.h"
#include "tests/app/state/http/proxy_peers.h"

namespace tarvolen::state {
namespace {

using testing::waitUntil;

class ClientRoutesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::ensureApp();
    // The global state lives as long as the process; so does the database under it.
    static QTemporaryDir dir;
    static auto* db = new database::AppDatabase(QDir(dir.path()).filePath(QStringLiteral("home")));
    setStateDatabase(db);
    GlobalAppState::instance().createContainer(models::initialAppState(3, models::Brightness::light), models::Config{});
  }
  void TearDown() override { QNetworkProxyFactory::setApplicationProxyFactory(nullptr); }

  // The proxy the client picks for `url`: its own chooser's, else the application's.
  static QNetworkProxy chosen(QNetworkAccessManager& client, const QUrl& url) {
    const QNetworkProxyQuery query(url);
    if (QNetworkProxyFactory* own = client.proxyFactory()) return own->queryProxy(query).value(0);
    return QNetworkProxyFactory::proxyForQuery(query).value(0);
  }
  // The Via header the origin saw, or "<error>".
  static std::string get(QNetworkAccessManager& client, const QUrl& url) {
    QNetworkRequest request(url);
    request.setTransferTimeout(10000);
    std::unique_ptr<QNetworkReply> reply(client.get(request));
    EXPECT_TRUE(waitUntil([&] { return reply->isFinished(); }));
    if (reply->error() != QNetworkReply::NoError) return "<error>";
    return reply->readAll().toStdString();
  }
};

TEST_F(ClientRoutesTest, ClientByConnectionByHost) {
  ProviderContainer& c = *GlobalAppState::instance().container();
  // Kept alive as the application's listeners keep them.
  std::vector<Subscription> keep;
  keep.push_back(c.listen<models::PatchVexloConfig>(patchVexloConfigProvider, [](const auto&, const auto&) {}));
  keep.push_back(c.listen<bool>(isStartProvider, [](const bool&, const bool&) {}));
  keep.push_back(c.listen<bool>(suspendProvider, [](const bool&, const bool&) {}));

  QTemporaryDir tmp;
  testing::ViaOrigin origin;
  testing::Tinyproxy proxy(tmp.path(), origin.port());
  auto patch = c.read(patchVexloConfigProvider);
  patch.mixedPort = proxy.port();
  c.notifier(patchVexloConfigProvider)->setState(patch);

  // As the start-up wires them: the process-wide choice over the global state, one owner of the clients, the
  // subscriptions' client made by that owner.
  AppHttpOverrides::install();
  AppHttpService http(appClock());
  profiles::SubscriptionService subscriptions({}, &appClock());
  subscriptions.http = &http;
  struct Client {
    const char* name;
    QNetworkAccessManager* client;
    bool globalModeOnly;
  };
  const Client clients[] = {{"ipLookupClient", &http.ipLookupClient(), false},
                            {"appClient", &http.appClient(), false},
                            {"panelClient", &http.panelClient(), false},
                            {"routedClient", &subscriptions.client(), true}};
  struct Run {
    const char* name;
    bool running;
    models::Mode mode;
  };
  const Run runs[] = {{"stopped", false, models::Mode::global},
                      {"rule", true, models::Mode::rule},
                      {"global", true, models::Mode::global},
                      {"direct", true, models::Mode::direct}};
  const QString port = QString::number(origin.port());
  // A name that resolves nowhere stands for a lookup service: only the proxy can reach it (tinyproxy hands it to
  // the origin); it is never sent directly, which would ask the network's resolver.
  const QUrl loopback(QStringLiteral("http://127.0.0.1:") + port + QStringLiteral("/json"));
  const QUrl service(QStringLiteral("http://lookup.invalid:") + port + QStringLiteral("/json"));

  for (const Run& run : runs) {
    auto p = c.read(patchVexloConfigProvider);
    p.mode = run.mode;
    c.notifier(patchVexloConfigProvider)->setState(p);
    c.notifier(runTimeProvider)->setState(run.running ? std::optional<std::int64_t>(0) : std::nullopt);
    for (const Client& k : clients) {
      const std::string cell = std::string(k.name) + " " + run.name;
      const bool proxied = run.running && (!k.globalModeOnly || run.mode == models::Mode::global);
      const QNetworkProxy toService = chosen(*k.client, service);
      if (proxied) {
        EXPECT_EQ(toService.type(), QNetworkProxy::HttpProxy) << cell;
        EXPECT_EQ(toService.port(), proxy.port()) << cell;
        EXPECT_NE(get(*k.client, service).find("tinyproxy"), std::string::npos) << cell;
      } else {
        EXPECT_EQ(toService.type(), QNetworkProxy::NoProxy) << cell;
      }
      EXPECT_EQ(chosen(*k.client, loopback).type(), QNetworkProxy::NoProxy) << cell << " 127.0.0.1";
      EXPECT_EQ(get(*k.client, loopback), "") << cell << " 127.0.0.1 reaches the origin without a proxy";
    }
  }
  c.notifier(runTimeProvider)->setState(std::nullopt);
}

}  // namespace
}  // namespace tarvolen::state
