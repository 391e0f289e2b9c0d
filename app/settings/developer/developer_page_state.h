// The developer page: the developer-mode switch and its four options (a notice test, a fault raised in the core,
// clearing all data, pruning files no profile or script uses), over services the application installs.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include <QObject>
#include <QString>
#include <QCoro/QCoroTask>
#include <QtQml/qqmlregistration.h>

#include "app/state/container/container.h"
#include "app/state/listeners/prune_cache.h"

namespace tarvolen::database {
class AppDatabase;
}

namespace tarvolen::settings {

struct DeveloperServices {
  // The core's "crash" action; sent and not waited for.
  std::function<QCoro::Task<bool>()> crashCore;
  // Clears everything and exits the application.
  std::function<QCoro::Task<void>()> clearAllData;
  std::function<QCoro::Task<std::size_t>()> pruneStaleFiles;
};
// Installed by the application at start-up; the page does nothing for a service left empty.
void setDeveloperServices(DeveloperServices services);
const DeveloperServices& developerServices();

// True only for a build configured as a pre-release.
bool isPreRelease();

// Prune steps over the application's database: both id lists come from queries that are waited for, so a list
// that has not loaded yet never counts as empty.
state::PruneSteps databasePruneSteps(database::AppDatabase& db, QString homeDir,
                                     std::function<QCoro::Task<std::string>(QString)> deleteFile);

class DeveloperPageState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool developerMode READ developerMode NOTIFY changed)
  Q_PROPERTY(bool showCrashTest READ showCrashTest CONSTANT)
  Q_PROPERTY(bool pruning READ pruning NOTIFY changed)

 public:
  explicit DeveloperPageState(QObject* parent = nullptr);
  // A test's container, services and pre-release flag.
  DeveloperPageState(state::ProviderContainer& container, DeveloperServices services, bool preRelease,
                     QObject* parent = nullptr);
  ~DeveloperPageState() override;

  bool developerMode() const;
  bool showCrashTest() const { return preRelease_; }
  bool pruning() const { return pruning_; }

  Q_INVOKABLE void setDeveloperMode(bool on);
  Q_INVOKABLE void messageTest();
  // After the confirmation: the core's crash action, not waited for.
  Q_INVOKABLE void crashConfirmed();
  // After the confirmation: clears all data; the application exits at its end.
  Q_INVOKABLE void clearDataConfirmed();
  // At once; a failure shows as a notice.
  Q_INVOKABLE void pruneCache();

 signals:
  void changed();
  void notice(const QString& text);
  void finished(const QString& action);

 private:
  void showNotice(const QString& text);

  state::ProviderContainer* container_ = nullptr;
  DeveloperServices services_;
  bool preRelease_ = false;
  bool pruning_ = false;
  bool ownNotices_ = true;
  std::vector<state::Subscription> subscriptions_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tarvolen::settings
