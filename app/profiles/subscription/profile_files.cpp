/*
 * Turns downloaded or supplied bytes into a profile's stored configuration, and derives the paths
 * where that content lives under the home directory. An update fetches the profile's URL, reads a
 * label and quota from the response headers, and hands the body on to be saved. Saving puts the
 * bytes in a temporary file, lets the core judge that file, and replaces the profile's own file
 * only after an empty verdict. File helpers report errors as values, which the coroutines turn
 * into exceptions. The profile is passed and returned by value, so a failed step leaves the
 * caller's copy unchanged.
 */
#include "app/profiles/subscription/profile_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include "app/core_link/core_client.h"
#include "app/core_link/random_id.h"
#include "app/models/core_data.h"
#include "app/models/snowflake.h"
#include "app/profiles/subscription/subscription_fetch.h"
#include "app/profiles/subscription_headers.h"
#include "app/state/utils/app_paths.h"
#include "app/state/utils/clock.h"

namespace tarvolen::profiles {

using namespace std::chrono_literals;

QString profilesDirPath(const QString& home) { return QDir(home).filePath(QStringLiteral("profiles")); }

// Depends only on the home directory and the id, so relabelling a profile never moves its file: id
// 42 gives profiles/42.yaml.
QString profileFilePath(const QString& home, std::int64_t id) {
  return QDir(profilesDirPath(home)).filePath(QString::number(id) + QStringLiteral(".yaml"));
}

QString profileProvidersDirPath(const QString& home, std::int64_t id) {
  return QDir(QDir(profilesDirPath(home)).filePath(QStringLiteral("providers"))).filePath(QString::number(id));
}

std::expected<void, std::string> writeBytesToFile(const QString& path, const QByteArray& bytes) {
  if (!QDir().mkpath(QFileInfo(path).absolutePath()))
    return std::unexpected("cannot create the folder of " + QFileInfo(path).fileName().toStdString());
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) return std::unexpected(file.errorString().toStdString());
  // Set before the first byte is written, so the content is not exposed under wider default
  // permissions.
  file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  if (file.write(bytes) != bytes.size()) {
    file.cancelWriting();
    return std::unexpected(file.errorString().toStdString());
  }
  if (!file.commit()) return std::unexpected(file.errorString().toStdString());
  return {};
}

// The caller owns the returned file and must remove it. The QFile closes when it goes out of
// scope, so the path can be opened by others on return.
std::expected<QString, std::string> writeTempFile(const QString& home, const QByteArray& bytes) {
  const QString dir = QDir(home).filePath(QStringLiteral("temp"));
  if (!QDir().mkpath(dir)) return std::unexpected(std::string("cannot create the temporary folder"));
  // Applied on each call, so a folder that already existed is narrowed too.
  QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  for (int attempt = 0; attempt < 4; ++attempt) {
    const QString path = QDir(dir).filePath(QStringLiteral("temp") + corelink::newRandomId());
    QFile file(path);
    // NewOnly is O_EXCL: an existing name (or a link planted at it) is never opened.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly, QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
      // Only a name collision earns another try with a new random id, up to four in all; other
      // open errors are returned at once.
      if (QFileInfo::exists(path)) continue;
      return std::unexpected(file.errorString().toStdString());
    }
    if (file.write(bytes) != bytes.size() || !file.flush()) {
      // Copied before close and remove, which can reset the error text.
      const std::string error = file.errorString().toStdString();
      file.close();
      file.remove();
      return std::unexpected(error);
    }
    return path;
  }
  return std::unexpected(std::string("cannot create a temporary file"));
}

models::Profile newProfile(const std::string& url, const std::string& label) {
  models::Profile p;
  auto id = models::nextSnowflakeId();
  // Falls back to the current time in milliseconds when no snowflake id can be made.
  p.id = id ? *id : QDateTime::currentMSecsSinceEpoch();
  p.label = label;
  p.url = url;
  p.autoUpdateDuration = std::chrono::duration_cast<models::Duration>(24h);
  p.autoUpdate = true;
  p.overwriteType = models::OverwriteType::standard;
  return p;
}

ProfileContent::ProfileContent(ProfileContentServices services) : services_(std::move(services)) {}

QString ProfileContent::homeDir() const {
  return services_.homeDir ? services_.homeDir() : state::AppPaths::instance().getHomeDirPath();
}

QCoro::Task<std::string> ProfileContent::validateConfig(QString path) const {
  return services_.validateConfig ? services_.validateConfig(std::move(path))
                                  : corelink::CoreClient::instance().validateConfig(std::move(path));
}

// Uses services_ again after the core's answer, so this object must outlive the task.
QCoro::Task<models::Profile> ProfileContent::saveProfileContent(models::Profile profile, QByteArray bytes) {
  // Read once, so the temporary file and the final path share one home even if it changes during
  // the wait.
  const QString home = homeDir();
  auto temp = writeTempFile(home, bytes);
  if (!temp) throw std::runtime_error(temp.error());
  const QString path = *temp;
  std::string verdict;
  try {
    auto check = validateConfig(path);
    verdict = co_await std::move(check);
  } catch (...) {
    // The temporary file is removed on every way out: here, on refusal, and after the write
    // whether or not it succeeded.
    QFile::remove(path);
    throw;
  }
  if (!verdict.empty()) {
    QFile::remove(path);
    throw ProfileContentRefused(verdict);
  }
  // The bytes the core accepted, written over the profile's file in one rename.
  auto written = writeBytesToFile(profileFilePath(home, profile.id), bytes);
  QFile::remove(path);
  if (!written) throw std::runtime_error(written.error());
  const QDateTime now = (services_.clock ? *services_.clock : state::appClock()).now();
  profile.lastUpdateDate = models::DateTime::fromMilliseconds(now.toMSecsSinceEpoch());
  co_return profile;
}

QCoro::Task<models::Profile> ProfileContent::updateProfileContent(models::Profile profile) {
  SubscriptionService& service = services_.subscriptions ? *services_.subscriptions : SubscriptionService::instance();
  auto fetch = service.fetchSubscriptionContent(profile.url);
  SubscriptionResponse response = co_await std::move(fetch);
  auto disposition = response.header("content-disposition");
  // A header that cannot be read aborts the update, whereas an absent one is an empty optional and
  // is tolerated.
  if (!disposition) throw std::runtime_error(disposition.error());
  auto userInfo = response.header("subscription-userinfo");
  if (!userInfo) throw std::runtime_error(userInfo.error());
  std::optional<std::string> fileName;
  if (*disposition) {
    auto name = contentDispositionFileName(*disposition);
    if (!name) throw std::runtime_error(name.error());
    fileName = *name;
  }
  // Picks the first non-blank of label, server file name and id, trimmed. With label "  " and file
  // name " home " the result is "home"; without a file name, id 42 gives "42".
  const auto pick = [&]() -> std::string {
    const QString label = QString::fromStdString(profile.label).trimmed();
    if (!label.isEmpty()) return label.toStdString();
    if (fileName) {
      const QString name = QString::fromStdString(*fileName).trimmed();
      if (!name.isEmpty()) return name.toStdString();
    }
    return std::to_string(profile.id);
  };
  // Must run before the profile is moved into the save below, because the lambda reads it by
  // reference.
  profile.label = pick();
  profile.subscriptionInfo = parseSubscriptionUserInfo(*userInfo);
  auto save = saveProfileContent(std::move(profile), std::move(response.body));
  co_return co_await std::move(save);
}

QCoro::Task<std::optional<models::Profile>> ProfileContent::downloadProfileIfMissing(models::Profile profile) {
  // Only existence is tested, so a file already present is kept whatever it contains.
  if (QFileInfo::exists(profileFilePath(homeDir(), profile.id)) || profile.url.empty()) co_return std::nullopt;
  auto update = updateProfileContent(std::move(profile));
  co_return co_await std::move(update);
}

}  // namespace tarvolen::profiles
