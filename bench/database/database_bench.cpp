// The rule lists of one profile at 10k rules: writing them in one batch, reading them back, and how long a watched
// list takes to deliver its new result after a write.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QDir>
#include <QEventLoop>
#include <QTemporaryDir>

#include "app/database/app_database.h"
#include "app/database/rules_dao.h"

namespace {

using tarvolen::database::AppDatabase;
using tarvolen::database::Batch;
using tarvolen::database::RulesDao;
using tarvolen::models::Rule;
using tarvolen::models::RuleAction;
using tarvolen::models::RuleScene;

constexpr std::int64_t kProfile = 1;

std::vector<Rule> makeRules(std::int64_t n, std::int64_t firstId = 1) {
  std::vector<Rule> rules;
  rules.reserve(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) {
    Rule r;
    r.id = firstId + i;
    r.ruleAction = RuleAction::DOMAIN_SUFFIX;
    r.content = "host" + std::to_string(i) + ".example";
    r.ruleTarget = i % 3 == 0 ? "DIRECT" : "Proxy";
    rules.push_back(std::move(r));
  }
  return rules;
}

template <class T>
T await(QCoro::Task<T>&& task) {
  return QCoro::waitFor(std::move(task));
}

// A database in a temporary home, opened before any timing starts.
struct Fixture {
  QTemporaryDir dir;
  std::unique_ptr<AppDatabase> db;

  Fixture() : db(std::make_unique<AppDatabase>(QDir(dir.path()).filePath(QStringLiteral("home")))) {
    if (!await(rules().customRuleCountQuery(kProfile).get())) throw std::runtime_error("database did not open");
  }
  RulesDao& rules() { return db->dao<RulesDao>(); }

  void saveCustom(const std::vector<Rule>& list) {
    Batch batch;
    rules().saveRulesWithLinks(batch, list, kProfile);
    if (!await(db->commit(std::move(batch)))) throw std::runtime_error("batch failed");
  }
};

// One batch of n rules with their custom links, replacing the profile's previous n.
void SaveCustomRules(benchmark::State& state) {
  Fixture f;
  const std::vector<Rule> first = makeRules(state.range(0));
  const std::vector<Rule> second = makeRules(state.range(0), 1'000'000);
  bool flip = false;
  for (auto _ : state) {
    f.saveCustom(flip ? first : second);
    flip = !flip;
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void ReadCustomRules(benchmark::State& state) {
  Fixture f;
  f.saveCustom(makeRules(state.range(0)));
  const auto query = f.rules().profileRulesQuery(kProfile, RuleScene::custom);
  for (auto _ : state) {
    auto rules = await(query.get());
    if (!rules || rules->size() != static_cast<std::size_t>(state.range(0))) state.SkipWithError("wrong result");
    benchmark::DoNotOptimize(rules);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Half global, half added rules of the profile, a tenth of the global ones disabled.
void ReadEffectiveRules(benchmark::State& state) {
  Fixture f;
  const std::vector<Rule> rules = makeRules(state.range(0));
  std::vector<tarvolen::models::ProfileRuleLink> links;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (i % 2 == 0) {
      links.push_back({std::nullopt, rules[i].id, std::nullopt, std::nullopt});
      if (i % 20 == 0) links.push_back({kProfile, rules[i].id, RuleScene::disabled, std::nullopt});
    } else {
      links.push_back({kProfile, rules[i].id, RuleScene::added, std::nullopt});
    }
  }
  Batch batch;
  f.rules().syncRulesAndLinks(batch, rules, links);
  if (!await(f.db->commit(std::move(batch)))) state.SkipWithError("seed failed");
  const auto query = f.rules().effectiveRulesQuery(kProfile);
  for (auto _ : state) {
    auto result = await(query.get());
    if (!result) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// From the start of a write (one link's order) to the watched effective list delivering the new result.
void WatchedListAfterWrite(benchmark::State& state) {
  Fixture f;
  const std::vector<Rule> rules = makeRules(state.range(0));
  Batch batch;
  f.rules().syncRulesAndLinks(batch, rules, [&] {
    std::vector<tarvolen::models::ProfileRuleLink> links;
    for (const auto& r : rules) links.push_back({kProfile, r.id, RuleScene::added, std::nullopt});
    return links;
  }());
  if (!await(f.db->commit(std::move(batch)))) state.SkipWithError("seed failed");

  int delivered = 0;
  auto watch = f.rules().effectiveRulesQuery(kProfile).watch([&](const auto&) { ++delivered; });
  while (delivered == 0) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);

  int round = 0;
  for (auto _ : state) {
    const int before = delivered;
    const auto start = std::chrono::steady_clock::now();
    auto r = await(f.rules().setAddedRuleOrder(kProfile, "b" + std::to_string(10 + round++ % 80), rules[0].id));
    if (!r) state.SkipWithError("write failed");
    while (delivered == before) QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}

}  // namespace

BENCHMARK(SaveCustomRules)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ReadCustomRules)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ReadEffectiveRules)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(WatchedListAfterWrite)->Arg(10)->Arg(10000)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
