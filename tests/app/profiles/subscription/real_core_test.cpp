// The core route with the real tarvolenCore: the application's request reaches nginx through the core's fetch, and
// both routes name the application the same way.
#include <map>
#include <vector>

#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "app/core_link/core_client.h"
#include "app/core_link/core_event_handler.h"
#include "app/profiles/subscription/subscription_fetch.h"
#include "platform/ipc/local_pipe_server.h"
#include "platform/ipc/socket_path.h"
#include "tests/app/core_link/test_support.h"
#include "tests/app/profiles/subscription/servers.h"

namespace tarvolen::profiles {
namespace {

using namespace std::chrono_literals;

// A loopback HTTP server that keeps each request's headers (names in lower case) and answers "ok".
class HeaderRecorder {
 public:
  HeaderRecorder() {
    ready = server_.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&server_, &QTcpServer::newConnection, [this] {
      while (QTcpSocket* s = server_.nextPendingConnection()) {
        QObject::connect(s, &QTcpSocket::readyRead, s, [this, s] { read(*s); });
        QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
      }
    });
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_.serverPort()) + path;
  }

  bool ready = false;
  std::vector<std::map<std::string, std::string>> requests;

 private:
  void read(QTcpSocket& s) {
    QByteArray& buffer = pending_[&s];
    buffer += s.readAll();
    const auto end = buffer.indexOf("\r\n\r\n");
    if (end < 0) return;
    std::map<std::string, std::string> headers;
    const auto lines = buffer.left(end).split('\n');
    for (qsizetype i = 1; i < lines.size(); ++i) {
      const QByteArray line = lines[i].trimmed();
      const auto colon = line.indexOf(':');
      if (colon > 0) headers[line.left(colon).toLower().toStdString()] = line.mid(colon + 1).trimmed().toStdString();
    }
    requests.push_back(std::move(headers));
    pending_.erase(&s);
    s.write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    s.disconnectFromHost();
  }

  QTcpServer server_;
  std::map<QTcpSocket*, QByteArray> pending_;
};

TEST(RealCoreRoute, BothRoutesSendTheApplicationsUserAgentAndVersion) {
  corelink::testing::ensureApp();
  HeaderRecorder web;
  ASSERT_TRUE(web.ready);
  QTemporaryDir runtime;
  const bool hadRuntime = qEnvironmentVariableIsSet("XDG_RUNTIME_DIR");
  const QByteArray oldRuntime = qgetenv("XDG_RUNTIME_DIR");
  qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
  {
    state::VirtualClock clock;
    ipc::LocalPipeServer server;
    corelink::testing::RecordingNotices notices;
    corelink::CoreEventHandler events{&notices};
    corelink::CoreController controller(server, events, clock, QStringLiteral("\\\\.\\pipe\\tarvolenCore_subua"));
    ASSERT_TRUE(corelink::testing::waitUntil([&] { return controller.endpointStart()->isCompleted(); }));
    corelink::CoreClient client(controller, [&] { return runtime.path(); });
    QProcess core;
    core.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    core.start(QStringLiteral(REAL_CORE_PATH), {ipc::socketPathForPipe(controller.endpoint()->pipeName())});
    ASSERT_TRUE(core.waitForStarted(5000));
    ASSERT_TRUE(corelink::testing::waitUntil([&] { return controller.isConnected(); }, 20000));

    bool viaCore = false;
    int coreFetches = 0;
    SubscriptionRoutes routes;
    routes.useProxyForAppRequests = [] { return false; };
    routes.connectionStarted = [] { return false; };
    routes.coreConnected = [&] { return viaCore && client.isCoreConnected(); };
    routes.mixedPort = [] { return std::int64_t{0}; };
    routes.coreFetch = [&](corelink::SubscriptionRequest r) {
      ++coreFetches;
      return client.fetchSubscription(std::move(r));
    };
    SubscriptionService service(routes, &clock);
    // As the application sets them from its build and the system it runs on.
    service.appVersion = "1.2.3";
    service.platformDescription = PlatformDescription{"linux", "x86_64"};
    for (const bool core : {false, true}) {
      SCOPED_TRACE(core ? "core route" : "app route");
      viaCore = core;
      auto fetch = service.fetchSubscriptionContent(web.url(core ? "/by-core" : "/by-app"));
      const auto r = corelink::testing::resultOf(fetch);
      EXPECT_EQ(r.statusCode, 200);
      EXPECT_EQ(r.body, "ok");
      EXPECT_EQ(coreFetches, core ? 1 : 0);
      ASSERT_EQ(web.requests.size(), core ? 2u : 1u);
      const auto& headers = web.requests.back();
      EXPECT_EQ(headers.count("user-agent") ? headers.at("user-agent") : "", "dravonet/1.2.3 (linux; x86_64)");
      EXPECT_EQ(headers.count("x-dravo-client-version") ? headers.at("x-dravo-client-version") : "", "1.2.3");
    }

    core.kill();
    core.waitForFinished(5000);
    clock.advance(400s);
    corelink::testing::pump();
  }
  if (hadRuntime) qputenv("XDG_RUNTIME_DIR", oldRuntime);
  else qunsetenv("XDG_RUNTIME_DIR");
}

TEST(RealCoreRoute, TheCoreFetchesTheSubscriptionForTheApplication) {
  corelink::testing::ensureApp();
  testing::Nginx nginx(
      "    location = /sub { add_header subscription-userinfo \"upload=1; total=9\"; return 200 \"from nginx\"; }\n"
      "    location = /moved { return 302 /sub; }\n");
  ASSERT_TRUE(nginx.ready);
  QTemporaryDir runtime;
  const bool hadRuntime = qEnvironmentVariableIsSet("XDG_RUNTIME_DIR");
  const QByteArray oldRuntime = qgetenv("XDG_RUNTIME_DIR");
  qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
  {
    state::VirtualClock clock;
    ipc::LocalPipeServer server;
    corelink::testing::RecordingNotices notices;
    corelink::CoreEventHandler events{&notices};
    corelink::CoreController controller(server, events, clock, QStringLiteral("\\\\.\\pipe\\tarvolenCore_subs"));
    ASSERT_TRUE(corelink::testing::waitUntil([&] { return controller.endpointStart()->isCompleted(); }));
    corelink::CoreClient client(controller, [&] { return runtime.path(); });
    QProcess core;
    core.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    core.start(QStringLiteral(REAL_CORE_PATH), {ipc::socketPathForPipe(controller.endpoint()->pipeName())});
    ASSERT_TRUE(core.waitForStarted(5000));
    ASSERT_TRUE(corelink::testing::waitUntil([&] { return controller.isConnected(); }, 20000));

    SubscriptionRoutes routes;
    routes.useProxyForAppRequests = [] { return false; };
    routes.connectionStarted = [] { return false; };
    routes.coreConnected = [&] { return client.isCoreConnected(); };
    routes.mixedPort = [] { return std::int64_t{0}; };
    routes.coreFetch = [&](corelink::SubscriptionRequest r) { return client.fetchSubscription(std::move(r)); };
    SubscriptionService service(routes, &clock);
    service.appVersion = "1.2.3";
    auto fetch = service.fetchSubscriptionContent(nginx.url("/moved"));
    auto r = corelink::testing::resultOf(fetch);
    EXPECT_EQ(r.statusCode, 200);
    EXPECT_EQ(r.body, "from nginx");
    EXPECT_EQ(r.header("subscription-userinfo").value(), "upload=1; total=9");
    ASSERT_EQ(r.redirects.size(), 1u);
    EXPECT_EQ(r.redirects[0].statusCode, 302);
    EXPECT_EQ(nginx.requests("/sub"), 1);

    core.kill();
    core.waitForFinished(5000);
    clock.advance(400s);
    corelink::testing::pump();
  }
  if (hadRuntime) qputenv("XDG_RUNTIME_DIR", oldRuntime);
  else qunsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
}  // namespace tarvolen::profiles
