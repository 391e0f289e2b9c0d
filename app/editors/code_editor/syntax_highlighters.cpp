/*
 * Colours YAML, JavaScript and JSON text by running an ordered list of regular expressions over
 * one block at a time. A later rule paints over an earlier one, so the order of the rules in each
 * constructor decides which colour wins. YAML and JSON need nothing more; JavaScript follows the
 * rules with a character scan that carries open comments and template strings from block to block.
 * makeHighlighter picks the class for a language, and editorLanguageOf turns the page's id into
 * that language.
 */
#include "app/editors/code_editor/syntax_highlighters.h"

#include <QColor>

namespace tarvolen::editors {

namespace {

QTextCharFormat colour(const char* hex, bool italic = false) {
  QTextCharFormat f;
  f.setForeground(QColor(QString::fromLatin1(hex)));
  if (italic) f.setFontItalic(true);
  return f;
}

// Atom One Light.
const char* kComment = "#a0a1a7";
const char* kKeyword = "#a626a4";
const char* kString = "#50a14f";
const char* kNumber = "#986801";
const char* kKey = "#e45649";
const char* kLiteral = "#0184bc";

// group selects the part to paint, so a pattern can check the surrounding text without colouring
// it.
RuleHighlighter::Rule rule(const char* pattern, QTextCharFormat format, int group = 0) {
  return {QRegularExpression(QString::fromLatin1(pattern)), std::move(format), group};
}

// Comments come last and so cover keys, numbers and strings inside them. The literal and number
// rules demand the line's end, a comma, a closing bracket or # after the word: in "port: 7890" the
// number is coloured, in "10 apples" it isn't.
class YamlHighlighter final : public RuleHighlighter {
 public:
  explicit YamlHighlighter(QTextDocument* d)
      : RuleHighlighter(d, {
            // Block keys, and keys inside flow mappings ("{name: a}").
            rule(R"((?:^\s*(?:-\s+)?|[{,]\s*)([^\s#:'"{}\[\],][^#:{}\[\],]*?|"[^"]*"|'[^']*')\s*:(?=\s|$))",
                 colour(kKey), 1),
            rule(R"((?:^|[\s:\[,{-])(true|false|null|~|yes|no|on|off)(?=\s*(?:$|[,\]}#])))", colour(kLiteral), 1),
            rule(R"((?:^|[\s:\[,{-])([-+]?(?:0x[0-9a-fA-F]+|\d+(?:\.\d+)?(?:[eE][-+]?\d+)?))(?=\s*(?:$|[,\]}#])))",
                 colour(kNumber), 1),
            rule(R"("(?:[^"\\]|\\.)*"|'(?:[^']|'')*')", colour(kString)),
            rule(R"([&*][\w-]+|!!?[\w/-]+)", colour(kKeyword)),
            rule(R"((?:^|\s)(#.*)$)", colour(kComment, true), 1),
        }) {}
};

// JavaScript: rules plus block comments and template strings across lines.
class JavaScriptHighlighter final : public RuleHighlighter {
 public:
  explicit JavaScriptHighlighter(QTextDocument* d)
      : RuleHighlighter(d, {
            rule(R"(\b(?:break|case|catch|class|const|continue|default|delete|do|else|export|extends|finally|for|)"
                 R"(function|if|import|in|instanceof|let|new|of|return|switch|this|throw|try|typeof|var|void|)"
                 R"(while|yield|async|await)\b)",
                 colour(kKeyword)),
            rule(R"(\b(?:true|false|null|undefined|NaN|Infinity)\b)", colour(kLiteral)),
            rule(R"(\b(?:0x[0-9a-fA-F]+|\d+(?:\.\d+)?(?:[eE][-+]?\d+)?)\b)", colour(kNumber)),
            rule(R"("(?:[^"\\]|\\.)*"|'(?:[^'\\]|\\.)*')", colour(kString)),
            rule(R"(//.*$)", colour(kComment, true)),
        }) {}

 protected:
  enum State { plain = 0, inComment = 1, inTemplate = 2 };

  // Marks the open constructs of the block; the plain rules run first and these paint over them.
  void highlightBlock(const QString& text) override {
    RuleHighlighter::highlightBlock(text);
    int state = previousBlockState() < 0 ? plain : previousBlockState();
    int i = 0;
    const int n = static_cast<int>(text.size());
    while (i < n) {
      if (state == inComment) {
        const int end = static_cast<int>(text.indexOf(QStringLiteral("*/"), i));
        const int stop = end < 0 ? n : end + 2;
        setFormat(i, stop - i, colour(kComment, true));
        i = stop;
        if (end >= 0) state = plain;
      } else if (state == inTemplate) {
        int j = i;
        while (j < n && text[j] != QLatin1Char('`')) j += text[j] == QLatin1Char('\\') ? 2 : 1;
        // An escape steps two characters, so an escaped backtick doesn't close the string and j
        // can end past n; min keeps the painted range inside the block.
        const int stop = std::min(n, j + 1);
        setFormat(i, stop - i, colour(kString));
        i = stop;
        if (j < n) state = plain;
      } else {
        // Only outside strings and line comments, which the plain rules coloured.
        const QChar c = text[i];
        if (c == QLatin1Char('"') || c == QLatin1Char('\'')) {
          int j = i + 1;
          while (j < n && text[j] != c) j += text[j] == QLatin1Char('\\') ? 2 : 1;
          i = std::min(n, j + 1);
        } else if (c == QLatin1Char('/') && i + 1 < n && text[i + 1] == QLatin1Char('/')) {
          break;
        } else if (c == QLatin1Char('/') && i + 1 < n && text[i + 1] == QLatin1Char('*')) {
          state = inComment;
          setFormat(i, 2, colour(kComment, true));
          i += 2;
        } else if (c == QLatin1Char('`')) {
          state = inTemplate;
          setFormat(i, 1, colour(kString));
          ++i;
        } else {
          ++i;
        }
      }
    }
    // Storing the state hands it to the next block; a changed value makes QSyntaxHighlighter
    // repaint that block too, so opening a comment recolours the lines below.
    setCurrentBlockState(state);
  }
};

class JsonHighlighter final : public RuleHighlighter {
 public:
  // A key first matches the string rule, then the last rule repaints it: in "port": 7890 the
  // quoted name gets the key colour, and group 1 leaves the colon out. Numbers run before strings,
  // so digits inside quotes end up in the string colour.
  explicit JsonHighlighter(QTextDocument* d)
      : RuleHighlighter(d, {
            rule(R"(-?\b\d+(?:\.\d+)?(?:[eE][-+]?\d+)?\b)", colour(kNumber)),
            rule(R"(\b(?:true|false|null)\b)", colour(kLiteral)),
            rule(R"("(?:[^"\\]|\\.)*")", colour(kString)),
            rule(R"(("(?:[^"\\]|\\.)*")\s*:)", colour(kKey), 1),
        }) {}
};

}  // namespace

std::optional<EditorLanguage> editorLanguageOf(const QString& id) {
  if (id == QStringLiteral("yaml")) return EditorLanguage::yaml;
  if (id == QStringLiteral("javascript")) return EditorLanguage::javaScript;
  if (id == QStringLiteral("json")) return EditorLanguage::json;
  return std::nullopt;
}

RuleHighlighter::RuleHighlighter(QTextDocument* document, QVector<Rule> rules)
    : QSyntaxHighlighter(document), rules_(std::move(rules)) {}

void RuleHighlighter::highlightBlock(const QString& text) {
  for (const Rule& r : rules_) {
    auto it = r.pattern.globalMatch(text);
    while (it.hasNext()) {
      const auto m = it.next();
      if (m.capturedLength(r.group) > 0) setFormat(int(m.capturedStart(r.group)), int(m.capturedLength(r.group)), r.format);
    }
  }
}

std::unique_ptr<QSyntaxHighlighter> makeHighlighter(EditorLanguage language, QTextDocument* document) {
  switch (language) {
    case EditorLanguage::yaml: return std::make_unique<YamlHighlighter>(document);
    case EditorLanguage::javaScript: return std::make_unique<JavaScriptHighlighter>(document);
    case EditorLanguage::json: return std::make_unique<JsonHighlighter>(document);
  }
  return nullptr;
}

}  // namespace tarvolen::editors
