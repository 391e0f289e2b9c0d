/*
 * Keeps icon urls with the time of their last use and bounds how many are stored. Both writers go
 * through saveOnWorker inside a transaction, so a failed trim also undoes the upsert before it.
 * Searches are queries on the same table and, when watched, run again after a committed change.
 */
#include "app/database/icon_records_dao.h"

#include "app/state/utils/clock.h"

namespace tarvolen::database {
namespace {

// Upserts the record, then drops the least recently used records beyond the limit.
DbResult<void> saveOnWorker(Session& s, const std::string& url, std::int64_t nowMs, std::int64_t limit) {
  if (auto r = s.upsertRow(tables::iconRecords(), IconRecord{url, nowMs}); !r) return std::unexpected(r.error());
  auto count = s.selectInt(QStringLiteral("SELECT COUNT(*) FROM icon_records"), {}, "count icon records");
  if (!count) return std::unexpected(count.error());
  const std::int64_t n = count->value_or(0);
  if (n <= limit) return {};
  // The count was taken after the upsert, so it includes the new record: with a limit of 1000 and
  // 1003 rows, the 3 with the smallest last_accessed go. Among equal times SQLite picks which.
  auto r = s.execute(QStringLiteral("DELETE FROM icon_records WHERE url IN "
                                    "(SELECT url FROM icon_records ORDER BY last_accessed ASC LIMIT ?)"),
                     {QVariant(static_cast<qlonglong>(n - limit))}, "trim icon records");
  if (!r) return std::unexpected(r.error());
  s.markChanged(kIconRecordsTable, UpdateKind::delete_);
  return {};
}

std::int64_t nowMilliseconds() { return state::appClock().now().toMSecsSinceEpoch(); }

}  // namespace

Query<std::vector<IconRecord>> IconRecordsDao::searchIconRecords(std::string text) {
  return Query<std::vector<IconRecord>>(
      db_, {std::string(kIconRecordsTable)}, [text = std::move(text)](Session& s) {
        // The text is bound as a parameter, "git" becoming "%git%"; an empty text matches every
        // record.
        return s.selectRows(tables::iconRecords(),
                            QStringLiteral("SELECT * FROM icon_records WHERE url LIKE ? ORDER BY last_accessed DESC"),
                            {QString::fromStdString("%" + text + "%")});
      });
}

QCoro::Task<DbResult<void>> IconRecordsDao::saveIconRecord(std::string url) {
  // The time is read before the job is handed over, so waiting behind other statements does not
  // shift it.
  std::function<DbResult<void>(Session&)> work = [url = std::move(url), now = nowMilliseconds()](Session& s) {
    return saveOnWorker(s, url, now, kRecordLimit);
  };
  auto pending = db_.transaction<void>(std::move(work));
  co_return co_await std::move(pending);
}

QCoro::Task<DbResult<void>> IconRecordsDao::touchIconRecord(std::string url) {
  std::function<DbResult<void>(Session&)> work = [url = std::move(url),
                                                  now = nowMilliseconds()](Session& s) -> DbResult<void> {
    auto known = s.select(QStringLiteral("SELECT url FROM icon_records WHERE url = ?"), {QString::fromStdString(url)},
                          "find icon record");
    if (!known) return std::unexpected(known.error());
    // Returning before any write leaves nothing marked, so watched searches do not run again for a
    // known url.
    if (!known->empty()) return {};
    return saveOnWorker(s, url, now, kRecordLimit);
  };
  auto pending = db_.transaction<void>(std::move(work));
  co_return co_await std::move(pending);
}

}  // namespace tarvolen::database
