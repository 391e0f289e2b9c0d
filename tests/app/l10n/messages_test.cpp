/*
 * Pins down the English table's size and order, then the lookup built on it: which name becomes
 * current, which table it finds, and what is shown when it finds none. A text goes from the table,
 * or from the default given at the call, through the plural choice and the filling of its slots.
 * Tables and current name are state of the whole process, so the fixture resets them around each
 * test and the sequence of loads inside a test matters.
 */
#include <gtest/gtest.h>

#include "app/l10n/app_localizations.h"
#include "app/l10n/message_rows.h"
#include "app/l10n/messages.h"

namespace tarvolen::l10n {
namespace {

class MessagesTest : public ::testing::Test {
 protected:
  void SetUp() override { resetLocalisationForTests(); }
  void TearDown() override { resetLocalisationForTests(); }
  static LocaleTag tag(QString language, std::optional<QString> country = std::nullopt) {
    return LocaleTag{std::move(language), std::nullopt, std::move(country)};
  }
};

TEST_F(MessagesTest, EnglishTableShape) {
  const LocaleMessageSet* en = findMessageSet(QStringLiteral("en"));
  ASSERT_NE(en, nullptr);
  // Two for the providers page's upload (a file outside the home, a file not UTF-8), one for rule content that
  // the kernel would cut at a comma or a line break, one for the pushed account pages' Back, five for the title
  // bar's and a sheet's buttons, one for the controller's address with its secret.
  ASSERT_EQ(en->keys().size(), 930);
  int parameterised = 0, plural = 0;
  for (qsizetype i = 0; i < en->keys().size(); ++i) {
    // Neighbours are compared strictly, so this rules out duplicate keys as well as a wrong order.
    if (i > 0) {
      EXPECT_LT(en->keys()[i - 1], en->keys()[i]) << "code-point order at " << i;
    }
    const MessageEntry* e = en->entry(en->keys()[i]);
    ASSERT_NE(e, nullptr);
    if (e->arity() > 0) ++parameterised;
    if (e->plural()) ++plural;
    // Only texts without parameters can be called with no arguments; the others are just counted.
    if (e->arity() == 0) {
      EXPECT_FALSE((*e)().isEmpty()) << en->keys()[i].toStdString();
    }
  }
  // Exact counts: a text that gains or loses its parameters changes them, and the number here must
  // follow.
  EXPECT_EQ(parameterised, 41);
  EXPECT_EQ(plural, 5);
  // Capital letters sort before small ones, a key before its extensions.
  EXPECT_LT(en->keys().indexOf(u"addSsid"), en->keys().indexOf(u"addedRules"));
  EXPECT_LT(en->keys().indexOf(u"action"), en->keys().indexOf(u"action_mode"));
  // The same set on every request.
  EXPECT_EQ(findMessageSet(QStringLiteral("en")), en);
  // This lookup takes exact table names only. Ignoring case and trying shorter forms belong to the
  // name matching, not here.
  EXPECT_EQ(findMessageSet(QStringLiteral("EN")), nullptr);
  EXPECT_EQ(findMessageSet(QStringLiteral("zh")), nullptr);
}

TEST_F(MessagesTest, BeforeAnyLoadTheCallSiteTextShowsAndEnUsBecomesCurrent) {
  // Must come first, since the next line's call makes en_US current as a side effect.
  EXPECT_FALSE(currentLocaleName());
  EXPECT_EQ(currentLocalizedMessages().retry(), u"Retry");
  EXPECT_EQ(currentLocaleName(), u"en_US");
  EXPECT_EQ(messageFor(QStringLiteral("call site"), QStringLiteral("retry")), u"call site");  // no catalogue yet
}

TEST_F(MessagesTest, LocalesBecomeCurrentAndFallBackToEnglish) {
  const LocalizedMessages& ja = loadLocalizedMessages(tag(QStringLiteral("ja"), QStringLiteral("JP")));
  EXPECT_EQ(currentLocaleName(), u"ja_JP");
  // No table is called ja_JP; the name reaches "ja" through its short form.
  EXPECT_TRUE(installLocale(QStringLiteral("ja_JP")));
  EXPECT_EQ(ja.preferencesReadFailed(), u"ローカル設定を読み込めませんでした");
  EXPECT_EQ(ja.daysAgo(3), u"3日前");

  loadLocalizedMessages(tag(QStringLiteral("zh")));
  EXPECT_EQ(currentLocaleName(), u"zh");
  EXPECT_FALSE(installLocale(QStringLiteral("zh")));  // only zh_CN is registered
  // The default is shown, not the Japanese text, although that table is still registered.
  EXPECT_EQ(messageFor(QStringLiteral("x"), QStringLiteral("retry")), u"x");

  loadLocalizedMessages(tag(QStringLiteral("zh"), QStringLiteral("CN")));
  EXPECT_EQ(currentLocaleName(), u"zh_CN");
  EXPECT_EQ(messageFor(QStringLiteral("x"), QStringLiteral("retry")), u"重试");

  EXPECT_TRUE(installLocale(QStringLiteral("en-us")));
  EXPECT_EQ(canonicalLocaleName(QStringLiteral("en-us")), u"en_US");
  loadLocalizedMessages(tag(QStringLiteral("en"), QStringLiteral("US")));
  EXPECT_EQ(messageFor(QStringLiteral("x"), QStringLiteral("retry")), u"Retry");

  loadLocalizedMessages(tag(QStringLiteral("fr"), QStringLiteral("FR")));
  // English is registered by now, yet an unmatched locale falls back to the text given at the call
  // and not to the English table.
  EXPECT_EQ(messageFor(QStringLiteral("x"), QStringLiteral("retry")), u"x");
  loadLocalizedMessages(tag(QStringLiteral("en")));
  EXPECT_EQ(messageFor(QStringLiteral("x"), QStringLiteral("retry")), u"Retry");

  // LANG=C gives "en_ISO", which finds English through its short form.
  loadLocalizedMessages(tag(QStringLiteral("C")));
  EXPECT_EQ(currentLocaleName(), u"en_ISO");
  EXPECT_EQ(messageFor(QStringLiteral("x"), QStringLiteral("retry")), u"Retry");
  // A country present but empty gives the language alone.
  EXPECT_EQ(localeNameOf(tag(QStringLiteral("ja"), QString())), u"ja");
  // Language, script and country are joined by underscores in that order.
  EXPECT_EQ(localeNameOf(LocaleTag{QStringLiteral("zh"), QStringLiteral("Hans"), QStringLiteral("CN")}),
            u"zh_Hans_CN");
}

// Without a default text messageFor returns the key itself, so a missing computed key stays
// visible as its own name.
TEST_F(MessagesTest, ComputedKeysShowTheKeyWhenMissing) {
  loadLocalizedMessages(tag(QStringLiteral("en")));
  EXPECT_EQ(messageFor(QStringLiteral("action_view")), u"Show/Hide");
  EXPECT_EQ(messageFor(QStringLiteral("action_fly")), u"action_fly");
  EXPECT_EQ(messageFor(QStringLiteral("zh_CN")), u"Simplified Chinese");
  EXPECT_EQ(messageFor(QStringLiteral("tonalSpotScheme")), u"TonalSpot");
}

TEST_F(MessagesTest, ParameterisedAndPluralTexts) {
  const LocalizedMessages& m = loadLocalizedMessages(tag(QStringLiteral("en")));
  EXPECT_EQ(m.daysAgo(1), u"1 day ago");
  EXPECT_EQ(m.daysAgo(0), u"0 days ago");
  EXPECT_EQ(m.daysAgo(2), u"2 days ago");
  // The four empty arguments are forms that are not supplied; 1.0 counts as a whole one, while 1.5
  // below takes the last form.
  EXPECT_EQ(lookupPluralMessage(1.0, {}, {}, {}, {}, QStringLiteral("1 day ago"), QStringLiteral("n days ago")),
            u"1 day ago");
  EXPECT_EQ(lookupPluralMessage(1.5, {}, {}, {}, {}, QStringLiteral("one"), QStringLiteral("other")), u"other");
  EXPECT_EQ(m.pageIndicator(QStringLiteral("2"), QStringLiteral("5")), u"Page 2 of 5");
  // The count is passed as text, so no plural choice is made.
  EXPECT_EQ(m.entriesCount(QStringLiteral("1")), u"1 entries");
  EXPECT_EQ(m.panelApiDiagnostic(QStringLiteral("E1"), QStringLiteral("d")), u"Error code: E1\nd");
  EXPECT_EQ(m.locationPermissionGuide(QStringLiteral("App")),
            u"1. Open System Settings > Privacy & Security\n2. Choose Location Services\n3. Find and check App in "
            u"the right list\n\nAfter completing the setup, return to the app and use it normally. Thank you for "
            u"your cooperation.");
  EXPECT_EQ(m.geoUpdating(QStringLiteral("GeoIP")), u"Updating GeoIP...");
  EXPECT_EQ(m.panelSectionLoading(QStringLiteral("plans")), u"Loading plans\u2026");
  EXPECT_EQ(m.connectivity(), u"Connectivity\uff1a");
  // An argument that looks like a placeholder is written as it stands.
  EXPECT_EQ(m.deleteTip(QStringLiteral("{1}")), u"Are you sure you want to delete the current {1}?");
}

TEST_F(MessagesTest, PluralRules) {
  // n is a double because fractions count: in Russian 2 would be few, but 2.5 is other. 22 is few
  // and 12 is many, so the last digit alone does not decide. Japanese and Chinese give other even
  // for 1, and en_US follows the rule of its language.
  struct Case {
    const char* locale;
    double n;
    PluralCategory want;
  } cases[] = {
      {"en", 1, PluralCategory::one},      {"en", 0, PluralCategory::other}, {"en_US", 1.0, PluralCategory::one},
      {"en", 1.5, PluralCategory::other},  {"ru", 1, PluralCategory::one},   {"ru", 11, PluralCategory::many},
      {"ru", 22, PluralCategory::few},     {"ru", 12, PluralCategory::many}, {"ru", 5, PluralCategory::many},
      {"ru", 101, PluralCategory::one},    {"ru", 2.5, PluralCategory::other}, {"ja", 1, PluralCategory::other},
      {"zh_CN", 1, PluralCategory::other},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pluralCategory(QString::fromLatin1(c.locale), c.n), c.want) << c.locale << " " << c.n;
}

}  // namespace
}  // namespace tarvolen::l10n
