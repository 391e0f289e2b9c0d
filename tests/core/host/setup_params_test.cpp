// The data records of "setupConfig" and "updateConfig": what decodes, what is left unchanged, what fails.
#include <gtest/gtest.h>

#include "core/host/setup_params.h"

namespace tarvolen::core {
namespace {

// Keys match whatever their letter case ("Selected-Map" here, "selected-map" below), the number 12
// in the map becomes the string "12", and the unknown key "other" is passed over. A missing
// test-url takes the default, and an array in place of the map or of the whole record fails.
TEST(SetupParams, DefaultsAndSelectedMap) {
  auto p = decodeSetupParams("{}");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->testURL, defaultTestURL());
  EXPECT_TRUE(p->selectedMap.empty());
  p = decodeSetupParams(R"({"Selected-Map":{"g":"a","n":12},"test-url":"","other":1})");
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->testURL, "") << "an empty URL is taken as given";
  EXPECT_EQ(p->selectedMap, (std::map<std::string, std::string>{{"g", "a"}, {"n", "12"}}));
  EXPECT_FALSE(decodeSetupParams(R"({"selected-map":[]})"));
  EXPECT_FALSE(decodeSetupParams("[]"));
}

// A setting holds a value only if its key came with a non-null one, so the caller can tell "leave
// it" from "set it to false". Enumeration names decode in mixed case: "GLOBAL", "Off" and "debug".
TEST(UpdateParams, PresentKeysOnlyAndEnumerationsByName) {
  auto p = decodeUpdateParams(R"({"mode":"GLOBAL","log-level":"debug","find-process-mode":"Off","mixed-port":7890,
                                  "ipv6":null,"tun":{"device":"utun","route-address":["10.0.0.0/8"]}})");
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->mode, korvel::tunnel::TunnelMode::Global);
  EXPECT_EQ(p->logLevel, korvel::log::LogLevel::Debug);
  EXPECT_EQ(p->findProcessMode->Value(), korvel::process::FindProcessMode::Off);
  EXPECT_EQ(p->mixedPort, 7890);
  EXPECT_FALSE(p->ipv6) << "null leaves the setting alone";
  EXPECT_FALSE(p->allowLan);
  ASSERT_TRUE(p->tun);
  EXPECT_FALSE(p->tun->enable) << "a tun object without enable disables";
  EXPECT_EQ(p->tun->device, "utun");
  EXPECT_FALSE(p->tun->stack);
  ASSERT_TRUE(p->tun->routeAddress);
  EXPECT_EQ(p->tun->routeAddress->front().String(), "10.0.0.0/8");

  // One bad value refuses the whole record, even inside the nested tun object; none is skipped or
  // rounded, so 1.5 is not read as port 1.
  for (const char* bad : {R"({"mode":"sideways"})", R"({"allow-lan":"yes"})", R"({"mixed-port":1.5})",
                          R"({"tun":{"route-address":["x"]}})", R"({"tun":true})", R"({"log-level":"loud"})"})
    EXPECT_FALSE(decodeUpdateParams(bad)) << bad;
  EXPECT_EQ(decodeUpdateParams(R"({"mode":"sideways"})").error().Text(), "invalid mode");
}

TEST(UpdateParams, IntegersOutOfRangeFailTheRecord) {
  // The range must be checked before narrowing: 4295008387 cut to 16 bits is 41091, a valid port.
  // The interval starts at 1, so 0 is an error and does not mean "off".
  struct Case {
    const char* data;
    bool ok;
  } cases[] = {
      {R"({"mixed-port":0})", true},           {R"({"mixed-port":65535})", true},
      {R"({"mixed-port":65536})", false},      {R"({"mixed-port":4295008387})", false},  // 2^32 + 41091
      {R"({"mixed-port":-1})", false},         {R"({"geo-update-interval":1})", true},
      {R"({"geo-update-interval":0})", false}, {R"({"geo-update-interval":-1})", false},
      {R"({"geo-update-interval":87601})", false},
  };
  for (const auto& c : cases) {
    auto p = decodeUpdateParams(c.data);
    EXPECT_EQ(bool(p), c.ok) << c.data;
  }
  // The message quotes the number as it was sent, not a truncated form, with the allowed range.
  EXPECT_EQ(decodeUpdateParams(R"({"mixed-port":4295008387})").error().Text(),
            "json: cannot unmarshal number 4295008387 into field mixed-port: out of range 0..65535");
}

}  // namespace
}  // namespace tarvolen::core
