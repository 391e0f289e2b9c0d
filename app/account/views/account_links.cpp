/*
 * Takes an outside link from raw text to the system's launcher. The text is parsed and its scheme
 * and host checked, then the user is asked, and a refusal at either step ends the coroutine before
 * the launcher is reached.
 */
#include "app/account/views/account_links.h"

#include "app/l10n/app_localizations.h"
#include "app/state/global/global_app_state.h"
#include "app/ui_kit/app_routes.h"
#include "platform/launcher/url_launcher.h"

namespace tarvolen::account {

bool isLaunchableLink(const QUrl& url) {
  if (!url.isValid()) return false;
  const QString scheme = url.scheme().toLower();
  return (scheme == QLatin1String("http") || scheme == QLatin1String("https")) && !url.host().isEmpty();
}

QCoro::Task<void> openExternalLink(QString url, ExternalLinkHooks hooks) {
  const l10n::AppLocalizations m;
  if (!hooks.notice) hooks.notice = [](QString text) { state::GlobalAppState::instance().showNotice(text); };
  // Strict parsing makes a malformed address invalid instead of repairing it, so outer spaces are
  // trimmed first.
  const QUrl parsed(url.trimmed(), QUrl::StrictMode);
  // The panel sends these links; a file:, javascript: or custom scheme never reaches the system.
  if (!isLaunchableLink(parsed)) {
    hooks.notice(m.linkNotSupported());
    co_return;
  }
  bool go = false;
  if (hooks.confirm)
    go = co_await hooks.confirm(url);
  else
    go = co_await ui_kit::showConfirmDialog(url, m.externalLink(), true, nullptr, m.go());
  if (!go) co_return;
  platform::launcher::urlLauncher().openUrl(parsed);
}

}  // namespace tarvolen::account
