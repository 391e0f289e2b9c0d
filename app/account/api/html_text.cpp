/*
 * Flattens HTML to plain text in a fixed sequence of passes over one string. Expressions first
 * drop comments, styles and scripts and turn line breaks, block ends and list items into text. A
 * linear scan then removes the remaining tags, and the entities are decoded only after that, so
 * that a decoded "<" is not taken for the start of a tag. The last pass cleans the result line by
 * line. Compiled expressions are kept per thread; nothing else is shared between calls.
 */
#include "app/account/api/html_text.h"

#include <QRegularExpression>
#include <QStringList>
#include <map>

namespace tarvolen::account {

namespace {

using RE = QRegularExpression;

// The key is the pointer, not the pattern's text, so callers must pass literals or other strings
// that outlive the cache. `ignoreCase` counts only on the first call for a pointer; later calls
// get the expression as it was first compiled. The returned reference stays valid while the map
// grows, since std::map does not move its elements.
const RE& re(const char* pattern, bool ignoreCase = true) {
  // Each call site keeps its own compiled expression.
  thread_local std::map<const char*, RE> cache;
  auto it = cache.find(pattern);
  if (it == cache.end()) {
    RE::PatternOptions o = RE::DotMatchesEverythingOption;
    if (ignoreCase) o |= RE::CaseInsensitiveOption;
    it = cache.emplace(pattern, RE(QString::fromLatin1(pattern), o)).first;
  }
  return it->second;
}

QString replaceIgnoringCase(QString text, const char* entity, const QString& with) {
  return text.replace(QString::fromLatin1(entity), with, Qt::CaseInsensitive);
}

// A numeric reference's character; nothing for a number that does not parse, lies beyond Unicode or names a
// surrogate.
QString codePointText(const QString& digits, int base) {
  bool ok = false;
  const qulonglong n = digits.toULongLong(&ok, base);
  // A number too large for 64 bits leaves `ok` false, so overflow yields no text, just like a
  // value out of range.
  if (!ok || n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return {};
  const char32_t c = static_cast<char32_t>(n);
  return QString::fromUcs4(&c, 1);
}

bool isDigit(QChar c, int base) {
  if (c >= u'0' && c <= u'9') return true;
  return base == 16 && ((c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F'));
}

// "&#" digits ";" and "&#x" hexadecimal digits ";", by hand: a scan, not a match per reference.
QString decodeNumericReferences(const QString& text) {
  QString out;
  out.reserve(text.size());
  const qsizetype n = text.size();
  qsizetype i = 0;
  while (i < n) {
    const qsizetype amp = text.indexOf(QLatin1String("&#"), i);
    if (amp < 0) break;
    out += QStringView(text).mid(i, amp - i);
    qsizetype j = amp + 2;
    int base = 10;
    if (j < n && (text[j] == u'x' || text[j] == u'X')) {
      base = 16;
      ++j;
    }
    const qsizetype digits = j;
    while (j < n && isDigit(text[j], base)) ++j;
    // At least one digit and the closing semicolon are needed. "&#65;" gives "A" and the scan
    // resumes after the semicolon; "&#65 " keeps its "&" and resumes at the "#", so the text comes
    // through unchanged.
    if (j > digits && j < n && text[j] == u';') {
      out += codePointText(text.mid(digits, j - digits), base);
      i = j + 1;
    } else {
      out += text[amp];
      i = amp + 1;
    }
  }
  out += QStringView(text).mid(i);
  return out;
}

// Every "<", anything but ">", ">" removed; a "<" without a later ">" stays.
QString withoutTags(const QString& text) {
  QString out;
  out.reserve(text.size());
  const qsizetype n = text.size();
  qsizetype i = 0;
  while (i < n) {
    const qsizetype open = text.indexOf(u'<', i);
    if (open < 0) break;
    const qsizetype close = text.indexOf(u'>', open + 1);
    if (close < 0) break;
    out += QStringView(text).mid(i, open - i);
    i = close + 1;
  }
  out += QStringView(text).mid(i);
  return out;
}

// Each run of blanks and tabs as one blank.
QString collapsedBlanks(const QString& line) {
  QString out;
  out.reserve(line.size());
  bool inRun = false;
  for (const QChar c : line) {
    const bool blank = c == u' ' || c == u'\t';
    if (!blank) out += c;
    else if (!inRun) out += u' ';
    inRun = blank;
  }
  return out;
}

}  // namespace

QString htmlToPlainText(const QString& input) {
  QString t = input;
  t.remove(re("<!--.*?-->", false));
  t.remove(re(R"(<style\b[^>]*>.*?</style\s*>)"));
  t.remove(re(R"(<script\b[^>]*>.*?</script\s*>)"));
  t.replace(re(R"(<br\s*/?>)"), QStringLiteral("\n"));
  t.replace(re(R"(</(?:p|div|li|h[1-6]|tr)>)"), QStringLiteral("\n"));
  t.replace(re(R"(<li\b[^>]*>)"), QStringLiteral("\u2022 "));
  t = withoutTags(t);
  t = replaceIgnoringCase(std::move(t), "&nbsp;", QStringLiteral(" "));
  t = replaceIgnoringCase(std::move(t), "&amp;", QStringLiteral("&"));
  t = replaceIgnoringCase(std::move(t), "&lt;", QStringLiteral("<"));
  t = replaceIgnoringCase(std::move(t), "&gt;", QStringLiteral(">"));
  t = replaceIgnoringCase(std::move(t), "&quot;", QStringLiteral("\""));
  t = replaceIgnoringCase(std::move(t), "&#39;", QStringLiteral("'"));
  t = replaceIgnoringCase(std::move(t), "&apos;", QStringLiteral("'"));
  t = decodeNumericReferences(t);
  QStringList lines;
  for (QString line : t.split(u'\n')) {
    if (line.endsWith(u'\r')) line.chop(1);
    // "&nbsp;" is an ordinary blank by now and collapses with its neighbours: "a &nbsp; b" becomes
    // "a b".
    line = collapsedBlanks(line).trimmed();
    if (!line.isEmpty()) lines.push_back(line);
  }
  return lines.join(u'\n');
}

}  // namespace tarvolen::account
