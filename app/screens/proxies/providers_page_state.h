// The providers page: the proxy providers and the rule providers as two sections of items (time since the last
// update, entry count, subscription usage, the Upload and Sync buttons), and its update-all, sync and upload
// actions with their outcomes (the failure dialog's rows, the sync error, the upload notice).
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include "app/models/core_data.h"
#include "app/screens/proxies/provider_actions.h"
#include "app/state/container/container.h"
#include "app/state/utils/queued_once.h"

namespace tarvolen::platform {
class FilePicker;
}

namespace tarvolen::screens::proxies {

struct ProviderItem {
  QString name;
  QString type;
  QString infoLine;  // time since the update and the count ("" when neither shows)
  bool hasUsage = false;
  double usage = 0;
  QString usageText;
  bool canSync = false;  // HTTP providers only
  bool updating = false;
  friend bool operator==(const ProviderItem&, const ProviderItem&) = default;
};
// The items of the providers of one type ("Proxy" or "Rule"), in the core's order.
std::vector<ProviderItem> providerItems(const std::vector<models::ExternalProvider>& providers, const QString& type,
                                        const std::function<bool(const std::string&)>& updating,
                                        const QDateTime& now);

class ProvidersPageState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString title READ title CONSTANT)
  // [{title, items: [...]}]: the proxy providers, then the rule providers; an empty kind has no section.
  Q_PROPERTY(QVariantList sections READ sections NOTIFY changed)
  Q_PROPERTY(bool updatingAll READ updatingAll NOTIFY changed)

 public:
  explicit ProvidersPageState(QObject* parent = nullptr);
  // A test's container and actions.
  ProvidersPageState(state::ProviderContainer& container, ProviderActions* actions, QObject* parent = nullptr);
  ~ProvidersPageState() override;

  QString title() const;
  QVariantList sections() const { return sections_; }
  bool updatingAll() const { return updatingAll_; }

  // The title bar's sync action; nothing while one runs.
  Q_INVOKABLE void updateAll();
  Q_INVOKABLE void sync(const QString& name);
  // The picked file for the provider; an empty URL (nothing picked) does nothing.
  Q_INVOKABLE void upload(const QString& name, const QUrl& file);
  // "Upload": one file of any type picked from the downloads folder, then uploaded as above.
  Q_INVOKABLE void pickAndUpload(const QString& name);
  // The picker "Upload" asks (the desktop's dialogs when none is set).
  void setFilePicker(platform::FilePicker* picker) { picker_ = picker; }

 signals:
  void changed();
  // After an update-all with failures: [{label, message}] in completion order, once.
  void updateFailures(const QVariantList& rows);
  void syncFailed(const QString& message);
  void notice(const QString& text);
  // An action started here has ended.
  void finished(const QString& action);

 private:
  void bind();
  void rebuild();
  ProviderActions* actions();
  void showNotice(const QString& text);
  std::optional<models::ExternalProvider> providerNamed(const QString& name) const;

  state::ProviderContainer* container_ = nullptr;
  ProviderActions* actions_ = nullptr;
  std::unique_ptr<ProviderActions> ownActions_;
  std::vector<state::Subscription> subscriptions_;
  std::vector<state::Subscription> flagSubscriptions_;
  platform::FilePicker* picker_ = nullptr;
  QVariantList sections_;
  bool updatingAll_ = false;
  QTimer tick_;
  state::QueuedOnce rebuildSoon_{this, [this] { rebuild(); }};
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tarvolen::screens::proxies
