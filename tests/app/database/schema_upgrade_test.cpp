// The upgrade of a first-version database file, built from a SQL script with the sqlite3 command-line tool.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <QTemporaryDir>
#include <QUuid>
#include <QVariant>

#include "app/database/schema_upgrade.h"

#include "app/database/rules_dao.h"
#include "app/state/logger/app_logger.h"
#include "db_test_support.h"

namespace tarvolen::database {
namespace {

using Rows = std::vector<std::vector<QString>>;

// Builds a version 1 database file with the sqlite3 tool, runs the upgrade on it and compares what
// the file then holds: tables, columns, rows, link order, indexes and user_version. The
// SchemaUpgrade tests call upgradeSchema directly on a Qt connection that the fixture opens on
// first use, so the file has to be made before the first query. Their helpers turn cells into
// text, which lets whole results be compared as literals. The last test makes its file at the path
// of the application database and reads it through the DAO, so there the upgrade comes with the
// opening.
QString fixturePath() {
  // __FILE__ may be relative to the build directory; ctest runs elsewhere.
  return QStringLiteral(TV_DB_FIXTURES_DIR "/schema_v1.sql");
}

// The first-version file at `path`, then `extraSql` on it, all through the sqlite3 tool.
void makeVersion1File(const QString& path, const QString& extraSql = {}) {
  QFile script(fixturePath());
  ASSERT_TRUE(script.open(QIODevice::ReadOnly)) << fixturePath().toStdString();
  ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
  QProcess tool;
  // With -bail the tool stops at the first failing statement and exits non-zero, so a broken
  // script is caught by the exit code check below instead of leaving a half-built file to test.
  tool.start(QStringLiteral("sqlite3"), {QStringLiteral("-bail"), path});
  ASSERT_TRUE(tool.waitForStarted()) << "the sqlite3 tool is needed";
  tool.write(script.readAll());
  tool.write("\n");
  tool.write(extraSql.toUtf8());
  tool.write("\n");
  // The tool reads its input until end of file; with the channel left open it would keep waiting
  // and waitForFinished would time out.
  tool.closeWriteChannel();
  ASSERT_TRUE(tool.waitForFinished());
  ASSERT_EQ(tool.exitCode(), 0) << tool.readAllStandardError().toStdString();
}

class SchemaUpgrade : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ensureApp();
    ASSERT_TRUE(dir_.isValid());
    path_ = dir_.filePath(QStringLiteral("database.sqlite"));
  }
  // Runs before dir_ is destroyed and deletes the directory, so the file is no longer open by
  // then.
  void TearDown() override { closeConnection(); }

  void closeConnection() {
    if (connection_.isEmpty()) return;
    // Passing false looks the connection up without opening it. The handle is a temporary that is
    // gone at the end of the statement, as Qt wants no copy of it or query alive when
    // removeDatabase is called.
    QSqlDatabase::database(connection_, false).close();
    QSqlDatabase::removeDatabase(connection_);
    connection_.clear();
  }

  void makeVersion1(const QString& extraSql = {}) { makeVersion1File(path_, extraSql); }

  QSqlDatabase db() {
    if (connection_.isEmpty()) {
      // Qt keeps its connections by name for the whole process, so a fresh name can't replace
      // another test's connection.
      connection_ = QUuid::createUuid().toString();
      QSqlDatabase made = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection_);
      made.setDatabaseName(path_);
      EXPECT_TRUE(made.open()) << made.lastError().text().toStdString();
    }
    return QSqlDatabase::database(connection_, false);
  }
  DbResult<void> upgrade(int from, int to) {
    QSqlDatabase d = db();
    return upgradeSchema(d, from, to);
  }

  // Returns the cells as text, with SQL NULL as "NULL" and an integer 0 as "0". A failed statement
  // is reported and gives no rows, because next() is then false.
  Rows rows(const QString& sql) {
    QSqlDatabase d = db();
    QSqlQuery q(d);
    EXPECT_TRUE(q.exec(sql)) << sql.toStdString() << ": " << q.lastError().text().toStdString();
    Rows out;
    while (q.next()) {
      std::vector<QString> row;
      for (int i = 0; i < q.record().count(); ++i)
        row.push_back(q.value(i).isNull() ? QStringLiteral("NULL") : q.value(i).toString());
      out.push_back(std::move(row));
    }
    return out;
  }
  QStringList column(const QString& sql) {
    QStringList out;
    for (const auto& row : rows(sql)) out.push_back(row.at(0));
    return out;
  }
  QStringList ruleColumns() { return column(QStringLiteral("SELECT name FROM pragma_table_info('rules')")); }
  QStringList tables() {
    return column(QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"));
  }
  QStringList indexes() {
    return column(QStringLiteral(
        "SELECT name FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_%' ORDER BY name"));
  }
  int userVersion() { return column(QStringLiteral("PRAGMA user_version")).value(0).toInt(); }
  // NULL keys sort first in SQLite and the id settles ties, so the result is also stable before
  // the upgrade, when keys can be NULL.
  Rows links() { return rows(QStringLiteral(R"(SELECT id, "order" FROM profile_rule_mapping ORDER BY "order", id)")); }

  QTemporaryDir dir_;
  QString path_;
  QString connection_;
};

const QStringList kCurrentRuleColumns = {"id",           "rule_action", "content", "rule_target", "rule_provider",
                                         "sub_rule",     "no_resolve",  "src"};

TEST_F(SchemaUpgrade, BringsAVersion1FileToTheCurrentSchema) {
  makeVersion1();
  QStringList logged;
  // The logger is shared by the process and this sink refers to the local list, so it is replaced
  // again before the first ASSERT that could leave the test.
  state::AppLogger::instance().setConsole([&](const QString& line) { logged.push_back(line); });
  auto result = upgrade(1, 2);
  state::AppLogger::instance().setConsole([](const QString& line) { qDebug().noquote() << line; });
  ASSERT_TRUE(result) << result.error().message;

  EXPECT_EQ(tables(), QStringList({"icon_records", "profile_rule_mapping", "profiles", "proxy_groups", "rules",
                                   "scripts"}));
  // Scene ascending (the global list first), old order descending, id descending; the link that was stored under
  // a key of another form is stored once, under its own key.
  EXPECT_EQ(links(), (Rows{{"2", "a0"},
                           {"4", "a1"},
                           {"1", "a2"},
                           {"6", "a3"},
                           {"7_3_added", "a4"},
                           {"8_99_added", "a5"},
                           {"7_9_added", "a6"},
                           {"7_2_custom", "a7"},
                           {"7_1_disabled", "a8"}}));
  EXPECT_EQ(rows(QStringLiteral("SELECT profile_id, rule_id, scene FROM profile_rule_mapping WHERE id = '6'")),
            (Rows{{"NULL", "6", "NULL"}}));

  EXPECT_EQ(ruleColumns(), kCurrentRuleColumns);
  // The cells follow the order of kCurrentRuleColumns. Row 3 has both flags set, and row 4 names
  // its provider and leaves content NULL.
  EXPECT_EQ(rows(QStringLiteral("SELECT * FROM rules ORDER BY id")),
            (Rows{{"1", "DOMAIN_SUFFIX", "example.com", "Proxy", "NULL", "NULL", "0", "0"},
                  {"2", "IP_CIDR", "10.0.0.0/8", "DIRECT", "NULL", "NULL", "1", "0"},
                  {"3", "GEOIP", "CN", "DIRECT", "NULL", "NULL", "1", "1"},
                  {"4", "RULE_SET", "NULL", "REJECT", "ads", "NULL", "0", "0"},
                  {"6", "PROCESS_NAME", "curl.exe", "DIRECT", "NULL", "NULL", "0", "0"},
                  // The line the parser refuses keeps its row and its text.
                  {"9", "DOMAIN", "garbage", "DIRECT", "NULL", "NULL", "0", "0"}}));
  ASSERT_EQ(logged.size(), 1);
  EXPECT_TRUE(logged[0].startsWith(QStringLiteral("[APP] "))) << logged[0].toStdString();
  EXPECT_TRUE(logged[0].contains(QStringLiteral("Database upgrade kept rule 9 as it stands: Invalid rule: garbage")))
      << logged[0].toStdString();

  EXPECT_EQ(indexes(), QStringList({"idx_rule_target"}));
  EXPECT_EQ(userVersion(), 2);
  // Untouched tables keep their rows.
  EXPECT_EQ(rows(QStringLiteral("SELECT id, label FROM profiles")), (Rows{{"7", "Home"}}));
  EXPECT_EQ(rows(QStringLiteral("SELECT id, label FROM scripts")), (Rows{{"3", "tweak"}}));
}

// The old line in the extra value column says MATCH,REJECT while the parsed columns say DOMAIN and
// DIRECT. A conversion would overwrite them, so an unchanged row proves that the table was left
// alone; the links still run from a0 to a8, and no index is made.
TEST_F(SchemaUpgrade, LeavesACurrentRulesTableAloneButStillRebuildsTheLinkOrder) {
  makeVersion1(QStringLiteral(
      R"(DROP TABLE rules;
         CREATE TABLE "rules" ("id" INTEGER NOT NULL, "rule_action" TEXT NOT NULL, "content" TEXT NULL,
           "rule_target" TEXT NULL, "rule_provider" TEXT NULL, "sub_rule" TEXT NULL,
           "no_resolve" INTEGER NOT NULL DEFAULT 0, "src" INTEGER NOT NULL DEFAULT 0, "value" TEXT NULL,
           PRIMARY KEY ("id"));
         INSERT INTO rules VALUES (1, 'DOMAIN', 'kept.example', 'DIRECT', NULL, NULL, 0, 0, 'MATCH,REJECT');)"));
  ASSERT_TRUE(upgrade(1, 2));
  EXPECT_EQ(rows(QStringLiteral("SELECT * FROM rules")),
            (Rows{{"1", "DOMAIN", "kept.example", "DIRECT", "NULL", "NULL", "0", "0", "MATCH,REJECT"}}));
  EXPECT_EQ(links().front(), (std::vector<QString>{"2", "a0"}));
  EXPECT_EQ(links().back(), (std::vector<QString>{"7_1_disabled", "a8"}));
  EXPECT_TRUE(indexes().isEmpty());
}

TEST_F(SchemaUpgrade, CreatesAMissingRulesTableWithoutItsIndex) {
  // The links are emptied as well, so the link step has no rows to number and must still succeed.
  makeVersion1(QStringLiteral("DROP TABLE rules; DELETE FROM profile_rule_mapping;"));
  ASSERT_TRUE(upgrade(1, 2));
  EXPECT_EQ(ruleColumns(), kCurrentRuleColumns);
  EXPECT_TRUE(indexes().isEmpty());
  EXPECT_TRUE(links().empty());
  EXPECT_EQ(userVersion(), 2);
}

// With from 3 above to 2 the call succeeds and does nothing: the rules keep their two old columns,
// proxy_groups is not made and the first link still has a NULL key.
TEST_F(SchemaUpgrade, LeavesAFileOfALaterVersionUntouched) {
  makeVersion1(QStringLiteral("PRAGMA user_version = 3;"));
  ASSERT_TRUE(upgrade(3, 2));
  EXPECT_EQ(ruleColumns(), QStringList({"id", "value"}));
  EXPECT_FALSE(tables().contains(QStringLiteral("proxy_groups")));
  EXPECT_EQ(links().front(), (std::vector<QString>{"7_1_disabled", "NULL"}));
  EXPECT_EQ(userVersion(), 3);
}

// A step that fails after earlier steps changed the file: nothing of the upgrade may remain.
TEST_F(SchemaUpgrade, AFailureMidwayLeavesVersion1AsItWas) {
  const struct {
    const char* name;
    const char* sql;
  } cases[] = {
      // The rule line column cannot be dropped while an index uses it: fails at the very last steps.
      {"indexed value column", "CREATE INDEX legacy_value ON rules (value);"},
      // Refuses the rewritten links: fails at the link step, after the new tables were made.
      {"link trigger", "CREATE TRIGGER refuse_links BEFORE UPDATE ON profile_rule_mapping "
                       "BEGIN SELECT RAISE(ABORT, 'links are frozen'); END;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The connection goes first, so that the next db() opens the new file and not the removed one.
    // In the first round there is neither connection nor file, and both calls do nothing.
    closeConnection();
    QFile::remove(path_);
    makeVersion1(QString::fromLatin1(c.sql));
    const Rows linksBefore = links();
    const Rows rulesBefore = rows(QStringLiteral("SELECT * FROM rules ORDER BY id"));

    auto result = upgrade(1, 2);
    ASSERT_FALSE(result);
    EXPECT_FALSE(result.error().message.empty());

    // user_version is part of the database file and rolls back with the transaction, as do
    // icon_records and proxy_groups, which the list of tables must not show.
    EXPECT_EQ(userVersion(), 1);
    EXPECT_EQ(tables(), QStringList({"profile_rule_mapping", "profiles", "rules", "scripts"}));
    EXPECT_EQ(ruleColumns(), QStringList({"id", "value"}));
    EXPECT_EQ(rows(QStringLiteral("SELECT * FROM rules ORDER BY id")), rulesBefore);
    EXPECT_EQ(links(), linksBefore);
    // The connection is usable again: nothing is left open.
    QSqlDatabase d = db();
    QSqlQuery q(d);
    // SQLite refuses BEGIN inside a transaction, so its success shows that the failed upgrade
    // ended its own.
    EXPECT_TRUE(q.exec(QStringLiteral("BEGIN"))) << q.lastError().text().toStdString();
    EXPECT_TRUE(q.exec(QStringLiteral("ROLLBACK")));
  }
}

// The opening of the application database runs the upgrade; the lists then read the rebuilt links.
class OpeningVersion1 : public testing::DatabaseTest {};

TEST_F(OpeningVersion1, UpgradesOnceAndServesTheRebuiltLists) {
  // The file has to be there before the database is opened, since opening is what runs the
  // upgrade.
  makeVersion1File(dbFile());
  std::vector<std::string> effective;
  auto rules = testing::await(db().dao<RulesDao>().effectiveRulesQuery(7).get());
  ASSERT_TRUE(rules) << rules.error().message;
  // Written as id:order, for example 2:a0. The custom link to rule 2 (a7) is not served; the rule
  // stands once, under its global key.
  for (const auto& r : *rules) effective.push_back(std::to_string(r.id) + ":" + r.order.value_or("-"));
  // Global 2, 4, 1, 6 less the disabled 1, then the added 3 and 9 (the link of the missing rule 99 shows nowhere).
  EXPECT_EQ(effective, (std::vector<std::string>{"2:a0", "4:a1", "6:a3", "3:a4", "9:a6"}));
  EXPECT_EQ(cli("PRAGMA user_version"), "2");
  EXPECT_EQ(cli("SELECT name FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_%'"),
            "idx_rule_target");
}

}  // namespace
}  // namespace tarvolen::database
