// The service-center page's decisions: which navigations the embedded view may make, what goes to the system,
// and the subscription deep link, which imports only from the panel's own page and after the user agreed. The
// view asks synchronously; what a refused navigation leads to (outside launch, import, notice) runs afterwards.
// Nothing thrown escapes into the view's callbacks.
#pragma once

#include <functional>
#include <memory>

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include "app/account/shell/panel_link_policy.h"

namespace tarvolen::account {

// Hands the address to an outside application; "Unable to open the link" when the system took nothing.
void openLinkExternally(const QUrl& address, const std::function<void(QString)>& notice = {});

class ServiceCenterState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString url READ url WRITE setUrl NOTIFY inputsChanged)
  Q_PROPERTY(QString baseUrl READ baseUrl WRITE setBaseUrl NOTIFY inputsChanged)
  // The address the view loads first: `url` when it is http or https, else "" (nothing loads).
  Q_PROPERTY(QString firstUrl READ firstUrl NOTIFY inputsChanged)
  Q_PROPERTY(QString currentUrl READ currentUrl WRITE setCurrentUrl NOTIFY currentUrlChanged)

 public:
  struct Hooks {
    std::function<void(QString)> notice;           // default: the application's notice overlay
    std::function<void(QUrl)> openExternally;      // default: openLinkExternally
    std::function<QCoro::Task<bool>(QUrl)> confirmImport;  // default: the install links' question
    std::function<QCoro::Task<void>(QUrl)> importSubscription;  // default: the panel's import, both flags on
  };

  // Pages made by QML take these hooks (each empty one gets its default).
  static void setDefaultHooks(Hooks hooks);
  explicit ServiceCenterState(QObject* parent = nullptr);
  ServiceCenterState(Hooks hooks, QObject* parent = nullptr);
  ~ServiceCenterState() override;

  const QString& url() const { return url_; }
  const QString& baseUrl() const { return baseUrl_; }
  void setUrl(const QString& url);
  void setBaseUrl(const QString& baseUrl);
  QString firstUrl() const;
  const QString& currentUrl() const { return currentUrl_; }
  void setCurrentUrl(const QString& url);
  const PanelLinkPolicy& policy() const { return policy_; }

  // The view's navigation question: true loads. Called by the page for every navigation.
  Q_INVOKABLE bool acceptNavigation(const QString& address, bool mainFrame);
  // A link that wants a new window: true loads it in this view (no window ever opens).
  Q_INVOKABLE bool acceptNewWindow(const QString& address);
  // A download the page started: http or https goes to the system, nothing is saved.
  Q_INVOKABLE void handleDownload(const QString& address);
  // A first address that does not load in the view: an outside application's goes there, others are refused.
  Q_INVOKABLE void start();
  Q_INVOKABLE void openInBrowser();

  // The last deferred action (an import); tests wait on it.
  const std::shared_ptr<bool>& pendingImport() const { return importRunning_; }

 signals:
  void inputsChanged();
  void currentUrlChanged();
  void closeRequested();

 private:
  bool carryOut(const PanelLinkDecision& decision);
  QCoro::Task<void> importDeepLink(QUrl target);
  void refused();
  void rebuildPolicy();

  Hooks hooks_;
  QString url_;
  QString baseUrl_;
  QString currentUrl_;
  PanelLinkPolicy policy_;
  std::optional<QString> panelOrigin_;
  std::shared_ptr<bool> importRunning_ = std::make_shared<bool>(false);
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tarvolen::account
