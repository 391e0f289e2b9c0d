// The core route with the real tarvolenCore: the application's request reaches nginx through the core's fetch.
#include <QFile>
#include <QProcess>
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
