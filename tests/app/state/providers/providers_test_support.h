// A fresh database file per test, handed to the state's providers, and a container made as start-up makes it.
#pragma once

#include <memory>

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "app/database/app_database.h"
#include "app/models/settings.h"
#include "app/state/container/container.h"
#include "app/state/global/global_app_state.h"
#include "app/state/providers/database_access.h"
#include "app/state/providers/view_state_records.h"
#include "tests/app/state/container/container_test_support.h"

namespace tarvolen::state::testing {

// Completes once every statement queued before it has run: the worker takes jobs in order.
inline QCoro::Task<void> afterQueuedStatements(database::AppDatabase& db, bool& done) {
  auto last = db.run<int>([](database::Session&) -> database::DbResult<int> { return 0; });
  co_await std::move(last);
  done = true;
}

class StateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ensureApp();
    ASSERT_TRUE(dir_.isValid());
    db_ = std::make_unique<database::AppDatabase>(QDir(dir_.path()).filePath(QStringLiteral("home")));
    setStateDatabase(db_.get());
  }
  void TearDown() override {
    // Writes nobody awaited (started with rollback) finish before the database goes, or their tasks never resume.
    if (db_) {
      bool done = false;
      auto last = afterQueuedStatements(*db_, done);
      EXPECT_TRUE(waitUntil([&] { return done; }));
    }
    container_.reset();
    drainEvents();
    setStateDatabase(nullptr);
    db_.reset();
  }

  ProviderContainer& startup(const models::Config& config = models::Config{},
                             const models::AppState& appState = models::initialAppState(3, models::Brightness::light)) {
    container_ = makeStartupContainer(appState, config);
    return *container_;
  }

  database::AppDatabase& db() { return *db_; }

  QTemporaryDir dir_;
  std::unique_ptr<database::AppDatabase> db_;
  std::unique_ptr<ProviderContainer> container_;
};

}  // namespace tarvolen::state::testing
