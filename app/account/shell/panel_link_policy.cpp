/*
 * Decides what becomes of a link from the panel's pages: stay in the web view, open outside,
 * import a subscription or be blocked. The scheme is judged first; web links are then compared by
 * origin with the allowed set, which initAllowedOrigins builds through the same uriOrigin, so both
 * sides have one spelling. Whatever matches no rule is blocked.
 */
#include "app/account/shell/panel_link_policy.h"

#include <array>
#include <string_view>

#include <QUrlQuery>

namespace tarvolen::account {

namespace {

template <std::size_t N>
bool among(const std::array<std::string_view, N>& list, const QString& scheme) {
  // The lists are lower-case ASCII and the comparison is exact, so callers pass the scheme already
  // lower-cased.
  const QByteArray s = scheme.toLatin1();
  for (auto item : list)
    if (std::string_view(s.constData(), static_cast<std::size_t>(s.size())) == item) return true;
  return false;
}

constexpr std::array<std::string_view, 3> kKernelClientSchemes{"vexlo", "vexlokalvo", "kestvane"};
constexpr std::array<std::string_view, 12> kOutsideSchemes{"alipay", "alipays", "intent",  "mailto",
                                                           "mqqapi", "sms",     "tel",     "unionpay",
                                                           "upwrp",  "wechat",  "weixin",  "wxp"};
constexpr std::array<std::string_view, 3> kInViewSchemes{"about", "blob", "data"};
constexpr std::array<std::string_view, 5> kSubFrameSchemes{"about", "blob", "data", "http", "https"};

bool isWebScheme(const QString& s) { return s == QLatin1String("http") || s == QLatin1String("https"); }

PanelLinkDecision decide(XboardPortalDisposition action, QUrl uri) { return {action, std::move(uri)}; }
PanelLinkDecision blocked() { return {XboardPortalDisposition::block, std::nullopt}; }

}  // namespace

// The port is always written out, so an https address for host Panel.Example ends in
// "panel.example:443" whether or not it names port 443. Other schemes and addresses without a host
// have no origin.
std::optional<QString> uriOrigin(const QUrl& address) {
  if (!address.isValid()) return std::nullopt;
  const QString scheme = address.scheme().toLower();
  if (!isWebScheme(scheme)) return std::nullopt;
  QString host = address.host(QUrl::FullyEncoded).toLower();
  if (host.isEmpty()) return std::nullopt;
  // QUrl gives an IPv6 host without brackets; putting them back keeps its colons apart from the
  // port's, as in [::1]:443.
  if (host.contains(QLatin1Char(':'))) host = QLatin1Char('[') + host + QLatin1Char(']');
  const int port = address.port(scheme == QLatin1String("http") ? 80 : 443);
  return scheme + QStringLiteral("://") + host + QLatin1Char(':') + QString::number(port);
}

std::optional<QString> uriOrigin(const QString& address) { return uriOrigin(QUrl(address, QUrl::TolerantMode)); }

std::set<QString> initAllowedOrigins(const QString& baseUrl, const QString& url) {
  std::set<QString> out;
  // A text without an origin adds nothing. If neither has one the set is empty, and
  // classifyPanelLink sends web links outside.
  for (const QString& text : {baseUrl, url})
    if (auto o = uriOrigin(text)) out.insert(*o);
  return out;
}

bool isSubFrameWebScheme(const QString& scheme) { return among(kSubFrameSchemes, scheme.toLower()); }

PanelLinkDecision classifyDeepLink(const QUrl& address) {
  if (address.host().toLower() != QLatin1String("install-config")) return blocked();
  const QUrlQuery query(address);
  if (!query.hasQueryItem(QStringLiteral("url"))) return blocked();
  // Full decoding turns an escaped "%3A" back into ":", so the nested address shows its own scheme
  // and host to the checks below. The decision carries this address, not the link around it.
  const QUrl target(query.queryItemValue(QStringLiteral("url"), QUrl::FullyDecoded), QUrl::TolerantMode);
  if (!target.isValid() || target.host().isEmpty() || !isWebScheme(target.scheme().toLower())) return blocked();
  return decide(XboardPortalDisposition::importSubscription, target);
}

PanelLinkDecision classifyPanelLink(const PanelLinkPolicy& policy, const QString& linkText) {
  const QUrl address(linkText, QUrl::TolerantMode);
  if (!address.isValid()) return blocked();
  const QString scheme = address.scheme().toLower();
  // A relative link has no scheme and is blocked, as there is no base here to resolve it against.
  if (scheme.isEmpty()) return blocked();
  if (among(kKernelClientSchemes, scheme)) return classifyDeepLink(address);
  if (among(kOutsideSchemes, scheme)) return decide(XboardPortalDisposition::openExternally, address);
  if (among(kInViewSchemes, scheme)) return decide(XboardPortalDisposition::allowInWebView, address);
  // The host is required only from here on, since schemes such as "tel" and "data" handled above
  // have none.
  if (!isWebScheme(scheme) || address.host().isEmpty()) return blocked();
  // The dereference relies on the checks above: a valid web address with a host has an origin. The
  // same host on another port is a different origin and opens outside.
  if (policy.allowedOrigins.contains(*uriOrigin(address)))
    return decide(XboardPortalDisposition::allowInWebView, address);
  return decide(XboardPortalDisposition::openExternally, address);
}

}  // namespace tarvolen::account
