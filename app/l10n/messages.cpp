#include "app/l10n/messages.h"

#include <cmath>
#include <map>
#include <memory>

#include "app/l10n/app_localizations.h"
#include "app/l10n/message_rows.h"

namespace tarvolen::l10n {
namespace {

const QStringList kLocaleNames = {QStringLiteral("en"), QStringLiteral("ja"), QStringLiteral("ru"),
                                  QStringLiteral("zh_CN")};

struct Catalogue {
  std::map<QString, const LocaleMessageSet*> sets;
  std::optional<QString> cachedName;
  const LocaleMessageSet* cachedSet = nullptr;
};

struct State {
  std::unique_ptr<Catalogue> catalogue;
  std::optional<QString> currentLocale;
  std::unique_ptr<LocalizedMessages> current;
  quint64 revision = 0;
};

State& state() {
  static State s;
  return s;
}

QString fill(const QString& text, const QStringList& arguments) {
  if (arguments.isEmpty() || !text.contains(u'{')) return text;
  QString out;
  out.reserve(text.size() + 16);
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (text[i] == u'{' && i + 2 < text.size() && text[i + 2] == u'}' && text[i + 1].isDigit()) {
      const int n = text[i + 1].digitValue();
      if (n < arguments.size()) {
        out += arguments[n];
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// The first of: the name, its canonical form, its language code, that `has` accepts.
template <class Has>
std::optional<QString> matchName(const QString& name, Has has) {
  if (has(name)) return name;
  const QString canonical = canonicalLocaleName(name);
  if (has(canonical)) return canonical;
  const QString language = canonical.section(u'_', 0, 0);
  if (has(language)) return language;
  return std::nullopt;
}

bool wholeNumber(double count, long long& whole) {
  if (!std::isfinite(count) || count != std::floor(count) || std::fabs(count) > 9e15) return false;
  whole = static_cast<long long>(count);
  return true;
}

}  // namespace

MessageEntry::MessageEntry(int arity, bool plural, QString text) : arity_(arity), text_(std::move(text)) {
  if (plural) {
    forms_ = text_.split(QStringLiteral("||"));
  }
}

QString MessageEntry::operator()(const QStringList& arguments) const {
  if (forms_.isEmpty()) return fill(text_, arguments);
  const QString countText = arguments.value(0);
  bool ok = false;
  const double count = countText.toDouble(&ok);
  auto form = [&](int i) { return fill(forms_[i], arguments); };
  if (forms_.size() == 1) return form(0);
  if (forms_.size() == 2) return lookupPluralMessage(ok ? count : NAN, {}, {}, {}, {}, form(0), form(1));
  return lookupPluralMessage(ok ? count : NAN, {}, form(1), form(2), {}, form(0), form(forms_.size() - 1));
}

LocaleMessageSet::LocaleMessageSet(QString name, int column) : name_(std::move(name)) {
  for (int i = 0; i < kMessageRowCount; ++i) {
    const MessageRow& row = kMessageRows[i];
    const QString text = QString::fromUtf16(row.text[column]);
    if (text.isEmpty()) continue;
    const QString key = QString::fromUtf16(row.key);
    table_.insert(key, MessageEntry(row.arity, row.plural, text));
    keys_.push_back(key);
  }
}

const MessageEntry* LocaleMessageSet::entry(const QString& key) const {
  auto it = table_.constFind(key);
  return it == table_.cend() ? nullptr : &it.value();
}

const QStringList& localeLoaderNames() { return kLocaleNames; }

QString canonicalLocaleName(const QString& name) {
  QStringList parts = QString(name).replace(u'-', u'_').split(u'_');
  parts[0] = parts[0].toLower();
  for (qsizetype i = 1; i < parts.size(); ++i) {
    if (parts[i].size() <= 3) parts[i] = parts[i].toUpper();
    else if (parts[i].size() == 4) parts[i] = parts[i].left(1).toUpper() + parts[i].mid(1).toLower();
  }
  return parts.join(u'_');
}

const LocaleMessageSet* findMessageSet(const QString& name) {
  static std::map<QString, std::unique_ptr<LocaleMessageSet>> sets;
  const qsizetype column = kLocaleNames.indexOf(name);
  if (column < 0) return nullptr;
  auto& slot = sets[name];
  if (!slot) slot = std::make_unique<LocaleMessageSet>(name, static_cast<int>(column));
  return slot.get();
}

const MessageEntry* messageEntryFor(const LocaleMessageSet& set, const QString& key) { return set.entry(key); }

bool installLocale(const QString& name) {
  const auto matched = matchName(name, [](const QString& n) { return kLocaleNames.contains(n); });
  if (!matched) return false;
  State& s = state();
  if (!s.catalogue) s.catalogue = std::make_unique<Catalogue>();
  Catalogue& c = *s.catalogue;
  if (!c.sets.contains(*matched)) {
    const LocaleMessageSet* set = findMessageSet(*matched);
    c.sets[*matched] = set;
    c.sets[canonicalLocaleName(*matched)] = set;
    if (c.cachedName == *matched) {
      c.cachedName.reset();
      c.cachedSet = nullptr;
    }
  }
  return true;
}

bool hasMessagesFor(const QString& name) { return findMessageSet(name) != nullptr; }

namespace {
const LocaleMessageSet* currentSet() {
  State& s = state();
  if (!s.currentLocale) s.currentLocale = QStringLiteral("en_US");
  if (!s.catalogue) return nullptr;
  Catalogue& c = *s.catalogue;
  if (c.cachedName != s.currentLocale) {
    const auto matched = matchName(*s.currentLocale, [&](const QString& n) { return c.sets.contains(n); });
    c.cachedName = s.currentLocale;
    c.cachedSet = matched ? c.sets[*matched] : nullptr;
  }
  return c.cachedSet;
}
}  // namespace

QString messageFor(const QString& defaultText, const QString& key, const QStringList& arguments) {
  const LocaleMessageSet* set = currentSet();
  if (!set) return defaultText;
  const MessageEntry* entry = set->entry(key.isEmpty() ? defaultText : key);
  if (!entry) return defaultText;
  return (*entry)(arguments);
}

QString lookupPluralMessage(double count, const QStringList& arguments, const std::optional<QString>& few,
                            const std::optional<QString>& many, const QString& key, const QString& one,
                            const QString& other) {
  if (!key.isEmpty()) {
    if (const LocaleMessageSet* set = currentSet()) {
      if (const MessageEntry* entry = set->entry(key)) return (*entry)(arguments);
    }
  }
  long long whole = 0;
  if (wholeNumber(count, whole) && whole == 1) return one;
  const QString locale = state().currentLocale.value_or(QStringLiteral("en_US"));
  switch (pluralCategory(locale, count)) {
    case PluralCategory::one: return one;
    case PluralCategory::few: return few.value_or(other);
    case PluralCategory::many: return many.value_or(other);
    default: return other;
  }
}

PluralCategory pluralCategory(const QString& localeName, double count) {
  const QString language = canonicalLocaleName(localeName).section(u'_', 0, 0);
  long long n = 0;
  const bool integer = wholeNumber(count, n);
  if (language == u"en") return integer && n == 1 ? PluralCategory::one : PluralCategory::other;
  if (language == u"ru") {
    if (!integer) return PluralCategory::other;
    const long long i = n < 0 ? -n : n;
    const long long m10 = i % 10, m100 = i % 100;
    if (m10 == 1 && m100 != 11) return PluralCategory::one;
    if (m10 >= 2 && m10 <= 4 && !(m100 >= 12 && m100 <= 14)) return PluralCategory::few;
    return PluralCategory::many;
  }
  return PluralCategory::other;
}

QString localeNameOf(const LocaleTag& locale) {
  if (locale.countryCode && locale.countryCode->isEmpty()) return locale.languageCode;
  QStringList parts{locale.languageCode};
  if (locale.scriptCode && !locale.scriptCode->isEmpty()) parts << *locale.scriptCode;
  if (locale.countryCode) parts << *locale.countryCode;
  return parts.join(u'_');
}

const LocalizedMessages& loadLocalizedMessages(const LocaleTag& locale) {
  const QString name = canonicalLocaleName(localeNameOf(locale));
  installLocale(name);
  State& s = state();
  s.currentLocale = name;
  s.current = std::make_unique<LocalizedMessages>();
  ++s.revision;
  return *s.current;
}

std::optional<QString> currentLocaleName() { return state().currentLocale; }
quint64 localeRevision() { return state().revision; }

const LocalizedMessages& currentLocalizedMessages() {
  static const LocalizedMessages beforeAnyLoad;
  const State& s = state();
  return s.current ? *s.current : beforeAnyLoad;
}

void resetLocalisationForTests() {
  State& s = state();
  s.catalogue.reset();
  s.currentLocale.reset();
  s.current.reset();
}

}  // namespace tarvolen::l10n
