/*
 * Clears the settings, the database file and the profile entries in a fixed order, then calls the
 * exit step. clearAllData takes the paths from listProfileEntries and passes them one at a time to
 * deleteWithin, which turns a reply, an exception or silence into a DeleteOutcome for the log.
 * Steps whose callback is empty are skipped.
 */
#include "app/state/preferences/clear_data.h"

#include <exception>
#include <filesystem>
#include <memory>

#include "app/models/enums.h"
#include "app/state/logger/app_logger.h"
#include "app/state/preferences/preferences_service.h"
#include "app/state/utils/clock.h"
#include "app/state/utils/one_shot.h"
#include "app/state/utils/run_failure.h"

namespace tarvolen::state {

namespace fs = std::filesystem;

// The whole list is gathered before the first delete starts, so the walk never runs over a folder
// that is being emptied. An error ends the walk, and the paths found so far are returned.
std::vector<QString> listProfileEntries(const QString& homeDir) {
  const fs::path dir = fs::path(homeDir.toStdString()) / "profiles";
  std::vector<QString> out;
  std::error_code ec;
  // A linked folder would send the deletions somewhere else.
  if (!fs::is_directory(fs::symlink_status(dir, ec))) return out;
  // Without follow_directory_symlink a linked folder inside is listed as the link alone.
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    out.push_back(QString::fromStdString(it->path().string()));
  }
  return out;
}

namespace {

struct DeleteOutcome {
  bool ended = false;
  std::string reply;
  std::exception_ptr error;
};

// One delete, waited for at most `limit`; an unfinished one runs on unwatched.
QCoro::Task<DeleteOutcome> deleteWithin(std::function<QCoro::Task<std::string>(QString)> remove, QString path,
                                        std::chrono::milliseconds limit) {
  // Shared with the running delete, which may finish after the limit and then still writes here; a
  // plain local would be gone by then.
  auto outcome = std::make_shared<DeleteOutcome>();
  auto done = Signal::make();
  // The lambda captures nothing: parameters are copied into the coroutine's frame, while captures
  // would die with the closure when deleteWithin returns.
  auto run = [](std::function<QCoro::Task<std::string>(QString)> remove, QString path,
                std::shared_ptr<DeleteOutcome> outcome, std::shared_ptr<Signal> done) -> QCoro::Task<void> {
    try {
      outcome->reply = co_await remove(path);
    } catch (...) {
      // The exception is stored so that the signal below still fires; otherwise the waiter would
      // sit out the whole limit.
      outcome->error = std::current_exception();
    }
    outcome->ended = true;
    done->complete({});
  };
  run(std::move(remove), path, outcome, done);
  auto finished = co_await done->waitWithin(appClock(), limit);
  (void)finished;
  // After a timeout `ended` is still false in this copy, whatever the delete does later.
  co_return *outcome;
}

}  // namespace

QCoro::Task<void> clearAllData(PreferencesService& preferences, AppLogger& logger, ClearDataSteps steps) {
  auto first = co_await preferences.clearPreferences();
  (void)first;
  logger.logAppMessage(QStringLiteral("clear preferences"), models::LogLevel::info);

  if (steps.closeDatabase) {
    auto close = steps.closeDatabase;
    co_await close();
  }
  std::error_code ec;
  fs::remove(fs::path(preferences.homeDir().toStdString()) / "database.sqlite", ec);

  // One after another; whatever becomes of one delete, the next one and the steps after still run.
  const std::vector<QString> entries =
      steps.deleteFile ? listProfileEntries(preferences.homeDir()) : std::vector<QString>{};
  for (const QString& entry : entries) {
    // The limit applies per entry: at the default 5000 ms, three unanswered deletes hold the
    // clearing for about 15 seconds.
    const DeleteOutcome outcome = co_await deleteWithin(steps.deleteFile, entry, steps.deleteTimeout);
    if (!outcome.ended) {
      logger.logAppMessage(QStringLiteral("clear data: no answer to the delete of ") + entry,
                           models::LogLevel::warning);
    } else if (outcome.error) {
      logger.logAppMessage(QStringLiteral("clear data: delete of ") + entry + QStringLiteral(" failed: ") +
                               exceptionText(outcome.error),
                           models::LogLevel::warning);
    } else if (!outcome.reply.empty()) {
      logger.logAppMessage(QStringLiteral("clear data: delete of ") + entry + QStringLiteral(" failed: ") +
                               QString::fromStdString(outcome.reply),
                           models::LogLevel::warning);
    }
  }

  auto second = co_await preferences.clearPreferences();
  (void)second;
  if (steps.exitWithoutSave) steps.exitWithoutSave();
}

}  // namespace tarvolen::state
