// Where a link of the in-app service center goes: the panel's own addresses stay in the view, other web addresses,
// mail, telephone and payment-app links go to the system, a subscription deep link becomes a profile import, and
// everything else is refused. Pure: no page, no view.
#pragma once

#include <optional>
#include <set>

#include <QString>
#include <QUrl>

namespace tarvolen::account {

enum class XboardPortalDisposition { allowInWebView, openExternally, importSubscription, block };

struct PanelLinkDecision {
  XboardPortalDisposition action = XboardPortalDisposition::block;
  // The link itself; for an import the address to import; none for block.
  std::optional<QUrl> uri;
};

struct PanelLinkPolicy {
  std::set<QString> allowedOrigins;
};

// "scheme://host:port" in lower case with the scheme's default port filled in; only http and https with a host.
std::optional<QString> uriOrigin(const QUrl& address);
std::optional<QString> uriOrigin(const QString& address);
// The origins of the two addresses that have one (zero, one or two entries).
std::set<QString> initAllowedOrigins(const QString& baseUrl, const QString& url);

PanelLinkDecision classifyPanelLink(const PanelLinkPolicy& policy, const QString& linkText);
// A kernel-client link: "install-config" with an http or https "url" that has a host, else block.
PanelLinkDecision classifyDeepLink(const QUrl& address);

// Navigations outside the main frame with these schemes load without a decision.
bool isSubFrameWebScheme(const QString& scheme);

}  // namespace tarvolen::account
