#include "app/state/preferences/clear_data.h"

#include <filesystem>

#include "app/models/enums.h"
#include "app/state/logger/app_logger.h"
#include "app/state/preferences/preferences_service.h"

namespace tarvolen::state {

namespace fs = std::filesystem;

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

  // One after another; a reply's error text is the core's business, a raised error ends the clearing here.
  const std::vector<QString> entries =
      steps.deleteFile ? listProfileEntries(preferences.homeDir()) : std::vector<QString>{};
  for (const QString& entry : entries) {
    auto remove = steps.deleteFile;
    auto reply = co_await remove(entry);
    (void)reply;
  }

  auto second = co_await preferences.clearPreferences();
  (void)second;
  if (steps.exitWithoutSave) steps.exitWithoutSave();
}

}  // namespace tarvolen::state
