/*
 * Supplies the application's English message texts as methods of one shared, constant object.
 * Fixed texts are generated by a macro, while texts with a parameter are put together by hand.
 * Both kinds pass through lookupMessage with their default text and their key, so that function is
 * the single point that decides which text is shown.
 */
#include "app/l10n/app_localizations.h"

namespace tarvolen::l10n {

// Returns the default text and ignores key and arguments. Callers must therefore pass a finished
// sentence with its values already inserted, not a pattern with placeholders.
QString lookupMessage(const QString& defaultText, const QString&, const QStringList&) { return defaultText; }

// Defines one whole method per use, so the uses need no semicolon. The key is the method's own
// name turned into a string: tip() looks up "tip". The text has to be a string literal, since
// QStringLiteral builds it at compile time; adjacent literals are joined, which allows long texts
// to span lines.
#define TV_CONSTANT_MESSAGE(key, text) \
  QString AppLocalizations::key() const { return lookupMessage(QStringLiteral(text), QStringLiteral(#key)); }

// Texts that say "below" make sense only when the error detail is displayed under them, so keep
// that wording in step with the place that shows them.
TV_CONSTANT_MESSAGE(coreErrorHelperUnavailable, "Windows helper service is unavailable. Tried administrator fallback.")
TV_CONSTANT_MESSAGE(coreErrorHelperStart,
                    "The helper service could not start the core. Tried administrator fallback.")
TV_CONSTANT_MESSAGE(coreErrorElevationCancelled,
                    "Administrator authorization was cancelled. The virtual adapter was not enabled.")
TV_CONSTANT_MESSAGE(coreErrorElevationDenied,
                    "Windows denied elevation. Check administrator credentials or device policy.")
TV_CONSTANT_MESSAGE(coreErrorElevationFailed, "Windows could not launch the administrator core.")
TV_CONSTANT_MESSAGE(coreErrorElevationUnverified,
                    "Administrator privileges of the core could not be verified. TUN was not enabled.")
TV_CONSTANT_MESSAGE(connectionFailed, "Connection failed. Please try again.")
TV_CONSTANT_MESSAGE(windowsCoreRestartUnavailable,
                    "Core reconnection failed. Check whether Windows Defender or another antivirus has blocked, "
                    "quarantined, or removed the core executable.")
TV_CONSTANT_MESSAGE(coreErrorMissing, "The core executable is missing. Reinstall this version.")
TV_CONSTANT_MESSAGE(coreErrorStart, "The core process could not be started.")
TV_CONSTANT_MESSAGE(coreErrorExited, "The core exited before startup completed.")
TV_CONSTANT_MESSAGE(coreErrorIpcStart, "The local core communication endpoint could not be created.")
TV_CONSTANT_MESSAGE(coreErrorIpcTimeout, "The core started but did not establish local communication in time.")
TV_CONSTANT_MESSAGE(coreErrorStop, "The previous core could not be stopped. Close the app and retry.")
TV_CONSTANT_MESSAGE(coreErrorListenerStart, "Core listeners could not start. See the core error below.")
TV_CONSTANT_MESSAGE(coreErrorConfigApply, "The core rejected the configuration. See the core error below.")
TV_CONSTANT_MESSAGE(coreErrorTunNotActive,
                    "The core reports that the virtual adapter is inactive after enabling TUN.")
TV_CONSTANT_MESSAGE(coreErrorTunCreate, "Virtual adapter creation failed. See the driver or network error below.")
TV_CONSTANT_MESSAGE(coreErrorTunStillActive,
                    "The core reports that the virtual adapter is still active after disabling TUN.")
TV_CONSTANT_MESSAGE(coreErrorTunStatus, "The core did not return a valid virtual adapter status.")
TV_CONSTANT_MESSAGE(coreErrorQuickConnection,
                    "The proxy connection failed. Please try again; see the error below for details.")
TV_CONSTANT_MESSAGE(coreErrorDetails, "Error details")
TV_CONSTANT_MESSAGE(tip, "tip")

#undef TV_CONSTANT_MESSAGE

QString AppLocalizations::coreErrorInvalidCidr(const QString& example) const {
  return lookupMessage(QStringLiteral("Invalid CIDR rule. Add a network mask, for example ") + example + u'.',
                       QStringLiteral("coreErrorInvalidCidr"), {example});
}

QString AppLocalizations::geoUpdated(const QString& name) const {
  // The name is inserted unchanged at the start, so its capitals appear as the caller wrote them:
  // "GeoIP" gives "GeoIP updated".
  return lookupMessage(name + QStringLiteral(" updated"), QStringLiteral("geoUpdated"), {name});
}

QString AppLocalizations::geoSkipped(const QString& name) const {
  return lookupMessage(name + QStringLiteral(" skipped"), QStringLiteral("geoSkipped"), {name});
}

QString AppLocalizations::geoUpdating(const QString& name) const {
  // Here the name stands in the middle: "GeoIP" gives "Updating GeoIP...".
  return lookupMessage(QStringLiteral("Updating ") + name + QStringLiteral("..."), QStringLiteral("geoUpdating"),
                       {name});
}

const AppLocalizations& currentAppLocalizations() {
  // Built on the first call, which C++ makes thread-safe for local statics, and kept until the
  // program exits. Callers can therefore return or hold the reference without owning anything.
  static const AppLocalizations messages;
  return messages;
}

}  // namespace tarvolen::l10n
