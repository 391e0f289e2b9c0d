// A custom group against the real core: a profile in custom mode whose proxies hold B (microsocks on loopback), a
// Selector "Pick" of B made in the editor and a custom rule MATCH,Pick. After a set-up the group is in config.yaml
// and curl through the mixed port reaches the python3 origin through B, and fails once B is stopped; renamed
// Pick2, the rule follows at the next set-up.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <QDir>
#include <QFile>

#include "app/core_link/actions/setup_action_notifier.h"
#include "app/database/rules_dao.h"
#include "app/editors/profile_form/profile_apply.h"
#include "app/editors/proxy_groups/member_views_state.h"
#include "app/editors/proxy_groups/proxy_group_editor_state.h"
#include "app/profiles/subscription/profile_files.h"
#include "app/state/providers/families.h"
#include "app/state/providers/profiles.h"
#include "tests/app/core_link/actions/real_core_fixture.h"
#include "tests/support/loopback_peer.h"
#include "tests/support/ports.h"

namespace tarvolen::state::testing {
namespace {

using namespace std::chrono_literals;

std::string curlOrigin(const std::string& proxy, int web, int seconds) {
  const std::string cmd = "curl -s --max-time " + std::to_string(seconds) + " -x " + proxy +
                          " http://127.0.0.1:" + std::to_string(web) + "/page.txt 2>/dev/null";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

class GroupsRealCore : public RealCoreFixture {
 protected:
  void SetUp() override {
    ensureApp();
    setUpCoreLink(QStringLiteral("\\\\.\\pipe\\tarvolenCore_groups"));
  }
  void TearDown() override {
    editor_.reset();
    stopCore();
    releaseCoreLink();
  }
  std::string configYaml() {
    QFile f(QDir(home_).filePath("config.yaml"));
    return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : std::string();
  }
  // The next set-up of the current profile, as the editors start it (its set-up state read afresh).
  void setup(const models::Profile&) {
    auto task = editors::refreshProfileSetup(*container_, editors::setupNotifierApply(*container_));
    ASSERT_TRUE(waitUntil([&] { return task.isReady(); }, 30000ms)) << trace();
    ASSERT_NO_THROW(run(task)) << trace();
  }
  std::unique_ptr<editors::ProxyGroupEditorState> editor_;
};

TEST_F(GroupsRealCore, AGroupMadeInTheEditorCarriesTheCustomRule) {
  const QString www = QDir(dir_.path()).filePath(QStringLiteral("www"));
  tarvolen::testing::LoopbackPeer web, b;
  ASSERT_TRUE(tarvolen::testing::startOrigin(web, www)) << "python3 http.server did not start";
  ASSERT_TRUE(b.start(QStringLiteral("microsocks"),
                      {QStringLiteral("-i"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"), QString::number(b.port)},
                      QDir(dir_.path()).filePath(QStringLiteral("B.log"))))
      << "microsocks did not start";
  const int mixed = testsupport::lowFreePort(), dns = testsupport::lowFreePort();
  ASSERT_TRUE(mixed && dns);
  const std::int64_t id = 4301;
  ASSERT_TRUE(::tarvolen::profiles::writeBytesToFile(
      ::tarvolen::profiles::profileFilePath(home_, id),
      QByteArray::fromStdString("proxies:\n  - {name: B, type: socks5, server: 127.0.0.1, port: " +
                                std::to_string(b.port) + "}\nrules:\n  - MATCH,DIRECT\n")));
  makeContainer(loopbackConfig(id, mixed, dns), id);
  models::Profile profile = *container_->read(currentProfileProvider);
  profile.overwriteType = models::OverwriteType::custom;
  container_->notifier(profilesProvider)->putProfile(profile);

  auto init = container_->notifier(coreActionProvider)->initCoreQueued();
  ASSERT_TRUE(waitUntil([&] { return init.isReady(); }, 60000ms)) << trace();
  ASSERT_NO_THROW(run(init)) << trace();
  container_->notifier(initProvider)->setState(true);
  auto on = container_->notifier(setupActionProvider)->updateRunStatus(true, true);
  ASSERT_TRUE(waitUntil([&] { return on.isReady(); }, 30000ms)) << trace();
  ASSERT_NO_THROW(run(on)) << trace();
  ASSERT_TRUE(waitUntil([&] { return accepts(mixed); }, 10000ms)) << trace();

  // The group made in the editor: name, then B from the add view once the profile's configuration is read.
  keep_.push_back(container_->listen<AsyncValue<ProxyGroupList>>(proxyGroupsProvider(id), [](const auto&, const auto&) {}));
  models::ProxyGroup fresh;
  fresh.id = -1;
  editors::ProxyGroupEditorServices s;
  s.confirm = [](QString, bool) -> QCoro::Task<bool> { co_return true; };
  s.debouncer = &debouncer_;
  editor_ = std::make_unique<editors::ProxyGroupEditorState>(*container_, id, fresh, s);
  editor_->takeSnapshot();
  editor_->setText("name", "Pick");
  {
    editors::ProxyGroupMembersState add(editor_.get(), editors::ProxyGroupMembersState::AddProxies);
    auto offered = [&] {
      for (const auto& sec : add.rows())
        if (sec.toMap()["key"] == "proxies")
          for (const auto& r : sec.toMap()["rows"].toList())
            if (r.toMap()["name"] == "B") return true;
      return false;
    };
    ASSERT_TRUE(waitUntil(offered, 10000ms)) << trace();
    add.mark("B", "proxies");
    ASSERT_TRUE(waitUntil([&] { return editor_->group().proxies.has_value(); }, 5000ms));
  }
  ASSERT_TRUE(editors::membersOf(editor_->group(), editors::MemberList::proxies) == std::vector<std::string>{"B"});
  auto save = editor_->saveProxyGroupDraft();
  ASSERT_TRUE(QCoro::waitFor(std::move(save)));
  ASSERT_TRUE(waitUntil([&] {
    const auto v = container_->read(proxyGroupsProvider(id));
    return v.valueOrNull() && v.valueOrNull()->size() == 1 && v.valueOrNull()->items()[0].id != -1;
  }, 10000ms));

  // The custom rule that sends everything to the group (a rule naming a missing group is refused by the core).
  models::Rule match;
  match.id = 4302;
  match.ruleAction = models::RuleAction::MATCH;
  match.ruleTarget = "Pick";
  match.order = "a0";
  ASSERT_TRUE(QCoro::waitFor(stateDatabase().rulesDao().upsertCustomRule(id, match)));
  setup(profile);
  EXPECT_NE(configYaml().find("Pick"), std::string::npos) << configYaml();
  EXPECT_NE(configYaml().find("MATCH,Pick"), std::string::npos) << configYaml();
  const std::string proxy = "socks5h://127.0.0.1:" + std::to_string(mixed);
  EXPECT_EQ(curlOrigin(proxy, web.port, 10), "origin page\n") << trace();
  b.stop();
  EXPECT_EQ(curlOrigin(proxy, web.port, 5), "") << "without B the group reaches nothing";

  // Renamed in a new sheet over the stored group: the custom rule follows at the next set-up.
  const models::ProxyGroup stored = container_->read(proxyGroupsProvider(id)).valueOrNull()->items()[0];
  editor_ = std::make_unique<editors::ProxyGroupEditorState>(*container_, id, stored, s);
  editor_->takeSnapshot();
  editor_->setText("name", "Pick2");
  auto rename = editor_->saveProxyGroupDraft();
  ASSERT_TRUE(QCoro::waitFor(std::move(rename)));
  // The rename's statements run before this one.
  QCoro::waitFor(db_->run<int>([](database::Session&) -> database::DbResult<int> { return 0; }));
  setup(profile);
  EXPECT_NE(configYaml().find("MATCH,Pick2"), std::string::npos) << configYaml();
  EXPECT_EQ(configYaml().find("MATCH,Pick\n"), std::string::npos) << configYaml();
}

}  // namespace
}  // namespace tarvolen::state::testing
