// The added rules against the real core: a rule added in the dialog goes first in config.yaml and the kernel
// applies it at once (curl through the mixed port, origin.test resolved by the configuration's hosts), an edit
// changes what the kernel does, and a delete takes the line out again.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <QDir>
#include <QFile>

#include "app/core_link/core_failure.h"
#include "app/editors/rules/global_rule_actions.h"
#include "app/editors/rules/rule_dialog_state.h"
#include "app/profiles/subscription/profile_files.h"
#include "app/state/providers/families.h"
#include "tests/app/core_link/actions/real_core_fixture.h"
#include "tests/support/loopback_peer.h"
#include "tests/support/ports.h"

namespace tarvolen::state::testing {
namespace {

using namespace std::chrono_literals;
using models::Rule;
using models::RuleAction;

// The page at http://origin.test:`web`/page.txt through the socks proxy `proxy`, or "".
std::string curlOrigin(const std::string& proxy, int web, int seconds) {
  // The name in the URL is left to the proxy when the scheme is socks5h, so the core's own hosts
  // entry decides where origin.test leads. --max-time bounds the wait when a rule blocks the
  // request, and a failed request prints nothing because of -s and the redirect.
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

// Holds one core link and one GlobalRuleActions for a case, with helpers that read the outcome
// from two sides: the written config.yaml and the stored rules.
class RulesRealCore : public RealCoreFixture {
 protected:
  void SetUp() override {
    ensureApp();
    setUpCoreLink(QStringLiteral("\\\\.\\pipe\\tarvolenCore_rules"));
  }
  void TearDown() override {
    // The actions hold a reference to the container and go before the core is stopped and the link
    // released.
    actions_.reset();
    stopCore();
    releaseCoreLink();
  }
  QByteArray configYaml() {
    QFile f(QDir(home_).filePath("config.yaml"));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }
  // The rules section of config.yaml, one rule a line.
  std::vector<std::string> configRules() {
    std::vector<std::string> out;
    bool in = false;
    for (const QByteArray& line : configYaml().split('\n')) {
      // The key may be written plain or in quotes; both open the section.
      if (line.startsWith("rules:") || line.startsWith("\"rules\":")) {
        in = true;
        continue;
      }
      // List items may be indented or start at column zero. Any other line ends the section,
      // including the empty piece that split() leaves after the last newline.
      if (in && !line.startsWith(" ") && !line.startsWith("-")) break;
      if (!in) continue;
      // A line `  - "MATCH,DIRECT"` is trimmed, loses its dash and space through mid(2), then its
      // quotes, and becomes MATCH,DIRECT.
      QByteArray item = line.trimmed().mid(2).trimmed();
      if (item.startsWith('"') && item.endsWith('"')) item = item.mid(1, item.size() - 2);
      out.push_back(item.toStdString());
    }
    return out;
  }
  // Runs one pass through the dialog: nullopt adds a rule, a stored rule edits it. `fill` is kept
  // in fill_ first because the showRuleDialog callback takes it from there. A failed ASSERT leaves
  // only this helper, so the case goes on to its own checks.
  void edit(std::optional<Rule> rule, std::function<void(editors::RuleDialogState&)> fill) {
    fill_ = std::move(fill);
    auto task = actions_->editGlobalRule(std::move(rule), nullptr);
    ASSERT_TRUE(waitUntil([&] { return task.isReady(); }, 30000ms)) << trace();
    QCoro::waitFor(std::move(task));
  }
  std::vector<Rule> stored() {
    const auto v = container_->read(globalRulesProvider);
    // A list that has not loaded yet reads as empty, the same as no rules.
    return v.valueOrNull() ? v.valueOrNull()->items() : std::vector<Rule>{};
  }

  std::unique_ptr<editors::GlobalRuleActions> actions_;
  std::function<void(editors::RuleDialogState&)> fill_;
  // Collects both notices and core failures; the case expects none by its end.
  std::vector<QString> shown_;
};

TEST_F(RulesRealCore, AnAddedRuleReachesTheKernelFirst) {
  const QString www = QDir(dir_.path()).filePath(QStringLiteral("www"));
  tarvolen::testing::LoopbackPeer web;
  ASSERT_TRUE(tarvolen::testing::startOrigin(web, www)) << "python3 http.server did not start";
  const int mixed = testsupport::lowFreePort(), dns = testsupport::lowFreePort();
  ASSERT_TRUE(mixed && dns);
  const std::int64_t id = 4201;
  // The profile alone sends everything DIRECT, so any block seen later comes from an added rule.
  ASSERT_TRUE(::tarvolen::profiles::writeBytesToFile(::tarvolen::profiles::profileFilePath(home_, id),
                                                     "proxies: []\nrules:\n  - MATCH,DIRECT\n"));
  models::Config config = loopbackConfig(id, mixed, dns);
  // Without this entry the core could not resolve the name, as .test is reserved for testing and
  // absent from public DNS.
  config.patchVexloConfig.hosts = models::Map<std::string, std::string>{{"origin.test", "127.0.0.1"}};
  makeContainer(config, id);
  auto init = container_->notifier(coreActionProvider)->initCoreQueued();
  ASSERT_TRUE(waitUntil([&] { return init.isReady(); }, 60000ms)) << trace();
  ASSERT_NO_THROW(run(init)) << trace();
  container_->notifier(initProvider)->setState(true);
  auto on = container_->notifier(setupActionProvider)->updateRunStatus(true, true);
  ASSERT_TRUE(waitUntil([&] { return on.isReady(); }, 30000ms)) << trace();
  ASSERT_NO_THROW(run(on)) << trace();
  // The port is polled as well, so that the first curl does not run before the listener accepts
  // connections.
  ASSERT_TRUE(waitUntil([&] { return accepts(mixed); }, 10000ms)) << trace();
  const std::string proxy = "socks5h://127.0.0.1:" + std::to_string(mixed);
  // The baseline: the page must load before any rule is added, or the empty result after REJECT
  // would prove nothing.
  ASSERT_EQ(curlOrigin(proxy, web.port, 10), "origin page\n") << trace();

  editors::GlobalRuleServices s;
  // Opens no window: it fills the dialog's state and returns, as if the user had finished with it.
  s.showRuleDialog = [this](editors::RuleDialogState& d) -> QCoro::Task<void> {
    if (fill_) fill_(d);
    co_return;
  };
  s.confirm = [](QString, QString) -> QCoro::Task<bool> { co_return true; };
  s.showNotice = [this](QString t) { shown_.push_back(t); };
  s.showCoreFailure = [this](const corelink::CoreFailure& f) { shown_.push_back(f.message()); };
  actions_ = std::make_unique<editors::GlobalRuleActions>(*container_, s);
  // Kept read, as the added-rules page keeps it.
  keep_.push_back(container_->listen<AsyncValue<RuleList>>(globalRulesProvider, [](const auto&, const auto&) {}));

  edit(std::nullopt, [](editors::RuleDialogState& d) {
    d.setType(RuleAction::DOMAIN_SUFFIX);
    d.setContent("origin.test");
    d.setPolicy("REJECT");
    d.submit();
  });
  ASSERT_FALSE(configRules().empty()) << configYaml().toStdString();
  ASSERT_EQ(stored().size(), 1u) << (shown_.empty() ? std::string() : shown_.front().toStdString());
  // Rules are tried from the top and the first match wins. Below MATCH, which takes everything,
  // the added rule would never apply.
  EXPECT_EQ(configRules().front(), "DOMAIN-SUFFIX,origin.test,REJECT") << configYaml().toStdString();
  EXPECT_EQ(configRules().back(), "MATCH,DIRECT");
  EXPECT_EQ(curlOrigin(proxy, web.port, 5), "") << "the added REJECT stops curl";

  ASSERT_EQ(stored().size(), 1u);
  // The stored rule keeps its id, type and content; only the policy changes, so the front line
  // goes from REJECT to DIRECT and the page loads again.
  edit(stored()[0], [](editors::RuleDialogState& d) {
    d.setPolicy("DIRECT");
    d.submit();
  });
  EXPECT_EQ(configRules().front(), "DOMAIN-SUFFIX,origin.test,DIRECT") << configYaml().toStdString();
  EXPECT_EQ(curlOrigin(proxy, web.port, 10), "origin page\n") << trace();

  std::vector<std::int64_t> ids{stored()[0].id};
  auto drop = actions_->deleteSelectedGlobalRules(ids, nullptr);
  ASSERT_TRUE(waitUntil([&] { return drop.isReady(); }, 30000ms)) << trace();
  EXPECT_TRUE(QCoro::waitFor(std::move(drop)));
  // The whole list is compared, which shows both that the added line is gone and that the
  // profile's own rule is still there.
  EXPECT_EQ(configRules(), std::vector<std::string>{"MATCH,DIRECT"}) << configYaml().toStdString();
  EXPECT_TRUE(stored().empty());
  EXPECT_TRUE(shown_.empty()) << shown_.front().toStdString();
}

}  // namespace
}  // namespace tarvolen::state::testing
