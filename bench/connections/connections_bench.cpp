// Pass: a getConnections reply of 10,000 connections decoded, filtered by a search text and applied to the
// page's row model by id, where one pass later 5 % have ended, 5 % are new and the rest moved bytes (1), against
// the same decode and filter into a plain QAbstractListModel reset that builds every row's texts again (0).
// Requests: 1,000 request events over one second of virtual time into requestsProvider with the requests page
// listening, its 300 ms throttle on (1) against a list update on every event (0); the time is the UI thread's.
// Run with QT_QPA_PLATFORM=offscreen.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include <QAbstractListModel>
#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include <boost/json/serialize.hpp>

#include "app/core_link/connections_reply.h"
#include "app/database/app_database.h"
#include "app/screens/connections/page_states.h"
#include "app/screens/connections/tracker_texts.h"
#include "app/state/container/container.h"
#include "app/state/providers/app_state.h"
#include "app/state/providers/database_access.h"
#include "app/state/utils/keyed_throttler.h"

namespace {

using namespace tarvolen;
using namespace std::chrono_literals;
namespace json = boost::json;

QCoreApplication& app() {
  static int argc = 1;
  static char name[] = "connections_bench";
  static char* argv[] = {name, nullptr};
  static auto* a = new QCoreApplication(argc, argv);
  return *a;
}

json::object connection(int id, int generation) {
  json::object metadata{{"network", "tcp"},
                        {"host", "host" + std::to_string(id % 500) + ".example.com"},
                        {"destinationIP", "10.0." + std::to_string(id % 250) + "." + std::to_string(id % 200)},
                        {"destinationPort", "443"},
                        {"process", id % 3 ? "firefox" : "curl"},
                        {"uid", 1000},
                        {"remoteDestination", "10.0.0.1"}};
  return json::object{{"id", "c" + std::to_string(id)},
                      {"upload", 1024 * (id + generation)},
                      {"download", 4096 * (id + generation)},
                      {"start", "2026-12-14T10:00:00Z"},
                      {"chains", json::array{id % 2 ? "proxy-a" : "DIRECT", "Auto"}},
                      {"rule", "Match"},
                      {"rulePayload", ""},
                      {"metadata", std::move(metadata)}};
}

// 10,000 connections; the next generation drops the first 500, adds 500 and moves bytes on the rest.
std::string reply(int generation) {
  json::array list;
  const int first = generation * 500;
  for (int i = first; i < first + 10000; ++i) list.push_back(connection(i, generation));
  return json::serialize(json::object{{"connections", std::move(list)}});
}

class PlainRows final : public QAbstractListModel {
 public:
  void reset(const std::vector<models::TrackerInfo>& infos, const QDateTime& now) {
    beginResetModel();
    rows_.clear();
    for (const auto& info : infos)
      rows_.push_back({screens::connections::trackerInfoTitle(info), screens::connections::trackerInfoSubtitle(info, now)});
    endResetModel();
  }
  int rowCount(const QModelIndex& = {}) const override { return int(rows_.size()); }
  QVariant data(const QModelIndex& index, int) const override { return rows_[std::size_t(index.row())].first; }

 private:
  std::vector<std::pair<QString, QString>> rows_;
};

void BM_ConnectionsPass(benchmark::State& state) {
  app();
  const std::string texts[2] = {reply(0), reply(1)};
  screens::connections::TrackerListModel model;
  PlainRows plain;
  const QDateTime now = QDateTime::currentDateTime();
  int generation = 0;
  for (auto _ : state) {
    auto decoded = corelink::decodeConnectionsReply(texts[generation % 2]);
    auto shown = screens::connections::shownTrackerInfos(decoded->connections, {}, QStringLiteral("example"));
    if (state.range(0)) {
      model.update(shown, now);
    } else {
      plain.reset(shown, now);
    }
    ++generation;
    benchmark::DoNotOptimize(model.count() + plain.rowCount());
  }
  state.counters["rows"] = double(state.range(0) ? model.count() : plain.rowCount());
}
BENCHMARK(BM_ConnectionsPass)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_RequestsSecondOfEvents(benchmark::State& state) {
  app();
  QTemporaryDir dir;
  auto db = std::make_unique<database::AppDatabase>(QDir(dir.path()).filePath(QStringLiteral("home")));
  state::setStateDatabase(db.get());
  {
    state::VirtualClock clock;
    state::KeyedThrottler throttler(clock);
    auto c = std::make_unique<state::ProviderContainer>();
    c->notifier(state::requestsProvider)->setState(models::BoundedList<models::TrackerInfo>(1000));
    std::vector<models::TrackerInfo> events;
    for (int i = 0; i < 1000; ++i) events.push_back(*models::trackerInfoFromJson(connection(i, 0)));
    const bool throttled = state.range(0) != 0;
    int updates = 0;
    for (auto _ : state) {
      c->notifier(state::requestsProvider)->setState(models::BoundedList<models::TrackerInfo>(1000));
      screens::connections::RequestsPageState page(*c, throttler);
      page.setClock(&clock);
      page.setAfterFrame([](std::function<void()> then) { then(); });
      // Without the throttle every event reaches the list at once.
      state::Subscription direct;
      if (!throttled) {
        direct = c->listen<models::BoundedList<models::TrackerInfo>>(
            state::requestsProvider, [&](const auto&, const models::BoundedList<models::TrackerInfo>& now) {
              page.model()->update(now.items().items(), clock.now());
              ++updates;
            });
      }
      auto requests = c->notifier(state::requestsProvider);
      for (const auto& e : events) {
        requests->setState(requests->state().added(e));
        clock.advance(1ms);
      }
      clock.advance(1s);
      updates += throttled ? page.listUpdates() : 0;
      throttler.cancel(models::FunctionTag::requests);
    }
    state.counters["updates"] = benchmark::Counter(double(updates), benchmark::Counter::kAvgIterations);
    c.reset();
  }
  state::setStateDatabase(nullptr);
}
BENCHMARK(BM_RequestsSecondOfEvents)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
