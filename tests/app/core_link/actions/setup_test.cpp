// Applying a profile to the scripted core: the change key, the core's replies, config.yaml, the chain target and
// the privilege restart.
#include <sys/stat.h>

#include <QFile>

#include "app/profiles/config_assembly.h"
#include "tests/app/core_link/actions/connect_test_support.h"

namespace tarvolen::state::testing {
namespace {

using corelink::CoreFailure;
using models::CoreFailureStage;

class SetupTest : public ConnectTest {
 protected:
  void SetUp() override {
    ConnectTest::SetUp();
    startup();
    connectAndInit();
    addCurrentProfile();
  }
  QString configPath() const { return QDir(home_).filePath(QStringLiteral("config.yaml")); }
  void apply(ApplyOptions options) {
    auto task = notifier(setupActionProvider)->applyProfile(options);
    run(task);
  }
  // Force sends the configuration even when nothing has changed. Without propagate a refusal ends
  // up as a notice and the task ends normally; with it the task throws the CoreFailure.
  static ApplyOptions forced(bool propagate = false) {
    ApplyOptions o;
    o.force = true;
    o.propagateErrors = propagate;
    return o;
  }
};

TEST_F(SetupTest, UnchangedUnforcedApplySendsNothingAndForcedApplySendsAgain) {
  const std::size_t before = core_.count("setupConfig");
  apply(forced());
  EXPECT_EQ(core_.count("setupConfig"), before + 1);
  ASSERT_TRUE(QFile::exists(configPath()));
  struct stat st{};
  ASSERT_EQ(::stat(configPath().toLocal8Bit().constData(), &st), 0);
  // The mask keeps the permission bits only: read and write for the owner, nothing for the group
  // or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "config.yaml holds credentials";
  QFile f(configPath());
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_TRUE(f.readAll().contains("MATCH,DIRECT"));
  f.close();

  // With the file gone, a write by the next apply would show as the file coming back. The unforced
  // apply finds the same change key as before, so it skips both the file and the core call, yet
  // still asks for the groups.
  QFile::remove(configPath());
  const std::size_t refreshes = core_.count("getProxies");
  apply({});
  EXPECT_EQ(core_.count("setupConfig"), before + 1);
  EXPECT_FALSE(QFile::exists(configPath())) << "an unchanged set-up writes nothing";
  EXPECT_GT(core_.count("getProxies"), refreshes) << "it still refreshes the groups";

  // Force gets past the equal key, so the file is written anew and the core is called a second
  // time.
  apply(forced());
  EXPECT_EQ(core_.count("setupConfig"), before + 2);
  EXPECT_TRUE(QFile::exists(configPath()));
}

// Runs one forced apply per reply. An empty configuration counts as success when no profile is
// chosen. The other replies are failures, and their text decides the stage: "TUN_CREATE_FAILED: x"
// gives tunCreate with the prefix cut off, leaving "x", while the rest give configApply with the
// text unchanged.
TEST_F(SetupTest, CoreRepliesDecideSuccessAndFailureKind) {
  struct Case {
    std::string reply;
    bool withProfile;
    std::optional<CoreFailureStage> kind;
    QString message;
  };
  const Case cases[] = {
      {"configuration file /x/config.yaml is empty", false, std::nullopt, {}},
      {"sub-rule name is empty", true, CoreFailureStage::configApply, QStringLiteral("sub-rule name is empty")},
      {"TUN_CREATE_FAILED: x", true, CoreFailureStage::tunCreate, QStringLiteral("x")},
      {"Core is unavailable", true, CoreFailureStage::configApply, QStringLiteral("Core is unavailable")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    // The id is set anew for each case, because the first one clears it and the others need a
    // profile.
    notifier(currentProfileIdProvider)->setState(c.withProfile ? std::optional<std::int64_t>(7) : std::nullopt);
    core_.set("setupConfig", text(c.reply));
    // The error has to propagate, or the failure would become a notice and the catch below would
    // never see it.
    auto task = notifier(setupActionProvider)->applyProfile(forced(true));
    if (!c.kind) {
      EXPECT_NO_THROW(run(task));
      continue;
    }
    try {
      run(task);
      ADD_FAILURE() << "the set-up should fail";
    } catch (const CoreFailure& f) {
      EXPECT_EQ(f.kind(), *c.kind);
      EXPECT_EQ(f.message(), c.message);
    }
  }
}

TEST_F(SetupTest, RefusedTextIsSentAgainWithoutForce) {
  // The first reply refuses the configuration and the second accepts it, with the same profile and
  // settings both times.
  core_.script("setupConfig", {text("bad rule"), text("")});
  const std::size_t before = core_.count("setupConfig");
  apply(forced());  // refused, reported as a notice
  ASSERT_FALSE(notices_.notices.empty());
  EXPECT_TRUE(notices_.notices.back().text.contains(QStringLiteral("bad rule")));
  const auto refused = GlobalAppState::instance().lastSetupDigest;
  // A refused configuration must not count as applied. If its key were taken as the current one,
  // this unforced apply would be skipped as unchanged and the core would stay without the
  // configuration.
  apply({});
  EXPECT_EQ(core_.count("setupConfig"), before + 2);
  EXPECT_NE(GlobalAppState::instance().lastSetupDigest, refused) << "the accepted text's key is kept";
}

TEST_F(SetupTest, ChainTargetFoundOnlyAfterTheFirstSetupGivesTwoSetups) {
  auto network = notifier(networkSettingProvider)->state();
  network.chainProxy.enabled = true;
  network.chainProxy.server = "127.0.0.1";
  network.chainProxy.port = 1080;
  // The quote inside the password is there for the preview check: in the written text it appears
  // escaped, so a search for the raw password would miss it.
  network.chainProxy.password = "se\"cret";
  notifier(networkSettingProvider)->setState(network);
  // With no groups known, the first set-up has no group to name as the chain target. Once the core
  // has answered and the groups are read, the target is found, and the same apply sends a second
  // set-up that names it.
  notifier(groupsProvider)->setState(models::List<models::Group>{});
  const std::size_t before = core_.count("setupConfig");
  apply(forced());
  EXPECT_EQ(core_.count("setupConfig"), before + 2);
  // The request carries its data as a JSON text inside a string, so it is parsed a second time
  // here. The last request is the second set-up, the one with the group name.
  const auto data = json::parse(core_.lastRequest("setupConfig").at("data").as_string()).as_object();
  EXPECT_EQ(data.at("chain-proxy-group-name").as_string(), "G");

  // The preview shows the configuration with the exit proxy's password masked.
  auto preview = notifier(setupActionProvider)->previewSetupConfig(7);
  const std::string shown = run(preview);
  EXPECT_NE(shown.find("__DRAVO_USER_EXIT__"), std::string::npos);
  EXPECT_EQ(shown.find("se\\\"cret"), std::string::npos);
  EXPECT_NE(shown.find("\"******\""), std::string::npos);
}

TEST_F(SetupTest, TunWithoutPrivilegeRestartsOncePrivilegedForTwoCalls) {
  auto patch = notifier(patchVexloConfigProvider)->state();
  patch.tun.enable = true;
  notifier(patchVexloConfigProvider)->setState(patch);
  const std::size_t startsBefore = starts_.privileged.size();
  // A QCoro task starts running when it is called, so both applies are under way before either is
  // waited for. Both need the privileged core, and they must share one restart: a second one would
  // cut off the core the first had just brought up.
  auto first = notifier(setupActionProvider)->applyProfile(forced());
  auto second = notifier(setupActionProvider)->applyProfile(forced());
  run(first);
  run(second);
  ASSERT_EQ(starts_.privileged.size(), startsBefore + 1);
  EXPECT_TRUE(starts_.privileged.back());
  EXPECT_TRUE(client_->isCorePrivileged());
  EXPECT_EQ(models::CoreStatus::connected, container_->read(coreStatusProvider));
}

TEST_F(SetupTest, ListenerOpensOnceAndSuspendRefusesIt) {
  auto setup = notifier(setupActionProvider);
  const std::size_t before = core_.count("startListener");
  auto again = setup->ensureListenerStarted();
  run(again);
  EXPECT_EQ(core_.count("startListener"), before) << "already open: only the TUN status is refreshed";
  // With true the listener stays open when polling stops; with false it is closed.
  auto keep = setup->stopTrafficPolling(true);
  run(keep);
  EXPECT_TRUE(setup->listenerStarted());
  auto close = setup->stopTrafficPolling(false);
  run(close);
  EXPECT_FALSE(setup->listenerStarted());
  // The current network is now on the exclude list, which suspends the core. The listener was
  // closed above, so this call really has to open one and is refused with an exception.
  notifier(currentSSIDProvider)->setState(std::string("cafe"));
  notifier(excludeSSIDsProvider)->setState(models::List<std::string>{"cafe"});
  auto refused = setup->ensureListenerStarted();
  try {
    run(refused);
    ADD_FAILURE() << "suspended";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Core listener is unavailable while suspended");
  }
}

TEST(SetupText, MaskedPasswordInQuotedForms) {
  // The password is a\b, which a double-quoted YAML value writes with two backslashes. Both places
  // are masked, so the match goes by the value and not by the key.
  EXPECT_EQ(maskChainProxyPassword("password: \"a\\\\b\"\nx: \"a\\\\b\"", "a\\b"),
            "password: \"******\"\nx: \"******\"");
  EXPECT_EQ(maskChainProxyPassword("password: \"p\"", ""), "password: \"p\"");
  // As the configuration writer really writes them, control characters and non-ASCII text included.
  for (const std::string& password : {std::string("bell\x07tab\tend"), std::string("nul\x01\x1f"),
                                     std::string("quote\"slash\\"), std::string("caf\xc3\xa9")}) {
    boost::json::object exit;
    exit["password"] = password;
    // The text comes from the real writer, so the mask has to follow the same escaping for control
    // characters, quotes, backslashes and UTF-8 bytes. A difference in one escape would leave that
    // password readable in the preview.
    const std::string text = profiles::toYamlText(exit);
    const std::string masked = maskChainProxyPassword(text, password);
    // Only the value changes; the quoted key and the final line break stay as written.
    EXPECT_EQ(masked, "\"password\": \"******\"\n") << text;
  }
}

}  // namespace
}  // namespace tarvolen::state::testing
