// Help articles as text: the search over a list (each article's text lowered once per list), HTML told from
// Markdown, article links and pictures resolved against the panel, and the body cut into rich-text runs and
// pictures. Nothing here loads anything: pictures only leave as resolved http(s) addresses.
#pragma once

#include <optional>
#include <vector>

#include <QString>
#include <QUrl>

namespace tarvolen::account {

struct ArticleSearchText {
  QString title;
  QString category;
  QString body;
};

// title, blank, category, blank, body, blank; lowered.
QString articleSearchText(const ArticleSearchText& article);
// The query as the search field gives it: trimmed; "" matches everything.
bool articleTextMatches(const QString& loweredText, const QString& trimmedQuery);

// The lowered texts of one list, made once when the list arrives; a keystroke lowers only the query.
class KnowledgeSearchIndex {
 public:
  KnowledgeSearchIndex() = default;
  explicit KnowledgeSearchIndex(const std::vector<ArticleSearchText>& articles);
  // The positions of the matching articles, in list order.
  std::vector<int> matching(const QString& query) const;
  std::size_t size() const { return texts_.size(); }

 private:
  std::vector<QString> texts_;
};

// The body to render: "" for a blank body; a body with one of the usual HTML tags flattened to plain text;
// otherwise the trimmed text, taken as Markdown.
QString looksLikeHtml(const QString& body);

// An absolute http(s) address with a host, or none: a reference without a scheme is resolved against `base`,
// which must itself be http(s) with a host.
std::optional<QUrl> resolveArticleLink(const QString& reference, const QString& base);

// One run of an article body: rich text (HTML that Qt's own document wrote, holding no picture) or a picture.
struct ArticleBodyPart {
  enum class Kind { text, image };
  Kind kind = Kind::text;
  QString html;    // text
  QUrl imageUri;   // image: resolved
  QString altText;  // image
};

// The rendered body of an article: Markdown (raw HTML shown as text, single line breaks kept) cut at its
// resolvable pictures; pictures that do not resolve are left out. Empty for a blank body ("No data").
std::vector<ArticleBodyPart> articleBodyParts(const QString& body, const QString& base);
// The Markdown handed to the document: a single line break inside a paragraph becomes a hard break.
QString keepSingleBreaks(const QString& markdown);

}  // namespace tarvolen::account
