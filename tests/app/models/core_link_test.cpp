/*
 * Checks the messages exchanged with the core: replies and pushed events on the way in, actions
 * and parameter records on the way out. A reply is read first, and when it is a pushed message its
 * data is read again as an event. Outgoing records are compared as exact JSON text, so key names,
 * key order and nulls are part of the contract.
 */
#include "app/models/core_link.h"

#include <gtest/gtest.h>

#include "tests/app/models/test_support.h"

namespace tarvolen::models {
namespace {

TEST(CoreLink, RepliesAndEvents) {
  auto r = actionResultFromJson(json::parse(R"({"method":"getIsInit","data":true,"id":"x"})"));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->method, ActionMethod::getIsInit);
  // A reply without "code" counts as a success, yet the code is written out as 0 below.
  EXPECT_EQ(r->code, ResultType::success);
  EXPECT_EQ(r->data, json::value(true));
  EXPECT_EQ(r->id, "x");
  EXPECT_EQ(json::serialize(actionResultToJson(*r)), R"({"method":"getIsInit","data":true,"id":"x","code":0})");

  auto pushed = actionResultFromJson(json::parse(R"({"method":"message","id":"","data":{"type":"loaded","data":"GLOBAL"}})"));
  ASSERT_TRUE(pushed.has_value());
  // The event sits inside the data of a reply whose method is "message", so reading takes two
  // steps and either can fail on its own.
  auto event = coreEventFromJson(pushed->data);
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->type, CoreEventType::loaded);
  EXPECT_EQ(event->data, json::value("GLOBAL"));
  EXPECT_EQ(json::serialize(coreEventToJson(*event)), R"({"type":"loaded","data":"GLOBAL"})");

  auto failed = actionResultFromJson(json::parse(R"({"method":"setupConfig","data":"bad","code":-1})"));
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->code, ResultType::error);
  // An absent id stays unset, which differs from the empty id of the pushed message above.
  EXPECT_EQ(failed->id, std::nullopt);

  struct Bad {
    const char* json;
    const char* message;
  };
  for (const Bad& b : {Bad{R"({"method":"getIsInit","code":1})", "`1` is not one of the supported values: 0, -1"},
                       Bad{R"({"method":"nope"})", "`nope` is not one of the supported values: message, initVexlo,"},
                       Bad{R"({"data":1})", "required key is missing"}}) {
    auto bad = actionResultFromJson(json::parse(b.json));
    ASSERT_FALSE(bad.has_value()) << b.json;
    // Only the start is compared, because the list of supported methods is long and grows with the
    // enumeration. The codes are 0 and -1, so 1 is refused.
    EXPECT_TRUE(bad.error().message.starts_with(b.message)) << bad.error().message;
  }
  EXPECT_FALSE(coreEventFromJson(json::parse(R"({"type":"crashed","data":""})")).has_value());
}

TEST(CoreLink, ActionsCarryDataRecordsAsText) {
  // dataText turns the record into JSON text, and that text becomes a string inside the action.
  // Hence the escaped quotes: whoever receives it has to parse "data" a second time.
  Action a{ActionMethod::changeProxy, dataText(ChangeProxyParams{"GLOBAL", "node 1"}), "changeProxy#1"};
  EXPECT_EQ(actionToText(a),
            R"({"method":"changeProxy","data":"{\"group-name\":\"GLOBAL\",\"proxy-name\":\"node 1\"}","id":"changeProxy#1"})");
  EXPECT_EQ(json::serialize(initParamsToJson(InitParams{"/home/u/.local/share/tarvolen", 3})),
            R"({"home-dir":"/home/u/.local/share/tarvolen","version":3})");

  // With no chain proxy the key is still written, as null, and the two chain names as empty texts.
  SetupParams plain{{{"GLOBAL", "a"}}, "http://t/generate_204", true, std::nullopt, "", ""};
  EXPECT_EQ(json::serialize(setupParamsToJson(plain)),
            R"({"selected-map":{"GLOBAL":"a"},"test-url":"http://t/generate_204","dns-hijack-protection":true,)"
            R"("chain-proxy":null,"chain-proxy-group-name":"","chain-proxy-node-name":""})");
  // The core gets the exit proxy's password as it is.
  SetupParams chained = plain.copyWith(&SetupParams::chainProxy, ChainProxyProps{true, "http", "s", 8080, "u", "pw"});
  EXPECT_EQ(setupParamsToJson(chained).at("chain-proxy").at("password"), "pw");
  // The text form must leave the password out, while the JSON above has to carry it.
  EXPECT_EQ(chained.toString().find("pw"), std::string::npos);
}

TEST(CoreLink, UpdateParamsDropRunTimeOnlyTunKeys) {
  UpdateParams u;
  // Both fields are set on purpose, so that either one would show up in the text compared below if
  // the writer let it through.
  u.tun = Tun{}.copyWith([](Tun& t) {
    t.mtu = 9000;
    t.strictRoute = true;
  });
  u.externalController = ExternalControllerStatus::open;
  u.findProcessMode = FindProcessMode::always;
  json::object o = updateParamsToJson(u);
  EXPECT_EQ(json::serialize(o.at("tun")),
            R"({"enable":false,"device":"tarvolen","auto-route":true,"stack":"mixed","dns-hijack":["any:53"],"route-address":[]})");
  // The keys are collected by iteration, which makes the comparison check their order as well as
  // their names. A new field in the update needs its key added at the right place here.
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"tun", "mixed-port", "allow-lan", "find-process-mode", "mode", "log-level",
                                             "ipv6", "tcp-concurrent", "external-controller", "unified-delay",
                                             "geo-auto-update", "geo-update-interval", "secret"}));
  // The open state is written as the address to listen on, not as the word "open".
  EXPECT_EQ(o.at("external-controller"), "127.0.0.1:9090");
  EXPECT_EQ(o.at("find-process-mode"), "always");
}

}  // namespace
}  // namespace tarvolen::models
