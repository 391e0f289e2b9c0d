// The rule lists of one profile at 10k rules: writing them in one batch, reading them back, and how long a watched
// list takes to deliver its new result after a write. The save and the reads run a second time as the same
// statements on the SQLite C API (prepared once, columns by index, the same records built), the floor the
// database layer is measured against.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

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
#include "app/database/order_keys.h"
#include "app/database/rules_dao.h"

namespace {

using tarvolen::database::AppDatabase;
using tarvolen::database::Batch;
using tarvolen::database::RulesDao;
using tarvolen::models::Rule;
using tarvolen::models::RuleAction;
using tarvolen::models::RuleScene;

// The profile that owns the profile-bound links here, and the first part of the link ids built
// below, such as "1_7_custom".
constexpr std::int64_t kProfile = 1;

// Ids run from firstId to firstId + n - 1, while content and target depend only on the position.
// With n = 4, host0 and host3 go to DIRECT, host1 and host2 to Proxy. Two lists with different
// firstId therefore differ in their ids alone.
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

// Waits in a nested event loop until the task ends, so events are still handled meanwhile. This
// needs the QCoreApplication made in main.
template <class T>
T await(QCoro::Task<T>&& task) {
  return QCoro::waitFor(std::move(task));
}

// A database in a temporary home, opened before any timing starts.
struct Fixture {
  // Declared before `db`, so the database object is destroyed first and the directory is removed
  // after it.
  QTemporaryDir dir;
  std::unique_ptr<AppDatabase> db;

  // The count itself is unused. Waiting for a first query makes sure the database answers before a
  // benchmark starts its clock.
  Fixture() : db(std::make_unique<AppDatabase>(QDir(dir.path()).filePath(QStringLiteral("home")))) {
    if (!await(rules().customRuleCountQuery(kProfile).get())) throw std::runtime_error("database did not open");
  }
  RulesDao& rules() { return db->dao<RulesDao>(); }

  // Gathers the statements into one batch, then hands it over by move and waits for the commit. A
  // failed commit throws, which ends the run rather than timing a save that did not happen.
  void saveCustom(const std::vector<Rule>& list) {
    Batch batch;
    rules().saveRulesWithLinks(batch, list, kProfile);
    if (!await(db->commit(std::move(batch)))) throw std::runtime_error("batch failed");
  }
};

// One batch of n rules with their custom links, replacing the profile's previous n.
void SaveCustomRules(benchmark::State& state) {
  Fixture f;
  // The id ranges must not overlap: with n = 10000 they are 1 to 10000 and 1000000 to 1009999.
  // Saving the two in turn makes each pass bring in new ids instead of updating the rows already
  // there.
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
  // The seed is written before the loop, so its cost stays out of the read's time.
  f.saveCustom(makeRules(state.range(0)));
  const auto query = f.rules().profileRulesQuery(kProfile, RuleScene::custom);
  for (auto _ : state) {
    auto rules = await(query.get());
    // The size check guards against timing a partial read. SkipWithError marks the run as failed
    // but does not leave the loop body, so the rest of this pass still executes.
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
  // Even positions become global links and odd ones added links. With 10000 rules that is 5000
  // global and 5000 added, and the 500 positions divisible by 20 get a second, disabled link, so
  // 10500 links in all.
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (i % 2 == 0) {
      // A global link names neither a profile nor a scene; the disabled link below names both and
      // points at the same rule.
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
  // The first delivery is the list as seeded. The loop below waits for it, so that it cannot be
  // mistaken for the answer to the first write.
  auto watch = f.rules().effectiveRulesQuery(kProfile).watch([&](const auto&) { ++delivered; });
  while (delivered == 0) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);

  int round = 0;
  for (auto _ : state) {
    // Read before the write starts, because the watcher may already be called while `await` turns
    // the event loop. Read afterwards, the count could include that delivery and the loop below
    // would wait for another one.
    const int before = delivered;
    const auto start = std::chrono::steady_clock::now();
    // The order text runs from "b10" to "b89" and then wraps to "b10". Consecutive passes thus
    // store different values, and two digits throughout keep text order equal to number order.
    auto r = await(f.rules().setAddedRuleOrder(kProfile, "b" + std::to_string(10 + round++ % 80), rules[0].id));
    if (!r) state.SkipWithError("write failed");
    while (delivered == before) QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
    // The time covers both the write and the wait for the delivery. It is what gets reported,
    // since the benchmark is registered with UseManualTime.
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}

// ---------------------------------------------------------------------------------------------------------------
// The same statements on the SQLite C API.

// A file made by the database layer (so with its schema), then left to one plain connection.
struct RawFixture {
  QTemporaryDir dir;
  sqlite3* db = nullptr;
  // Owns the prepared statements. The destructor finalizes them before closing, because
  // sqlite3_close refuses a connection that still has open statements.
  std::vector<sqlite3_stmt*> statements;

  RawFixture() {
    const QString home = QDir(dir.path()).filePath(QStringLiteral("home"));
    {
      // The inner scope closes and destroys the layer's database before the plain connection
      // opens, so the two do not share the file. The query before it makes sure the schema is in
      // place.
      AppDatabase made(home);
      if (!await(made.dao<RulesDao>().customRuleCountQuery(kProfile).get())) throw std::runtime_error("no schema");
      await(made.closeDatabase());
    }
    // The name has to match the file the layer writes. sqlite3_open would quietly create an empty
    // file under another name, and the error would show only when a statement is prepared against
    // missing tables.
    const std::string file = QDir(home).filePath(QStringLiteral("database.sqlite")).toStdString();
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) throw std::runtime_error("open failed");
  }
  ~RawFixture() {
    for (sqlite3_stmt* s : statements) sqlite3_finalize(s);
    sqlite3_close(db);
  }
  // The returned statement stays owned by the fixture, so callers must not finalize it.
  sqlite3_stmt* prepare(const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db));
    statements.push_back(s);
    return s;
  }
  void exec(const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db));
  }
  // For statements that return no rows: a row counts as an error here. The reset is needed before
  // new values can be bound, and it keeps the old bindings, so callers bind each parameter again
  // for the next row.
  static void step(sqlite3_stmt* s) {
    if (sqlite3_step(s) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(sqlite3_db_handle(s)));
    sqlite3_reset(s);
  }
};

// SQLITE_TRANSIENT makes SQLite copy the text at once. Callers pass temporaries, such as the
// action's name, that are gone before the statement is stepped.
void bindText(sqlite3_stmt* s, int at, const std::string& v) {
  sqlite3_bind_text(s, at, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}
// An absent value is stored as NULL, while an empty string stays text. columnOptional keeps the
// same distinction when reading.
void bindOptional(sqlite3_stmt* s, int at, const std::optional<std::string>& v) {
  if (v) bindText(s, at, *v);
  else sqlite3_bind_null(s, at);
}
std::optional<std::string> columnOptional(sqlite3_stmt* s, int at) {
  if (sqlite3_column_type(s, at) == SQLITE_NULL) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, at)),
                     static_cast<std::size_t>(sqlite3_column_bytes(s, at)));
}

// The upserts of the layer: every column present, the values bound once for the insert and again for the update.
constexpr const char* kRuleUpsert =
    R"(INSERT INTO "rules" ("id", "rule_action", "content", "rule_target", "rule_provider", "sub_rule", )"
    R"("no_resolve", "src") VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT ("id") DO UPDATE SET "id" = ?, )"
    R"("rule_action" = ?, "content" = ?, "rule_target" = ?, "rule_provider" = ?, "sub_rule" = ?, "no_resolve" = ?, )"
    R"("src" = ?)";
// Parameters 1 to 5 feed the insert and 6 to 10 the update, which is why callers bind with bases 0
// and 5. Only a clash on "id" turns the insert into an update.
constexpr const char* kLinkUpsert =
    R"(INSERT INTO "profile_rule_mapping" ("id", "profile_id", "rule_id", "scene", "order") VALUES (?, ?, ?, ?, ?) )"
    R"(ON CONFLICT ("id") DO UPDATE SET "id" = ?, "profile_id" = ?, "rule_id" = ?, "scene" = ?, "order" = ?)";

void SaveCustomRulesCApi(benchmark::State& state) {
  RawFixture f;
  sqlite3_stmt* rule = f.prepare(kRuleUpsert);
  sqlite3_stmt* link = f.prepare(kLinkUpsert);
  sqlite3_stmt* dropLinks = f.prepare(R"(DELETE FROM "profile_rule_mapping" WHERE profile_id = ? AND scene = ?)");
  // Removes the rules that no link of any profile or scene points to, so it may run only after the
  // new links are written. Run between the two loops, it would delete the rules just inserted.
  sqlite3_stmt* dropRules =
      f.prepare(R"(DELETE FROM "rules" WHERE id NOT IN (SELECT rule_id FROM profile_rule_mapping))");
  const std::vector<Rule> first = makeRules(state.range(0));
  const std::vector<Rule> second = makeRules(state.range(0), 1'000'000);
  bool flip = false;
  for (auto _ : state) {
    const std::vector<Rule>& list = flip ? first : second;
    flip = !flip;
    // One transaction around the whole save. Without it each statement would commit by itself, and
    // the time would mostly be that of the commits.
    f.exec("BEGIN");
    for (const Rule& r : list) {
      // Binds the same eight values twice: base 0 fills parameters 1 to 8 for the insert, base 8
      // fills 9 to 16 for the update. The id, for example, goes to 1 and 9.
      for (int base : {0, 8}) {
        sqlite3_bind_int64(rule, base + 1, r.id);
        bindText(rule, base + 2, std::string(tarvolen::models::valueName(r.ruleAction)));
        bindOptional(rule, base + 3, r.content);
        bindOptional(rule, base + 4, r.ruleTarget);
        bindOptional(rule, base + 5, r.ruleProvider);
        bindOptional(rule, base + 6, r.subRule);
        sqlite3_bind_int64(rule, base + 7, r.noResolve ? 1 : 0);
        sqlite3_bind_int64(rule, base + 8, r.src ? 1 : 0);
      }
      RawFixture::step(rule);
    }
    // The profile's old custom links go before the new ones are written. If they stayed, the
    // previous list's rules would still be linked and dropRules would keep them.
    sqlite3_bind_int64(dropLinks, 1, kProfile);
    bindText(dropLinks, 2, "custom");
    RawFixture::step(dropLinks);
    // One key for each rule, matched to the list by index, so the link at position i gets keys[i].
    const std::vector<std::string> keys = tarvolen::database::generateOrderKeys(static_cast<int>(list.size()));
    for (std::size_t i = 0; i < list.size(); ++i) {
      // Built from profile, rule and scene, for example "1_1000000_custom". The same rule saved
      // again in this scene gets the same id and so meets the upsert's conflict clause.
      const std::string id = std::to_string(kProfile) + "_" + std::to_string(list[i].id) + "_custom";
      for (int base : {0, 5}) {
        bindText(link, base + 1, id);
        sqlite3_bind_int64(link, base + 2, kProfile);
        sqlite3_bind_int64(link, base + 3, list[i].id);
        bindText(link, base + 4, "custom");
        bindText(link, base + 5, keys[i]);
      }
      RawFixture::step(link);
    }
    // On the second pass, for instance, `first` has been written and the links of `second` are
    // gone, so this deletes the rules from 1000000 upwards.
    RawFixture::step(dropRules);
    f.exec("COMMIT");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// A profile's list as the layer reads it: the rule's columns and the link's order, into the same records.
std::vector<Rule> readRules(sqlite3_stmt* s) {
  std::vector<Rule> out;
  // The caller binds the parameters first. Anything other than a row ends the loop, so the caller
  // judges the result by its size.
  while (sqlite3_step(s) == SQLITE_ROW) {
    Rule r;
    r.id = sqlite3_column_int64(s, 0);
    const auto action = columnOptional(s, 1).value_or("");
    // The action is stored by name, and its position in the name table is the enum's value. A name
    // not in the table leaves the record's default action.
    const auto names = tarvolen::models::kEnumNames<RuleAction>;
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == action) r.ruleAction = static_cast<RuleAction>(i);
    r.content = columnOptional(s, 2);
    r.ruleTarget = columnOptional(s, 3);
    r.ruleProvider = columnOptional(s, 4);
    r.subRule = columnOptional(s, 5);
    r.noResolve = sqlite3_column_int64(s, 6) != 0;
    r.src = sqlite3_column_int64(s, 7) != 0;
    r.order = columnOptional(s, 8);
    out.push_back(std::move(r));
  }
  // Makes the statement ready to be bound and run again in the next pass.
  sqlite3_reset(s);
  return out;
}

// readRules takes columns by index, so the rule's eight columns must come first and the link's
// order ninth. The text ends in a space, so that the caller can append its WHERE clause directly.
std::string joinedRuleSelect() {
  return "SELECT " + tarvolen::database::tables::rules().selectColumns("rules") +
         R"(, "profile_rule_mapping"."order" AS "link.order" FROM rules )"
         R"(INNER JOIN profile_rule_mapping ON profile_rule_mapping.rule_id = rules.id )";
}

void ReadCustomRulesCApi(benchmark::State& state) {
  RawFixture f;
  sqlite3_stmt* rule = f.prepare(kRuleUpsert);
  sqlite3_stmt* link = f.prepare(kLinkUpsert);
  const std::vector<Rule> rules = makeRules(state.range(0));
  const std::vector<std::string> keys = tarvolen::database::generateOrderKeys(static_cast<int>(rules.size()));
  // Seeds the fresh file outside the timed loop. No deletes are needed, as the profile has no
  // earlier custom list.
  f.exec("BEGIN");
  for (std::size_t i = 0; i < rules.size(); ++i) {
    for (int base : {0, 8}) {
      sqlite3_bind_int64(rule, base + 1, rules[i].id);
      bindText(rule, base + 2, "DOMAIN_SUFFIX");
      bindOptional(rule, base + 3, rules[i].content);
      bindOptional(rule, base + 4, rules[i].ruleTarget);
      sqlite3_bind_null(rule, base + 5);
      sqlite3_bind_null(rule, base + 6);
      sqlite3_bind_int64(rule, base + 7, 0);
      sqlite3_bind_int64(rule, base + 8, 0);
    }
    RawFixture::step(rule);
    const std::string id = std::to_string(kProfile) + "_" + std::to_string(rules[i].id) + "_custom";
    for (int base : {0, 5}) {
      bindText(link, base + 1, id);
      sqlite3_bind_int64(link, base + 2, kProfile);
      sqlite3_bind_int64(link, base + 3, rules[i].id);
      bindText(link, base + 4, "custom");
      bindText(link, base + 5, keys[i]);
    }
    RawFixture::step(link);
  }
  f.exec("COMMIT");
  sqlite3_stmt* select = f.prepare(joinedRuleSelect() + R"(WHERE profile_rule_mapping.profile_id = ? AND )"
                                                        R"(profile_rule_mapping.scene = ? )"
                                                        R"(ORDER BY profile_rule_mapping."order" ASC)");
  // Binding is repeated in each pass and belongs to the measured cost; preparing the statement
  // does not.
  for (auto _ : state) {
    sqlite3_bind_int64(select, 1, kProfile);
    bindText(select, 2, "custom");
    auto read = readRules(select);
    if (read.size() != static_cast<std::size_t>(state.range(0))) state.SkipWithError("wrong result");
    benchmark::DoNotOptimize(read);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

}  // namespace

// Wall time is reported because a save or read may spend part of its time waiting, which CPU time
// would not show.
BENCHMARK(SaveCustomRules)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(SaveCustomRulesCApi)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ReadCustomRules)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ReadCustomRulesCApi)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ReadEffectiveRules)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
// The same single-link write against 10 and 10000 rules shows how the delay grows with the watched
// list.
BENCHMARK(WatchedListAfterWrite)->Arg(10)->Arg(10000)->UseManualTime()->Unit(benchmark::kMillisecond);

// The application object comes first, since the benchmarks wait through its event loop. An unknown
// flag ends the program with 1 before anything is measured.
int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
