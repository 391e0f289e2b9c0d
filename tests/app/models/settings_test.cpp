/*
 * Reads and writes the whole stored configuration and checks what happens to values that are
 * absent, unusable or from earlier settings. Reading goes through configFromJsonOrDefaults, which
 * fills gaps, replaces some damaged parts by defaults, migrates colours, normalises the chain
 * proxy and opens passwords; configToJson protects the passwords again. Errors outside the guarded
 * parts fail the entire read and report a path. The version 2 upgrade works on raw JSON, before
 * that reading.
 */
#include "app/models/settings.h"

#include <gtest/gtest.h>
#include <fstream>
#include <sstream>

#include "tests/app/models/test_support.h"

namespace tarvolen::models {
namespace {

// One protector serves a whole test, so what configToJson writes with it can be opened by read()
// and readOk(). A test that needs a different key makes a second protector.
class SettingsTest : public ::testing::Test {
 protected:
  Expected<Config> read(std::string_view text) {
    json::value v = json::parse(text);
    return configFromJsonOrDefaults(&v, *protector_);
  }
  // For input that must be readable. A fatal GoogleTest assertion cannot be used in a function
  // that returns a value, so a failure is recorded and the test goes on with a default Config.
  Config readOk(std::string_view text) {
    auto c = read(text);
    EXPECT_TRUE(c.has_value()) << text << ": " << (c ? "" : c.error().text());
    return c.value_or(Config{});
  }
  testing::TempProtector protector_;
};

TEST_F(SettingsTest, DefaultConfigMatchesGoldenFile) {
  // A null pointer stands for nothing stored, and the result must equal Config{}. Those defaults
  // differ from the nested records' own: the stack is gvisor inside a Config but mixed in a bare
  // PatchVexloConfig.
  auto none = configFromJsonOrDefaults(nullptr, *protector_);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, Config{});
  EXPECT_EQ(none->patchVexloConfig.tun.stack, TunStack::gvisor);
  EXPECT_EQ(none->themeProps.primaryColor, kDefaultPrimaryColor);
  // The notifiers start from the record defaults instead.
  EXPECT_EQ(PatchVexloConfig{}.tun.stack, TunStack::mixed);
  EXPECT_EQ(ThemeProps{}.primaryColor, std::nullopt);

  std::ifstream in(TV_MODELS_GOLDEN_DIR "/default_config.json");
  ASSERT_TRUE(in) << "golden file missing";
  std::stringstream golden;
  golden << in.rdbuf();
  // Compact serialisations compare key order too.
  std::string written = json::serialize(configToJson(Config{}, *protector_));
  // Parsing the golden file and writing it again removes its line breaks and indentation, so only
  // the content and its order count.
  EXPECT_EQ(written, json::serialize(json::parse(golden.str()))) << written;

  // What is written reads back as the same Config.
  EXPECT_EQ(readOk(written), Config{});
}

TEST_F(SettingsTest, GuardedPartsFallBackAlone) {
  // One unreadable field costs the whole appSettingProps part, while its neighbours keep their
  // stored values.
  Config c = readOk(R"({"appSettingProps":{"autoLaunch":"yes","testUrl":"http://t/generate_204"},
                        "overrideDns":true,"vpnProps":{"ipv6":false}})");
  EXPECT_EQ(c.appSettingProps, AppSettingProps{});  // the stored testUrl is lost with it
  EXPECT_TRUE(c.overrideDns);
  EXPECT_FALSE(c.vpnProps.ipv6);

  c = readOk(R"({"appSettingProps":{"dashboardWidgets":["networkSpeed","weather"],"autoRun":true,"testUrl":""}})");
  // One unknown widget name brings back the complete default list; the known name beside it is not
  // kept. The damage stops at this field, so autoRun survives, and an empty testUrl is kept and
  // not replaced by the default.
  EXPECT_EQ(c.appSettingProps.dashboardWidgets, defaultDashboardWidgets());
  EXPECT_TRUE(c.appSettingProps.autoRun);
  EXPECT_EQ(c.appSettingProps.testUrl, "");

  c = readOk(R"({"appSettingProps":{"dashboardWidgets":["tunButton","memoryInfo"],"customUserAgent":"abc"}})");
  EXPECT_EQ(c.appSettingProps.dashboardWidgets, (List<DashboardWidget>{DashboardWidget::tunButton, DashboardWidget::memoryInfo}));
  // The stored text "abc" is not taken over and the field reads as empty, while the valid widgets
  // beside it keep their order.
  EXPECT_EQ(c.appSettingProps.customUserAgent, "");

  // A dashboard value that is not a list spoils the application settings only.
  c = readOk(R"({"appSettingProps":{"dashboardWidgets":"tunButton","autoRun":true},"overrideDns":true})");
  EXPECT_EQ(c.appSettingProps, AppSettingProps{});
  EXPECT_TRUE(c.overrideDns);

  c = readOk(R"({"themeProps":{"pureBlack":"no"}})");
  EXPECT_EQ(c.themeProps, storedDefaultThemeProps());
  c = readOk(R"({"themeProps":{"pureBlack":true}})");
  EXPECT_EQ(c.themeProps.primaryColor, std::nullopt);  // present theme without a colour keeps none
  EXPECT_TRUE(c.themeProps.pureBlack);

  // Four repairs in one read: the port loses its fraction, the user agent becomes none, the empty
  // device name gets the default, and the absent stack becomes gvisor.
  c = readOk(R"({"patchVexloConfig":{"mixed-port":7892.9,"global-ua":"ua","tun":{"device":""}}})");
  EXPECT_EQ(c.patchVexloConfig.mixedPort, 7892);
  EXPECT_EQ(c.patchVexloConfig.globalUa, std::nullopt);
  EXPECT_EQ(c.patchVexloConfig.tun.device, "tarvolen");
  EXPECT_EQ(c.patchVexloConfig.tun.stack, TunStack::gvisor);
  // A stack that is stored explicitly wins; gvisor only fills in for a missing one, also when the
  // whole tun object is missing, as the next line checks.
  EXPECT_EQ(readOk(R"({"patchVexloConfig":{"tun":{"stack":"mixed"}}})").patchVexloConfig.tun.stack, TunStack::mixed);
  EXPECT_EQ(readOk(R"({"patchVexloConfig":{}})").patchVexloConfig.tun.stack, TunStack::gvisor);
  EXPECT_EQ(readOk(R"({"currentProfileId":12.7})").currentProfileId, 12);
}

TEST_F(SettingsTest, UnguardedErrorsFailTheWholeRead) {
  struct Bad {
    const char* json;
    ReadError::Kind kind;
    const char* path;
  };
  // The guard on the application settings and the theme covers what is inside them, so a part that
  // is not an object at all still fails the read. The second hot key row has both a bad key and no
  // action; the missing action is what gets reported. As in the record tests, a missing value, a
  // wrong type and an unknown name are separate kinds.
  for (const Bad& b : {
           Bad{R"({"appSettingProps":"x"})", ReadError::Kind::wrongType, "appSettingProps"},
           Bad{R"({"themeProps":[]})", ReadError::Kind::wrongType, "themeProps"},
           Bad{R"({"davProps":{"user":"u","password":"p"}})", ReadError::Kind::missing, "davProps.uri"},
           Bad{R"({"networkProps":{"chainProxyProfiles":[{"name":"n"}]}})", ReadError::Kind::missing,
               "networkProps.chainProxyProfiles.[0].id"},
           Bad{R"({"hotKeyActions":[{"action":"jump"}]})", ReadError::Kind::invalidArgument, "hotKeyActions.[0].action"},
           Bad{R"({"hotKeyActions":[{"key":3}]})", ReadError::Kind::missing, "hotKeyActions.[0].action"},
           Bad{R"({"networkProps":{"routeMode":"all"}})", ReadError::Kind::invalidArgument, "networkProps.routeMode"},
           Bad{R"({"vpnProps":{"accessControlProps":{"mode":"x"}}})", ReadError::Kind::invalidArgument,
               "vpnProps.accessControlProps.mode"},
           Bad{R"({"proxiesStyleProps":{"layout":"wide"}})", ReadError::Kind::invalidArgument, "proxiesStyleProps.layout"},
           Bad{R"({"patchVexloConfig":{"dns":"x"}})", ReadError::Kind::wrongType, "patchVexloConfig.dns"},
           Bad{R"({"excludeSSIDs":[1]})", ReadError::Kind::wrongType, "excludeSSIDs.[0]"},
           Bad{R"({"overrideDns":"true"})", ReadError::Kind::wrongType, "overrideDns"},
       }) {
    auto r = read(b.json);
    ASSERT_FALSE(r.has_value()) << b.json;
    EXPECT_EQ(r.error().kind, b.kind) << b.json << " " << r.error().text();
    EXPECT_EQ(r.error().path, b.path) << b.json;
  }
}

TEST_F(SettingsTest, ThemeColourMigration) {
  struct Case {
    const char* theme;
    std::optional<std::int64_t> primary;
    List<std::int64_t> colors;
  };
  // The old colour 4292395203 becomes 0xFF356FF6 wherever it stands, and a list that held it also
  // loses duplicates. In the first row the list turns into 0xFF356FF6 twice and then 0xFF1677C8,
  // so the repeat is dropped. In the second the primary is another colour and stays, while the
  // list is changed in place. In the last row nothing matches, so even the repeated 2 remains.
  for (const Case& c : {
           Case{R"({"primaryColor":4292395203,"primaryColors":[4292395203,4281692150,4279662536]})", 0xFF356FF6,
                {0xFF356FF6, 0xFF1677C8}},
           Case{R"({"primaryColor":4278226053,"primaryColors":[4279662536,4292395203]})", 0xFF008C85,
                {0xFF1677C8, 0xFF356FF6}},
           Case{R"({"primaryColor":4292395203,"primaryColors":[]})", 0xFF356FF6, {}},
           Case{R"({"primaryColors":[4292395203,4292395203]})", std::nullopt, {0xFF356FF6}},
           Case{R"({"primaryColor":1,"primaryColors":[2,2]})", 1, {2, 2}},  // untouched without the old colour
       }) {
    Config cfg = readOk(std::string(R"({"themeProps":)") + c.theme + "}");
    EXPECT_EQ(cfg.themeProps.primaryColor, c.primary) << c.theme;
    EXPECT_EQ(cfg.themeProps.primaryColors, c.colors) << c.theme;
  }
}

TEST_F(SettingsTest, ChainProxyNormalisation) {
  // Settings with a chain proxy but no saved entries: the proxy is turned into one entry with a
  // fixed id, and that entry becomes the selected one.
  Config c = readOk(R"({"networkProps":{"chainProxy":{"enabled":true,"type":"http","server":"s","port":8080}}})");
  const NetworkProps& n = c.networkProps;
  ASSERT_EQ(n.chainProxyProfiles.size(), 1u);
  EXPECT_EQ(n.chainProxyProfiles[0].id, "legacy-chain-proxy");
  EXPECT_EQ(n.chainProxyProfiles[0].name, "");
  // Whether the proxy is on is kept in chainProxy, not in the saved entry, so the entry is
  // switched off while chainProxy stays enabled.
  EXPECT_FALSE(n.chainProxyProfiles[0].proxy.enabled);
  EXPECT_EQ(n.chainProxyProfiles[0].proxy.server, "s");
  EXPECT_EQ(n.selectedChainProxyId, "legacy-chain-proxy");
  EXPECT_TRUE(n.chainProxy.enabled);
  EXPECT_EQ(n.chainProxy.type, "http");

  // The selected entry is the source of the connection details, so its server "y" replaces the
  // stored "old".
  c = readOk(R"({"networkProps":{"chainProxy":{"enabled":true,"server":"old"},"selectedChainProxyId":"b",
                 "chainProxyProfiles":[{"id":"a","proxy":{"server":"x","port":1}},{"id":"b","proxy":{"server":"y","port":2}}]}})");
  EXPECT_EQ(c.networkProps.chainProxy.server, "y");
  EXPECT_TRUE(c.networkProps.chainProxy.enabled);  // the enabled flag of the stored chainProxy
  EXPECT_EQ(c.networkProps.selectedChainProxyId, "b");

  // An id that matches no entry clears the selection and resets chainProxy entirely, including its
  // enabled flag. The list is not empty, so "old" is not turned into an entry, and the existing
  // entry stays.
  c = readOk(R"({"networkProps":{"chainProxy":{"enabled":true,"server":"old"},"selectedChainProxyId":"gone",
                 "chainProxyProfiles":[{"id":"a"}]}})");
  EXPECT_EQ(c.networkProps.chainProxy, ChainProxyProps{});
  EXPECT_EQ(c.networkProps.selectedChainProxyId, std::nullopt);
  EXPECT_EQ(c.networkProps.chainProxyProfiles.size(), 1u);

  // An untouched default proxy must not produce an entry, or each fresh configuration would gain
  // one.
  EXPECT_EQ(normalizeChainProxySettings(NetworkProps{}), NetworkProps{});
}

TEST_F(SettingsTest, Version2Upgrade) {
  // The upgrade overwrites two values even when the user had set them: the test URL and the
  // process mode. Everything else, including the order of the keys, passes through unchanged.
  json::object up = applyConfigVersion2Upgrade(json::parse(
      R"({"appSettingProps":{"testUrl":"http://mine","autoRun":true},"patchVexloConfig":{"find-process-mode":"always","mode":"global"},"overrideDns":true})"));
  EXPECT_EQ(json::serialize(up),
            std::string(R"({"appSettingProps":{"testUrl":")") + std::string(kDefaultTestUrl) +
                R"(","autoRun":true},"patchVexloConfig":{"find-process-mode":"off","mode":"global"},"overrideDns":true})");

  // A part that is not an object is replaced by a new one holding just the upgraded key, and an
  // absent part is created the same way. Without this the "x"-like value 3 would fail the later
  // read as a wrong type.
  up = applyConfigVersion2Upgrade(json::parse(R"({"appSettingProps":3})"));
  EXPECT_EQ(json::serialize(up.at("appSettingProps")), std::string(R"({"testUrl":")") + std::string(kDefaultTestUrl) + "\"}");
  EXPECT_EQ(json::serialize(up.at("patchVexloConfig")), R"({"find-process-mode":"off"})");
  json::value v = up;
  auto c = configFromJsonOrDefaults(&v, *protector_);
  ASSERT_TRUE(c.has_value()) << c.error().text();
  EXPECT_EQ(c->appSettingProps, AppSettingProps{});
}

TEST_F(SettingsTest, PasswordsAreStoredProtected) {
  // The selected entry holds the same proxy as chainProxy. Reading copies the selected entry into
  // chainProxy, so if the two differed, the configuration read back would not equal this one.
  Config cfg = Config{}.copyWith([](Config& c) {
    c.davProps = DAVProps{"https://dav.example", "me", "dav-pass-1", "b.zip"};
    c.networkProps.chainProxy = ChainProxyProps{true, "socks5", "s", 1080, "u", "chain-pass-2"};
    c.networkProps.chainProxyProfiles = List<ChainProxyProfile>{{"p", "n", c.networkProps.chainProxy}};
    c.networkProps.selectedChainProxyId = "p";
  });
  std::string stored = json::serialize(configToJson(cfg, *protector_));
  EXPECT_EQ(stored.find("dav-pass-1"), std::string::npos);
  EXPECT_EQ(stored.find("chain-pass-2"), std::string::npos);
  EXPECT_EQ(readOk(stored), cfg);

  // The text forms never show them either; the plain form for the core does.
  EXPECT_EQ(cfg.toString().find("pass-"), std::string::npos);
  EXPECT_NE(cfg.toString().find("password: ***"), std::string::npos);
  // The record's own toJson writes the password in clear; protection is added by configToJson.
  // Settings on their way to storage therefore have to go through the latter.
  EXPECT_EQ(toJson(cfg.networkProps.chainProxy).at("password"), "chain-pass-2");

  // Settings written before protection: the clear text is the password, and the next save protects it.
  Config legacy = readOk(R"({"davProps":{"uri":"u","user":"v","password":"old-clear"}})");
  EXPECT_EQ(legacy.davProps->password, "old-clear");
  EXPECT_EQ(json::serialize(configToJson(legacy, *protector_)).find("old-clear"), std::string::npos);

  // Under another key the box does not open: the stored text is kept (and said so), the rest of the settings stay,
  // and saving writes the same box back, so that the right key opens it again later.
  testing::TempProtector other;
  json::value v = json::parse(stored);
  std::vector<std::string> logged;
  // The callback receives one line for each password that cannot be opened, and the read still
  // succeeds.
  auto foreign = configFromJsonOrDefaults(&v, *other, [&](const std::string& line) { logged.push_back(line); });
  ASSERT_TRUE(foreign.has_value());
  const std::string davBox(v.at("davProps").at("password").as_string());
  // The password field now holds the stored box text itself, not an empty string, which is what
  // allows it to be written back.
  EXPECT_EQ(foreign->davProps->password, davBox);
  EXPECT_EQ(foreign->davProps->user, "me");
  ASSERT_EQ(logged.size(), 3u);  // the DAV password, the chain proxy's and its saved entry's
  // Searching backwards from position 0 can match only at the start, so this tests the prefix and
  // leaves the rest of the line open.
  EXPECT_EQ(logged[0].rfind("A stored password does not decrypt and is kept as stored: ", 0), 0u);
  // A value that is already a box must go out unchanged. Protecting it a second time under the
  // other key would leave the first key unable to open it.
  json::object resaved = configToJson(*foreign, *other);
  EXPECT_EQ(std::string(resaved.at("davProps").at("password").as_string()), davBox);
  json::value back = resaved;
  auto recovered = configFromJsonOrDefaults(&back, *protector_);
  ASSERT_TRUE(recovered.has_value());
  EXPECT_EQ(recovered->davProps->password, "dav-pass-1");
  // The chain proxy's password takes the same way through the foreign key and back, so keeping the
  // box is not special to the DAV settings.
  EXPECT_EQ(recovered->networkProps.chainProxy.password, "chain-pass-2");
}

}  // namespace
}  // namespace tarvolen::models
