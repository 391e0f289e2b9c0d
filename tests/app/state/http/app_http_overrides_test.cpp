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
#include "tests/support/ports.h"

using testsupport::lowFreePort;

namespace tarvolen::state {
namespace {

using testing::waitUntil;

// An origin on 127.0.0.1 that answers every request with the request's Via header (empty when none).
class Origin {
 public:
  Origin() {
    server_.listen(QHostAddress::LocalHost);
    QObject::connect(&server_, &QTcpServer::newConnection, [this] {
      while (QTcpSocket* s = server_.nextPendingConnection()) {
        QObject::connect(s, &QTcpSocket::readyRead, s, [s] {
          const QByteArray head = s->peek(65536);
          if (!head.contains("\r\n\r\n")) return;
          s->readAll();
          QByteArray via;
          for (const QByteArray& line : head.split('\n'))
            if (line.toLower().startsWith("via:")) via = line.mid(4).trimmed();
          s->write("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " + QByteArray::number(via.size()) +
                   "\r\n\r\n" + via);
          s->disconnectFromHost();
        });
        QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
      }
    });
  }
  quint16 port() const { return server_.serverPort(); }

 private:
  QTcpServer server_;
};

// tinyproxy in the foreground on 127.0.0.1, standing in for the kernel's mixed port.
class Tinyproxy {
 public:
  explicit Tinyproxy(const QString& dir) : port_(lowFreePort()) {
    const QString conf = dir + "/tinyproxy-" + QString::number(port_) + ".conf";
    QFile f(conf);
    f.open(QIODevice::WriteOnly);
    f.write("Port " + QByteArray::number(port_) + "\nListen 127.0.0.1\nTimeout 10\nAllow 127.0.0.1\nLogLevel Error\n");
    f.close();
    proc_.start("tinyproxy", {"-d", "-c", conf});
    proc_.waitForStarted(5000);
    waitUntil([this] {
      QTcpSocket probe;
      probe.connectToHost(QHostAddress::LocalHost, port_);
      return probe.waitForConnected(200);
    });
  }
  ~Tinyproxy() {
    proc_.terminate();
    proc_.waitForFinished(5000);
  }
  quint16 port() const { return port_; }

 private:
  quint16 port_;
  QProcess proc_;
};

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
    QNetworkProxyFactory::setApplicationProxyFactory(nullptr);
    subs_.clear();
    StateTest::TearDown();
  }
  void setMixedPort(quint16 port) {
    auto patch = container_->read(patchVexloConfigProvider);
    patch.mixedPort = port;
    container_->notifier(patchVexloConfigProvider)->setState(patch);
  }
  void connect(bool running) {
    container_->notifier(runTimeProvider)->setState(running ? std::optional<std::int64_t>(0) : std::nullopt);
  }
  // The Via header the origin saw, or "<error>" when the request failed.
  std::string get(const QString& host) {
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
  ASSERT_TRUE(container_->read(suspendProvider));
  EXPECT_EQ(get("localhost"), "");  // suspended: direct

  container_->notifier(currentSSIDProvider)->setState(std::optional<std::string>());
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
  EXPECT_EQ(QNetworkProxyFactory::proxyForQuery(query).value(0).type(), QNetworkProxy::NoProxy);
  connect(true);
  const QNetworkProxy chosen = QNetworkProxyFactory::proxyForQuery(query).value(0);
  EXPECT_EQ(chosen.type(), QNetworkProxy::HttpProxy);
  EXPECT_EQ(chosen.hostName(), "localhost");
  EXPECT_EQ(chosen.port(), 7999);
}

TEST(FindProxyForUrl, WithoutStateEverythingGoesDirect) {
  EXPECT_EQ(findProxyForUrl(QUrl("http://localhost:1/"), nullptr), "DIRECT");
  EXPECT_EQ(findProxyForUrl(QUrl("https://example.test/"), nullptr), "DIRECT");
}

}  // namespace
}  // namespace tarvolen::state
