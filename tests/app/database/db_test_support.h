// Shared pieces of the database tests: one application object for the event loops, a temporary home directory,
// waiting for tasks and for conditions on the UI loop, and the sqlite3 command-line tool for looking at the file
// from outside the application's own code.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "app/database/app_database.h"
#include "app/models/profile.h"

namespace tarvolen::database::testing {

// The one application object of the test process (made on first use, never destroyed).
inline void ensureApp() {
  if (QCoreApplication::instance()) return;
  static int argc = 1;
  static char name[] = "app_database_test";
  static char* argv[] = {name, nullptr};
  new QCoreApplication(argc, argv);
}

// Runs the UI loop until the task is done.
template <class T>
T await(QCoro::Task<T>&& task) {
  return QCoro::waitFor(std::move(task));
}

// Runs the UI loop until `done` holds; false after `limit`.
inline bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > limit.count()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Output of `sqlite3 <file> <sql>` (list mode, "|" between columns, one line per row), trimmed.
inline std::string sqliteCli(const QString& file, const QString& sql) {
  QProcess p;
  p.start(QStringLiteral("sqlite3"), {QStringLiteral("-batch"), file, sql});
  if (!p.waitForFinished(30000)) return "<sqlite3 did not finish>";
  if (p.exitCode() != 0) return "<sqlite3 failed: " + p.readAllStandardError().trimmed().toStdString() + ">";
  return p.readAllStandardOutput().trimmed().toStdString();
}

// A fresh home directory per test, with the database inside it (not opened until the first statement).
class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ensureApp();
    ASSERT_TRUE(dir_.isValid());
    home_ = QDir(dir_.path()).filePath(QStringLiteral("home"));
  }
  void TearDown() override { db_.reset(); }

  AppDatabase& db() {
    if (!db_) db_ = std::make_unique<AppDatabase>(home_, options_);
    return *db_;
  }
  QString dbFile() const { return QDir(home_).filePath(QStringLiteral("database.sqlite")); }
  std::string cli(const QString& sql) const { return sqliteCli(dbFile(), sql); }

  QTemporaryDir dir_;
  QString home_;
  AppDatabase::Options options_;
  std::unique_ptr<AppDatabase> db_;
};

// A link of a rule into a list: the global list when profileId is none.
inline models::ProfileRuleLink link(std::int64_t ruleId, std::optional<std::int64_t> profileId,
                                    std::optional<models::RuleScene> scene,
                                    std::optional<std::string> order = std::nullopt) {
  models::ProfileRuleLink l;
  l.profileId = profileId;
  l.ruleId = ruleId;
  l.scene = scene;
  l.order = std::move(order);
  return l;
}

}  // namespace tarvolen::database::testing
