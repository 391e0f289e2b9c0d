// Any text as a notice: its first line is the notice's own image address, the rest its content. The Markdown of
// text without recognised markup is the trimmed text; a picture or a resolved link is only ever http(s) with a host
// or image data; the flattened text has no empty or padded line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <QString>
#include <QStringList>
#include <QUrl>

#include "app/account/api/html_text.h"
#include "app/account/api/notice_markdown.h"

namespace ac = tarvolen::account;

namespace {

bool webOrData(const QString& address) {
  if (address.startsWith(QLatin1String("data:image/"))) return true;
  const QUrl url(address);
  const QString scheme = url.scheme();
  return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QString input = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  const qsizetype cut = input.indexOf(u'\n');
  const QString imageUrl = cut < 0 ? QString() : input.left(cut);
  const QString content = cut < 0 ? input : input.mid(cut + 1);
  const QString base = QStringLiteral("https://panel.test/base/");

  const QString markdown = ac::noticeHtmlToMarkdown(content);
  if (!content.contains(u'<') && markdown != content.trimmed()) std::abort();
  if (content.trimmed().isEmpty() && !markdown.isEmpty()) std::abort();

  if (const auto image = ac::noticeImageAddress(content, base, imageUrl); image && !webOrData(*image)) std::abort();
  for (const QString& candidate : {imageUrl, content.left(256)}) {
    if (const auto url = ac::resolveNoticeUrl(candidate, base)) {
      const QString s = url->toString();
      if (!s.startsWith(QLatin1String("data:image/")) && url->host().isEmpty()) std::abort();
      if (!webOrData(s)) std::abort();
    }
  }

  const QString flat = ac::htmlToPlainText(markdown);
  for (const QString& line : flat.split(u'\n')) {
    if (flat.isEmpty()) break;
    if (line.isEmpty() || line != line.trimmed()) std::abort();
  }
  return 0;
}
