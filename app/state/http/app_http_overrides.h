// The process-wide proxy choice of the application's own HTTP: asked per request, it sends traffic through the
// kernel's mixed port while the connection runs and is not suspended, and direct otherwise.
#pragma once

#include <functional>

#include <QNetworkAccessManager>
#include <QNetworkProxyFactory>
#include <QString>
#include <QUrl>

namespace tarvolen::state {

class ProviderContainer;

// "DIRECT" or "PROXY localhost:<mixed port>". No container (before start-up) means direct.
QString findProxyForUrl(const QUrl& url, ProviderContainer* container);

class AppHttpOverrides final : public QNetworkProxyFactory {
 public:
  // `container` gives the state to read at each request (default: the global container).
  explicit AppHttpOverrides(std::function<ProviderContainer*()> container = {});
  // Makes a new instance Qt Network's application proxy factory, asked by every client of the process that has
  // no factory of its own. Qt answers loopback hosts (also "localhost") itself before asking it.
  static void install(std::function<ProviderContainer*()> container = {});
  // The application's HTTP client: an ordinary client whose own proxy chooser is `findProxyForUrl`, asked for
  // every request, "localhost" included.
  static QNetworkAccessManager* createHttpClient(QObject* parent = nullptr,
                                                 std::function<ProviderContainer*()> container = {});

  // QNetworkProxyFactory
  QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery& query) override;

 private:
  std::function<ProviderContainer*()> container_;
};

}  // namespace tarvolen::state
