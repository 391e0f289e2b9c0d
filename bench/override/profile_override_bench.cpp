// Filling a profile's custom data from a configuration of 20,000 rules and 200 groups: the page's one batch
// (groups and rules with their links, order keys made, the previous rows replaced) against the same rows inserted
// bare with plain INSERTs in one transaction on the SQLite C API. The longest order key made is reported.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QDir>
#include <QTemporaryDir>

#include "app/database/app_database.h"
#include "app/database/order_keys.h"
#include "app/database/rules_dao.h"
#include "app/editors/override/override_page_state.h"
#include "app/state/providers/database_access.h"

namespace {

using tarvolen::database::AppDatabase;
using tarvolen::models::ProxyGroup;
using tarvolen::models::Rule;
using tarvolen::models::RuleAction;
using tarvolen::models::VexloConfig;

// Writes the same generated rows to SQLite in two ways and times both: through the app's own
// replace operation, and through prepared statements on the C API. Two configurations with
// separate rule ids take turns, so from the second round on each write also removes a complete
// earlier set. Both benchmarks work in a temporary directory and let the app database create the
// schema; the C API side closes that database before it opens the file itself. The app's
// coroutines are waited for on the Qt event loop, so main creates the application object first.
constexpr std::int64_t kProfile = 1;
constexpr int kRules = 20000;
constexpr int kGroups = 200;

// Ids run from firstId up to firstId + 19,999: 1 to 20,000 for one configuration and 1,000,000 to
// 1,019,999 for the other, so the two never share an id.
VexloConfig makeConfig(std::int64_t firstId) {
  VexloConfig c;
  std::vector<ProxyGroup> groups;
  for (int i = 0; i < kGroups; ++i) {
    ProxyGroup g;
    g.name = "group" + std::to_string(i);
    g.proxies = tarvolen::models::List<std::string>({"a", "b", "c"});
    groups.push_back(std::move(g));
  }
  c.proxyGroups = tarvolen::models::List<ProxyGroup>(std::move(groups));
  std::vector<Rule> rules;
  rules.reserve(kRules);
  for (int i = 0; i < kRules; ++i) {
    Rule r;
    r.id = firstId + i;
    // The last rule is the MATCH rule and has no content, so one row in each set stores NULL
    // there.
    r.ruleAction = i + 1 == kRules ? RuleAction::MATCH : RuleAction::DOMAIN_SUFFIX;
    if (i + 1 != kRules) r.content = "host" + std::to_string(i) + ".example";
    // Targets go round the groups, 100 rules for each: rule 250 points at group50.
    r.ruleTarget = "group" + std::to_string(i % kGroups);
    rules.push_back(std::move(r));
  }
  c.rules = tarvolen::models::List<Rule>(std::move(rules));
  return c;
}

// Runs an event loop until the task is finished, so the caller can stay an ordinary function.
template <class T>
T await(QCoro::Task<T>&& task) {
  return QCoro::waitFor(std::move(task));
}
void await(QCoro::Task<void>&& task) { QCoro::waitFor(std::move(task)); }

std::size_t longestKey(int n) {
  std::size_t longest = 0;
  for (const auto& k : tarvolen::database::generateOrderKeys(n)) longest = std::max(longest, k.size());
  return longest;
}

// The page's quick fill, replacing the previous fill each round (two configurations in turn, so every round
// deletes and inserts the whole set).
void QuickFill(benchmark::State& state) {
  QTemporaryDir dir;
  AppDatabase db(QDir(dir.path()).filePath(QStringLiteral("home")));
  tarvolen::state::setStateDatabase(&db);
  // A first query before the loop makes the database open and create its tables, which keeps that
  // cost out of the first round.
  if (!await(db.dao<tarvolen::database::RulesDao>().customRuleCountQuery(kProfile).get()))
    throw std::runtime_error("database did not open");
  const VexloConfig first = makeConfig(1);
  const VexloConfig second = makeConfig(1'000'000);
  bool flip = false;
  for (auto _ : state) {
    // flip starts as false, so the first round writes the second configuration into empty tables.
    await(tarvolen::editors::replaceProfileOverrides(kProfile, flip ? first : second));
    flip = !flip;
  }
  tarvolen::state::setStateDatabase(nullptr);
  // 20,200 items a round; a rule and its link count as one.
  state.SetItemsProcessed(state.iterations() * (kRules + kGroups));
  state.counters["longest_rule_key"] = double(longestKey(kRules));
  state.counters["longest_group_key"] = double(longestKey(kGroups));
}

// The directory is declared before the handle and so outlives it: the destructor closes the
// connection, and then the files are removed.
struct Raw {
  QTemporaryDir dir;
  sqlite3* db = nullptr;
  Raw() {
    const QString home = QDir(dir.path()).filePath(QStringLiteral("home"));
    {
      // The scope creates the file with the app's schema and closes it again, so the C API
      // connection opened below is the only one.
      AppDatabase made(home);
      if (!await(made.dao<tarvolen::database::RulesDao>().customRuleCountQuery(kProfile).get()))
        throw std::runtime_error("no schema");
      await(made.closeDatabase());
    }
    const std::string file = QDir(home).filePath(QStringLiteral("database.sqlite")).toStdString();
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) throw std::runtime_error("open failed");
  }
  ~Raw() { sqlite3_close(db); }
  void exec(const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db));
  }
  // The caller owns the statement and must finalize it before the connection is closed.
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db));
    return s;
  }
};

// SQLITE_TRANSIENT makes SQLite copy the bytes during the call. Some callers pass a temporary
// string that is gone before the statement is stepped, so the copy is needed.
void text(sqlite3_stmt* s, int at, const std::string& v) {
  sqlite3_bind_text(s, at, v.data(), int(v.size()), SQLITE_TRANSIENT);
}
// An INSERT returns no rows, so anything but SQLITE_DONE is an error. The reset makes the
// statement ready for the next row but keeps its bound values.
void step(sqlite3_stmt* s) {
  if (sqlite3_step(s) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(sqlite3_db_handle(s)));
  sqlite3_reset(s);
}

// The same rows with plain INSERTs: the previous ones deleted first, keys made the same way, one transaction.
void BareInsert(benchmark::State& state) {
  Raw f;
  sqlite3_stmt* group = f.prepare(
      R"(INSERT INTO proxy_groups (profile_id, name, type, proxies, "order") VALUES (?, ?, 'select', ?, ?))");
  sqlite3_stmt* rule = f.prepare(R"(INSERT INTO rules (id, rule_action, content, rule_target) VALUES (?, ?, ?, ?))");
  sqlite3_stmt* link = f.prepare(
      R"(INSERT INTO profile_rule_mapping (id, profile_id, rule_id, scene, "order") VALUES (?, ?, ?, 'custom', ?))");
  const VexloConfig first = makeConfig(1);
  const VexloConfig second = makeConfig(1'000'000);
  bool flip = false;
  for (auto _ : state) {
    const VexloConfig& c = flip ? first : second;
    flip = !flip;
    // One transaction covers up to 40,200 inserts and the deletes, so there is a single commit in
    // place of one for each row.
    f.exec("BEGIN");
    f.exec("DELETE FROM proxy_groups WHERE profile_id = 1");
    f.exec("DELETE FROM profile_rule_mapping WHERE profile_id = 1 AND scene = 'custom'");
    // Must come after the links are deleted: a rule goes when no link refers to it, and before
    // that step the old rules would all still be in use.
    f.exec("DELETE FROM rules WHERE id NOT IN (SELECT rule_id FROM profile_rule_mapping)");
    // Made inside the timed loop, because the page's fill also pays for making its keys.
    const auto groupKeys = tarvolen::database::generateOrderKeys(kGroups);
    for (int i = 0; i < kGroups; ++i) {
      const auto& g = c.proxyGroups.items()[std::size_t(i)];
      sqlite3_bind_int64(group, 1, kProfile);
      text(group, 2, g.name);
      text(group, 3, R"(["a","b","c"])");
      text(group, 4, groupKeys[std::size_t(i)]);
      step(group);
    }
    const auto ruleKeys = tarvolen::database::generateOrderKeys(kRules);
    for (int i = 0; i < kRules; ++i) {
      const auto& r = c.rules.items()[std::size_t(i)];
      sqlite3_bind_int64(rule, 1, r.id);
      text(rule, 2, std::string(tarvolen::models::valueName(r.ruleAction)));
      // Bound values survive a reset, so NULL has to be bound explicitly. Otherwise the MATCH rule
      // would be stored with "host19998.example" from the row before it.
      if (r.content)
        text(rule, 3, *r.content);
      else
        sqlite3_bind_null(rule, 3);
      text(rule, 4, *r.ruleTarget);
      step(rule);
      // For profile 1 and rule 1,000,000 the id is "1_1000000_custom". The rule is inserted first,
      // so the link refers to a row that exists.
      text(link, 1, std::to_string(kProfile) + "_" + std::to_string(r.id) + "_custom");
      sqlite3_bind_int64(link, 2, kProfile);
      sqlite3_bind_int64(link, 3, r.id);
      text(link, 4, ruleKeys[std::size_t(i)]);
      step(link);
    }
    f.exec("COMMIT");
  }
  // sqlite3_close refuses to close a connection with open statements, so they are finalized before
  // f is destroyed.
  for (sqlite3_stmt* s : {group, rule, link}) sqlite3_finalize(s);
  state.SetItemsProcessed(state.iterations() * (kRules + kGroups));
}

}  // namespace

// Real time includes waiting for the disk, which CPU time would leave out.
BENCHMARK(QuickFill)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BareInsert)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  // A mistyped option ends the program before anything is measured.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
