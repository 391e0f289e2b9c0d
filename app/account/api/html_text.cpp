#include "app/account/api/html_text.h"

#include <QRegularExpression>
#include <QStringList>
#include <map>

namespace tarvolen::account {

namespace {

using RE = QRegularExpression;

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
  if (!ok || n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return {};
  const char32_t c = static_cast<char32_t>(n);
  return QString::fromUcs4(&c, 1);
}

QString decodeNumericReferences(const QString& text) {
  const RE& ref = re("&#(?:([0-9]+)|x([0-9a-f]+));");
  QString out;
  out.reserve(text.size());
  qsizetype last = 0;
  for (auto it = ref.globalMatch(text); it.hasNext();) {
    const auto m = it.next();
    out += QStringView(text).mid(last, m.capturedStart() - last);
    out += m.hasCaptured(1) ? codePointText(m.captured(1), 10) : codePointText(m.captured(2), 16);
    last = m.capturedEnd();
  }
  out += QStringView(text).mid(last);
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
  t.remove(re("<[^>]*>", false));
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
    line.replace(re("[ \t]+", false), QStringLiteral(" "));
    line = line.trimmed();
    if (!line.isEmpty()) lines.push_back(line);
  }
  return lines.join(u'\n');
}

}  // namespace tarvolen::account
