/*
 * Turns message keys into text in the current locale. Loading a locale canonicalises its name,
 * installs the matching set into the catalogue and makes the name current. Lookups then match that
 * name against the installed sets and fall back to the caller's default text when no set or entry
 * is found. Sets are built from the generated rows on first request and outlive the catalogue,
 * which only points at them. Plural forms are picked by the rules of the current locale, so the
 * same entry can read differently after another load.
 */
#include "app/l10n/messages.h"

#include <cmath>
#include <map>
#include <memory>
#include <utility>

#include "app/l10n/app_localizations.h"
#include "app/l10n/message_rows.h"

namespace tarvolen::l10n {
namespace {

// The order must equal the column order of MessageRow::text, because findMessageSet uses the index
// in this list as the column. A swap here would put one language's texts under another's name.
const QStringList kLocaleNames = {QStringLiteral("en"), QStringLiteral("ja"), QStringLiteral("ru"),
                                  QStringLiteral("zh_CN")};

// The pointers do not own their sets: findMessageSet keeps those in a static map, so dropping a
// catalogue leaves them valid. The cached pair remembers the last name looked up, with a null set
// when the name matched nothing.
struct Catalogue {
  std::map<QString, const LocaleMessageSet*> sets;
  std::optional<QString> cachedName;
  const LocaleMessageSet* cachedSet = nullptr;
};

// The catalogue stays null until a locale name first matches, and currentLocale stays unset until
// a load or a lookup. Both cases have to be handled by code that reads the state directly.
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

// Replaces one-digit placeholders in a single pass, so braces inside an argument are not expanded
// again. A placeholder without an argument stays as written: "{0} of {1}" with only "3" gives "3
// of {1}".
QString fill(const QString& text, const QStringList& arguments) {
  if (arguments.isEmpty() || !text.contains(u'{')) return text;
  QString out;
  out.reserve(text.size() + 16);
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (text[i] == u'{' && i + 2 < text.size() && text[i + 2] == u'}' && text[i + 1].isDigit()) {
      const int n = text[i + 1].digitValue();
      if (n < arguments.size()) {
        out += arguments[n];
        // Two here and one from the loop step past the three characters of the placeholder.
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// The index of the separator ("-" or "_" at index 2, else at index 3), or -1.
qsizetype localeSeparator(const QString& name) {
  auto isSeparator = [](QChar c) { return c == u'-' || c == u'_'; };
  if (name.size() >= 3 && isSeparator(name[2])) return 2;
  if (name.size() >= 4 && isSeparator(name[3])) return 3;
  return -1;
}

// Fails for NaN, infinities and fractions and then leaves `whole` untouched. The bound of 9e15
// lies below 2^53, where a double still holds every whole number exactly, and it keeps the cast
// within range.
bool wholeNumber(double count, long long& whole) {
  if (!std::isfinite(count) || count != std::floor(count) || std::fabs(count) > 9e15) return false;
  whole = static_cast<long long>(count);
  return true;
}

}  // namespace

MessageEntry::MessageEntry(int arity, bool plural, QString text) : arity_(arity), text_(std::move(text)) {
  if (plural) {
    // Splits the member because the parameter has been moved from. A split yields at least one
    // part, so an empty forms_ reliably means "not plural".
    forms_ = text_.split(QStringLiteral("||"));
  }
}

// The count is read from the first argument, not passed separately. If that argument is absent or
// not a plain number, the last form, other, is used.
QString MessageEntry::operator()(const QStringList& arguments) const {
  if (forms_.isEmpty()) return fill(text_, arguments);
  if (forms_.size() == 1) return fill(forms_[0], arguments);
  // The form is chosen before any text is built: one, (few, many,) other.
  bool ok = false;
  const double count = arguments.value(0).toDouble(&ok);
  const qsizetype other = forms_.size() - 1;
  qsizetype index = other;
  long long whole = 0;
  // Exactly 1 takes the first form in each locale, even one without plural rules.
  if (ok && wholeNumber(count, whole) && whole == 1) {
    index = 0;
  } else if (ok) {
    // Few and many have their own forms only in a list of four. In Russian, 3 takes index 1, 5
    // takes index 2 and 1.5 takes index 3; with two forms, few and many fall to the last.
    switch (pluralCategory(state().currentLocale.value_or(QStringLiteral("en_US")), count)) {
      case PluralCategory::one: index = 0; break;
      case PluralCategory::few: index = forms_.size() == 4 ? 1 : other; break;
      case PluralCategory::many: index = forms_.size() == 4 ? 2 : other; break;
      default: break;
    }
  }
  return fill(forms_[index], arguments);
}

LocaleMessageSet::LocaleMessageSet(QString name, int column) : name_(std::move(name)) {
  for (int i = 0; i < kMessageRowCount; ++i) {
    const MessageRow& row = kMessageRows[i];
    const QString text = QString::fromUtf16(row.text[column]);
    // A key skipped here has no entry, so a lookup in this locale shows the caller's default text.
    if (text.isEmpty()) continue;
    const QString key = QString::fromUtf16(row.key);
    // Japanese and Chinese give their count keys one form: those entries are plain joins.
    const bool plural = row.plural && text.contains(QStringLiteral("||"));
    table_.insert(key, MessageEntry(row.arity, plural, text));
    keys_.push_back(key);
  }
}

// The pointer leads into the set's own table, which is not changed after construction, so it holds
// as long as the set does.
const MessageEntry* LocaleMessageSet::entry(const QString& key) const {
  auto it = table_.constFind(key);
  return it == table_.cend() ? nullptr : &it.value();
}

const QStringList& localeLoaderNames() { return kLocaleNames; }

// The case of the language part is kept: "ZH-cn" gives "ZH_CN". "en_ISO" matters to a load, since
// its short form "en" is a registered name.
QString canonicalLocaleName(const QString& name) {
  if (name == u"C") return QStringLiteral("en_ISO");
  if (name.size() < 5) return name;
  const qsizetype sep = localeSeparator(name);
  if (sep < 0) return name;
  const QString after = name.mid(sep + 1);
  return name.left(sep) + u'_' + (after.size() <= 3 ? after.toUpper() : after);
}

QString shortLocaleName(const QString& name) {
  if (name == u"invalid") return QStringLiteral("in");
  if (name.size() < 2) return name;
  const qsizetype sep = localeSeparator(name);
  if (sep >= 0) return name.left(sep).toLower();
  return name.size() > 3 ? name : name.toLower();
}

QString swapLegacyLanguageCode(const QString& name) {
  static const std::pair<const char16_t*, const char16_t*> kSwaps[] = {
      {u"iw", u"he"}, {u"fil", u"tl"}, {u"id", u"in"}, {u"no", u"nb"}};
  for (const auto& [a, b] : kSwaps) {
    if (name == a) return QString::fromUtf16(b);
    if (name == b) return QString::fromUtf16(a);
  }
  return name;
}

// "ru_RU" is accepted through its short form "ru". "zh_TW" finds nothing in the registry, because
// its short form "zh" is not registered and has no swap.
std::optional<QString> matchLocaleName(const QString& name, const std::function<bool(const QString&)>& known) {
  if (known(name)) return name;
  const QString canonical = canonicalLocaleName(name);
  const QString shortName = shortLocaleName(name);
  for (const QString& candidate : {canonical, shortName, swapLegacyLanguageCode(name), swapLegacyLanguageCode(shortName),
                                   swapLegacyLanguageCode(canonical)}) {
    if (known(candidate)) return candidate;
  }
  return std::nullopt;
}

const LocaleMessageSet* findMessageSet(const QString& name) {
  static std::map<QString, std::unique_ptr<LocaleMessageSet>> sets;
  const qsizetype column = kLocaleNames.indexOf(name);
  // Checked before the map is touched, so unknown names leave no empty slots behind.
  if (column < 0) return nullptr;
  auto& slot = sets[name];
  if (!slot) slot = std::make_unique<LocaleMessageSet>(name, static_cast<int>(column));
  return slot.get();
}

const MessageEntry* messageEntryFor(const LocaleMessageSet& set, const QString& key) { return set.entry(key); }

bool installLocale(const QString& name) {
  const auto matched = matchLocaleName(name, [](const QString& n) { return kLocaleNames.contains(n); });
  if (!matched) return false;
  State& s = state();
  if (!s.catalogue) s.catalogue = std::make_unique<Catalogue>();
  Catalogue& c = *s.catalogue;
  // A set already installed is kept, together with the cached lookup.
  if (c.sets.contains(*matched)) return true;
  const QString canonical = canonicalLocaleName(*matched);
  const auto found = matchLocaleName(canonical, [](const QString& n) { return findMessageSet(n) != nullptr; });
  if (!found) return true;
  const LocaleMessageSet* set = findMessageSet(*found);
  c.sets[*matched] = set;
  c.sets[canonical] = set;
  if (c.cachedName == *matched) {
    c.cachedName.reset();
    c.cachedSet = nullptr;
  }
  return true;
}

bool hasMessagesFor(const QString& name) { return findMessageSet(name) != nullptr; }

namespace {
// Writes en_US into the state when no locale is current, so a mere lookup changes what
// currentLocaleName() returns. Matching runs over installed sets only: en_US finds nothing while
// just "ja" is installed.
const LocaleMessageSet* currentSet() {
  State& s = state();
  if (!s.currentLocale) s.currentLocale = QStringLiteral("en_US");
  if (!s.catalogue) return nullptr;
  Catalogue& c = *s.catalogue;
  if (c.cachedName != s.currentLocale) {
    const auto matched = matchLocaleName(*s.currentLocale, [&](const QString& n) { return c.sets.contains(n); });
    // An unmatched name is not in the map either, so the search ends at end() and the miss is
    // cached as null.
    auto it = c.sets.find(matched.value_or(*s.currentLocale));
    c.cachedName = s.currentLocale;
    c.cachedSet = it == c.sets.end() ? nullptr : it->second;
  }
  return c.cachedSet;
}
}  // namespace

// The default text is returned as it came; `arguments` are filled only into an entry's text. A
// caller whose default holds values must therefore pass it already built.
QString messageFor(const QString& defaultText, const QString& key, const QStringList& arguments) {
  const LocaleMessageSet* set = currentSet();
  if (!set) return defaultText;
  const MessageEntry* entry = set->entry(key.isEmpty() ? defaultText : key);
  if (!entry) return defaultText;
  return (*entry)(arguments);
}

QString lookupRuntimeKey(const QString& keyText) { return messageFor(keyText, keyText); }

QString lookupPluralMessage(double count, const QStringList& arguments, const std::optional<QString>& few,
                            const std::optional<QString>& many, const QString& key, const QString& one,
                            const QString& other) {
  if (!key.isEmpty()) {
    if (const LocaleMessageSet* set = currentSet()) {
      // The entry picks its form from the first of `arguments`, not from `count`, so the two must
      // agree.
      if (const MessageEntry* entry = set->entry(key)) return (*entry)(arguments);
    }
  }
  long long whole = 0;
  if (wholeNumber(count, whole) && whole == 1) return one;
  // With an empty key currentSet() has not run, so the locale may still be unset here.
  const QString locale = state().currentLocale.value_or(QStringLiteral("en_US"));
  switch (pluralCategory(locale, count)) {
    case PluralCategory::one: return one;
    case PluralCategory::few: return few.value_or(other);
    case PluralCategory::many: return many.value_or(other);
    default: return other;
  }
}

namespace {
// Japanese, Chinese and unknown languages all come under none.
enum class PluralRules { english, russian, none };

// The rules of a locale name, kept for the last name asked (the current locale, nearly always).
PluralRules pluralRulesFor(const QString& localeName) {
  static QString lastName;
  static PluralRules lastRules = PluralRules::none;
  static bool cached = false;
  if (cached && lastName == localeName) return lastRules;
  const auto matched =
      matchLocaleName(localeName, [](const QString& n) { return n == u"en" || n == u"ru"; });
  lastName = localeName;
  lastRules = !matched ? PluralRules::none : *matched == u"en" ? PluralRules::english : PluralRules::russian;
  cached = true;
  return lastRules;
}
}  // namespace

// Russian looks at the last digits: 1 and 21 are one, 3 and 22 are few, 0, 5, 11 and 12 are many,
// and 1.5 is other. English gives one for 1 alone, so -1 is other.
PluralCategory pluralCategory(const QString& localeName, double count) {
  long long n = 0;
  const bool integer = wholeNumber(count, n);
  switch (pluralRulesFor(localeName)) {
    case PluralRules::english:
      return integer && n == 1 ? PluralCategory::one : PluralCategory::other;
    case PluralRules::russian: {
      if (!integer) return PluralCategory::other;
      // The sign is dropped first because % keeps it in C++, and negative remainders would miss
      // the tests for one and few.
      const long long i = n < 0 ? -n : n;
      const long long m10 = i % 10, m100 = i % 100;
      if (m10 == 1 && m100 != 11) return PluralCategory::one;
      if (m10 >= 2 && m10 <= 4 && !(m100 >= 12 && m100 <= 14)) return PluralCategory::few;
      return PluralCategory::many;
    }
    case PluralRules::none:
      break;
  }
  return PluralCategory::other;
}

QString localeNameOf(const LocaleTag& locale) {
  // This also drops a script code, since it returns before the parts are gathered.
  if (locale.countryCode && locale.countryCode->isEmpty()) return locale.languageCode;
  QStringList parts{locale.languageCode};
  if (locale.scriptCode && !locale.scriptCode->isEmpty()) parts << *locale.scriptCode;
  if (locale.countryCode) parts << *locale.countryCode;
  return parts.join(u'_');
}

// The name becomes current even when no set matches it; lookups then give default texts. The
// accessor of the previous load is destroyed, so references to it must not be kept past this call.
const LocalizedMessages& loadLocalizedMessages(const LocaleTag& locale) {
  const QString name = canonicalLocaleName(localeNameOf(locale));
  installLocale(name);
  State& s = state();
  s.currentLocale = name;
  s.current = std::make_unique<LocalizedMessages>();
  ++s.revision;
  return *s.current;
}

LocaleTag supportedLocaleFor(const std::optional<LocaleTag>& preferred, const QStringList& systemLanguages) {
  auto supported = [](const QString& language) -> std::optional<LocaleTag> {
    const QString code = language.toLower();
    // The country is needed: only zh_CN is registered, and "zh" alone would match no set.
    if (code == u"zh") return LocaleTag{code, std::nullopt, QStringLiteral("CN")};
    if (code == u"en" || code == u"ja" || code == u"ru") return LocaleTag{code, std::nullopt, std::nullopt};
    return std::nullopt;
  };
  if (preferred) {
    if (auto tag = supported(preferred->languageCode)) return *tag;
  }
  for (const QString& name : systemLanguages) {
    // Works on a copy because replace() changes the string in place.
    const QString language = QString(name).replace(u'-', u'_').section(u'_', 0, 0);
    if (auto tag = supported(language)) return *tag;
  }
  return LocaleTag{QStringLiteral("en"), std::nullopt, std::nullopt};
}

std::optional<QString> currentLocaleName() { return state().currentLocale; }
quint64 localeRevision() { return state().revision; }

// The reference lasts until the next load or reset, except for the static object given while
// nothing is loaded.
const LocalizedMessages& currentLocalizedMessages() {
  static const LocalizedMessages beforeAnyLoad;
  const State& s = state();
  return s.current ? *s.current : beforeAnyLoad;
}

// The revision is left alone, so it does not return to a value a view may have stored.
void resetLocalisationForTests() {
  State& s = state();
  s.catalogue.reset();
  s.currentLocale.reset();
  s.current.reset();
}

}  // namespace tarvolen::l10n
