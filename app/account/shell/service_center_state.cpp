/*
 * Turns each navigation the web view asks about into a yes, or into a no with a side effect. The
 * address is classified against the origins of the two input addresses, and carryOut() acts on the
 * verdict: load, hand to the system, import, or refuse with a notice. An import is a coroutine
 * that asks the user, runs the import and then requests closing. It can outlive the page, so it
 * works on copies of the hooks and on two shared flags, one for "page alive" and one for "import
 * running".
 */
#include "app/account/shell/service_center_state.h"

#include "app/account/panel_actions.h"
#include "app/l10n/app_localizations.h"
#include "app/state/global/global_app_state.h"
#include "app/ui_kit/app_routes.h"
#include "platform/launcher/url_launcher.h"

namespace tarvolen::account {

namespace {

void appNotice(QString text) { state::GlobalAppState::instance().showNotice(text); }

// The scheme is compared in lower case and a host is required, so an http address made of a path
// alone does not pass.
bool isWebAddress(const QUrl& u) {
  const QString s = u.scheme().toLower();
  return u.isValid() && (s == QLatin1String("http") || s == QLatin1String("https")) && !u.host().isEmpty();
}

QString failureText(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return QString::fromUtf8(x.what());
  } catch (...) {
  }
  return QStringLiteral("unknown error");
}

// No part of the question changes the target: the shortened text is for display, and the full
// address is what gets imported.
QCoro::Task<bool> askBeforeImport(QUrl target) {
  const l10n::AppLocalizations t;
  // The address may carry a token: the question shows it without its user part, query and fragment.
  const QString shown =
      target.adjusted(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment).toString(QUrl::FullyEncoded);
  const QString message = t.doYouWantToPass() + QLatin1Char(' ') + shown + QLatin1Char(' ') + t.createProfile();
  co_return co_await ui_kit::showConfirmDialog(message, t.addProfile());
}

QCoro::Task<void> importFromPanel(QUrl target) {
  PanelAccountActions* actions = panelAccountActions();
  if (!actions) co_return;
  co_await actions->importPanelSubscriptionUrl(target.toString(QUrl::FullyEncoded).toStdString(), true, true);
}

ServiceCenterState::Hooks& qmlHooks() {
  static ServiceCenterState::Hooks hooks;
  return hooks;
}

}  // namespace

// Hooks are copied when a page is constructed, so a change here reaches pages made afterwards, not
// existing ones.
void ServiceCenterState::setDefaultHooks(Hooks hooks) { qmlHooks() = std::move(hooks); }

void openLinkExternally(const QUrl& address, const std::function<void(QString)>& notice) {
  bool opened = false;
  try {
    opened = ::platform::launcher::urlLauncher().openUrl(address);
  } catch (...) {
  }
  // A launcher that throws is treated like one that returned false: the user gets the same notice.
  if (!opened) (notice ? notice : appNotice)(l10n::AppLocalizations().unableToOpenLink());
}

ServiceCenterState::ServiceCenterState(QObject* parent) : ServiceCenterState(qmlHooks(), parent) {}

ServiceCenterState::ServiceCenterState(Hooks hooks, QObject* parent) : QObject(parent), hooks_(std::move(hooks)) {
  // Has to be filled first, because the default openExternally below captures a copy of it.
  if (!hooks_.notice) hooks_.notice = appNotice;
  if (!hooks_.openExternally)
    hooks_.openExternally = [notice = hooks_.notice](QUrl u) { openLinkExternally(u, notice); };
  if (!hooks_.confirmImport) hooks_.confirmImport = askBeforeImport;
  if (!hooks_.importSubscription) hooks_.importSubscription = importFromPanel;
}

ServiceCenterState::~ServiceCenterState() { *alive_ = false; }

// Both setters call this, so the result is the same whichever of the two properties is assigned
// first.
void ServiceCenterState::rebuildPolicy() {
  policy_.allowedOrigins = initAllowedOrigins(baseUrl_, url_);
  panelOrigin_ = uriOrigin(baseUrl_);
}

void ServiceCenterState::setUrl(const QString& url) {
  if (url == url_) return;
  url_ = url;
  // Until the view reports another address, the start address stands as the current page for the
  // origin check and for opening in the browser.
  currentUrl_ = url;
  rebuildPolicy();
  emit inputsChanged();
  emit currentUrlChanged();
}

void ServiceCenterState::setBaseUrl(const QString& baseUrl) {
  if (baseUrl == baseUrl_) return;
  baseUrl_ = baseUrl;
  rebuildPolicy();
  emit inputsChanged();
}

QString ServiceCenterState::firstUrl() const { return isWebAddress(QUrl(url_, QUrl::StrictMode)) ? url_ : QString(); }

void ServiceCenterState::setCurrentUrl(const QString& url) {
  // An empty report keeps the last known address, which the import check depends on.
  if (url.isEmpty() || url == currentUrl_) return;
  currentUrl_ = url;
  emit currentUrlChanged();
}

void ServiceCenterState::refused() { hooks_.notice(l10n::AppLocalizations().linkNotSupported()); }

// True means load here; the other outcomes return false after their side effect. An empty address
// is turned down silently, and an exception also ends as false.
bool ServiceCenterState::acceptNavigation(const QString& address, bool mainFrame) {
  try {
    if (address.isEmpty()) return false;
    if (!mainFrame && isSubFrameWebScheme(QUrl(address).scheme())) return true;
    return carryOut(classifyPanelLink(policy_, address));
  } catch (...) {
    return false;
  }
}

bool ServiceCenterState::acceptNewWindow(const QString& address) { return acceptNavigation(address, true); }

bool ServiceCenterState::carryOut(const PanelLinkDecision& decision) {
  switch (decision.action) {
    case XboardPortalDisposition::allowInWebView: return true;
    case XboardPortalDisposition::openExternally: hooks_.openExternally(*decision.uri); return false;
    case XboardPortalDisposition::importSubscription:
      // Only the panel's own page may add a subscription: it re-routes all traffic.
      if (panelOrigin_ && uriOrigin(currentUrl_) == panelOrigin_) {
        auto running = importDeepLink(*decision.uri);
        (void)running;
      } else {
        refused();
      }
      return false;
    case XboardPortalDisposition::block: break;
  }
  refused();
  return false;
}

QCoro::Task<void> ServiceCenterState::importDeepLink(QUrl target) {
  // The flag is held from the question to the end of the import, so a second link arriving
  // meanwhile is dropped without a notice or a second dialog.
  if (*importRunning_) co_return;
  const auto alive = alive_;
  const auto running = importRunning_;
  const Hooks hooks = hooks_;
  *running = true;
  try {
    auto ask = hooks.confirmImport(target);
    if (co_await std::move(ask)) {
      auto import = hooks.importSubscription(target);
      co_await std::move(import);
      // Reached only when the user agreed and the import did not throw; after a no or a failure
      // the page stays open.
      if (*alive) emit closeRequested();
    }
  } catch (...) {
    hooks.notice(failureText(std::current_exception()));
  }
  *running = false;
}

void ServiceCenterState::handleDownload(const QString& address) {
  const QUrl u(address, QUrl::StrictMode);
  if (isWebAddress(u)) hooks_.openExternally(u);
  else refused();
}

// Covers first addresses the view will not load. An import link is refused here too, since only a
// verdict of openExternally is followed.
void ServiceCenterState::start() {
  if (!firstUrl().isEmpty()) return;
  const PanelLinkDecision d = classifyPanelLink(policy_, url_);
  if (d.action == XboardPortalDisposition::openExternally) hooks_.openExternally(*d.uri);
  else refused();
}

void ServiceCenterState::openInBrowser() {
  const QUrl u(currentUrl_, QUrl::StrictMode);
  if (u.isValid() && !u.scheme().isEmpty()) hooks_.openExternally(u);
}

}  // namespace tarvolen::account
