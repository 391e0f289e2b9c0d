/*
 * Turns install links into subscription addresses and passes them to a single handler. Links that
 * arrive with no handler set wait in held_, and listenDeepLinks replays them. Both paths go
 * through onDeepLink, which logs the link and drops it when installLinkAddress finds no usable
 * address.
 */
#include "app/profiles/remote/deep_links.h"

#include <utility>

#include <QUrl>
#include <QUrlQuery>

#include "app/state/logger/app_logger.h"
#include "app/state/logger/redaction.h"

namespace tarvolen::profiles {

std::optional<std::string> installLinkAddress(const QString& uri) {
  const QUrl link(uri);
  // QUrl lower-cases the host and scheme, so plain comparisons are enough here and below.
  if (!link.isValid() || link.host() != QLatin1String("install-config")) return std::nullopt;
  // Form-encoded: "+" is a blank.
  QString query = link.query(QUrl::FullyEncoded);
  // Done before decoding, so "a+b" gives "a b" while "a%2Bb" still gives "a+b".
  query.replace(u'+', QLatin1String("%20"));
  const QUrlQuery items(query);
  if (!items.hasQueryItem(QStringLiteral("url"))) return std::nullopt;
  const QString value = items.queryItemValue(QStringLiteral("url"), QUrl::FullyDecoded).trimmed();
  // A link may point the application anywhere: only a web address reaches the confirmation.
  const QUrl address(value);
  if (!address.isValid() || address.host().isEmpty() ||
      (address.scheme() != QLatin1String("https") && address.scheme() != QLatin1String("http")))
    return std::nullopt;
  return value.toStdString();
}

DeepLinkService& DeepLinkService::instance() {
  static DeepLinkService service;
  return service;
}

void DeepLinkService::deliver(const QString& uri) {
  if (handler_) {
    onDeepLink(uri);
    return;
  }
  held_ << uri;
}

void DeepLinkService::listenDeepLinks(Handler handler) {
  state::AppLogger::instance().logAppMessage(QStringLiteral("initAppLinksListen"));
  cancelDeepLinkListening();
  handler_ = std::move(handler);
  // Emptied before the replay, so a later listener does not receive the same links again.
  const QStringList held = std::exchange(held_, {});
  for (const QString& uri : held) onDeepLink(uri);
}

void DeepLinkService::cancelDeepLinkListening() { handler_ = nullptr; }

void DeepLinkService::onDeepLink(const QString& uri) {
  // The link carries a subscription address and its token: only its cut form is logged.
  state::AppLogger::instance().logAppMessage(QStringLiteral("onAppLink: ") + state::redactLogText(uri));
  auto address = installLinkAddress(uri);
  if (!address || !handler_) return;
  // Calls a copy, because the handler may cancel or replace the listening and so destroy handler_
  // while it is still running.
  Handler handler = handler_;
  handler(std::move(*address));
}

}  // namespace tarvolen::profiles
