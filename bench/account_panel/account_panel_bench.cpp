// The panel client's first request (a probe round, then the request) with 1, 3 and 16 loopback hosts, every
// third one silent; and the text functions on 1 MB beside a plain copy of it.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QCoro/QCoroTask>

#include "app/account/api/html_text.h"
#include "app/account/api/panel_api_client.h"
#include "app/state/logger/app_logger.h"
#include "app/state/utils/clock.h"
#include "tests/support/fake_panel.h"

namespace ac = tarvolen::account;
using tarvolen::testing::FakePanel;
using tarvolen::testing::PanelRoute;
using tarvolen::testing::answerWith;

namespace {

// Times a new client up to its first answered request, and HTML flattening against a deep copy of
// the same text. FirstRequest sets up the panels, config, logger and network manager once; an
// iteration then makes a fresh client, so nothing held in an earlier client shortens the run, and
// turns the event loop until the coroutine sets its flag. The text runs build their input before
// timing starts.
QCoreApplication& app() {
  // Static because QCoreApplication keeps a reference to argc and needs argv valid for its whole
  // life.
  static int argc = 1;
  static char name[] = "account_panel_bench";
  static char* argv[] = {name, nullptr};
  static QCoreApplication a(argc, argv);
  return a;
}

void FirstRequest(benchmark::State& state) {
  app();
  const int n = static_cast<int>(state.range(0));
  std::vector<std::unique_ptr<FakePanel>> panels;
  ac::ServiceConfig config;
  for (int i = 0; i < n; ++i) {
    auto p = std::make_unique<FakePanel>();
    PanelRoute probe = answerWith(200, FakePanel::success("{}"));
    // Every third host never answers its probe (the first one when there are several).
    if (n > 1 && i % 3 == 0) probe.stall = true;
    p->route("GET", ac::kProbePath, probe);
    p->route("GET", "/api/v1/user/info", answerWith(200, FakePanel::success(R"({"email":"x"})")));
    config.apiHosts.push_back(p->base());
    panels.push_back(std::move(p));
  }
  // With several hosts the front one is host 0, a silent one, so the base address itself never
  // answers the probe. With 16 hosts the silent ones are 0, 3, 6, 9, 12 and 15.
  config.apiBaseUrl = config.apiHosts.front();
  tarvolen::state::QtClock clock;
  tarvolen::state::AppLogger logger(&clock);
  logger.setConsole([](const QString&) {});
  QNetworkAccessManager http;
  for (auto _ : state) {
    auto client = std::make_shared<ac::PanelApiClient>(config, http, clock, logger);
    bool done = false;
    // Client and flag come in as parameters, which the coroutine frame keeps across the wait;
    // captures would live in the lambda object instead. The flag is a reference, so it must
    // outlive the task.
    auto run = [](std::shared_ptr<ac::PanelApiClient> c, bool& flag) -> QCoro::Task<void> {
      co_await c->sendPanelRequest("GET", "/api/v1/user/info");
      flag = true;
    };
    auto task = run(client, done);
    while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
}
BENCHMARK(FirstRequest)->Arg(1)->Arg(3)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

QString megabyteOfHtml() {
  QString s;
  const QString chunk = QStringLiteral("<p>Plan <b>Gold</b>&nbsp;&amp; more</p><ul><li>fast &#x1F680;</li></ul>\n");
  while (s.size() < 1024 * 1024) s += chunk;
  return s;
}

void HtmlToPlainText1MB(benchmark::State& state) {
  const QString html = megabyteOfHtml();
  for (auto _ : state) benchmark::DoNotOptimize(ac::htmlToPlainText(html));
  // size() counts UTF-16 units of two bytes, hence the factor.
  state.SetBytesProcessed(state.iterations() * html.size() * 2);
}
BENCHMARK(HtmlToPlainText1MB)->Unit(benchmark::kMillisecond);

void Copy1MB(benchmark::State& state) {
  const QString html = megabyteOfHtml();
  for (auto _ : state) {
    // Pointer and length force a deep copy; copying the QString itself would just share its
    // buffer.
    QString copy(html.constData(), html.size());
    benchmark::DoNotOptimize(copy);
  }
  state.SetBytesProcessed(state.iterations() * html.size() * 2);
}
BENCHMARK(Copy1MB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
