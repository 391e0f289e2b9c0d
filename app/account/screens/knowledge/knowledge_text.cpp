/*
 * Prepares article texts for searching and showing. For search, both sides are lowered: the
 * articles once when the index is built, the query on each call. For showing, a body is flattened
 * if it holds HTML, given hard breaks, read as Markdown into a QTextDocument and then cut at its
 * pictures. Picture addresses pass through resolveArticleLink first, and a picture without a
 * usable address is taken out before the cutting. The functions keep no changing state between
 * calls.
 */
#include "app/account/screens/knowledge/knowledge_text.h"

#include <algorithm>

#include <QStringList>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <QTextFormat>
#include <re2/re2.h>

#include "app/account/api/html_text.h"

namespace tarvolen::account {

namespace {

// Compiled on first use, then shared. The word boundary after the name keeps "<build>" from
// counting as "<b>", and a Markdown autolink in angle brackets is no match either.
const RE2& htmlTagPattern() {
  static const RE2 re(
      R"((?i)<\s*/?\s*(?:p|div|span|br|img|a|ul|ol|li|h[1-6]|table|thead|tbody|tr|th|td|blockquote|pre|code|strong|em|b|i|hr)\b[^>]*>)");
  return re;
}

bool isWebUrlWithHost(const QUrl& url) {
  const QString scheme = url.scheme().toLower();
  return (scheme == QLatin1String("http") || scheme == QLatin1String("https")) && !url.host().isEmpty();
}

struct FoundImage {
  int position = 0;
  std::optional<QUrl> uri;
  QString alt;
};

}  // namespace

QString articleSearchText(const ArticleSearchText& a) {
  QString text;
  text.reserve(a.title.size() + a.category.size() + a.body.size() + 3);
  text += a.title;
  // The blank keeps a query from matching across two fields: title "abc" and category "def" are
  // not found by "cd".
  text += QLatin1Char(' ');
  text += a.category;
  text += QLatin1Char(' ');
  text += a.body;
  text += QLatin1Char(' ');
  return text.toLower();
}

bool articleTextMatches(const QString& loweredText, const QString& trimmedQuery) {
  if (trimmedQuery.isEmpty()) return true;
  return loweredText.contains(trimmedQuery.toLower());
}

KnowledgeSearchIndex::KnowledgeSearchIndex(const std::vector<ArticleSearchText>& articles) {
  texts_.reserve(articles.size());
  for (const auto& a : articles) texts_.push_back(articleSearchText(a));
}

std::vector<int> KnowledgeSearchIndex::matching(const QString& query) const {
  const QString q = query.trimmed().toLower();
  std::vector<int> out;
  out.reserve(texts_.size());
  for (std::size_t i = 0; i < texts_.size(); ++i)
    if (q.isEmpty() || texts_[i].contains(q)) out.push_back(static_cast<int>(i));
  return out;
}

QString looksLikeHtml(const QString& body) {
  const QString text = body.trimmed();
  if (text.isEmpty()) return {};
  const std::string utf8 = text.toStdString();
  if (RE2::PartialMatch(utf8, htmlTagPattern())) return htmlToPlainText(text);
  return text;
}

std::optional<QUrl> resolveArticleLink(const QString& reference, const QString& base) {
  const QString text = reference.trimmed();
  if (text.isEmpty()) return std::nullopt;
  // Strict parsing turns a malformed reference down instead of repairing it into some other
  // address.
  QUrl url(text, QUrl::StrictMode);
  if (!url.isValid()) return std::nullopt;
  if (url.scheme().isEmpty()) {
    const QUrl b(base.trimmed(), QUrl::StrictMode);
    if (!b.isValid() || !isWebUrlWithHost(b)) return std::nullopt;
    // Usual relative rules: "a.png" against a base path "/help/" gives "/help/a.png", against
    // "/help" it gives "/a.png".
    url = b.resolved(url);
  }
  // Checks both routes, so a reference with its own scheme, such as mailto or file, ends here.
  if (!url.isValid() || !isWebUrlWithHost(url)) return std::nullopt;
  return url;
}

QString keepSingleBreaks(const QString& markdown) {
  QStringList lines = markdown.split(QLatin1Char('\n'));
  bool fenced = false;
  // The last line is left out, as no line follows it to break from.
  for (qsizetype i = 0; i + 1 < lines.size(); ++i) {
    QString& line = lines[i];
    const QString trimmed = line.trimmed();
    // Fence lines only flip the flag; code between them must keep its lines unchanged.
    if (trimmed.startsWith(QLatin1String("```")) || trimmed.startsWith(QLatin1String("~~~"))) {
      fenced = !fenced;
      continue;
    }
    // "a\nb\n\nc" becomes "a  \nb\n\nc": only "a" has text right after it.
    if (fenced || trimmed.isEmpty() || lines[i + 1].trimmed().isEmpty()) continue;
    // Two trailing blanks: a hard break that Markdown drops again where a line ends a block anyway.
    if (!line.endsWith(QLatin1String("  "))) line += QLatin1String("  ");
  }
  return lines.join(QLatin1Char('\n'));
}

std::vector<ArticleBodyPart> articleBodyParts(const QString& body, const QString& base) {
  const QString text = looksLikeHtml(body);
  if (text.isEmpty()) return {};
  QTextDocument doc;
  doc.setMarkdown(keepSingleBreaks(text), QTextDocument::MarkdownFeatures(QTextDocument::MarkdownDialectGitHub |
                                                                          QTextDocument::MarkdownNoHTML));
  std::vector<FoundImage> images;
  for (QTextBlock block = doc.begin(); block.isValid(); block = block.next()) {
    for (auto it = block.begin(); !it.atEnd(); ++it) {
      const QTextFragment f = it.fragment();
      if (!f.isValid() || !f.charFormat().isImageFormat()) continue;
      const QTextImageFormat image = f.charFormat().toImageFormat();
      // One object character per picture; a fragment may hold several of the same format.
      for (int k = 0; k < f.length(); ++k)
        images.push_back({f.position() + k, resolveArticleLink(image.name(), base),
                          image.property(QTextFormat::ImageAltText).toString().trimmed()});
    }
  }
  // Pictures that do not resolve leave the document; the others cut it.
  QTextCursor cursor(&doc);
  // Back to front, so a removal leaves the positions still to be handled valid: with pictures at 4
  // and 9, taking out 9 first does not move 4.
  for (auto it = images.rbegin(); it != images.rend(); ++it) {
    if (it->uri) continue;
    cursor.setPosition(it->position);
    cursor.setPosition(it->position + 1, QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
  }
  std::erase_if(images, [](const FoundImage& i) { return !i.uri; });
  // Positions after a removed picture moved; walk the document again for the kept ones.
  std::vector<int> positions;
  // Same walk and order as before, so positions[i] belongs to images[i].
  for (QTextBlock block = doc.begin(); block.isValid(); block = block.next())
    for (auto it = block.begin(); !it.atEnd(); ++it) {
      const QTextFragment f = it.fragment();
      if (f.isValid() && f.charFormat().isImageFormat())
        for (int k = 0; k < f.length(); ++k) positions.push_back(f.position() + k);
    }
  std::vector<ArticleBodyPart> parts;
  const auto addText = [&](int from, int to) {
    if (to <= from) return;
    QTextCursor c(&doc);
    c.setPosition(from);
    c.setPosition(to, QTextCursor::KeepAnchor);
    const QTextDocumentFragment fragment = c.selection();
    // A run of blanks between two pictures would otherwise become an empty text part.
    if (fragment.toPlainText().trimmed().isEmpty()) return;
    ArticleBodyPart p;
    p.html = fragment.toHtml();
    parts.push_back(std::move(p));
  };
  int start = 0;
  // characterCount includes the closing paragraph separator, which lies past the last position a
  // cursor can select to.
  const int end = doc.characterCount() - 1;
  for (std::size_t i = 0; i < positions.size() && i < images.size(); ++i) {
    addText(start, positions[i]);
    ArticleBodyPart p;
    p.kind = ArticleBodyPart::Kind::image;
    p.imageUri = *images[i].uri;
    p.altText = images[i].alt;
    parts.push_back(std::move(p));
    // Skips the picture's own character. For "Hi " and a picture at 3, the text part is 0 to 3 and
    // the next run starts at 4.
    start = positions[i] + 1;
  }
  addText(start, end);
  return parts;
}

}  // namespace tarvolen::account
