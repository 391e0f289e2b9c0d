// A profile's content file: where it lies, how checked content replaces it (a temporary copy first shown to the
// core, then an atomic rename), what a new profile looks like, and the update of a profile from its URL.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include <QByteArray>
#include <QString>
#include <QCoro/QCoroTask>

#include "app/models/profile.h"

namespace tarvolen::state {
class Clock;
}  // namespace tarvolen::state

namespace tarvolen::profiles {

class SubscriptionService;

// The core's refusal of content: its text is the core's answer.
class ProfileContentRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

QString profilesDirPath(const QString& home);
QString profileFilePath(const QString& home, std::int64_t id);
// Where the kernel keeps the downloads of the profile's proxy and rule providers.
QString profileProvidersDirPath(const QString& home, std::int64_t id);

// Replaces the file's content as a whole: a temporary file beside it, then a rename, readable by the user alone.
std::expected<void, std::string> writeBytesToFile(const QString& path, const QByteArray& bytes);
// A new file holding `bytes`, made exclusively in the 0700 folder "temp" of the home directory; its path.
std::expected<QString, std::string> writeTempFile(const QString& home, const QByteArray& bytes);

// A fresh id, automatic update every 24 hours, the standard override mode.
models::Profile newProfile(const std::string& url = {}, const std::string& label = {});

// What the profile content operations use; empty members take the application's own.
struct ProfileContentServices {
  std::function<QString()> homeDir;
  // "" when the core accepts the file as a kernel configuration, else its error text.
  std::function<QCoro::Task<std::string>(QString)> validateConfig;
  SubscriptionService* subscriptions = nullptr;
  state::Clock* clock = nullptr;
};

class ProfileContent {
 public:
  explicit ProfileContent(ProfileContentServices services = {});

  // The content checked by the core, then stored as the profile's file; the profile with lastUpdateDate now.
  // A rejection fails with the core's text and leaves the file as it was.
  QCoro::Task<models::Profile> saveProfileContent(models::Profile profile, QByteArray bytes);
  // Downloads the profile's URL: label from the server's file name when the profile has none, quota from
  // "subscription-userinfo", then saveProfileContent. Not stored: the caller stores it.
  QCoro::Task<models::Profile> updateProfileContent(models::Profile profile);
  // updateProfileContent when the file is missing and the profile has a URL; else none.
  QCoro::Task<std::optional<models::Profile>> downloadProfileIfMissing(models::Profile profile);

  QString homeDir() const;
  // The core's verdict on the file at `path`: "" when it takes it, else its text.
  QCoro::Task<std::string> validateConfig(QString path) const;

 private:
  ProfileContentServices services_;
};

}  // namespace tarvolen::profiles
