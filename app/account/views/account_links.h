// Outside links of panel content (terms of service, notices): asked for, then handed to the system.
#pragma once

#include <functional>

#include <QCoro/QCoroTask>
#include <QString>
#include <QUrl>

namespace tarvolen::account {

// http or https with a host: the only links the application hands to the system.
bool isLaunchableLink(const QUrl& url);

struct ExternalLinkHooks {
  // The confirmation ("External link", the URL, "Go"); true goes on. Default: the standard confirmation dialog.
  std::function<QCoro::Task<bool>(QString url)> confirm;
  // Default: the application's notice overlay.
  std::function<void(QString)> notice;
};

// Any other link shows "This link is not supported in the app" and asks nothing. The launcher's answer is not
// awaited.
QCoro::Task<void> openExternalLink(QString url, ExternalLinkHooks hooks = {});

}  // namespace tarvolen::account
