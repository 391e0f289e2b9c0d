/*
 * Shows the geo data files with their URLs, sizes and ages, and changes their update settings.
 * bind() subscribes to the patch and to each resource's updating flag, starts the minute timer and
 * does the first reads. File information arrives later from a worker thread through
 * readFileInfo(), which fills fileLines_ and calls rebuild(); that puts the list together and
 * emits changed() only if it differs. fileLines_ and the indexes QML passes in follow the order of
 * kGeoResources. Coroutines check alive_ after waiting, before they use the object.
 */
#include "app/settings/resources/geo_resources_state.h"

#include <limits>
#include <stdexcept>

#include <QCoro/QCoroFuture>
#include <QDir>
#include <QFileInfo>
#include <QtConcurrent/QtConcurrent>

#include "app/core_link/actions/action_context.h"
#include "app/core_link/core_event_handler.h"
#include "app/l10n/app_localizations.h"
#include "app/models/patch.h"
#include "app/state/logger/app_logger.h"
#include "app/state/providers/actions.h"
#include "app/state/providers/families.h"
#include "app/state/providers/settings.h"
#include "app/state/qml/state_scope.h"
#include "app/state/utils/small_utils.h"

namespace tarvolen::settings {

namespace {

const l10n::LocalizedMessages& texts() { return l10n::currentAppLocalizations(); }

// The integer of `text`, none when it is not one (blanks around it allowed, as the field's number check does).
std::optional<qint64> integerOf(const QString& text) {
  bool ok = false;
  const qlonglong v = text.trimmed().toLongLong(&ok);
  if (!ok) return std::nullopt;
  return qint64(v);
}

std::string updatingKey(models::GeoResource r) { return corelink::geoResourceUpdatingKey(r).toStdString(); }

}  // namespace

QString geoFileName(models::GeoResource resource) {
  switch (resource) {
    case models::GeoResource::MMDB:
      return QStringLiteral("GEOIP.orbdb");
    case models::GeoResource::ASN:
      return QStringLiteral("ASN.mmdb");
    case models::GeoResource::GEOIP:
      return QStringLiteral("GEOIP.dat");
    case models::GeoResource::GEOSITE:
      return QStringLiteral("GEOSITE.dat");
  }
  // Reached only by a value that is none of the enumerators.
  return {};
}

std::optional<ui_kit::FileInfo> getGeoFileInfo(const QString& homeDir, const QString& fileName) {
  // An empty directory would turn the name into a relative path, and a file in the working
  // directory could be taken for the geo file.
  if (homeDir.isEmpty()) return std::nullopt;
  const QFileInfo file(QDir(homeDir).filePath(fileName));
  // A missing file and a directory of that name both end here, without information.
  if (!file.isFile()) return std::nullopt;
  return ui_kit::FileInfo{file.size(), file.lastModified()};
}

// The order of the checks picks the message: "" is empty, "abc" and 2147483648 are not usable
// numbers, and 0 or -5 get the interval's own message. Blanks around a number are allowed, so " 24
// " passes.
std::optional<QString> geoIntervalError(const QString& text) {
  const QString label = texts().geoAutoUpdateInterval();
  if (text.isEmpty()) return texts().emptyTip(label);
  const auto v = integerOf(text);
  if (!v || *v > std::numeric_limits<std::int32_t>::max()) return texts().numberTip(label);
  if (*v <= 0) return texts().geoAutoUpdateIntervalTip();
  return std::nullopt;
}

std::optional<std::int64_t> geoIntervalValue(const QString& text) {
  // Only a text that passed the check goes on, which is why the result of integerOf() can be
  // dereferenced below without a test.
  if (geoIntervalError(text)) return std::nullopt;
  return std::int64_t(*integerOf(text));
}

std::optional<QString> geoUrlError(const QString& text) {
  // These messages are built with an empty label; trimming removes a blank left at either end
  // where the label would stand.
  if (text.isEmpty()) return texts().emptyTip(QString()).trimmed();
  if (!state::isGeoDownloadUrl(text)) return texts().urlTip(QString()).trimmed();
  return std::nullopt;
}

GeoResourcesState::GeoResourcesState(QObject* parent) : QObject(parent) {
  container_ = state::qml::stateContainer();
  homeDir_ = state::serviceHomeDir();
  bind();
}

GeoResourcesState::GeoResourcesState(state::ProviderContainer& container, QString homeDir, QObject* parent)
    : QObject(parent), container_(&container), homeDir_(std::move(homeDir)) {
  bind();
}

// Tells reads and updates still under way that the object is gone; they hold the flag jointly and
// may resume after this.
GeoResourcesState::~GeoResourcesState() { *alive_ = false; }

void GeoResourcesState::bind() {
  // Without a container there are no subscriptions, no timer and no file reads, and the list stays
  // empty.
  if (!container_) return;
  auto& c = *container_;
  subscriptions_.push_back(c.listen<models::PatchVexloConfig>(
      state::patchVexloConfigProvider, [this](const auto&, const auto&) { rebuildSoon_.request(); }));
  for (std::size_t i = 0; i < kGeoResources.size(); ++i) {
    // A finished update shows the file's new size and time: the information is read again on every change.
    subscriptions_.push_back(c.listen<bool>(state::isUpdatingProvider(updatingKey(kGeoResources[i])),
                                            [this, i](const bool&, const bool&) {
                                              // `i` is captured by value because the listener is
                                              // called long after the loop has ended.
                                              readFileInfo(int(i));
                                              rebuildSoon_.request();
                                            }));
  }
  // The ages grow while the page is open.
  tick_.setInterval(60000);
  // Reading the files again also formats their lines against the current time, so an untouched
  // file's age moves on too.
  connect(&tick_, &QTimer::timeout, this, [this] {
    for (int i = 0; i < int(kGeoResources.size()); ++i) readFileInfo(i);
  });
  tick_.start();
  for (int i = 0; i < int(kGeoResources.size()); ++i) readFileInfo(i);
  rebuild();
}

void GeoResourcesState::readFileInfo(int index) {
  // Everything is passed as a parameter, since the coroutine's frame copies parameters, while a
  // lambda's captures would be gone once this method returns during the wait. The worker gets its
  // own copies of the two strings and does not touch the object.
  auto read = [](GeoResourcesState* self, std::shared_ptr<bool> alive, int index, QString home,
                 QString name) -> QCoro::Task<void> {
    // Off the UI thread: the home directory may sit on a slow disk.
    QFuture<std::optional<ui_kit::FileInfo>> future =
        QtConcurrent::run([home, name] { return getGeoFileInfo(home, name); });
    // The rest runs back on the thread that waited, so fileLines_ needs no lock. `self` may be
    // dangling until the flag has been checked.
    const auto info = co_await future;
    if (!*alive) co_return;
    // A file that is missing or has been removed clears its line rather than leaving old
    // information there.
    self->fileLines_[std::size_t(index)] =
        info ? ui_kit::formatFileInfo(*info, QDateTime::currentDateTime()) : QString();
    self->rebuild();
  };
  read(this, alive_, index, homeDir_, geoFileName(kGeoResources[std::size_t(index)]));
}

void GeoResourcesState::rebuild() {
  if (!container_) return;
  auto& c = *container_;
  const models::PatchVexloConfig patch = c.read(state::patchVexloConfigProvider);
  const models::GeoXUrl defaults = models::defaultGeoXUrl();
  QVariantList items;
  for (std::size_t i = 0; i < kGeoResources.size(); ++i) {
    const models::GeoResource r = kGeoResources[i];
    // A resource without an entry is a null pointer here. hasUrl keeps that case apart from an
    // entry with an empty URL, as both give an empty "url".
    const std::string* url = patch.geoXUrl.find(r);
    const std::string* fallback = defaults.find(r);
    items << QVariantMap{{QStringLiteral("name"), QString::fromLatin1(models::valueName(r))},
                         {QStringLiteral("hasUrl"), url != nullptr},
                         {QStringLiteral("url"), url ? QString::fromStdString(*url) : QString()},
                         {QStringLiteral("defaultUrl"), fallback ? QString::fromStdString(*fallback) : QString()},
                         {QStringLiteral("updating"), c.read(state::isUpdatingProvider(updatingKey(r)))},
                         {QStringLiteral("fileLine"), fileLines_[i]}};
  }
  // Several triggers may lead here for one change, for example each of the file reads the timer
  // starts; comparing keeps QML from rebuilding its rows when nothing differs.
  if (items == items_) return;
  items_ = items;
  emit changed();
}

bool GeoResourcesState::autoUpdate() const {
  return container_ && container_->read(state::patchVexloConfigProvider).geoAutoUpdate;
}

QString GeoResourcesState::intervalValue() const {
  return container_ ? QString::number(container_->read(state::patchVexloConfigProvider).geoUpdateInterval) : QString();
}

QString GeoResourcesState::intervalText() const { return texts().hoursCount(intervalValue()); }

void GeoResourcesState::setAutoUpdate(bool on) {
  if (!container_) return;
  container_->notifier(state::patchVexloConfigProvider)->updateStateIfChanged([on](const models::PatchVexloConfig& p) {
    return p.copyWith(&models::PatchVexloConfig::geoAutoUpdate, on);
  });
  // Emitted by hand, as the switch is not part of items_: rebuild() would find the list equal and
  // stay silent.
  emit changed();
}

QString GeoResourcesState::intervalError(const QString& text) const { return geoIntervalError(text).value_or(QString()); }

bool GeoResourcesState::submitInterval(const QString& text) {
  const auto hours = geoIntervalValue(text);
  // The text is checked again here, so nothing is stored for one that fails, whether or not the
  // dialog asked for intervalError() before.
  if (!hours || !container_) return false;
  container_->notifier(state::patchVexloConfigProvider)->updateStateIfChanged(
      [h = *hours](const models::PatchVexloConfig& p) {
        return p.copyWith(&models::PatchVexloConfig::geoUpdateInterval, h);
      });
  // The interval is not in items_ either, so rebuild() would not report it.
  emit changed();
  return true;
}

QString GeoResourcesState::urlError(const QString& text) const { return geoUrlError(text).value_or(QString()); }

void GeoResourcesState::submitUrl(int index, const QString& url) {
  if (!container_ || index < 0 || index >= int(kGeoResources.size())) return;
  const models::GeoResource r = kGeoResources[std::size_t(index)];
  const std::string* current = container_->read(state::patchVexloConfigProvider).geoXUrl.find(r);
  // Submitting the stored URL again ends here without calling the notifier. A resource that has no
  // entry goes on to the update.
  if (current && QString::fromStdString(*current) == url) return;
  try {
    container_->notifier(state::geoResourceActionProvider)->updateUrl(r, url.toStdString());
  } catch (const std::exception& e) {
    // A refusal thrown by the update reaches the page as a signal with the resource's name and the
    // reason, instead of leaving a method called from QML as an exception.
    emit urlRefused(QString::fromLatin1(models::valueName(r)), QString::fromUtf8(e.what()));
  }
}

void GeoResourcesState::sync(int index) {
  // The coroutine indexes the table without a check of its own, so a bad index has to be stopped
  // here.
  if (!container_ || index < 0 || index >= int(kGeoResources.size())) return;
  auto run = [](GeoResourcesState* self, std::shared_ptr<bool> alive, state::ProviderContainer* c,
                int index) -> QCoro::Task<void> {
    std::optional<QString> error;
    try {
      // Fetched inside the try block, so an exception thrown while getting the notifier is
      // reported like a failed update.
      auto actions = c->notifier(state::geoResourceActionProvider);
      co_await actions->updateGeoData(kGeoResources[std::size_t(index)]);
    } catch (const std::exception& e) {
      error = QString::fromUtf8(e.what());
    }
    // The log entry does not need the object, so it is written before the flag is checked and a
    // failure is not lost when the page closes.
    if (error) {
      state::AppLogger::instance().logAppMessage(QStringLiteral("updateGeoData ===> ") + *error,
                                                 models::LogLevel::warning);
    }
    if (!*alive) co_return;
    // On failure syncFailed() comes first and syncEnded() follows; on success syncEnded() comes
    // alone, so a page can end its busy display on that one signal.
    if (error) emit self->syncFailed(*error);
    emit self->syncEnded(index);
  };
  run(this, alive_, container_, index);
}

}  // namespace tarvolen::settings
