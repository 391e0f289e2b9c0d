// Any text as a service-center link: the policy never throws; a link kept in the view as http(s) has an origin
// among the allowed ones; an import is always an http(s) address with a host.
#include <cstdint>

#include <QUrl>

#include "app/account/shell/panel_link_policy.h"

using namespace tarvolen::account;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  static const PanelLinkPolicy policy{initAllowedOrigins("https://panel.example.test", "https://pay.example.test:8443/p")};
  const PanelLinkDecision d = classifyPanelLink(policy, text);
  if (d.action == XboardPortalDisposition::block && d.uri) __builtin_trap();
  if (d.action != XboardPortalDisposition::block && !d.uri) __builtin_trap();
  if (d.action == XboardPortalDisposition::allowInWebView) {
    const QString scheme = d.uri->scheme().toLower();
    if (scheme == QLatin1String("http") || scheme == QLatin1String("https")) {
      const auto origin = uriOrigin(*d.uri);
      if (!origin || !policy.allowedOrigins.contains(*origin)) __builtin_trap();
    }
  }
  if (d.action == XboardPortalDisposition::importSubscription) {
    const QString scheme = d.uri->scheme().toLower();
    if (d.uri->host().isEmpty() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
      __builtin_trap();
  }
  const PanelLinkDecision deep = classifyDeepLink(QUrl(text));
  if (deep.action != XboardPortalDisposition::block && deep.action != XboardPortalDisposition::importSubscription)
    __builtin_trap();
  if (const auto origin = uriOrigin(text); origin && !origin->startsWith(QLatin1String("http"))) __builtin_trap();
  return 0;
}
