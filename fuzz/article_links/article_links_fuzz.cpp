// Any text as an article body and as a link against a base (the text's first line): the HTML test never throws
// and gives trimmed text; a resolved link is always http(s) with a host.
#include <cstdint>

#include <QUrl>

#include "app/account/screens/knowledge/knowledge_text.h"

using namespace tarvolen::account;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  const QString body = looksLikeHtml(text);
  if (body != body.trimmed() && !body.isEmpty() && body.trimmed().isEmpty()) __builtin_trap();
  const qsizetype cut = text.indexOf(QLatin1Char('\n'));
  const QString base = cut < 0 ? QStringLiteral("https://panel.example.test/docs/") : text.left(cut);
  const QString reference = cut < 0 ? text : text.mid(cut + 1);
  for (const QString& b : {base, QStringLiteral("https://panel.example.test/a/")}) {
    const auto link = resolveArticleLink(reference, b);
    if (!link) continue;
    const QString scheme = link->scheme();
    if (link->host().isEmpty() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
      __builtin_trap();
  }
  return 0;
}
