/*
 * Stateless helpers that turn malformed input into "none" or false instead of throwing; the time
 * check reads the given clock or the application's.
 */
#include "app/state/utils/small_utils.h"

#include <QUrl>
#include <QUuid>

#include "app/state/utils/clock.h"

namespace tarvolen::state {

std::optional<QByteArray> decodeBase64DataUri(const QString& text) {
  static const QString kMarker = QStringLiteral("base64,");
  const qsizetype at = text.indexOf(kMarker);
  if (at < 0) return std::nullopt;
  // For "data:image/png;base64,QUJD" the marker is at 15, so the payload starts at 22, and "QUJD"
  // decodes to "ABC".
  const qsizetype from = at + kMarker.size();
  // "." stops at line terminators.
  qsizetype to = from;
  while (to < text.size()) {
    const QChar c = text[to];
    if (c == u'\n' || c == u'\r' || c == QChar(0x2028) || c == QChar(0x2029)) break;
    ++to;
  }
  // An empty payload would decode to empty bytes without an error, so it is refused here.
  if (to == from) return std::nullopt;
  QByteArray payload = text.mid(from, to - from).toLatin1();
  if (payload.contains('?')) return std::nullopt;  // a character outside Latin-1 cannot be base64
  // Both alphabets are accepted, so URL-safe characters are mapped onto the standard ones first.
  payload.replace('-', '+').replace('_', '/');
  // The default decoding skips invalid characters; aborting makes a damaged payload give none
  // instead of wrong bytes.
  auto decoded = QByteArray::fromBase64Encoding(payload, QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded) return std::nullopt;
  return *decoded;
}

bool isBeforeNow(const QDateTime& moment, const Clock* clock) {
  const QDateTime now = clock ? clock->now() : appClock().now();
  return moment < now;
}

bool isRemoteUrl(const QString& text) {
  const QUrl url(text, QUrl::StrictMode);
  if (!url.isValid()) return false;
  const QString scheme = url.scheme();
  if (scheme != u"http" && scheme != u"https" && scheme != u"ftp") return false;
  return !url.host().isEmpty();
}

bool isGeoDownloadUrl(const QString& text) {
  const QUrl url(text, QUrl::StrictMode);
  if (!url.isValid()) return false;
  const QString scheme = url.scheme();
  return (scheme == u"http" || scheme == u"https") && !url.host().isEmpty();
}

QString generateUuidV4() { return QUuid::createUuid().toString(QUuid::WithoutBraces); }

}  // namespace tarvolen::state
