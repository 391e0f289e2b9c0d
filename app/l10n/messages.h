// The locale registry, the message sets of the four locales and the lookup behind every getter. Everything here
// runs on the UI thread; the catalogue and the current locale are process-wide.
#pragma once

#include <functional>
#include <optional>

#include <QHash>
#include <QString>
#include <QStringList>

namespace tarvolen::l10n {

class LocalizedMessages;

// A locale as the toolkit gives it: a language code, optionally a script and a country code (an empty country is
// "present but empty").
struct LocaleTag {
  QString languageCode;
  std::optional<QString> scriptCode;
  std::optional<QString> countryCode;
};

// One table entry: a fixed text, or a text built from one or two arguments, or a choice of plural forms.
class MessageEntry {
 public:
  MessageEntry(int arity, bool plural, QString text);
  QString operator()(const QStringList& arguments = {}) const;
  int arity() const { return arity_; }
  bool plural() const { return !forms_.isEmpty(); }

 private:
  int arity_;
  QString text_;
  QStringList forms_;  // plural only: other; one, other; or one, few, many, other
};

// The messages of one locale, built once at its first request.
class LocaleMessageSet {
 public:
  LocaleMessageSet(QString name, int column);
  const QString& name() const { return name_; }
  const MessageEntry* entry(const QString& key) const;
  // Keys with an entry, in table order.
  const QStringList& keys() const { return keys_; }

 private:
  QString name_;
  QHash<QString, MessageEntry> table_;
  QStringList keys_;
};

// The registry, in order: "en", "ja", "ru", "zh_CN".
const QStringList& localeLoaderNames();
// "C" gives "en_ISO"; a name under 5 characters stays; otherwise a "-" or "_" at index 2 (else 3) becomes "_" and
// the part after it is upper-cased when it has at most 3 characters (zh-cn gives zh_CN; zh_Hans_CN stays).
QString canonicalLocaleName(const QString& name);
// The part before the separator in lower case ("invalid" gives "in"); without a separator a name of at most 3
// characters lower-cased, a longer one unchanged.
QString shortLocaleName(const QString& name);
// iw/he, fil/tl, id/in and no/nb exchanged; any other name unchanged.
QString swapLegacyLanguageCode(const QString& name);
// The first name `known` accepts of: the name, its canonical form, its short form, its legacy swap, the swap of the
// short form, the swap of the canonical form.
std::optional<QString> matchLocaleName(const QString& name, const std::function<bool(const QString&)>& known);

// The set of "en", "ja", "ru" or "zh_CN" (exact, case-sensitive), else none.
const LocaleMessageSet* findMessageSet(const QString& name);
const MessageEntry* messageEntryFor(const LocaleMessageSet& set, const QString& key);
// True when the name matches a registered locale, whose set is then installed.
bool installLocale(const QString& name);
bool hasMessagesFor(const QString& name);

// The text of `key` in the current locale, else `defaultText`; an empty key looks up the default text itself.
QString messageFor(const QString& defaultText, const QString& key = {}, const QStringList& arguments = {});
// With a key: its entry's text when found. Otherwise the form chosen for `count` by the current locale's rules.
QString lookupPluralMessage(double count, const QStringList& arguments, const std::optional<QString>& few,
                            const std::optional<QString>& many, const QString& key, const QString& one,
                            const QString& other);

// A key composed at run time ("action_" + an action name, a locale name, a scheme variant + "Scheme"): its text in
// the current locale, else the key itself.
QString lookupRuntimeKey(const QString& keyText);

enum class PluralCategory { zero, one, two, few, many, other };
// CLDR plural category of `count` for a locale name (its language decides); other for languages without rules.
PluralCategory pluralCategory(const QString& localeName, double count);

// The name a load makes current: the language alone when the country is present and empty, else the codes present
// joined by "_".
QString localeNameOf(const LocaleTag& locale);
// Installs the locale (when supported), makes its canonical name current and gives the new accessor.
const LocalizedMessages& loadLocalizedMessages(const LocaleTag& locale);
// The supported locale the view root loads: the preferred one (the language setting) when its language is en, ja,
// ru or zh, else the first system UI language ("de-DE", "ru_RU") with such a language, else English. Chinese is
// always zh_CN.
LocaleTag supportedLocaleFor(const std::optional<LocaleTag>& preferred, const QStringList& systemLanguages);
// Unset until the first load or lookup.
std::optional<QString> currentLocaleName();
// Counts the loads, so that views know when to fetch their texts again.
quint64 localeRevision();

// Tests only: back to the state at process start (no catalogue, no current locale). Sets stay built.
void resetLocalisationForTests();

}  // namespace tarvolen::l10n
