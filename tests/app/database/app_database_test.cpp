// Opening, creating, versions, failure, closing, batches and watched queries, on a real file.
#include "app/database/app_database.h"

#include <atomic>
#include <deque>
#include <thread>

#include <QFile>
#include <QThread>

#include <gtest/gtest.h>

#include "app/database/profiles_dao.h"
#include "app/database/row_mappings.h"
#include "app/database/sqlite_version.h"
#include "db_test_support.h"

namespace tarvolen::database {
namespace {

using testing::await;
using testing::DatabaseTest;
using testing::waitUntil;

// A cheap statement that still needs an open database, so tests use it to trigger the opening, and
// after a write to give a pending or wrongly started rerun one more round trip to show itself.
std::function<DbResult<std::int64_t>(Session&)> selectOne() {
  return [](Session& s) -> DbResult<std::int64_t> {
    auto v = s.selectInt(QStringLiteral("SELECT 1"));
    if (!v) return std::unexpected(v.error());
    return v->value_or(0);
  };
}

// The seven arguments fill the NOT NULL columns of profiles other than the id, which is set
// afterwards so that tests can address the row by a known key. Columns not named here stay absent
// from the companion.
ProfilesCompanion newProfile(std::int64_t id, std::string label) {
  auto c = ProfilesCompanion::insert(std::move(label), "", models::OverwriteType::standard, 0, true, {}, {});
  c.id = id;
  return c;
}

// Where std::int64_t is a long, handing it to QVariant directly is ambiguous between its integer
// constructors; the cast picks one.
QVariant sqlInt(std::int64_t v) { return QVariant(static_cast<qlonglong>(v)); }

// Tests change options_ and home_ while db_ is empty, because the next db() call builds a new
// database object from them.
class AppDatabaseTest : public DatabaseTest {};

TEST_F(AppDatabaseTest, FirstStatementCreatesDirectoryFileAndSchema) {
  EXPECT_FALSE(QFile::exists(dbFile()));
  EXPECT_EQ(await(db().getDatabasePath()), dbFile());
  EXPECT_FALSE(QFile::exists(dbFile()));  // creating the object and asking for the path touch nothing

  auto one = await(db().run<std::int64_t>(selectOne()));
  ASSERT_TRUE(one) << one.error().message;
  EXPECT_EQ(*one, 1);
  EXPECT_TRUE(QFile::exists(dbFile()));

  // Seen from outside, by SQLite's own tool.
  EXPECT_EQ(cli("PRAGMA user_version;"), "2");
  // Ordering by rowid shows the order of creation in a fresh file: six tables, then four indexes.
  // The LIKE filter leaves out the entries SQLite makes itself, such as the automatic index behind
  // a text primary key.
  EXPECT_EQ(cli("SELECT type || ':' || name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY rowid;"),
            "table:profiles\ntable:scripts\ntable:rules\ntable:profile_rule_mapping\ntable:proxy_groups\n"
            "table:icon_records\nindex:idx_rule_target\nindex:idx_profile_scene_order\n"
            "index:idx_profile_name_order\nindex:last_accessed_url");
  // sqlite_master keeps the text of the statement, so this pins the column order and the quotes
  // that the keyword "order" needs.
  EXPECT_EQ(cli("SELECT sql FROM sqlite_master WHERE name = 'idx_profile_name_order';"),
            "CREATE INDEX idx_profile_name_order ON proxy_groups (profile_id, name, \"order\")");
  // name|type|notnull|default|pk for every column of a table.
  EXPECT_EQ(cli("SELECT name || '|' || type || '|' || \"notnull\" || '|' || ifnull(dflt_value, '-') || '|' || pk "
                "FROM pragma_table_info('rules');"),
            "id|INTEGER|1|-|1\nrule_action|TEXT|1|-|0\ncontent|TEXT|0|-|0\nrule_target|TEXT|0|-|0\n"
            "rule_provider|TEXT|0|-|0\nsub_rule|TEXT|0|-|0\nno_resolve|INTEGER|1|0|0\nsrc|INTEGER|1|0|0");
  EXPECT_EQ(cli("SELECT group_concat(name || ':' || type || ':' || \"notnull\", ',') FROM pragma_table_info('profiles');"),
            "id:INTEGER:1,label:TEXT:1,current_group_name:TEXT:0,url:TEXT:1,last_update_date:INTEGER:0,"
            "overwrite_type:TEXT:1,script_id:INTEGER:0,auto_update_duration_millis:INTEGER:1,"
            "subscription_info:TEXT:0,auto_update:INTEGER:1,selected_map:TEXT:1,unfold_set:TEXT:1,order:INTEGER:0");
  EXPECT_EQ(cli("SELECT group_concat(name, ',') FROM pragma_table_info('proxy_groups');"),
            "id,profile_id,name,type,proxies,use,url,interval,timeout,max_failed_times,lazy,disable_u_d_p,filter,"
            "exclude_filter,exclude_type,expected_status,include_all,include_all_proxies,include_all_providers,"
            "hidden,icon,order");
  // The 1 after url is its place in the primary key: an icon has one row per url, and a second
  // save must update it.
  EXPECT_EQ(cli("SELECT group_concat(name || ':' || pk, ',') FROM pragma_table_info('icon_records');"),
            "url:1,last_accessed:0");
  // Foreign keys stay off on the application's connection: the references are stored but not enforced.
  auto fk = await(db().run<std::int64_t>([](Session& s) -> DbResult<std::int64_t> {
    auto v = s.selectInt(QStringLiteral("PRAGMA foreign_keys"));
    if (!v) return std::unexpected(v.error());
    // The fallback of -1 keeps a missing answer apart from the expected 0.
    return v->value_or(-1);
  }));
  EXPECT_EQ(fk, 0);
  // The stored checks hold for statements that bypass the validation.
  auto badFlag = await(db().executeCustomUpdate(
      QStringLiteral("INSERT INTO rules (rule_action, src) VALUES ('MATCH', 2)"), {}));
  // rule_action is given, and id and no_resolve need no value, so the 2 in src is all that is left
  // to refuse.
  EXPECT_FALSE(badFlag);
}

// What a finished first start leaves, seen from outside.
constexpr const char* kSchemaQuery =
    "SELECT type || ':' || name || ':' || sql FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY type, name;";

// Stops a first start before each creation step in turn, checks that the file is as empty as
// before, then opens it again with a new object and compares the schema with an undisturbed one.
// Creation and the version number therefore have to take effect together or not at all.
TEST_F(AppDatabaseTest, FirstStartStoppedAtAnyStepIsFinishedByTheNextStart) {
  // The reference: a first start that ran through.
  ASSERT_TRUE(await(db().run<std::int64_t>(selectOne())));
  const std::string reference = cli(kSchemaQuery);
  // This object has already opened successfully and would not create anything again; the next db()
  // call starts over on a missing file.
  db_.reset();
  ASSERT_TRUE(QFile::remove(dbFile()));

  std::vector<std::string> steps;
  for (const auto& e : schemaEntities()) steps.emplace_back(e.name);
  // The version is not an entity, but the hook is also asked under this name before it is written.
  // Stopping there covers the latest point: all tables and indexes made, version still 0.
  steps.emplace_back("user_version");
  for (const std::string& step : steps) {
    SCOPED_TRACE(step);
    // An error returned by the hook stands in for a failure just before that step; nullopt lets
    // the step run.
    options_.beforeCreateStep = [step](std::string_view at) -> std::optional<DbError> {
      if (at == step) return DbError{"stopped before " + step};
      return std::nullopt;
    };
    auto stopped = await(db().run<std::int64_t>(selectOne()));
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message, "stopped before " + step);
    // The failed object would only repeat its error, so it has to be replaced before the file can
    // be opened again.
    db_.reset();
    // Nothing of the stopped creation stays.
    EXPECT_EQ(cli("PRAGMA user_version;"), "0");
    // Without a name filter this counts SQLite's internal entries too, so 0 means that no object
    // of any kind was left.
    EXPECT_EQ(cli("SELECT COUNT(*) FROM sqlite_master;"), "0");

    // The hook has to be cleared before db() builds the next object, or the second start would
    // stop at the same step.
    options_ = {};
    auto next = await(db().run<std::int64_t>(selectOne()));
    ASSERT_TRUE(next) << next.error().message;
    db_.reset();
    EXPECT_EQ(cli("PRAGMA user_version;"), "2");
    EXPECT_EQ(cli(kSchemaQuery), reference);
    ASSERT_TRUE(QFile::remove(dbFile()));
  }

  // A file that an earlier build left behind when it stopped after creating: tables and an index, version 0.
  std::string leftBehind;
  // Picks the six tables and one of the four indexes, using the same statements as the
  // application, so that the stored SQL can match the reference afterwards.
  for (const auto& e : schemaEntities())
    if (e.kind == SchemaEntity::Kind::table || e.name == std::string_view("idx_rule_target"))
      leftBehind += e.statement + ";";
  // db_ is empty here and the last round removed the file, but its directory is still there, so
  // the tool can create the file by itself.
  ASSERT_EQ(testing::sqliteCli(dbFile(), QString::fromStdString(leftBehind)), "");
  // Version 0 sends the opening into the create step, which has to get past the objects that exist
  // and add the three missing indexes.
  auto opened = await(db().run<std::int64_t>(selectOne()));
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(cli("PRAGMA user_version;"), "2");
  // The indexes were made in a different order this time. The query sorts by type and name, so the
  // comparison does not depend on that.
  EXPECT_EQ(cli(kSchemaQuery), reference);
}

TEST_F(AppDatabaseTest, LaterVersionOpensUnchangedAndStoresVersionTwo) {
  // No application opening has run yet, and the command line tool does not create missing
  // directories.
  ASSERT_TRUE(QDir().mkpath(home_));
  ASSERT_EQ(testing::sqliteCli(dbFile(), "CREATE TABLE later_table (x INTEGER); INSERT INTO later_table VALUES (7); "
                                         "PRAGMA user_version = 3;"),
            "");
  auto one = await(db().run<std::int64_t>(selectOne()));
  ASSERT_TRUE(one) << one.error().message;
  // The number goes down from 3 to 2 while the contents stay: the opening overwrites the version
  // but runs no step that touches tables.
  EXPECT_EQ(cli("PRAGMA user_version;"), "2");
  EXPECT_EQ(cli("SELECT group_concat(name) FROM sqlite_master;"), "later_table");
  EXPECT_EQ(cli("SELECT x FROM later_table;"), "7");

  // A second opening of a version-2 file runs neither the create nor the upgrade step.
  db_.reset();
  // With the version at 2, a create step run by mistake would add the application's tables next to
  // this marker and change the list below.
  ASSERT_EQ(testing::sqliteCli(dbFile(), "CREATE TABLE marker (y);"), "");
  auto again = await(db().run<std::int64_t>(selectOne()));
  ASSERT_TRUE(again);
  EXPECT_EQ(cli("SELECT group_concat(name) FROM sqlite_master;"), "later_table,marker");
}

// An opening is tried once per database object and its result is kept. Later statements get the
// stored error, whichever way they come in, and a new object is needed to try again.
TEST_F(AppDatabaseTest, FailedOpeningRepeatsItsErrorAndNeverRetries) {
  int tries = 0;
  options_.beforeCreateStep = [&](std::string_view) -> std::optional<DbError> {
    ++tries;
    return DbError{"create refused"};
  };
  auto first = await(db().run<std::int64_t>(selectOne()));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message, "create refused");
  // Goes through a query of an access object instead of run(), to show that both paths meet the
  // same stored failure.
  auto second = await(db().profilesDao().selectProfilesOrdered().get());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, first.error().message);
  // One call means two things: creation stopped at the first refused step, and the second
  // statement did not start it again.
  EXPECT_EQ(tries, 1);

  // An unusable home: the directory cannot be made where a file stands.
  db_.reset();
  options_ = {};
  ASSERT_TRUE(QDir().mkpath(dir_.path()));
  QFile blocker(QDir(dir_.path()).filePath("blocked"));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  // The home now lies below a regular file, so creating the directory has to fail whatever the
  // user's permissions are.
  home_ = QDir(blocker.fileName()).filePath("home");
  auto blocked = await(db().run<std::int64_t>(selectOne()));
  ASSERT_FALSE(blocked);
  // Even once the obstacle is gone the same database object keeps failing: the opening is not tried again.
  ASSERT_TRUE(QFile::remove(blocker.fileName()));
  auto later = await(db().run<std::int64_t>(selectOne()));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message, blocked.error().message);
  // A retry would have succeeded by now and left a file, so its absence confirms that none took
  // place.
  EXPECT_FALSE(QFile::exists(dbFile()));
}

TEST_F(AppDatabaseTest, ReportsTheVersionOfTheLibraryUnderTheConnection) {
  // The version is known once a connection has been opened; until then the text is empty, so
  // callers have to run a statement first.
  EXPECT_EQ(db().sqliteVersion(), "");
  // Asks the library behind the connection, which can differ from the SQLite that the test or the
  // command line tool uses.
  auto version = await(db().run<std::string>([](Session& s) -> DbResult<std::string> {
    auto rows = s.select(QStringLiteral("SELECT sqlite_version()"));
    if (!rows) return std::unexpected(rows.error());
    return rows->front().value(0).toString().toStdString();
  }));
  ASSERT_TRUE(version) << version.error().message;
  EXPECT_EQ(db().sqliteVersion(), *version);
  EXPECT_TRUE(checkSqliteVersion(*version));
}

TEST(SqliteVersion, RefusesALibraryTooOldForTheUpgrade) {
  // The parts have to be compared as numbers. As text, 3.9.2 would sort above 3.35 and 3.100.2
  // below it, and both verdicts would be wrong. Two parts are enough, as in 4.0, while a lone 3 or
  // a part that is not a number counts as unreadable and not as old.
  const struct {
    const char* version;
    const char* error;  // none: accepted
  } cases[] = {
      {"3.35.0", nullptr},
      {"3.40.1", nullptr},
      {"3.100.2", nullptr},
      {"4.0", nullptr},
      {"3.34.1", "SQLite 3.34.1 is too old: the database needs SQLite 3.35 or later"},
      {"3.9.2", "SQLite 3.9.2 is too old: the database needs SQLite 3.35 or later"},
      {"2.8.17", "SQLite 2.8.17 is too old: the database needs SQLite 3.35 or later"},
      {"", "the SQLite library reports an unreadable version \"\"; the database needs SQLite 3.35 or later"},
      {"3", "the SQLite library reports an unreadable version \"3\"; the database needs SQLite 3.35 or later"},
      {"3.x", "the SQLite library reports an unreadable version \"3.x\"; the database needs SQLite 3.35 or later"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    auto r = checkSqliteVersion(c.version);
    if (!c.error) {
      EXPECT_TRUE(r) << r.error().message;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
    }
  }
}

// Eight statements are started before the first is awaited, so they compete for the one opening.
// The thread ids they return show where they ran.
TEST_F(AppDatabaseTest, StatementsRunOnOneWorkerThreadAndConcurrentFirstStatementsShareTheOpening) {
  std::vector<QCoro::Task<DbResult<std::int64_t>>> tasks;
  auto threadOf = [](Session& s) -> DbResult<std::int64_t> {
    // Each statement sees the schema: the opening finished before any of them ran.
    auto n = s.selectInt(QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'"));
    // Six is the full number of tables. A statement that got in before creation had finished would
    // see fewer and turn that into an error.
    if (!n || n->value_or(0) != 6) return std::unexpected(DbError{"schema not ready"});
    // The thread id is a pointer-sized handle; as an integer it fits the result type and can be
    // compared on the test's thread.
    return static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(QThread::currentThreadId()));
  };
  // QCoro tasks start running when called, not when awaited, so all eight are under way after this
  // loop.
  for (int i = 0; i < 8; ++i) tasks.push_back(db().run<std::int64_t>(threadOf));
  std::vector<std::int64_t> threads;
  for (auto& t : tasks) {
    auto r = await(std::move(t));
    ASSERT_TRUE(r) << r.error().message;
    threads.push_back(*r);
  }
  for (auto t : threads) EXPECT_EQ(t, threads.front());
  EXPECT_NE(threads.front(), static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(QThread::currentThreadId())));
  EXPECT_EQ(cli("PRAGMA user_version;"), "2");
}

TEST_F(AppDatabaseTest, FailingBatchLeavesNothingAndAnnouncesNothing) {
  ASSERT_TRUE(await(db().insertRow(db().profiles(), newProfile(1, "kept"))));
  int emissions = 0;
  auto watch = db().profilesDao().selectProfilesOrdered().watch([&](const auto&) { ++emissions; });
  // The first result has to arrive before the batch starts; otherwise a later count of 1 could not
  // tell the initial run from a rerun.
  ASSERT_TRUE(waitUntil([&] { return emissions == 1; }));

  // Two statements that work, one that fails and one after it. The delete of row 1 matters:
  // undoing only the inserts would still lose the kept profile.
  Batch batch;
  batch.upsert(db().profiles(), newProfile(2, "new"));
  batch.deleteWhere(db().profiles(), Filter{QStringLiteral("id = ?"), {sqlInt(1)}});
  batch.execute(QStringLiteral("INSERT INTO no_such_table VALUES (1)"), {});
  batch.upsert(db().profiles(), newProfile(3, "never"));
  auto r = await(db().commit(std::move(batch)));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("no_such_table"), std::string::npos);
  EXPECT_EQ(cli("SELECT group_concat(id || ':' || label) FROM profiles;"), "1:kept");

  // A refused write (validation) fails the batch the same way, before its own SQL.
  Batch refused;
  refused.upsert(db().profiles(), newProfile(4, "four"));
  // Sets an id but no label, which is required. The valid row 4 ahead of it in the batch must go
  // as well.
  ProfilesCompanion missing;
  missing.id = 5;
  refused.upsert(db().profiles(), missing);
  auto v = await(db().commit(std::move(refused)));
  ASSERT_FALSE(v);
  EXPECT_NE(v.error().message.find("label"), std::string::npos);
  EXPECT_EQ(cli("SELECT COUNT(*) FROM profiles;"), "1");

  // Gives a wrongly announced rerun the chance to pass through the worker and deliver its result
  // before the count is checked.
  ASSERT_TRUE(await(db().run<std::int64_t>(selectOne())));
  QCoreApplication::processEvents();
  EXPECT_EQ(emissions, 1);
}

TEST_F(AppDatabaseTest, WatchesRerunWhenTheirTablesAreAnnounced) {
  std::vector<std::size_t> sizes;
  auto watch = db().profilesDao().selectProfilesOrdered().watch([&](const DbResult<std::vector<models::Profile>>& r) {
    // ASSERT_TRUE returns from the callback only. A failed read leaves sizes unchanged, and the
    // waits below then time out.
    ASSERT_TRUE(r);
    sizes.push_back(r->size());
  });
  ASSERT_TRUE(waitUntil([&] { return sizes.size() == 1; }));
  EXPECT_EQ(sizes.back(), 0u);

  ASSERT_TRUE(await(db().insertRow(db().profiles(), newProfile(1, "a"))));
  ASSERT_TRUE(waitUntil([&] { return sizes.size() == 2; }));
  EXPECT_EQ(sizes.back(), 1u);

  // Writes to other tables, and raw updates, leave the watch alone.
  ASSERT_TRUE(await(db().insertRow(db().scripts(), ScriptsCompanion::insert("s", DateTime::now()))));
  // The return value is the number of changed rows. The statement is free text and is not
  // announced, so the watch keeps showing the old label until another write wakes it.
  auto raw = await(db().executeCustomUpdate(QStringLiteral("UPDATE profiles SET label = ?"), {QStringLiteral("b")}));
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, 1);
  ASSERT_TRUE(await(db().run<std::int64_t>(selectOne())));
  QCoreApplication::processEvents();
  EXPECT_EQ(sizes.size(), 2u);

  // Several writes in a row end with the latest state.
  for (int id = 2; id <= 5; ++id) (void)db().insertRow(db().profiles(), newProfile(id, "x"));
  ASSERT_TRUE(waitUntil([&] { return !sizes.empty() && sizes.back() == 5u; }));

  // A batch is announced once, after its commit: one more run however many rows it wrote. (Runs still due from
  // the writes above are let through first.)
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(await(db().run<std::int64_t>(selectOne())));
  QCoreApplication::processEvents();
  // Taken only after the outstanding reruns have drained, so that the difference measured below
  // belongs to the batch.
  const std::size_t before = sizes.size();
  Batch batch;
  for (int id = 10; id < 13; ++id) batch.upsert(db().profiles(), newProfile(id, "b"));
  ASSERT_TRUE(await(db().commit(std::move(batch))));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(await(db().run<std::int64_t>(selectOne())));
  QCoreApplication::processEvents();
  EXPECT_EQ(sizes.size(), before + 1);
  // Five profiles from before plus the three of the batch.
  EXPECT_EQ(sizes.back(), 8u);

  // A cancelled watch hears nothing more.
  const std::size_t seen = sizes.size();
  watch.cancel();
  ASSERT_TRUE(await(db().insertRow(db().profiles(), newProfile(9, "z"))));
  ASSERT_TRUE(await(db().run<std::int64_t>(selectOne())));
  QCoreApplication::processEvents();
  EXPECT_EQ(sizes.size(), seen);
}

// Held by a watch's callbacks; notes on which thread the callbacks' state is released.
struct ReleaseProbe {
  // A shared probe is copied into every callback and runner of a watch, so its destructor runs
  // when the last of them is gone, on whichever thread that happens.
  ReleaseProbe(std::atomic<int>* r, std::atomic<int>* e) : released(r), releasedElsewhere(e) {}
  std::atomic<int>* released;
  std::atomic<int>* releasedElsewhere;
  QThread* owner = QThread::currentThread();
  // The counters are atomic because this may run on the worker. The thread check is counted before
  // the release, so once a reader has seen every release, releasedElsewhere is final too.
  ~ReleaseProbe() {
    if (QThread::currentThread() != owner) releasedElsewhere->fetch_add(1);
    released->fetch_add(1);
  }
};

// Creates and cancels thousands of watches while their runs are queued, running or waiting for
// delivery. Each captured state must be released exactly once and on the thread that made it,
// since callbacks may hold objects tied to that thread.
TEST_F(AppDatabaseTest, CallbacksAndRunnersOfWatchesCancelledInFlightAreReleasedOnTheirOwnThread) {
  std::atomic<int> released{0}, releasedElsewhere{0};
  int made = 0, delivered = 0;
  // A query that keeps the worker busy for a moment now and then, so that cancellations meet runs in flight.
  int round = 0;
  // The runner holds the probe too: the job on the worker may be the last to hold it.
  auto query = [&](std::shared_ptr<ReleaseProbe> p) {
    // Each seventh query, starting with the seventh, sleeps on the worker for 200 microseconds,
    // which lets work pile up behind it.
    const bool slow = ++round % 7 == 0;
    return Query<std::int64_t>(db(), {std::string(kProfilesTable)}, [slow, p](Session& s) -> DbResult<std::int64_t> {
      if (slow) std::this_thread::sleep_for(std::chrono::microseconds(200));
      auto n = s.selectInt(QStringLiteral("SELECT COUNT(*) FROM profiles"));
      if (!n) return std::unexpected(n.error());
      return n->value_or(0);
    });
  };
  auto probe = [&] {
    ++made;
    return std::make_shared<ReleaseProbe>(&released, &releasedElsewhere);
  };

  std::deque<Watch> live;
  for (int i = 0; i < 3000; ++i) {
    // This local copy ends with the loop body; from then on only the watch and its jobs keep the
    // probe alive.
    auto p = probe();
    live.push_back(query(p).watch([p, &delivered](const auto&) { ++delivered; }, [p] {}));
    if (i % 50 == 0) (void)db().insertRow(db().profiles(), newProfile(i + 1, "p"));  // reruns of the live ones
    // Delivering events on every second round leaves some results waiting in the event loop when
    // their watch is cancelled.
    if (i % 2 == 0) QCoreApplication::processEvents();
    // The limit runs from 0 to 24 and drops back. At i = 25 the whole queue is cancelled,
    // including the watch made a moment ago; at i = 2999 the limit is 24, so 24 watches outlive
    // the loop.
    while (live.size() > static_cast<std::size_t>(i % 25)) {
      live.front().cancel();
      live.pop_front();
    }
  }
  // The rest ends with the database.
  auto kept = probe();
  live.push_back(query(kept).watch([kept, &delivered](const auto&) { ++delivered; }, [kept] {}));
  // The test's own reference has to go, or the number of releases could not reach the number made.
  kept.reset();
  ASSERT_TRUE(waitUntil([&] { return delivered > 0; }));
  await(db().closeDatabase());
  // The handles may still hold their callbacks after closing, so they are dropped before the
  // releases are counted.
  live.clear();
  ASSERT_TRUE(waitUntil([&] { return released.load() == made; })) << released.load() << " of " << made;
  EXPECT_EQ(releasedElsewhere.load(), 0);
}

TEST_F(AppDatabaseTest, DeletingAProfileRemovesItsLinksAndGroupsAndWakesTheirWatchers) {
  ASSERT_TRUE(await(db().insertRow(db().profiles(), newProfile(7, "doomed"))));
  ASSERT_TRUE(await(db().insertRow(db().profiles(), newProfile(8, "other"))));
  // Both links name rule 1, which is not in the rules table. That works because foreign keys are
  // not enforced on this connection.
  for (auto [key, profile] : {std::pair{"7_1_added", 7}, std::pair{"8_1_added", 8}}) {
    auto link = ProfileRuleLinksCompanion::insert(key, 1);
    // The column is nullable, so the value is an optional inside present(): this tells "set to
    // this value" apart from "not mentioned".
    link.profileId = present(std::optional<std::int64_t>(profile));
    ASSERT_TRUE(await(db().insertRow(db().profileRuleMapping(), link)));
    auto group = ProxyGroupsCompanion::insert("G", "select");
    group.id = profile * 10;
    group.profileId = present(std::optional<std::int64_t>(profile));
    ASSERT_TRUE(await(db().insertRow(db().proxyGroups(), group)));
  }
  auto counter = [&](const char* table) {
    return Query<std::int64_t>(db(), {table}, [table](Session& s) -> DbResult<std::int64_t> {
      // A table name cannot be bound as a parameter, so it is joined into the text; the two names
      // used are literals from this test.
      auto n = s.selectInt(QStringLiteral("SELECT COUNT(*) FROM ") + table);
      if (!n) return std::unexpected(n.error());
      return n->value_or(0);
    });
  };
  std::vector<std::int64_t> links, groups;
  auto w1 = counter("profile_rule_mapping").watch([&](const auto& r) { links.push_back(*r); });
  auto w2 = counter("proxy_groups").watch([&](const auto& r) { groups.push_back(*r); });
  ASSERT_TRUE(waitUntil([&] { return links.size() == 1 && groups.size() == 1; }));
  EXPECT_EQ(links.back(), 2);

  // With foreign keys off no cascade runs, so deleteProfile has to remove links and groups itself
  // and announce their tables as well as its own.
  auto deleted = await(db().profilesDao().deleteProfile(7));
  ASSERT_TRUE(deleted) << deleted.error().message;
  // Counts the profile row alone, although a link and a group went with it.
  EXPECT_EQ(*deleted, 1);
  ASSERT_TRUE(waitUntil([&] { return links.size() == 2 && groups.size() == 2; }));
  EXPECT_EQ(links.back(), 1);
  EXPECT_EQ(groups.back(), 1);
  EXPECT_EQ(cli("SELECT group_concat(id) FROM profile_rule_mapping;"), "8_1_added");
  EXPECT_EQ(cli("SELECT group_concat(profile_id) FROM proxy_groups;"), "8");

  // The id comes back for a new profile, which starts without the old overrides.
  ASSERT_TRUE(await(db().insertRow(db().profiles(), newProfile(7, "reborn"))));
  EXPECT_EQ(cli("SELECT COUNT(*) FROM proxy_groups WHERE profile_id = 7;"), "0");

  // A rule deletion wakes the link watchers as well.
  ASSERT_TRUE(await(db().deleteRowsWhere(db().rules(), Filter{QStringLiteral("id = ?"), {sqlInt(1)}})));
  ASSERT_TRUE(waitUntil([&] { return links.size() == 3; }));
}

TEST_F(AppDatabaseTest, ClosingEndsWatchesAndLaterStatementsFail) {
  bool ended = false;
  int results = 0;
  auto watch = db().profilesDao().selectProfilesOrdered().watch([&](const auto&) { ++results; }, [&] { ended = true; });
  ASSERT_TRUE(waitUntil([&] { return results == 1; }));
  // The end callback has run by the time this returns, so the checks below need no further event
  // processing.
  await(db().closeDatabase());
  EXPECT_TRUE(ended);
  EXPECT_FALSE(watch.isActive());

  auto after = await(db().run<std::int64_t>(selectOne()));
  ASSERT_FALSE(after);
  EXPECT_NE(after.error().message.find("closed"), std::string::npos);
  // Typed writes have to fail after closing in the same way as plain statements.
  EXPECT_FALSE(await(db().insertRow(db().profiles(), newProfile(1, "late"))));
  // The file is free to be deleted by the data reset.
  EXPECT_TRUE(QFile::remove(dbFile()));

  // Closing a database that never opened, and closing twice, are harmless.
  db_.reset();
  await(db().closeDatabase());
  await(db().closeDatabase());
  // Closing before the first use is final as well: the statement fails and does not create the
  // file after all.
  EXPECT_FALSE(await(db().run<std::int64_t>(selectOne())));
  EXPECT_FALSE(QFile::exists(dbFile()));
}

// A transaction's fate follows the value its function returns: a value commits it, an error rolls
// it back. A nested call undoes its own part and leaves the decision about the rest to the outer
// function.
TEST_F(AppDatabaseTest, TransactionsRollBackAndNestedOnesUseSavepoints) {
  auto r = await(db().transaction<int>([](Session& s) -> DbResult<int> {
    if (auto w = s.upsert(tables::profiles(), newProfile(1, "outer")); !w) return std::unexpected(w.error());
    // The inner part fails and is undone alone.
    auto inner = s.inTransaction([&]() -> DbResult<int> {
      if (auto w = s.upsert(tables::profiles(), newProfile(2, "inner")); !w) return std::unexpected(w.error());
      return std::unexpected(DbError{"inner failed"});
    });
    // The inner error stops here. Returning 0 afterwards is what lets the outer row be committed.
    EXPECT_FALSE(inner);
    return 0;
  }));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(cli("SELECT group_concat(label) FROM profiles;"), "outer");

  auto failed = await(db().transaction<int>([](Session& s) -> DbResult<int> {
    (void)s.upsert(tables::profiles(), newProfile(3, "gone"));
    // The upsert before this had no complaint; the returned error alone must be enough to take row
    // 3 away again.
    return std::unexpected(DbError{"no"});
  }));
  EXPECT_FALSE(failed);
  EXPECT_EQ(cli("SELECT COUNT(*) FROM profiles;"), "1");
}

}  // namespace
}  // namespace tarvolen::database
