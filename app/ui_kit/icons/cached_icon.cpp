/*
 * Follows one icon address at a time in the file cache and publishes the path of its file. Setting
 * an address clears the old file, replaces the subscription and lets deliveries fill in file_. An
 * address is recorded only when its download arrives without a cached copy before it.
 */
#include "app/ui_kit/icons/cached_icon.h"

#include <memory>

#include "app/database/icon_records_dao.h"
#include "app/state/logger/app_logger.h"
#include "app/ui_kit/icons/icon_decode.h"

namespace tarvolen::ui_kit {

namespace {

// Takes the address by value, so the coroutine owns it while suspended. A failure is only logged.
QCoro::Task<void> touchRecord(std::string url) {
  const auto result = co_await database::AppDatabase::instance().iconRecordsDao().touchIconRecord(std::move(url));
  if (!result) {
    state::AppLogger::instance().logAppMessage(QStringLiteral("Icon record failed: ") +
                                                   QString::fromStdString(result.error().message),
                                               models::LogLevel::warning);
  }
}

}  // namespace

void recordIconUrl(const QString& url) { touchRecord(url.toStdString()); }

CachedIconState::CachedIconState(IconFileCache& cache, RecordIconUrl recordIconUrl, QObject* parent)
    : QObject(parent), cache_(cache), record_(recordIconUrl ? std::move(recordIconUrl) : RecordIconUrl(&ui_kit::recordIconUrl)) {}

CachedIconState::~CachedIconState() = default;

bool CachedIconState::svg() const { return isSvgUrl(url_); }

void CachedIconState::setFile(const QString& file) {
  if (file_ == file) return;
  file_ = file;
  emit fileChanged();
}

void CachedIconState::setUrl(const QString& url) {
  // Setting the same address again does nothing while it is loading or has a file; otherwise it
  // subscribes anew, as a retry.
  if (url == url_ && (subscription_.active() || !file_.isEmpty())) return;
  url_ = url;
  emit urlChanged();
  setFile({});
  subscription_.cancel();
  if (url.isEmpty()) return;
  // Whether the cache had a copy is known from its first delivery, which comes before any download's.
  auto seenCopy = std::make_shared<bool>(false);
  // Results without a file do not count as the first delivery. A cached copy followed by a
  // download records nothing; a download as the first file is recorded.
  auto first = std::make_shared<bool>(true);
  subscription_ = cache_.subscribe(url, [this, url, seenCopy, first](const IconCacheResult& result) {
    const auto* file = std::get_if<IconFileResult>(&result);
    if (!file) return;
    if (*first) *seenCopy = file->fromCache;
    *first = false;
    setFile(file->path);
    if (!file->fromCache && !*seenCopy) {
      state::AppLogger::instance().logAppMessage(kIconRecordedLog.toString() + url);
      record_(url);
    }
  });
}

}  // namespace tarvolen::ui_kit
