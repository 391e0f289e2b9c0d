/*
 * Runs user scripts through runOverrideScript and checks what comes back: a config object on
 * success, an error text on failure. A script defines main, which receives the parsed config, and
 * its return value is merged over that input by key. Most checks compare serialized JSON, so key
 * order and number form count as well as values. Other tests cover the time limit, the global
 * names a script can see, and the reading of a script stored under a numeric id. The application
 * object has to exist before a script runs, which ensureApp sees to.
 */
#include "app/profiles/override_script.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "tests/app/profiles/test_support.h"

namespace tarvolen::profiles {
namespace {

json::object config(const char* text) { return json::parse(text).as_object(); }

// Key order is part of the fixture: "dns" sits between "proxies" and "proxy-groups", so a merge
// that appended replaced keys at the end would change the serialized text.
constexpr const char* kConfig =
    R"({"mode":"rule","proxies":[{"name":"a"},{"name":"b"},{"name":"c"}],"dns":{"enable":true},)"
    R"("proxy-groups":[{"name":"G","proxies":["a"]}],"rules":["MATCH,G"],"rule-providers":{"r":{"type":"http"}}})";

class OverrideScript : public ::testing::Test {
 protected:
  void SetUp() override { testing::ensureApp(); }
};

TEST_F(OverrideScript, UnchangedResultsKeepKeysAndOrder) {
  // Returning the input, undefined and null all mean "no change". A top-level const does not
  // become a property of the global object, so looking main up there alone would miss the first
  // script.
  for (const char* script : {"const main = (config) => config;", "function main(c) { return; }",
                             "function main(c) { return null; }"}) {
    SCOPED_TRACE(script);
    auto out = runOverrideScript(script, config(kConfig));
    ASSERT_TRUE(out.has_value()) << out.error();
    // Compared as text because equality of two JSON objects ignores key order, while the
    // serialized form shows it.
    EXPECT_EQ(json::serialize(*out), json::serialize(config(kConfig)));
  }
  // The editor's template on a profile without rules.
  auto nullRules = config(R"({"proxies":[],"rules":null,"port":1})");
  // A "rules" that was already null passes through. Failures has the opposite case, where a script
  // turns a filled list into null and is refused.
  auto out = runOverrideScript("const main = (config) => config;", nullRules);
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(json::serialize(*out), json::serialize(nullRules));
}

TEST_F(OverrideScript, TakesOnlyTheFourKeys) {
  // The script edits four keys, but only "rules" and "proxy-groups" reach the result; "dns" and
  // "mode" keep their input values.
  auto out = runOverrideScript(
      R"(function main(c) {
           c.rules = []; c.dns = {enable: false}; c.mode = "global";
           c["proxy-groups"].push({name: "H", type: "select", proxies: ["b"], interval: 300});
           return c;
         })",
      config(kConfig));
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(json::serialize(*out),
            R"({"mode":"rule","proxies":[{"name":"a"},{"name":"b"},{"name":"c"}],"dns":{"enable":true},)"
            R"("proxy-groups":[{"name":"G","proxies":["a"]},{"name":"H","type":"select","proxies":["b"],"interval":300}],)"
            R"("rules":[],"rule-providers":{"r":{"type":"http"}}})");
  // Leaving a key out keeps it.
  out = runOverrideScript("function main(c) { return {rules: ['MATCH,DIRECT']}; }", config(kConfig));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(json::serialize(out->at("proxies")), R"([{"name":"a"},{"name":"b"},{"name":"c"}])");
  EXPECT_EQ(json::serialize(out->at("rules")), R"(["MATCH,DIRECT"])");
}

TEST_F(OverrideScript, Failures) {
  struct Case {
    const char* script;
    const char* config;
    std::string error;  // "" when the run succeeds; the engine's own texts are checked by their start
  };
  // Emptying a list is an error only if the input had entries: [a,b,c] to [] fails, while [] to []
  // and a missing key pass. Emptying "rules" is allowed, as TakesOnlyTheFourKeys shows. A blank
  // script is no special case; it fails because main is not defined.
  const Case cases[] = {
      {"function main(c) { c.proxies = []; return c; }", kConfig, "Script output cleared proxies"},
      {"function main(c) { c['proxy-groups'] = []; return c; }", kConfig, "Script output cleared proxy-groups"},
      {"function main(c) { c.proxies = []; return c; }", R"({"proxies":[]})", ""},
      {"function main(c) { c.proxies = []; return c; }", R"({"mode":"rule"})", ""},
      {"function main(c) { c['rule-providers'] = []; return c; }", kConfig, "Script output has invalid rule-providers"},
      {"function main(c) { c.rules = null; return c; }", kConfig, "Script output has invalid rules"},
      {"function main(c) { return 3; }", kConfig, "Script output must be a config object"},
      {"function main(c) { return [c]; }", kConfig, "Script output must be a config object"},
      {"function main(c) { return 'x'; }", kConfig, "Script output must be a config object"},
      {"   ", kConfig, "ReferenceError: main is not defined"},
      {"function main(c) { throw new Error('boom'); }", kConfig, "Error: boom"},
      {"function main(c) { return c", kConfig, "SyntaxError: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto out = runOverrideScript(c.script, config(c.config));
    if (c.error.empty()) {
      EXPECT_TRUE(out.has_value()) << out.error();
    } else {
      // ASSERT leaves the whole test, not just this round of the loop, since calling error() on a
      // successful result would be undefined behaviour.
      ASSERT_FALSE(out.has_value());
      EXPECT_TRUE(out.error().starts_with(c.error)) << out.error();
    }
  }
}

TEST_F(OverrideScript, OnlyEcmaScriptBuiltIns) {
  // typeof on an undeclared name gives "undefined" instead of throwing, so the script can report
  // missing globals as ordinary strings in "rules".
  auto out = runOverrideScript(
      "function main(c) { return {rules: [typeof Qt, typeof console, typeof JSON, typeof Math]}; }", config(kConfig));
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(json::serialize(out->at("rules")), R"(["undefined","undefined","object","object"])");
}

TEST_F(OverrideScript, LoopingScriptIsStoppedAndTheNextRunWorks) {
  auto out = runOverrideScript("function main(c) { for(;;){} }", config(kConfig), std::chrono::milliseconds(300));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), "Script did not finish within 300 ms");
  // The stop must not outlast the run it ended: the same limit is ample for a script that returns
  // at once.
  auto next = runOverrideScript("const main = (c) => c;", config(kConfig), std::chrono::milliseconds(300));
  EXPECT_TRUE(next.has_value());
}

TEST_F(OverrideScript, ScriptFiles) {
  QTemporaryDir dir;
  const auto path = dir.path().toStdString();
  EXPECT_EQ(scriptFilePath(path, 77), path + "/77.js");
  EXPECT_FALSE(readScriptText(path, 77).has_value());
  QFile f(QString::fromStdString(scriptFilePath(path, 77)));
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  // The accented letter takes two bytes in UTF-8, so the read has to return the bytes as stored.
  f.write("// é\n");
  f.close();
  EXPECT_EQ(readScriptText(path, 77), std::optional<std::string>("// é\n"));
}

}  // namespace
}  // namespace tarvolen::profiles

namespace tarvolen::profiles {
namespace {

TEST(OverrideScriptOutput, NumbersAndCycles) {
  testing::ensureApp();
  // Whole numbers come back as integers (1080, not 1.08E3), fractions as doubles, which Boost.JSON
  // prints as 1.5E0. A property set to undefined is left out.
  auto out = runOverrideScript(
      "function main(c) { c.proxies.push({name: 'd', port: 1080, weight: 1.5, skip: undefined}); return c; }",
      json::parse(R"({"proxies":[{"name":"a"}]})").as_object());
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(json::serialize(out->at("proxies")), R"([{"name":"a"},{"name":"d","port":1080,"weight":1.5E0}])");
  // The cycle sits under "self", which is not a key taken from the output, yet it still fails the
  // run.
  auto cyclic = runOverrideScript("function main(c) { c.self = c; return c; }", json::object{});
  ASSERT_FALSE(cyclic.has_value());
  EXPECT_TRUE(cyclic.error().starts_with("TypeError")) << cyclic.error();
}

}  // namespace
}  // namespace tarvolen::profiles
