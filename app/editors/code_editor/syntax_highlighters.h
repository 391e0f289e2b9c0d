// The editor's highlighters for YAML, JavaScript and JSON, in light-theme colours; each colours one block at a
// time from its own text and the previous block's state (open comment or template string).
#pragma once

#include <memory>
#include <optional>

#include <QRegularExpression>
#include <QString>
#include <QSyntaxHighlighter>
#include <QTextCharFormat>
#include <QVector>

namespace tarvolen::editors {

enum class EditorLanguage { yaml, javaScript, json };

// "yaml", "javascript" or "json" (the page's language ids); none otherwise.
std::optional<EditorLanguage> editorLanguageOf(const QString& id);

class RuleHighlighter : public QSyntaxHighlighter {
 public:
  struct Rule {
    QRegularExpression pattern;
    QTextCharFormat format;
    int group = 0;  // the capture group coloured
  };
  RuleHighlighter(QTextDocument* document, QVector<Rule> rules);

 protected:
  // QSyntaxHighlighter
  void highlightBlock(const QString& text) override;

  QVector<Rule> rules_;
};

std::unique_ptr<QSyntaxHighlighter> makeHighlighter(EditorLanguage language, QTextDocument* document);

}  // namespace tarvolen::editors
