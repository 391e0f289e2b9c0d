// The application's URL schemes: one XDG desktop entry per scheme (Exec="<exe>" %u) in the user's applications
// folder, made the scheme's default handler with xdg-mime. Rewritten at every start; nothing is removed.
#pragma once

#include <functional>

#include <QString>
#include <QStringList>

namespace tarvolen::url_scheme {

// In order of registration.
const QStringList& applicationSchemes();

// "tarvolen-<scheme>.desktop".
QString desktopEntryName(const QString& scheme);
// The entry's text; none (empty) when the executable path cannot be written into an Exec line.
QString desktopEntryText(const QString& scheme, const QString& executablePath);

struct Options {
  QString applicationsDir;           // default: $XDG_DATA_HOME/applications (~/.local/share/applications)
  QString xdgMime = QStringLiteral("xdg-mime");
  int timeoutMs = 10000;
};

// Writes the entry and makes it the default for x-scheme-handler/<scheme>. False on any failure.
bool registerUrlScheme(const QString& scheme, const QString& executablePath, const Options& options = {});
// Every scheme in order; a failing one logs "protocol registration skipped: <scheme>" and the others go on.
void registerUrlSchemes(const QString& executablePath, const std::function<void(const QString&)>& logInfo,
                        const Options& options = {});

}  // namespace tarvolen::url_scheme
