// A profile's overrides against the real core: P (hosts origin.test → 127.0.0.1, rules ending MATCH,DIRECT) under
// the global rule DOMAIN-SUFFIX,origin.test,REJECT. Switched off for P, the rule is gone from config.yaml at P's
// next set-up and curl through the mixed port reaches the python3 origin, while another profile keeps it; in custom
// mode with its own DOMAIN,origin.test,REJECT (made in the rule editor) curl fails; quick fill, then custom mode,
// and config.yaml carries P's own rules again.
#include <cstdio>
#include <memory>
#include <string>

#include <QDir>
#include <QFile>

#include "app/core_link/actions/setup_action_notifier.h"
#include "app/database/rules_dao.h"
#include "app/editors/override/global_rule_switches.h"
#include "app/editors/override/override_page_state.h"
#include "app/editors/override/rule_editor_state.h"
#include "app/editors/profile_form/profile_apply.h"
#include "app/profiles/subscription/profile_files.h"
#include "app/state/providers/families.h"
#include "app/state/providers/override_state.h"
#include "app/state/providers/profiles.h"
#include "tests/app/core_link/actions/real_core_fixture.h"
#include "tests/support/loopback_peer.h"
#include "tests/support/ports.h"

namespace tarvolen::state::testing {
namespace {

using namespace std::chrono_literals;

// Fetches /page.txt through `proxy` and returns the body. A failed popen, a refused connection and
// a timeout all come back as an empty string, because curl runs silent and its exit status is
// dropped. An empty result therefore reads as "nothing got through", and `seconds` bounds how long
// that answer can take.
std::string curlOrigin(const std::string& proxy, int web, int seconds) {
  const std::string cmd = "curl -s --max-time " + std::to_string(seconds) + " -x " + proxy +
                          " http://origin.test:" + std::to_string(web) + "/page.txt 2>/dev/null";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Ready answers for the editors' questions: `yes` goes to the quick fill, `refuse` to the rule
// editor.
QCoro::Task<bool> yes(QString) { co_return true; }
QCoro::Task<bool> refuse(QString, bool) { co_return false; }

class OverrideRealCore : public RealCoreFixture {
 protected:
  void SetUp() override {
    // The pipe name differs from the one EditingRealCore uses, so the two fixtures do not meet on
    // one endpoint.
    ensureApp();
    setUpCoreLink(QStringLiteral("\\\\.\\pipe\\tarvolenCore_override"));
  }
  void TearDown() override {
    // The core goes down while its link is still there; only then is the link released.
    stopCore();
    releaseCoreLink();
  }
  std::string configYaml() {
    // Read from disk at each call, so it shows what the latest set-up wrote. An unreadable file
    // gives an empty string, in which a rule would also seem to be gone; the checks for an absent
    // rule are therefore followed by one that must find something, either a page through curl or
    // another rule.
    QFile f(QDir(home_).filePath("config.yaml"));
    return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : std::string();
  }
  // Queues a job that does nothing and waits for it. With jobs run in order, its end means that
  // the writes queued before it are done.
  void settle() { QCoro::waitFor(db_->run<int>([](database::Session&) -> database::DbResult<int> { return 0; })); }
  // One set-up of the current profile, as the tests need it: first the pending database writes, so
  // that rules just changed are read, then the refresh itself. An ASSERT that fails here leaves
  // only this helper; the test goes on to its own checks.
  void setup() {
    settle();
    auto task = editors::refreshProfileSetup(*container_, editors::setupNotifierApply(*container_));
    // Waiting comes first because it has a time limit; `run` then takes the result and rethrows
    // what the task threw.
    ASSERT_TRUE(waitUntil([&] { return task.isReady(); }, 30000ms)) << trace();
    ASSERT_NO_THROW(run(task)) << trace();
  }
  void setMode(models::OverwriteType mode) {
    // Works on a copy and puts it back, then waits until the current profile shows the new mode.
    // Without that wait a set-up started right after could still read the old one.
    models::Profile p = *container_->read(currentProfileProvider);
    p.overwriteType = mode;
    container_->notifier(profilesProvider)->putProfile(p);
    ASSERT_TRUE(waitUntil([&] { return container_->read(currentProfileProvider)->overwriteType == mode; }, 5000ms));
  }
};

TEST_F(OverrideRealCore, AGlobalRuleSwitchedOffAndTheProfilesOwnRules) {
  const QString www = QDir(dir_.path()).filePath(QStringLiteral("www"));
  tarvolen::testing::LoopbackPeer web;
  ASSERT_TRUE(tarvolen::testing::startOrigin(web, www)) << "python3 http.server did not start";
  const int mixed = testsupport::lowFreePort(), dns = testsupport::lowFreePort();
  // A port of 0 means that none was found.
  ASSERT_TRUE(mixed && dns);
  const std::int64_t id = 4401;
  // Written before the container exists, so P's configuration is there from the first set-up.
  // MATCH,DIRECT lets through what no earlier rule takes, so a REJECT rule placed before it
  // decides whether curl gets the page.
  ASSERT_TRUE(::tarvolen::profiles::writeBytesToFile(
      ::tarvolen::profiles::profileFilePath(home_, id),
      QByteArray("hosts:\n  origin.test: 127.0.0.1\nproxies: []\nrules:\n  - MATCH,DIRECT\n")));
  makeContainer(loopbackConfig(id, mixed, dns), id);

  models::Rule reject;
  reject.id = 4402;
  reject.ruleAction = models::RuleAction::DOMAIN_SUFFIX;
  reject.content = "origin.test";
  reject.ruleTarget = "REJECT";
  reject.order = "a0";
  // The rule is stored without naming a profile, which is what makes it global.
  ASSERT_TRUE(QCoro::waitFor(stateDatabase().rulesDao().upsertRuleWithLink(reject)));

  // The order matters: the core is brought up, the app is marked as initialised, and only then is
  // running switched on.
  auto init = container_->notifier(coreActionProvider)->initCoreQueued();
  ASSERT_TRUE(waitUntil([&] { return init.isReady(); }, 60000ms)) << trace();
  ASSERT_NO_THROW(run(init)) << trace();
  container_->notifier(initProvider)->setState(true);
  auto on = container_->notifier(setupActionProvider)->updateRunStatus(true, true);
  ASSERT_TRUE(waitUntil([&] { return on.isReady(); }, 30000ms)) << trace();
  ASSERT_NO_THROW(run(on)) << trace();
  // The finished start is not taken as proof that the port listens, so it is polled before curl
  // uses it.
  ASSERT_TRUE(waitUntil([&] { return accepts(mixed); }, 10000ms)) << trace();
  // With socks5h curl hands the name to the proxy unresolved. The core thus sees origin.test
  // itself, which the DOMAIN rules match on and the hosts entry maps to 127.0.0.1.
  const std::string proxy = "socks5h://127.0.0.1:" + std::to_string(mixed);
  setup();
  ASSERT_NE(configYaml().find("DOMAIN-SUFFIX,origin.test,REJECT"), std::string::npos) << configYaml();
  EXPECT_EQ(curlOrigin(proxy, web.port, 5), "") << "the global rule rejects origin.test";

  // Off for P: gone at the next set-up, and the origin answers.
  keep_.push_back(container_->listen<AsyncValue<models::List<std::int64_t>>>(profileDisabledRuleIdsProvider(id),
                                                                             [](const auto&, const auto&) {}));
  // The listener stored in keep_ just before stays in place through the switch and the set-up that
  // follows, whose `settle` waits for the write made here.
  editors::disableGlobalRuleForProfile(*container_, id, reject.id);
  setup();
  EXPECT_EQ(configYaml().find("DOMAIN-SUFFIX,origin.test,REJECT"), std::string::npos) << configYaml();
  EXPECT_EQ(curlOrigin(proxy, web.port, 10), "origin page\n") << trace();
  // Another profile keeps it.
  const auto other = QCoro::waitFor(stateDatabase().rulesDao().effectiveRulesQuery(id + 1).get());
  ASSERT_TRUE(other);
  // The query is asked for profile 4401 + 1 = 4402, which has switched nothing off. That the
  // rule's id is 4402 as well is a coincidence; the two numbers belong to different things.
  ASSERT_EQ(other->size(), 1u);
  EXPECT_EQ((*other)[0].id, reject.id);
  const auto mine = QCoro::waitFor(stateDatabase().rulesDao().effectiveRulesQuery(id).get());
  ASSERT_TRUE(mine);
  EXPECT_TRUE(mine->empty());

  // Custom mode with P's own reject rule, made in the rule editor.
  {
    // Declared before the editor, so it outlives the callback that refers to it. The block ends
    // the editor before the mode changes.
    std::vector<std::string> notices;
    editors::RuleEditorServices services;
    services.confirm = &refuse;  // any question would fail the save
    services.showNotice = [&notices](QString t) { notices.push_back(t.toStdString()); };
    editors::RuleEditorState editor(*container_, editors::newCustomRule(), services);
    editor.setProfileId(id);
    editor.setContent(QStringLiteral("origin.test"));
    editor.pick(QStringLiteral("ruleTarget"), QStringLiteral("REJECT"));
    auto save = editor.saveRuleDraft();
    ASSERT_TRUE(waitUntil([&] { return save.isReady(); }, 5000ms));
    ASSERT_TRUE(QCoro::waitFor(std::move(save)));
    settle();
    // The message is evaluated only when the check fails, so `front` is not called on an empty
    // vector.
    EXPECT_TRUE(notices.empty()) << notices.front();
  }
  setMode(models::OverwriteType::custom);
  setup();
  // This text is not part of DOMAIN-SUFFIX,origin.test,REJECT, where a hyphen follows DOMAIN, so
  // the search cannot mistake the global rule for the custom one.
  EXPECT_NE(configYaml().find("DOMAIN,origin.test,REJECT"), std::string::npos) << configYaml();
  EXPECT_EQ(curlOrigin(proxy, web.port, 5), "") << "the custom rule rejects origin.test";

  // Quick fill from P's configuration replaces the custom rules with its own: MATCH,DIRECT, and the origin answers.
  setMode(models::OverwriteType::standard);
  // `yes` agrees to whatever the fill asks, so it can replace the rule saved above.
  auto fill = editors::quickFillFromConfig(*container_, id, &yes);
  ASSERT_TRUE(waitUntil([&] { return fill.isReady(); }, 10000ms)) << trace();
  ASSERT_NO_THROW(run(fill)) << trace();
  setMode(models::OverwriteType::custom);
  setup();
  // Both halves count: the old custom rule has to be gone and the profile's own rule has to be
  // there.
  EXPECT_EQ(configYaml().find("DOMAIN,origin.test,REJECT"), std::string::npos) << configYaml();
  EXPECT_NE(configYaml().find("MATCH,DIRECT"), std::string::npos) << configYaml();
  EXPECT_EQ(curlOrigin(proxy, web.port, 10), "origin page\n") << trace();
}

}  // namespace
}  // namespace tarvolen::state::testing
