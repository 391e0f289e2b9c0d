/*
 * Decides for each request whether it goes direct or through the local mixed port, and hands that
 * decision to Qt as a proxy factory. The choice is made as text by findProxyForUrl, and queryProxy
 * translates the text into a QNetworkProxy. Nothing is cached between requests, so a changed port
 * or run state applies to the next query.
 */
#include "app/state/http/app_http_overrides.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>

#include "app/state/global/global_app_state.h"
#include "app/state/http/timed_http_client.h"
#include "app/state/providers/run_state.h"
#include "app/state/providers/settings.h"

namespace tarvolen::state {

QString findProxyForUrl(const QUrl& url, ProviderContainer* container) {
  // Loopback services (the helper's local interface) are never proxied; "localhost" is not this branch.
  if (url.host() == QStringLiteral("127.0.0.1")) return QStringLiteral("DIRECT");
  if (!container) return QStringLiteral("DIRECT");
  if (!container->read(isStartProvider) || container->read(suspendProvider)) return QStringLiteral("DIRECT");
  return QStringLiteral("PROXY localhost:") + QString::number(container->read(patchVexloConfigProvider).mixedPort);
}

// An empty function is replaced by the global lookup here, so queryProxy can call container_
// without testing it. The container itself is fetched only when a request asks.
AppHttpOverrides::AppHttpOverrides(std::function<ProviderContainer*()> container)
    : container_(container ? std::move(container) : [] { return GlobalAppState::instance().container(); }) {}

void AppHttpOverrides::install(std::function<ProviderContainer*()> container) {
  // Qt takes ownership of the factory and deletes it when another one is installed.
  QNetworkProxyFactory::setApplicationProxyFactory(new AppHttpOverrides(std::move(container)));
}

QNetworkAccessManager* AppHttpOverrides::createHttpClient(QObject* parent, std::function<ProviderContainer*()> container) {
  auto* client = new TimedHttpClient(parent);
  client->setProxyFactory(new AppHttpOverrides(std::move(container)));  // owned by the client
  return client;
}

QList<QNetworkProxy> AppHttpOverrides::queryProxy(const QNetworkProxyQuery& query) {
  const QString choice = findProxyForUrl(query.url(), container_());
  static const QString kProxy = QStringLiteral("PROXY ");
  if (!choice.startsWith(kProxy)) return {QNetworkProxy(QNetworkProxy::NoProxy)};
  const QString hostPort = choice.mid(kProxy.size());
  // For a mixed port of 7890 the text "localhost:7890" splits into host "localhost" and port 7890.
  const int colon = hostPort.lastIndexOf(u':');
  return {QNetworkProxy(QNetworkProxy::HttpProxy, hostPort.left(colon),
                        static_cast<quint16>(hostPort.mid(colon + 1).toUInt()))};
}

}  // namespace tarvolen::state
