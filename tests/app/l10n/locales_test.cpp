// The four tables against each other, the texts that other parts of the application depend on, and the choice and
// matching of locale names.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "app/l10n/app_localizations.h"
#include "app/l10n/message_rows.h"
#include "app/l10n/messages.h"

namespace tarvolen::l10n {
namespace {

// Compares the message tables with each other as data, then follows the way from a locale tag to a
// text: the tag gives a canonical name, the name is matched to a table, and the accessors read
// whatever locale is current at the call. The loaded tables and the current name are shared by the
// whole process, so the fixture resets them around each test, and the order of loads within a test
// is part of what it checks. kColumns must keep the order of the text columns in kMessageRows, as
// the table checks pair the two by index.
const char* const kColumns[kTableLocaleCount] = {"en", "ja", "ru", "zh_CN"};
// The only keys with plural forms, in the English and Russian tables alike.
const QStringList kRelativeTime = {QStringLiteral("daysAgo"), QStringLiteral("hoursAgo"), QStringLiteral("minutesAgo"), QStringLiteral("monthsAgo"), QStringLiteral("yearsAgo")};

class LocalesTest : public ::testing::Test {
 protected:
  // Reset before as well as after, so that a locale loaded elsewhere in the same process cannot
  // change the result.
  void SetUp() override { resetLocalisationForTests(); }
  void TearDown() override { resetLocalisationForTests(); }
  // The result is not tied to the language asked for: it answers in the current locale, so a later
  // load changes what an earlier reference returns.
  static const LocalizedMessages& load(const char* language, std::optional<QString> country = std::nullopt) {
    return loadLocalizedMessages(LocaleTag{QString::fromLatin1(language), std::nullopt, std::move(country)});
  }
};

TEST_F(LocalesTest, EveryTableHoldsTheEnglishKeysWithTheirArityAndRealTranslations) {
  const LocaleMessageSet* en = findMessageSet(QStringLiteral("en"));
  ASSERT_NE(en, nullptr);
  // Texts the Japanese and Russian tables keep in English, and names no language translates.
  const std::set<QString> keptJa = {
      QStringLiteral("action_tun"), QStringLiteral("batteryOptimizationDesc"), QStringLiteral("createProfile"), QStringLiteral("excludeSsids"),
      QStringLiteral("excludeSsidsDesc"), QStringLiteral("ignoreBatteryOptimization"), QStringLiteral("locationPermission"),
      QStringLiteral("locationPermissionDesc"), QStringLiteral("locationPermissionRequired"), QStringLiteral("onDemand"), QStringLiteral("onDemandDesc"),
      QStringLiteral("prerequisites"), QStringLiteral("ruleActionGeositeDesc"), QStringLiteral("ssidsEmpty"), QStringLiteral("tun"), QStringLiteral("url"),
      QStringLiteral("locationPermissionGuide")};
  // Derived from the Japanese list: 17 keys, less one that Russian translates, plus two it keeps
  // in English, makes 18.
  std::set<QString> keptRu = keptJa;
  keptRu.erase(QStringLiteral("ruleActionGeositeDesc"));
  keptRu.insert({QStringLiteral("logcat"), QStringLiteral("userAgent")});
  const std::set<QString> technical = {QStringLiteral("url")};
  // A set drops duplicates, so a key listed twice above would show here as a smaller size.
  ASSERT_EQ(keptJa.size(), 17u);  // the 16 constants and the location guide
  ASSERT_EQ(keptRu.size(), 18u);

  // Starts at 1 because column 0 is English, the one the others are measured against.
  for (int column = 1; column < kTableLocaleCount; ++column) {
    const QString name = QString::fromLatin1(kColumns[column]);
    SCOPED_TRACE(name.toStdString());
    const LocaleMessageSet* set = findMessageSet(name);
    ASSERT_NE(set, nullptr);
    // Must stop the test on a difference: the loop below uses en->entry(key) without a null check.
    ASSERT_EQ(set->keys(), en->keys());
    const std::set<QString>& kept = column == 1 ? keptJa : column == 2 ? keptRu : technical;
    for (int i = 0; i < kMessageRowCount; ++i) {
      const MessageRow& row = kMessageRows[i];
      const QString key = QString::fromUtf16(row.key);
      const QString text = QString::fromUtf16(row.text[column]);
      ASSERT_FALSE(text.isEmpty()) << key.toStdString();
      const MessageEntry* entry = set->entry(key);
      ASSERT_NE(entry, nullptr);
      EXPECT_EQ(entry->arity(), en->entry(key)->arity()) << key.toStdString();
      // Plural forms only in Russian (and English) and only for the five relative-time keys.
      EXPECT_EQ(entry->plural(), column == 2 && kRelativeTime.contains(key)) << key.toStdString();
      // A text must hold exactly the slots its arity calls for: with arity 1 it has {0} and not
      // {1}, with arity 0 neither. A translation that lost its slot would silently drop the
      // argument.
      for (int a = 0; a < 2; ++a) {
        const QString slot = u'{' + QString::number(a) + u'}';
        EXPECT_EQ(text.contains(slot), a < row.arity) << key.toStdString() << " " << slot.toStdString();
      }
      const bool copied = text == QString::fromUtf16(row.text[0]);
      // Works in both directions. A text equal to the English one fails unless its key is listed,
      // and a listed key fails once it gets a translation, so the lists above have to be kept up
      // to date.
      EXPECT_EQ(copied, kept.contains(key)) << key.toStdString() << ": " << text.toStdString();
    }
  }
  // English is checked here because the loop over the columns leaves it out.
  for (const QString& key : en->keys()) EXPECT_EQ(en->entry(key)->plural(), kRelativeTime.contains(key));
}

// text is a function and not a ready string, because it may run only after the case's locale is
// loaded. A null country loads the language alone.
struct Case {
  const char* language;
  const char* country;
  std::function<QString(const LocalizedMessages&)> text;
  QString want;
};

TEST_F(LocalesTest, TheTextsOtherPartsDependOn) {
  auto yearsAgo = [](qint64 n) { return [n](const LocalizedMessages& m) { return m.yearsAgo(n); }; };
  // Ignores the accessor object and looks the key up in the current table, the way taken for keys
  // that are known only at run time.
  auto runtime = [](const char* key) {
    return [key](const LocalizedMessages&) { return lookupRuntimeKey(QString::fromLatin1(key)); };
  };
  std::vector<Case> cases;
  // Russian picks the form by the last digits. Numbers ending in 1 take the first form, those
  // ending in 2 to 4 the second, the rest the third; endings 11 to 14 also go to the third. So 21
  // and 101 belong here, while 111 is in the last group.
  for (qint64 n : {1, 21, 101}) cases.push_back({"ru", "RU", yearsAgo(n), QString::number(n) + QStringLiteral(" год назад")});
  for (qint64 n : {2, 3, 4, 22}) cases.push_back({"ru", "RU", yearsAgo(n), QString::number(n) + QStringLiteral(" года назад")});
  for (qint64 n : {0, 5, 11, 12, 14, 20, 111})
    cases.push_back({"ru", "RU", yearsAgo(n), QString::number(n) + QStringLiteral(" лет назад")});
  // entriesCount takes its number as text, so no plural form is chosen and 1 keeps the same noun
  // form as any other count.
  const std::vector<Case> fixed = {
      {"ru", "RU", [](auto& m) { return m.minutesAgo(3); }, QStringLiteral("3 минуты назад")},
      {"ru", "RU", [](auto& m) { return m.daysAgo(11); }, QStringLiteral("11 дней назад")},
      {"ru", "RU", [](auto& m) { return m.hoursAgo(1); }, QStringLiteral("1 час назад")},
      {"ru", "RU", [](auto& m) { return m.entriesCount(QStringLiteral("1")); }, QStringLiteral("1 записей")},
      {"ru", "RU", [](auto& m) { return m.details(QStringLiteral("узла")); }, QStringLiteral("Детали узла")},
      {"ru", "RU", [](auto& m) { return m.nullTip(QStringLiteral("Профили")); }, QStringLiteral("Профили пока отсутствуют")},
      {"ru", nullptr, runtime("en"), QStringLiteral("Английский")},
      {"ru", nullptr, runtime("ja"), QStringLiteral("Японский")},
      {"ru", nullptr, runtime("ru"), QStringLiteral("Русский")},
      {"ru", nullptr, runtime("zh_CN"), QStringLiteral("Упрощенный китайский")},
      {"ru", nullptr, [](auto& m) { return m.defaultText(); }, QStringLiteral("По умолчанию")},
      {"zh", "CN", [](auto& m) { return m.minutesAgo(1); }, QStringLiteral("1 分钟前")},
      {"zh", "CN", [](auto& m) { return m.minutesAgo(5); }, QStringLiteral("5 分钟前")},
      {"zh", "CN", [](auto& m) { return m.profileHasUpdate(); }, QStringLiteral("配置文件已经修改,是否关闭自动更新 ")},
      {"zh", "CN", [](auto& m) { return m.nullTip(QStringLiteral("代理")); }, QStringLiteral("暂无代理")},
      {"zh", "CN", [](auto& m) { return m.portTip(QStringLiteral("端口")); }, QStringLiteral("端口 必须在 1024 到 49151 之间")},
      {"zh", "CN", runtime("en"), QStringLiteral("英语")},
      {"zh", "CN", runtime("ja"), QStringLiteral("日语")},
      {"zh", "CN", runtime("ru"), QStringLiteral("俄语")},
      {"zh", "CN", runtime("zh_CN"), QStringLiteral("中文简体")},
      {"zh", "CN", [](auto& m) { return m.defaultText(); }, QStringLiteral("默认")},
      {"ja", "JP", yearsAgo(0), QStringLiteral("0年前")},
      {"ja", "JP", yearsAgo(1), QStringLiteral("1年前")},
      {"ja", "JP", [](auto& m) { return m.secondsCount(QStringLiteral("30")); }, QStringLiteral("30 秒")},
      {"ja", "JP", [](auto& m) { return m.minutesAgo(30); }, QStringLiteral("30分前")},
      {"ja", "JP", [](auto& m) { return m.pageIndicator(QStringLiteral("2"), QStringLiteral("7")); }, QStringLiteral("2 / 7 ページ")},
      {"ja", "JP", [](auto& m) { return m.trafficResetInHoursMinutes(QStringLiteral("3"), QStringLiteral("15")); },
       QStringLiteral("リセットまで 3時間 15分")},
      {"ja", "JP", [](auto& m) { return m.panelApiDiagnostic(QStringLiteral("E42"), QStringLiteral("詳細")); }, QStringLiteral("エラーコード：E42\n詳細")},
      {"ja", "JP", runtime("ja"), QStringLiteral("日本語")},
      {"ja", "JP", [](auto& m) { return m.action_tun(); }, QStringLiteral("TUN")},
  };
  cases.insert(cases.end(), fixed.begin(), fixed.end());
  for (const Case& c : cases) {
    // The load has to come before c.text(m), which reads the current locale.
    const LocalizedMessages& m = load(c.language, c.country ? std::optional(QString::fromLatin1(c.country)) : std::nullopt);
    EXPECT_EQ(c.text(m), c.want) << c.language << " " << c.want.toStdString();
  }
}

TEST_F(LocalesTest, EnglishCarriesTheTextsThePartsQuote) {
  const LocalizedMessages& m = load("en");
  // The accessors run while this list is built, so English must already be loaded at this point.
  const std::vector<std::pair<QString, QString>> quoted = {
      {m.goDownload(), QStringLiteral("Go to download")},
      {m.hasCacheChange(), QStringLiteral("Do you want to cache the changes?")},
      {m.tunnelMode(), QStringLiteral("Campus network mode")},
      {m.noLongerRemind(), QStringLiteral("Don't remind again")},
      {m.checkUpdate(), QStringLiteral("Check for updates")},
      {m.saveChanges(), QStringLiteral("Do you want to save the changes?")},
      {m.profileHasUpdate(), QStringLiteral("The profile has been modified. Do you want to disable auto update?")},
      {m.signUp(), QStringLiteral("Create account")},
      {m.defaultNameserver(), QStringLiteral("Default nameserver")},
  };
  for (const auto& [got, want] : quoted) EXPECT_EQ(got, want);
}

TEST_F(LocalesTest, LocaleNamesAndTheirMatches) {
  // The canonical name turns hyphens into underscores and raises a two-letter region, but leaves
  // the language's case alone; the short name lowers it, so "EN" gives "EN" and "en". Strings such
  // as "abcd", "x" and the empty one come back unchanged from both.
  struct Form {
    const char* name;
    const char* canonical;
    const char* shortName;
  } forms[] = {
      {"C", "en_ISO", "C"},           {"en-us", "en_US", "en"},        {"zh-cn", "zh_CN", "zh"},
      {"zh_Hans_CN", "zh_Hans_CN", "zh"}, {"ru", "ru", "ru"},          {"EN", "EN", "en"},
      {"fil-ph", "fil_PH", "fil"},    {"abcd", "abcd", "abcd"},        {"English", "English", "English"},
      {"zh-Hans", "zh_Hans", "zh"},   {"invalid", "invalid", "in"},    {"x", "x", "x"},
      {"de_DE", "de_DE", "de"},       {"", "", ""},
  };
  for (const Form& f : forms) {
    const QString name = QString::fromLatin1(f.name);
    EXPECT_EQ(canonicalLocaleName(name), QString::fromLatin1(f.canonical)) << f.name;
    EXPECT_EQ(shortLocaleName(name), QString::fromLatin1(f.shortName)) << f.name;
  }
  // The swap goes both ways, so a table registered under either the old or the new code is found
  // from the other.
  for (auto [a, b] : {std::pair{"iw", "he"}, {"in", "id"}, {"fil", "tl"}, {"no", "nb"}}) {
    EXPECT_EQ(swapLegacyLanguageCode(QString::fromLatin1(a)), QString::fromLatin1(b));
    EXPECT_EQ(swapLegacyLanguageCode(QString::fromLatin1(b)), QString::fromLatin1(a));
  }
  EXPECT_EQ(swapLegacyLanguageCode(QStringLiteral("ru")), u"ru");
  // The list is captured by value, since the returned function outlives the argument.
  auto in = [](QStringList known) { return [known](const QString& n) { return known.contains(n); }; };
  EXPECT_EQ(matchLocaleName(QStringLiteral("iw_IL"), in({QStringLiteral("he")})), u"he");  // the swap of the short form
  EXPECT_EQ(matchLocaleName(QStringLiteral("he"), in({QStringLiteral("iw")})), u"iw");
  EXPECT_EQ(matchLocaleName(QStringLiteral("in"), in({QStringLiteral("id")})), u"id");
  // Two steps lead here: "invalid" shortens to "in", and "in" swaps to "id".
  EXPECT_EQ(matchLocaleName(QStringLiteral("invalid"), in({QStringLiteral("id")})), u"id");
  EXPECT_EQ(matchLocaleName(QStringLiteral("en-us"), in({QStringLiteral("en"), QStringLiteral("en_US")})), u"en_US");  // canonical before short
  // The full name and its short form "zh" are both unknown. The middle part is not dropped to try
  // "zh_CN", so there is no match.
  EXPECT_EQ(matchLocaleName(QStringLiteral("zh_Hans_CN"), in({QStringLiteral("zh_CN")})), std::nullopt);
}

TEST_F(LocalesTest, LoadingRegistersTheMatchedTableAndKeepsTheLoadedName) {
  // No supported locale yet: nothing registered, every text its call-site default.
  for (const char* name : {"zh_Hans_CN", "de_DE"}) {
    loadLocalizedMessages(LocaleTag{QString::fromLatin1(name), std::nullopt, std::nullopt});
    // The name asked for becomes current even though no table matches it, so a set name does not
    // prove that texts are translated.
    EXPECT_EQ(currentLocaleName(), QString::fromLatin1(name));
    EXPECT_EQ(messageFor(QStringLiteral("x"), QStringLiteral("retry")), u"x");
    EXPECT_EQ(currentLocalizedMessages().yearsAgo(2), u"2 years ago");
  }
  const LocalizedMessages& ru = load("ru", QStringLiteral("RU"));
  EXPECT_EQ(currentLocaleName(), u"ru_RU");
  EXPECT_EQ(ru.retry(), u"Повторить");
  EXPECT_EQ(ru.hoursAgo(24), u"24 часа назад");
  // A key missing from the table comes back as itself.
  EXPECT_EQ(lookupRuntimeKey(QStringLiteral("action_fly")), u"action_fly");
  EXPECT_EQ(lookupRuntimeKey(QStringLiteral("action_start")), u"Запуск/Остановка");

  load("zh-cn");
  EXPECT_EQ(currentLocaleName(), u"zh_CN");
  EXPECT_EQ(currentLocalizedMessages().retry(), u"重试");
  load("en", QStringLiteral("US"));
  EXPECT_EQ(ru.retry(), u"Retry");  // an older accessor follows the current locale
  // Three tables are registered by now, but an unmatched name borrows from none of them: the
  // accessor gives its call-site text, and the run-time lookup gives the bare key.
  for (const char* name : {"zh_Hans_CN", "de_DE"}) {
    loadLocalizedMessages(LocaleTag{QString::fromLatin1(name), std::nullopt, std::nullopt});
    EXPECT_EQ(ru.retry(), u"Retry");
    EXPECT_EQ(lookupRuntimeKey(QStringLiteral("ru")), u"ru");
  }
  // A Russian name the table is not registered under, after the table is: its short form finds it.
  loadLocalizedMessages(LocaleTag{QStringLiteral("ru-by"), std::nullopt, std::nullopt});
  EXPECT_EQ(currentLocaleName(), u"ru_BY");
  // 5 takes the third Russian form, which shows that the table's plural forms are used and not the
  // English default.
  EXPECT_EQ(ru.minutesAgo(5), u"5 минут назад");
}

TEST_F(LocalesTest, TheViewRootSettlesOnASupportedLocale) {
  // setting is the user's own choice, if there is one, and system the platform's list in order of
  // preference. An unsupported setting does not lead straight to English: "de" with fr-FR and
  // ja-JP passes over French and settles on Japanese. English is the answer when nothing matches.
  struct Choice {
    std::optional<QString> setting;
    QStringList system;
    QString want;
  } choices[] = {
      {std::nullopt, {QStringLiteral("de_DE"), QStringLiteral("ru_RU")}, QStringLiteral("ru")},
      {std::nullopt, {QStringLiteral("zh-TW")}, QStringLiteral("zh_CN")},
      {std::nullopt, {QStringLiteral("de-DE"), QStringLiteral("fr")}, QStringLiteral("en")},
      {std::nullopt, {}, QStringLiteral("en")},
      {QStringLiteral("ja"), {QStringLiteral("ru-RU")}, QStringLiteral("ja")},
      {QStringLiteral("zh"), {QStringLiteral("en-US")}, QStringLiteral("zh_CN")},
      {QStringLiteral("de"), {QStringLiteral("fr-FR"), QStringLiteral("ja-JP")}, QStringLiteral("ja")},
      {std::nullopt, {QStringLiteral("EN-GB")}, QStringLiteral("en")},
  };
  for (const Choice& c : choices) {
    std::optional<LocaleTag> preferred;
    if (c.setting) preferred = LocaleTag{*c.setting, std::nullopt, std::nullopt};
    const LocaleTag chosen = supportedLocaleFor(preferred, c.system);
    EXPECT_EQ(localeNameOf(chosen), c.want) << c.system.join(u',').toStdString();
    // The chosen name must fit a table exactly, because findMessageSet does no shortening.
    EXPECT_NE(findMessageSet(localeNameOf(chosen)), nullptr);
  }
}

}  // namespace
}  // namespace tarvolen::l10n
