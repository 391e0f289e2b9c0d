/*
 * Converts notice HTML to Markdown and settles the addresses of links and pictures. The converter
 * rewrites one kind of tag after another and then hands the text to htmlToPlainText(), which
 * removes the remaining tags, decodes entities and drops blank lines. The two resolving functions
 * work apart from it: they take a base address, use it for relative input and return none unless
 * the result is http(s) or image data. The only state kept is the set of expressions compiled on
 * first use.
 */
#include "app/account/api/notice_markdown.h"

#include <QRegularExpression>

#include "app/account/api/html_text.h"

namespace tarvolen::account {

namespace {

using RE = QRegularExpression;

RE ci(const char* pattern) { return RE(QString::fromLatin1(pattern), RE::CaseInsensitiveOption); }

// Every match of `re` in `text` replaced by `make(match)`.
template <class F>
QString replaceEach(const QString& text, const RE& re, F make) {
  QString out;
  out.reserve(text.size());
  qsizetype last = 0;
  // Matches are sought in the original text, so what `make` returns is not searched again in the
  // same pass.
  auto it = re.globalMatch(text);
  while (it.hasNext()) {
    const QRegularExpressionMatch m = it.next();
    out += QStringView(text).mid(last, m.capturedStart() - last);
    out += make(m);
    last = m.capturedEnd();
  }
  out += QStringView(text).mid(last);
  return out;
}

QString imageMarkdown(const QString& tag) {
  static const RE src = ci(R"(\bsrc\s*=\s*(["'][^"']+["']))");
  static const RE quoted = ci(R"(["']([^"']+)["'])");
  static const RE alt = ci(R"(\balt\s*=\s*(["'][^"']*["']))");
  // `src` captures the value with its quotes and `quoted` then takes them off. An unquoted or
  // missing source leaves this empty, and the whole image is dropped.
  const QString source = src.match(tag).captured(1);
  const QRegularExpressionMatch url = quoted.match(source);
  if (!url.hasMatch() || url.captured(1).trimmed().isEmpty()) return {};
  QString altText;
  // The capture includes both quotes, so the length shrinks by two: "Logo" in quotes has six
  // characters and four are kept.
  if (const auto a = alt.match(tag); a.hasMatch()) altText = a.captured(1).mid(1, a.captured(1).size() - 2);
  return QStringLiteral("\n![") + altText + QStringLiteral("](") + url.captured(1).trimmed() + QStringLiteral(")\n");
}

}  // namespace

QString noticeHtmlToMarkdown(const QString& input) {
  static const RE recognised = ci(R"(<\s*/?\s*(?:p|div|span|br|img|a|ul|ol|li|h[1-6]|table|thead|tbody|tr|th|td)"
                                  R"(|blockquote|pre|code|strong|em|b|i|hr)\b[^>]*>)");
  static const RE comment(QStringLiteral(R"(<!--[\s\S]*?-->)"));
  static const RE style = ci(R"(<style\b[^>]*>[\s\S]*?</style\s*>)");
  static const RE script = ci(R"(<script\b[^>]*>[\s\S]*?</script\s*>)");
  static const RE img = ci(R"(<img\b[^>]*>)");
  static const RE link = ci(R"(<a\b[^>]*href\s*=\s*["']([^"']+)["'][^>]*>([\s\S]*?)</a\s*>)");
  static const RE heading = ci(R"(<h([1-6])\b[^>]*>([\s\S]*?)</h\1\s*>)");
  // The \b after the name keeps "b" from matching <br> or <blockquote>; in the italic expression
  // it keeps "i" from matching <img>.
  static const RE bold = ci(R"(<(?:strong|b)\b[^>]*>([\s\S]*?)</(?:strong|b)\s*>)");
  static const RE italic = ci(R"(<(?:em|i)\b[^>]*>([\s\S]*?)</(?:em|i)\s*>)");
  static const RE code = ci(R"(<code\b[^>]*>([\s\S]*?)</code\s*>)");
  static const RE br = ci(R"(<br\s*/?>)");
  static const RE li = ci(R"(<li\b[^>]*>)");
  static const RE blockEnd = ci(R"(</(?:p|div|li|ul|ol|blockquote|pre|tr)>)");
  static const RE hr = ci(R"(<hr\s*/?>)");

  QString text = input.trimmed();
  if (text.isEmpty()) return {};
  // Without a tag from the list the text is taken to be Markdown or plain already, so any entities
  // in it stay encoded.
  if (!recognised.match(text).hasMatch()) return text;
  text.remove(comment);
  text.remove(style);
  text.remove(script);
  // Images must come before links. A picture inside a link is then already Markdown when the
  // link's content is flattened; otherwise htmlToPlainText() would strip its tag.
  text = replaceEach(text, img, [](const auto& m) { return imageMarkdown(m.captured(0)); });
  text = replaceEach(text, link, [](const auto& m) {
    return QStringLiteral("[") + htmlToPlainText(m.captured(2)) + QStringLiteral("](") + m.captured(1) +
           QStringLiteral(")");
  });
  text = replaceEach(text, heading, [](const auto& m) {
    // The level gives the number of signs: <h2>News</h2> becomes "## News" on a line of its own.
    return QStringLiteral("\n") + QString(m.captured(1).toInt(), QLatin1Char('#')) + QStringLiteral(" ") +
           htmlToPlainText(m.captured(2)) + QStringLiteral("\n");
  });
  text = replaceEach(text, bold, [](const auto& m) {
    return QStringLiteral("**") + htmlToPlainText(m.captured(1)) + QStringLiteral("**");
  });
  text = replaceEach(text, italic, [](const auto& m) {
    return QStringLiteral("*") + htmlToPlainText(m.captured(1)) + QStringLiteral("*");
  });
  text = replaceEach(text, code, [](const auto& m) {
    return QStringLiteral("`") + htmlToPlainText(m.captured(1)) + QStringLiteral("`");
  });
  text.replace(br, QStringLiteral("\n"));
  // This has to happen before the final htmlToPlainText(), which would turn <li> into a bullet
  // character instead of a Markdown dash.
  text.replace(li, QStringLiteral("\n- "));
  text.replace(blockEnd, QStringLiteral("\n"));
  text.replace(hr, QStringLiteral("\n---\n"));
  return htmlToPlainText(text);
}

QString noticeBaseAddress(const ServiceConfig& config) {
  return QString::fromStdString(config.webBaseUrl.empty() ? config.apiBaseUrl : config.webBaseUrl);
}

std::optional<QUrl> resolveNoticeUrl(const QString& input, const QString& baseUrl) {
  const QString text = input.trimmed();
  if (text.isEmpty()) return std::nullopt;
  if (text.startsWith(QLatin1String("data:image/"))) {
    QUrl data(text, QUrl::StrictMode);
    if (!data.isValid()) return std::nullopt;
    return data;
  }
  QUrl url(text, QUrl::StrictMode);
  if (!url.isValid()) return std::nullopt;
  if (url.scheme().isEmpty()) {
    const QUrl base(baseUrl.trimmed(), QUrl::StrictMode);
    if (!base.isValid() || base.isEmpty()) return std::nullopt;
    // The usual rules for relative references apply: "img/a.png" becomes /app/img/a.png for a base
    // path of /app/, but /img/a.png for a base path of /app.
    url = base.resolved(url);
  }
  const QString scheme = url.scheme().toLower();
  // Input with a scheme of its own skips the base, so an address such as mailto: is turned down
  // only here.
  if ((scheme != QLatin1String("http") && scheme != QLatin1String("https")) || url.host().isEmpty())
    return std::nullopt;
  return url;
}

std::optional<QString> noticeImageAddress(const QString& content, const QString& baseAddress,
                                          const QString& imageUrl) {
  static const RE htmlImage = ci(R"(<img[^>]+src=["']([^"']+))");
  static const RE markdownImage(QStringLiteral(R"(!\[[^\]]*\]\(\s*<?([^\s)>]+)>?(?:\s+["'][^"']*["'])?\s*\))"));
  QString candidate;
  // A given `imageUrl` wins and the content is not searched. Otherwise an HTML image is preferred
  // to a Markdown one, even if the Markdown one stands earlier in the text.
  if (imageUrl.trimmed().isEmpty()) {
    if (const auto m = htmlImage.match(content); m.hasMatch())
      candidate = m.captured(1);
    else if (const auto md = markdownImage.match(content); md.hasMatch())
      candidate = md.captured(1);
  } else {
    candidate = imageUrl;
  }
  // HTML attributes write "&" as "&amp;". Left as it is, "a=1&amp;b=2" would name its second
  // parameter "amp;b".
  candidate = candidate.replace(QLatin1String("&amp;"), QLatin1String("&")).trimmed();
  if (candidate.isEmpty()) return std::nullopt;
  if (candidate.startsWith(QLatin1String("data:image/"))) return candidate;
  QUrl url(candidate, QUrl::StrictMode);
  // An address refused by strict parsing also comes this way: it is parsed again below in Qt's
  // tolerant mode, and if it has a scheme, resolving keeps it.
  if (!url.isValid() || url.scheme().isEmpty()) {
    const QUrl base(baseAddress.trimmed(), QUrl::StrictMode);
    if (!base.isValid() || base.isEmpty()) return std::nullopt;
    url = base.resolved(QUrl(candidate));
    if (!url.isValid()) return std::nullopt;
  }
  const QString scheme = url.scheme().toLower();
  if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) return std::nullopt;
  return url.toString();
}

}  // namespace tarvolen::account
