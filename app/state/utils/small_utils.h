// Small shared helpers: data URIs, remote-URL checks, moments, ids.
#pragma once

#include <optional>

#include <QByteArray>
#include <QDateTime>
#include <QString>

namespace tarvolen::state {

class Clock;

// The bytes of the base64 payload after the first "base64," up to the end of its line (standard or URL-safe
// alphabet); none when there is no such payload or it does not decode.
std::optional<QByteArray> decodeBase64DataUri(const QString& text);
// True when `moment` lies before the current time of `clock` (the application clock when none).
bool isBeforeNow(const QDateTime& moment, const Clock* clock = nullptr);
// True for a URI with the scheme "http", "https" or "ftp" and a non-empty host.
bool isRemoteUrl(const QString& text);
// An "http" or "https" URI with a host: what the kernel's geodata download can fetch.
bool isGeoDownloadUrl(const QString& text);
// A new random version-4 UUID, 36 characters.
QString generateUuidV4();

}  // namespace tarvolen::state
