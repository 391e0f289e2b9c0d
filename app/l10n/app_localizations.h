// The messages object: one getter per message key, each with its English text as the default.
#pragma once

#include <QString>
#include <QStringList>

namespace tarvolen::l10n {

// The current catalogue's text of `key` applied to `arguments`, or `defaultText` when the key has none. Only the
// English texts exist so far, so this is always the default.
QString lookupMessage(const QString& defaultText, const QString& key, const QStringList& arguments = {});

class AppLocalizations {
 public:
  QString coreErrorHelperUnavailable() const;
  QString coreErrorHelperStart() const;
  QString coreErrorElevationCancelled() const;
  QString coreErrorElevationDenied() const;
  QString coreErrorElevationFailed() const;
  QString coreErrorElevationUnverified() const;
  QString coreErrorMissing() const;
  QString coreErrorStart() const;
  QString coreErrorExited() const;
  QString coreErrorIpcStart() const;
  QString coreErrorIpcTimeout() const;
  QString coreErrorStop() const;
  QString coreErrorListenerStart() const;
  QString coreErrorConfigApply() const;
  QString coreErrorTunNotActive() const;
  QString coreErrorTunCreate() const;
  QString coreErrorTunStillActive() const;
  QString coreErrorTunStatus() const;
  QString coreErrorQuickConnection() const;
  QString coreErrorDetails() const;
  QString coreErrorInvalidCidr(const QString& example) const;
  QString tip() const;
  QString connectionFailed() const;
  QString windowsCoreRestartUnavailable() const;
  QString geoUpdated(const QString& name) const;
  QString geoSkipped(const QString& name) const;
  QString geoUpdating(const QString& name) const;
};

// The messages of the current locale, usable outside any screen.
const AppLocalizations& currentAppLocalizations();

}  // namespace tarvolen::l10n
