// The resources page: the kernel's periodic geodata update (switch and interval), and per geodata file its size
// and age, its download URL with the URL dialog's checks, and Sync with its in-progress flag.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include "app/models/enums.h"
#include "app/state/container/container.h"
#include "app/state/utils/queued_once.h"
#include "app/ui_kit/format_time_ago.h"

namespace tarvolen::settings {

// The four files in the page's order.
inline constexpr std::array<models::GeoResource, 4> kGeoResources{models::GeoResource::MMDB, models::GeoResource::ASN,
                                                                   models::GeoResource::GEOIP,
                                                                   models::GeoResource::GEOSITE};
// The file the kernel keeps for `resource` in its home directory ("GEOIP.orbdb", ...).
QString geoFileName(models::GeoResource resource);
// The size and modification time of `fileName` in `homeDir`; none when it is not a readable file.
std::optional<ui_kit::FileInfo> getGeoFileInfo(const QString& homeDir, const QString& fileName);

// The interval field's message, none when the text may be submitted. The kernel keeps the interval in a 32-bit
// field and refuses the whole configuration past it, so larger numbers get the number message.
std::optional<QString> geoIntervalError(const QString& text);
// The hours a submitted text stores; none for a text that stores nothing.
std::optional<std::int64_t> geoIntervalValue(const QString& text);
// The URL dialog's message (trimmed), none for an http(s) URL with a host.
std::optional<QString> geoUrlError(const QString& text);

class GeoResourcesState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool autoUpdate READ autoUpdate NOTIFY changed)
  Q_PROPERTY(QString intervalValue READ intervalValue NOTIFY changed)
  Q_PROPERTY(QString intervalText READ intervalText NOTIFY changed)
  // [{name, url, defaultUrl, hasUrl, updating, fileLine}] in the page's order; fileLine is "" while the file's
  // information is read or when there is no file.
  Q_PROPERTY(QVariantList items READ items NOTIFY changed)

 public:
  explicit GeoResourcesState(QObject* parent = nullptr);
  // A test's container and home directory.
  GeoResourcesState(state::ProviderContainer& container, QString homeDir, QObject* parent = nullptr);
  ~GeoResourcesState() override;

  bool autoUpdate() const;
  QString intervalValue() const;
  QString intervalText() const;
  QVariantList items() const { return items_; }

  Q_INVOKABLE void setAutoUpdate(bool on);
  // "" when valid.
  Q_INVOKABLE QString intervalError(const QString& text) const;
  // Stores a valid interval; false when nothing was stored.
  Q_INVOKABLE bool submitInterval(const QString& text);
  Q_INVOKABLE QString urlError(const QString& text) const;
  // The URL dialog's result for item `index`: nothing for the current URL; a refusal emits urlRefused.
  Q_INVOKABLE void submitUrl(int index, const QString& url);
  // Sync: the core starts the download; a failed call emits syncFailed with its text.
  Q_INVOKABLE void sync(int index);

 signals:
  void changed();
  void urlRefused(const QString& title, const QString& message);
  void syncFailed(const QString& message);
  // A sync call has ended (either way).
  void syncEnded(int index);

 private:
  void bind();
  void rebuild();
  void readFileInfo(int index);

  state::ProviderContainer* container_ = nullptr;
  QString homeDir_;
  std::vector<state::Subscription> subscriptions_;
  // Per item: the file line read last.
  std::array<QString, 4> fileLines_;
  QVariantList items_;
  QTimer tick_;
  state::QueuedOnce rebuildSoon_{this, [this] { rebuild(); }};
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tarvolen::settings
