/*
 * Runs real HTTP requests, and bare proxy lookups, against a provider container to check when
 * traffic goes through the local mixed port and when it goes direct. The fixture writes port, run
 * time and network name into the providers; the proxy choice is then read back from a local
 * origin's reply, from Qt's application proxy factory or from the chooser's string. That factory
 * is shared by the whole process, so set-up installs it and tear-down removes it.
 */
#include <memory>

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "app/state/http/app_http_overrides.h"
#include "app/state/providers/app_state.h"
#include "app/state/providers/other_state.h"
#include "app/state/providers/run_state.h"
#include "app/state/providers/settings.h"
#include "tests/app/state/providers/providers_test_support.h"
#include "tests/app/state/http/proxy_peers.h"

namespace tarvolen::state {
namespace {

using testing::waitUntil;

using Origin = testing::ViaOrigin;
using testing::Tinyproxy;

class AppHttpOverridesTest : public testing::StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    container_ = &startup();
    origin_ = std::make_unique<Origin>();
    // Kept alive as the application's listeners keep them.
    subs_.push_back(container_->listen<models::PatchVexloConfig>(patchVexloConfigProvider, [](const auto&, const auto&) {}));
    subs_.push_back(container_->listen<bool>(isStartProvider, [](const bool&, const bool&) {}));
    subs_.push_back(container_->listen<bool>(suspendProvider, [](const bool&, const bool&) {}));
    AppHttpOverrides::install([this] { return container_; });
  }
  void TearDown() override {
    // The installed callback captures this fixture, so the factory has to go before the fixture
    // does.
    QNetworkProxyFactory::setApplicationProxyFactory(nullptr);
    subs_.clear();
    StateTest::TearDown();
  }
  void setMixedPort(quint16 port) {
    // Reads the whole patch and changes one field, so the other settings keep their values.
    auto patch = container_->read(patchVexloConfigProvider);
    patch.mixedPort = port;
    container_->notifier(patchVexloConfigProvider)->setState(patch);
  }
  void connect(bool running) {
    // A run time of 0 already counts as connected; only an empty optional means stopped.
    container_->notifier(runTimeProvider)->setState(running ? std::optional<std::int64_t>(0) : std::nullopt);
  }
  // The Via header the origin saw, or "<error>" when the request failed.
  std::string get(const QString& host) {
    // A fresh client for each call means no kept-alive connection from an earlier route is reused.
    // The reply is declared after it and so is destroyed first.
    std::unique_ptr<QNetworkAccessManager> client(AppHttpOverrides::createHttpClient(nullptr, [this] { return container_; }));
    QNetworkAccessManager& nam = *client;
    QNetworkRequest req(QUrl("http://" + host + ":" + QString::number(origin_->port()) + "/"));
    req.setTransferTimeout(10000);
    std::unique_ptr<QNetworkReply> reply(nam.get(req));
    EXPECT_TRUE(waitUntil([&] { return reply->isFinished(); }));
    if (reply->error() != QNetworkReply::NoError) return "<error>";
    return reply->readAll().toStdString();
  }

  QTemporaryDir tmp_;
  std::unique_ptr<Origin> origin_;
  std::vector<Subscription> subs_;
  ProviderContainer* container_ = nullptr;
};

TEST_F(AppHttpOverridesTest, ConnectedRequestsToLocalhostPassTheMixedPort) {
  auto proxy = std::make_unique<Tinyproxy>(tmp_.path());
  setMixedPort(proxy->port());
  EXPECT_EQ(get("localhost"), "");  // stopped: direct

  connect(true);
  EXPECT_NE(get("localhost").find("tinyproxy"), std::string::npos);
  EXPECT_EQ(get("127.0.0.1"), "");  // never proxied

  container_->notifier(excludeSSIDsProvider)->setState(models::List<std::string>{"cafe"});
  container_->notifier(currentSSIDProvider)->setState(std::optional<std::string>("cafe"));
  // The run time is still set here, so the direct result below can come only from the suspension.
  ASSERT_TRUE(container_->read(suspendProvider));
  EXPECT_EQ(get("localhost"), "");  // suspended: direct

  container_->notifier(currentSSIDProvider)->setState(std::optional<std::string>());
  // Started while the first proxy still runs, so the two hold different ports.
  Tinyproxy second(tmp_.path());
  setMixedPort(second.port());
  proxy.reset();  // a request still sent to the old port would fail
  EXPECT_NE(get("localhost").find("tinyproxy"), std::string::npos);
  EXPECT_EQ(findProxyForUrl(QUrl("http://localhost/"), container_),
            "PROXY localhost:" + QString::number(second.port()));
}

TEST_F(AppHttpOverridesTest, ClientsWithoutTheirOwnChooserAskTheApplicationFactory) {
  setMixedPort(7999);
  const QNetworkProxyQuery query(QUrl("https://panel.example.test/api"));
  // An empty list would make value(0) a DefaultProxy, which fails this check as well as the
  // HttpProxy one below.
  EXPECT_EQ(QNetworkProxyFactory::proxyForQuery(query).value(0).type(), QNetworkProxy::NoProxy);
  connect(true);
  const QNetworkProxy chosen = QNetworkProxyFactory::proxyForQuery(query).value(0);
  EXPECT_EQ(chosen.type(), QNetworkProxy::HttpProxy);
  EXPECT_EQ(chosen.hostName(), "localhost");
  EXPECT_EQ(chosen.port(), 7999);
}

// A null container gives DIRECT even for localhost, the host that is proxied when connected.
TEST(FindProxyForUrl, WithoutStateEverythingGoesDirect) {
  EXPECT_EQ(findProxyForUrl(QUrl("http://localhost:1/"), nullptr), "DIRECT");
  EXPECT_EQ(findProxyForUrl(QUrl("https://example.test/"), nullptr), "DIRECT");
}

}  // namespace
}  // namespace tarvolen::state
