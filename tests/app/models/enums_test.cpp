/*
 * Pins the text forms of the enumerations and the parsers that read them back, then the order and
 * matching of the supported locales. One value can have several texts: its member name, its JSON
 * text and, for rule actions, the keyword used in rule lines. The general reader takes the exact
 * JSON text only, while group types and geo resources have more tolerant parsers of their own.
 */
#include "app/models/enums.h"
#include <vector>

#include <gtest/gtest.h>

#include "tests/app/models/test_support.h"

#include "app/models/locale.h"

namespace tarvolen::models {
namespace {

TEST(Enumerations, TextFormsAndJsonTexts) {
  EXPECT_EQ(enumText(Mode::rule), "Mode.rule");
  EXPECT_EQ(enumText(QueryTag::proxies), "QueryTag.proxies");
  // The trailing underscore only keeps the member clear of a C++ keyword, so it is dropped from
  // the text.
  EXPECT_EQ(enumText(ChipType::delete_), "ChipType.delete");
  EXPECT_EQ(valueName(AuthMode::register_), "register");

  EXPECT_EQ(jsonText(DnsMode::fakeIp), "fake-ip");
  EXPECT_EQ(jsonText(DnsMode::redirHost), "redir-host");
  // The closed state is the empty text, so an empty string is a real value here and not a missing
  // one.
  EXPECT_EQ(jsonText(ExternalControllerStatus::close), "");
  EXPECT_EQ(jsonText(ExternalControllerStatus::open), "127.0.0.1:9090");
  EXPECT_EQ(jsonText(GeoResource::GEOSITE), "geo-site");
  EXPECT_EQ(jsonText(GroupType::LoadBalance), "load-balance");
  // The JSON text keeps the underscore of the member, but a rule line needs hyphens. Mixing up the
  // two functions would give a text that the other side does not expect.
  EXPECT_EQ(jsonText(RuleAction::SUB_RULE), "SUB_RULE");
  EXPECT_EQ(ruleKeyword(RuleAction::SUB_RULE), "SUB-RULE");
  EXPECT_EQ(ruleKeyword(RuleAction::SRC_IP_CIDR), "SRC-IP-CIDR");
  EXPECT_EQ(ruleKeyword(RuleAction::MATCH), "MATCH");

  // Declaration order is the index.
  EXPECT_EQ(kEnumCount<RuleAction>, 33u);
  // Adding or removing a member changes these counts, so such a change has to be made here too.
  EXPECT_EQ(kEnumCount<ActionMethod>, 42u);
  EXPECT_EQ(kEnumCount<CoreFailureStage>, 19u);
  EXPECT_EQ(valueName(ActionMethod::getCurrentProfileName), "getCurrentProfileName");
  EXPECT_EQ(enumValues<LogLevel>().front(), LogLevel::debug);
  // The key is "coreError" plus the stage name, but a stage that already starts with "core" loses
  // that part: coreMissing gives coreErrorMissing, not coreErrorCoreMissing.
  EXPECT_EQ(coreFailureMessageKey(CoreFailureStage::coreMissing), "coreErrorMissing");
  EXPECT_EQ(coreFailureMessageKey(CoreFailureStage::quickConnection), "coreErrorQuickConnection");
  EXPECT_EQ(panelApiFailureCode(PanelApiFailureType::unknown), "API_UNKNOWN");
  EXPECT_EQ(proxyEnvironmentDisplayName(ProxyEnvironmentType::powershell), "PowerShell");
  EXPECT_EQ(dashboardWidgetPlatforms(DashboardWidget::vpnButton).size(), 1u);
  EXPECT_EQ(dashboardWidgetPlatforms(DashboardWidget::tunButton).size(), 3u);
}

TEST(Enumerations, ReadingTakesExactTextsOnly) {
  EXPECT_EQ(enumFromJsonText<ExternalControllerStatus>(""), ExternalControllerStatus::close);
  EXPECT_EQ(enumFromJsonText<ExternalControllerStatus>("127.0.0.1:9090"), ExternalControllerStatus::open);
  EXPECT_EQ(enumFromJsonText<DnsMode>("fake-ip"), DnsMode::fakeIp);

  // The member name is not accepted in place of the JSON text "fake-ip", and the message lists the
  // supported texts in declaration order.
  auto bad = enumFromJsonText<DnsMode>("fakeIp");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, ReadError::Kind::invalidArgument);
  EXPECT_EQ(bad.error().message, "`fakeIp` is not one of the supported values: normal, fake-ip, redir-host, hosts");
  EXPECT_EQ(enumFromJsonText<Mode>("Rule").error().message,
            "`Rule` is not one of the supported values: rule, global, direct");

  // Result types are numbers in JSON, not texts.
  EXPECT_EQ(readValue<ResultType>(json::value(0)), ResultType::success);
  EXPECT_EQ(readValue<ResultType>(json::value(-1)), ResultType::error);
  EXPECT_EQ(json::serialize(ValueOps<ResultType>::toJson(ResultType::error, {})), "-1");
  // Unlike enumFromJsonText, readValue reports an error by throwing. The line after the call
  // catches the case where nothing is thrown, which would otherwise pass unnoticed.
  try {
    readValue<ResultType>(json::value(1));
    ADD_FAILURE() << "1 read as a result type";
  } catch (detail::ReadFailure& f) {
    EXPECT_EQ(f.error.message, "`1` is not one of the supported values: 0, -1");
  }
}

TEST(Enumerations, GroupTypeAndGeoResourceParsing) {
  // Only the first entry names std::pair; it fixes the element type for the bare braces that
  // follow. Case is ignored, and the hyphen may be left out.
  for (auto [text, want] : {std::pair{"LoadBalance", GroupType::LoadBalance}, {"LOADBALANCE", GroupType::LoadBalance},
                            {"loadbalance", GroupType::LoadBalance}, {"load-balance", GroupType::LoadBalance},
                            {"Selector", GroupType::Selector}, {"select", GroupType::Selector},
                            {"URLTest", GroupType::URLTest}, {"url-test", GroupType::URLTest},
                            {"Fallback", GroupType::Fallback}, {"relay", GroupType::Relay}}) {
    auto g = parseGroupType(text);
    ASSERT_TRUE(g.has_value()) << text;
    EXPECT_EQ(*g, want) << text;
  }
  // An underscore does not stand in for the hyphen.
  EXPECT_FALSE(parseGroupType("load_balance").has_value());
  EXPECT_FALSE(parseGroupType("").has_value());

  EXPECT_EQ(parseGeoResource("geoip"), GeoResource::GEOIP);
  EXPECT_EQ(parseGeoResource("geo-ip"), GeoResource::GEOIP);
  EXPECT_EQ(parseGeoResource("geosite"), GeoResource::GEOSITE);
  EXPECT_EQ(parseGeoResource("mmdb"), GeoResource::MMDB);
  EXPECT_EQ(parseGeoResource("asn"), GeoResource::ASN);
  // The hyphen is optional for geo resources too, but here the case matters, unlike with group
  // types.
  for (const char* bad : {"GEOIP", "Geo-IP", "geo_ip", ""}) {
    auto r = parseGeoResource(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().kind, ReadError::Kind::invalidArgument);
    EXPECT_EQ(r.error().message, "Invalid geo resource");
  }
}

TEST(Enumerations, KeyboardModifiersCarryTheirPhysicalKeys) {
  const struct {
    KeyboardModifier modifier;
    std::vector<std::int64_t> keys;  // the first gives the label
  } cases[] = {
      {KeyboardModifier::alt, {0x700e2, 0x700e6}},   {KeyboardModifier::capsLock, {0x70039}},
      {KeyboardModifier::control, {0x700e0, 0x700e4}}, {KeyboardModifier::fn, {0x12}},
      {KeyboardModifier::meta, {0x700e3, 0x700e7}},  {KeyboardModifier::shift, {0x700e1, 0x700e5}},
  };
  // The table must have one row per modifier, so a new modifier without its keys fails before the
  // loop starts.
  ASSERT_EQ(std::size(cases), kEnumCount<KeyboardModifier>);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(valueName(c.modifier)));
    auto keys = keyboardModifierKeys(c.modifier);
    // The comparison includes the order, since the first key decides the label: 0x700e2 has to
    // come before 0x700e6 for alt.
    EXPECT_EQ(std::vector<std::int64_t>(keys.begin(), keys.end()), c.keys);
  }
}

TEST(SupportedLocales, OrderNamesAndDecisions) {
  auto locales = supportedLocales();
  ASSERT_EQ(locales.size(), 4u);
  EXPECT_EQ(locales[0].name, "en");
  EXPECT_EQ(locales[1].name, "ja");
  EXPECT_EQ(locales[2].name, "ru");
  EXPECT_EQ(locales[3].name, "zh_CN");
  EXPECT_EQ(locales[3].countryCode, "CN");

  // Outdated language codes map to their current ones, and other codes pass through unchanged.
  EXPECT_EQ(canonicalLanguageCode("iw"), "he");
  EXPECT_EQ(canonicalLanguageCode("in"), "id");
  EXPECT_EQ(canonicalLanguageCode("mo"), "ro");
  EXPECT_EQ(canonicalLanguageCode("en"), "en");
  // The language part alone decides: zh_TW is supported although only zh_CN is listed. Both "_"
  // and "-" separate the parts. "iw" is refused because its current code "he" is not in the list.
  for (auto [locale, supported] : {std::pair{"iw", false}, {"in_ID", false}, {"jv", false}, {"jw", false},
                                   {"zh_TW", true}, {"zh", true}, {"zh-Hant-TW", true}, {"en_GB", true},
                                   {"ja", true}, {"ru_RU", true}, {"de_DE", false}, {"", false}}) {
    EXPECT_EQ(isSupportedLocale(locale), supported) << locale;
  }
}

}  // namespace
}  // namespace tarvolen::models
