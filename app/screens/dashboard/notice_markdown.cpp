/*
 * Turns a notice's raw text into what a view can draw. Text and pictures are both derived from the
 * same Markdown conversion on each read, with one shared pattern that cuts pictures from the text
 * and collects them for the list. Picture and link addresses pass through the same resolver
 * against the base address.
 */
#include "app/screens/dashboard/notice_markdown.h"

#include <QDesktopServices>
#include <QRegularExpression>
#include <QVariantMap>

#include "app/account/api/notice_markdown.h"
#include "app/l10n/app_localizations.h"
#include "app/state/global/global_app_state.h"

namespace tarvolen::screens::dashboard {

namespace {

const QRegularExpression& imagePattern() {
  // Group 1 is the alt text, group 2 the address without angle brackets: ![Logo](<a.png> "x")
  // gives Logo and a.png.
  static const QRegularExpression re(QStringLiteral(R"(!\[([^\]]*)\]\(\s*<?([^\s)>]+)>?(?:\s+["'][^"']*["'])?\s*\))"));
  return re;
}

}  // namespace

NoticeMarkdown::NoticeMarkdown(QObject* parent) : QObject(parent) {}

QString NoticeMarkdown::markdown() const {
  QString md = account::noticeHtmlToMarkdown(text_);
  md.remove(imagePattern());
  return md.trimmed().isEmpty() ? QString() : md;
}

QVariantList NoticeMarkdown::images() const {
  QVariantList out;
  auto it = imagePattern().globalMatch(account::noticeHtmlToMarkdown(text_));
  while (it.hasNext()) {
    const auto m = it.next();
    const auto url = account::resolveNoticeUrl(m.captured(2), baseUrl_);
    if (!url) continue;
    const QString source = url->toString();
    QVariantMap image;
    image[QStringLiteral("source")] = source;
    image[QStringLiteral("alt")] = m.captured(1).trimmed();
    // A data address names its type inside itself; otherwise only the path counts, so /a.svg?v=2
    // is still SVG.
    image[QStringLiteral("svg")] = source.startsWith(QLatin1String("data:"))
                                       ? source.toLower().contains(QLatin1String("svg"))
                                       : url->path().toLower().endsWith(QLatin1String(".svg"));
    out.push_back(image);
  }
  return out;
}

void NoticeMarkdown::openLink(const QString& href) {
  const l10n::AppLocalizations m;
  const auto url = account::resolveNoticeUrl(href, baseUrl_);
  if (!url) {
    state::GlobalAppState::instance().showNotice(m.linkNotSupported());
    return;
  }
  if (!QDesktopServices::openUrl(*url)) state::GlobalAppState::instance().showNotice(m.unableToOpenLink());
}

}  // namespace tarvolen::screens::dashboard
