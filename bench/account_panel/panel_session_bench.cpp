// A restart of a signed-in application: a new container over the secure storage file of the home (one boxed
// sign-in) and a loopback panel, timed until the session is signed in and until its three sections have loaded.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QTemporaryDir>

#include "app/account/api/panel_api_provider.h"
#include "app/account/panel_providers.h"
#include "app/account/session/panel_session.h"
#include "app/state/logger/app_logger.h"
#include "platform/secret/secure_store.h"
#include "tests/support/fake_panel.h"

namespace ac = tarvolen::account;
namespace st = tarvolen::state;
using tarvolen::testing::FakePanel;
using tarvolen::testing::answerWith;

namespace {

// Measures how long a fresh provider container needs to bring back a session from a token already
// in storage. The panel, the published config and the storage file are set up once; an iteration
// then makes a new container over them, overriding its network and storage providers, and
// alternates between reading the session and turning the event loop. Storage and network manager
// are declared before the loop and outlive the containers that use them.
QCoreApplication& app() {
  static int argc = 1;
  static char name[] = "panel_session_bench";
  static char* argv[] = {name, nullptr};
  static QCoreApplication a(argc, argv);
  return a;
}

// range(0): 0 times the signed-in state, 1 times the three loaded sections.
void RestartToSignedIn(benchmark::State& state) {
  app();
  st::AppLogger::instance().setConsole([](const QString&) {});
  FakePanel panel;
  panel.route("GET", "/api/v1/guest/comm/config", answerWith(200, FakePanel::success("{}")));
  panel.route("GET", "/api/v1/user/info", answerWith(200, FakePanel::success(R"({"email":"x@y.test"})")));
  panel.route("GET", "/api/v1/user/getSubscribe",
              answerWith(200, FakePanel::success(R"({"subscribe_url":"https://s.test/x","transfer_enable":9})")));
  panel.route("GET", "/api/v1/user/plan/fetch", answerWith(200, FakePanel::success("[]")));
  ac::ServiceConfig config = ac::defaultServiceConfig();
  // Set before publishing and before the storage key is derived, so the token is filed under the
  // key of this very config.
  config.apiBaseUrl = panel.base();
  ac::publishServiceConfig(config);
  QTemporaryDir home;
  const std::filesystem::path dir = home.path().toStdString();
  auto protector = tarvolen::secret::OpenUserProtector(dir / "key");
  if (!protector) {
    state.SkipWithError(protector.error().c_str());
    return;
  }
  // The protector was checked above, as dereferencing a failed result is not allowed; being
  // declared earlier, it also outlives the storage.
  std::shared_ptr<tarvolen::secret::SecureStore> storage =
      tarvolen::secret::OpenFileSecureStore(dir / std::string(tarvolen::secret::kSecureStoreFile), **protector);
  (void)storage->Write(ac::sessionStorageKey(config), "bench-token");
  QNetworkAccessManager http;
  const bool sections = state.range(0) == 1;
  for (auto _ : state) {
    st::ProviderContainer c({ac::panelNetworkProvider.overrideWithState(ac::PanelNetwork{&http, &st::appClock(), nullptr}),
                             ac::secureStorageProvider.overrideWithState(storage)});
    QElapsedTimer limit;
    limit.start();
    for (;;) {
      // The result is held by value because the state pointer below points into it. That pointer
      // is null while there is no value yet.
      const auto v = c.read(ac::panelSessionProvider);
      const ac::PanelState* s = v.valueOrNull();
      // Arg(0) stops as soon as the session is authenticated; Arg(1) also waits until no section
      // is left in the loading set.
      if (s && s->authenticated && (!sections || s->loadingSections.empty())) break;
      if (limit.elapsed() > 10000) {
        state.SkipWithError("the session did not come back");
        return;
      }
      // Returns once nothing is pending or after 1 ms, so the loop polls and the state is looked
      // at again soon after it changes.
      QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
  }
  ac::ServiceConfigHolder::instance().clear();
}

}  // namespace

BENCHMARK(RestartToSignedIn)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
