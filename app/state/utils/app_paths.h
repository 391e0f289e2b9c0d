// The application's home directory (the per-user application-support directory) and the paths below it.
#pragma once

#include <QString>

namespace tarvolen::state {

class AppPaths {
 public:
  // A home directory given by the caller (tests, or a start-up that already knows it).
  explicit AppPaths(QString homeDir);
  // The process-wide paths; the home directory is looked up on first use.
  static AppPaths& instance();

  QString getHomeDirPath() const;
  QString getDatabasePath() const;                   // "database.sqlite"
  QString profilesDirPath() const;                   // "profiles"
  QString getProfilePath(qint64 id) const;           // "profiles/<id>.yaml"
  QString providersDirPath() const;                  // "profiles/providers"
  QString scriptsDirPath() const;                    // "scripts"
  QString configYamlPath() const;                    // "config.yaml"

 private:
  QString join(const QString& a, const QString& b = {}) const;
  QString home_;
};

}  // namespace tarvolen::state
