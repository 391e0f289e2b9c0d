// The developer page's "Clear Data": the settings cleared, the database closed and deleted, every entry of the
// profiles folder deleted by the core, the settings cleared again, then the application quits without saving.
// Every step runs: a delete that fails or stays unanswered is logged and the clearing goes on, so the app never
// runs on with its database gone.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <QString>
#include <qcoro/qcorotask.h>

namespace tarvolen::state {

class AppLogger;
class PreferencesService;

struct ClearDataSteps {
  // Closes the application database (its queued statements run first).
  std::function<QCoro::Task<void>()> closeDatabase;
  // The core deletes a file or folder; a raised error or a reply text is logged.
  std::function<QCoro::Task<std::string>(QString path)> deleteFile;
  // How long one delete may take before it is logged as unanswered and the next one starts (without a core the
  // client waits for one that may never come).
  std::chrono::milliseconds deleteTimeout{5000};
  // The exit of the application, without its save step.
  std::function<void()> exitWithoutSave;
};

// Every entry below `<homeDir>/profiles`, parents before children. A folder that is a link, and links inside it,
// are not followed: only paths inside the folder are listed.
std::vector<QString> listProfileEntries(const QString& homeDir);

QCoro::Task<void> clearAllData(PreferencesService& preferences, AppLogger& logger, ClearDataSteps steps);

}  // namespace tarvolen::state
