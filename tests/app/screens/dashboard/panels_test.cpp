// The dashboard's side panels over a test container: the saved exit proxies and their core re-applies, the
// entry form, the Features panel's switches and copy command, and the announcements with their pop-up check.
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "app/account/api/notice_markdown.h"
#include "app/account/session/notice_state.h"
#include "app/account/panel_providers.h"
#include "app/core_link/actions/chain_proxy_actions.h"
#include "app/core_link/core_failure.h"
#include "app/models/settings.h"
#include "app/screens/dashboard/announcements_state.h"
#include "app/screens/dashboard/chain_proxy_page_state.h"
#include "app/screens/dashboard/features_panel_state.h"
#include "app/state/listeners/tray_listener.h"
#include "app/state/logger/app_logger.h"
#include "app/state/preferences/preferences_service.h"
#include "app/state/providers/app_state.h"
#include "app/state/providers/profiles.h"
#include "app/state/providers/run_state.h"
#include "app/state/providers/settings.h"
#include "app/state/utils/clock.h"
#include "app/state/utils/one_shot.h"
#include "app/state/utils/small_utils.h"
#include "platform/secret/secret.h"
#include "tests/app/state/container/container_test_support.h"
#include "tests/app/state/providers/providers_test_support.h"

namespace tarvolen::screens::dashboard {
namespace {

using models::ChainProxyProfile;
using models::ChainProxyProps;
using models::NetworkProps;
using state::testing::drainEvents;
using state::testing::waitUntil;

// Shared by the page's notices and the form's error text, so both kinds of refusal are held to the
// same wording.
const std::string kInvalid = "Enter a valid proxy server and port";

// Leaves enabled at its default; a case that needs the proxy on sets it with copyWith.
ChainProxyProps exitAt(std::string server, std::int64_t port, std::string password = "") {
  ChainProxyProps p;
  p.server = std::move(server);
  p.port = port;
  p.password = std::move(password);
  return p;
}

// Counts the core's re-applies and connection drops; a re-apply can be made to fail or to wait for a release.
struct FakeChainCore {
  int reapplies = 0;
  int drops = 0;
  // How many of the coming re-applies throw. With 1, the first attempt fails and the next, the one
  // a rollback makes, succeeds.
  int failuresLeft = 0;
  // Null lets a re-apply run straight through; otherwise it stays suspended until the test
  // completes the gate.
  std::shared_ptr<state::OneShot<bool>> gate;
  // The lambdas capture this, so the fake has to stay at its address for as long as the actions
  // may call them.
  state::ChainProxyCore core() {
    state::ChainProxyCore c;
    c.reapplyCoreConfig = [this]() -> QCoro::Task<void> {
      // Counted before the wait and the throw, so a held or failing attempt counts as well.
      ++reapplies;
      // Waits on its own copy of the pointer, which keeps the gate alive when the test resets the
      // member while this coroutine is suspended.
      if (auto g = gate) (void)co_await g->wait();
      // Looked at only after the wait, so the failure comes at the release and not at the start of
      // the re-apply.
      if (failuresLeft > 0) {
        --failuresLeft;
        throw std::runtime_error("core refused the configuration");
      }
    };
    c.dropConnections = [this]() -> QCoro::Task<void> {
      ++drops;
      co_return;
    };
    return c;
  }
};

// Runs the real actions and page state over a container, with only the core replaced by the
// counting fake. What the page tells the user is collected in notices.
class ChainTest : public state::testing::StateTest {
 protected:
  // Called by each test instead of SetUp, so a test can choose the stored network settings first.
  // The helpers below go through c, so they need this call before them.
  void start(NetworkProps network = {}) {
    models::Config config;
    config.networkProps = std::move(network);
    c = &startup(config);
    // The fake goes in before the page exists, so no change made through the page can reach a
    // different core.
    c->notifier(state::chainProxyActionProvider)->useCore(*c, fake.core());
    page = std::make_unique<ChainProxyPageState>(*c, [this](const QString& t) { notices.push_back(t.toStdString()); });
  }
  state::ChainProxyActions& actions() { return state::chainProxyActions(*c); }
  // Reads the provider anew on each call and returns a copy, so a value kept as "before" does not
  // move with later changes.
  NetworkProps network() { return c->read(state::networkSettingProvider); }
  template <class T>
  void run(QCoro::Task<T> task) {
    bool done = false;
    // The task and the flag come in as parameters, not captures. The lambda object is gone after
    // this statement while its coroutine may still be suspended, and only parameters live on in
    // the coroutine frame.
    auto waiter = [](QCoro::Task<T> t, bool& flag) -> QCoro::Task<void> {
      try {
        co_await std::move(t);
      } catch (...) {
      }
      flag = true;
    }(std::move(task), done);
    // A timeout fails the test but returns only from this helper; the calling test carries on with
    // its next line.
    ASSERT_TRUE(waitUntil([&] { return done; }));
  }
  // Takes the name last so it can be left out, while the profile itself is built in the order id,
  // name, proxy.
  ChainProxyProfile saved(std::string id, ChainProxyProps proxy, std::string name = "") {
    return ChainProxyProfile{std::move(id), std::move(name), std::move(proxy)};
  }

  state::ProviderContainer* c = nullptr;
  FakeChainCore fake;
  std::unique_ptr<ChainProxyPageState> page;
  std::vector<std::string> notices;
};

TEST_F(ChainTest, LegacySettingsShowOneSelectedEntryKeepingItsState) {
  // Only the single chainProxy is filled and the profile list stays empty, so the one row has to
  // be made from that field.
  NetworkProps legacy;
  legacy.chainProxy = exitAt("legacy.test", 1080).copyWith(&ChainProxyProps::enabled, true);
  start(legacy);
  const QVariantList rows = page->rows();
  ASSERT_EQ(rows.size(), 1);
  const QVariantMap row = rows[0].toMap();
  EXPECT_EQ(row["id"].toString(), "legacy-chain-proxy");
  // The entry has no name, so the title falls back to server and port.
  EXPECT_EQ(row["title"].toString(), "legacy.test:1080");
  EXPECT_EQ(row["subtitle"].toString(), "SOCKS5 · legacy.test:1080");
  EXPECT_TRUE(row["selected"].toBool());
  EXPECT_TRUE(page->chainEnabled());
  // Read as normalised, stored as it was until an action stores it.
  EXPECT_TRUE(network().chainProxyProfiles.isEmpty());
}

TEST_F(ChainTest, AddSelectEditDeleteTouchTheCoreOnlyWhenTheExitInForceChanges) {
  start();
  // Kept as a baseline because only the increase matters: the select below must raise it by
  // exactly one.
  const std::int64_t ipChecks = c->read(state::checkIpNumProvider);
  // Adding: listed, not selected, no core.
  run(actions().saveChainProxyProfile(saved("a", exitAt("a.test", 1080))));
  EXPECT_EQ(network().chainProxyProfiles.size(), 1u);
  EXPECT_FALSE(network().selectedChainProxyId);
  EXPECT_EQ(fake.reapplies, 0);

  // Tapping: selected and switched on with one set-up, connections dropped and the IP checked again.
  run(page->runChainProxyChange([this] { return actions().selectChainProxy("a"); }));
  EXPECT_EQ(network().selectedChainProxyId, std::optional<std::string>("a"));
  EXPECT_TRUE(network().chainProxy.enabled);
  EXPECT_EQ(network().chainProxy.server, "a.test");
  EXPECT_EQ(fake.reapplies, 1);
  EXPECT_EQ(fake.drops, 1);
  EXPECT_EQ(c->read(state::checkIpNumProvider), ipChecks + 1);
  EXPECT_EQ(notices.back(), "Proxy chain configuration applied");

  // Switched off (one re-apply), then the selected chain edited while off: stored, no core.
  run(page->toggleChainProxy(false));
  EXPECT_EQ(fake.reapplies, 2);
  // The id is the selected entry's, so the save replaces that entry and carries the new server
  // into chainProxy as well. It must not switch the proxy on, which is why the count stays at 2.
  run(actions().saveChainProxyProfile(saved("a", exitAt("b.test", 2080))));
  EXPECT_EQ(network().chainProxy.server, "b.test");
  EXPECT_FALSE(network().chainProxy.enabled);
  EXPECT_EQ(fake.reapplies, 2);

  // On again, then the selected one deleted: no selection, off, one re-apply.
  run(page->toggleChainProxy(true));
  EXPECT_EQ(fake.reapplies, 3);
  run(page->runChainProxyChange([this] { return actions().removeChainProxy("a"); }));
  EXPECT_TRUE(network().chainProxyProfiles.isEmpty());
  EXPECT_FALSE(network().selectedChainProxyId);
  // Deleting the selected entry puts chainProxy back to its defaults, not just to disabled. The
  // re-applies so far are select 1, off 2, on 3 and delete 4.
  EXPECT_EQ(network().chainProxy, ChainProxyProps{});
  EXPECT_EQ(fake.reapplies, 4);
  EXPECT_FALSE(page->busy());
}

TEST_F(ChainTest, SwitchingOnWithoutAUsableSelectionOnlyHints) {
  start();
  run(page->toggleChainProxy(true));
  // Compares the whole list, so a second notice after the hint would fail too.
  EXPECT_EQ(notices, std::vector<std::string>{"Tap a saved proxy chain to enable it. Only the selected one is used."});
  EXPECT_FALSE(network().chainProxy.enabled);
  EXPECT_EQ(fake.reapplies, 0);
}

TEST_F(ChainTest, RefusalsChangeNothing) {
  start();
  // Holds functions and not tasks, so each action is created only when the page calls it.
  struct Case {
    const char* what;
    std::function<QCoro::Task<void>()> action;
  };
  NetworkProps before = network();
  // A server of two spaces is refused like an empty one, and port 0 lies just under the lowest
  // usable port, 1. In the last case port 1 is fine and the empty server is what gets the enabled
  // proxy refused.
  const std::vector<Case> cases{
      {"empty id", [this] { return actions().saveChainProxyProfile(saved("", exitAt("h", 1))); }},
      {"blank server", [this] { return actions().saveChainProxyProfile(saved("x", exitAt("  ", 80))); }},
      {"port 0", [this] { return actions().saveChainProxyProfile(saved("x", exitAt("h", 0))); }},
      {"unknown id", [this] { return actions().selectChainProxy("nope"); }},
      {"invalid enabled",
       [this] { return actions().updateChainProxy(exitAt("", 1).copyWith(&ChainProxyProps::enabled, true)); }},
  };
  for (const auto& k : cases) {
    notices.clear();
    run(page->runChainProxyChange(k.action));
    EXPECT_EQ(notices, std::vector<std::string>{kInvalid}) << k.what;
    // Compares the complete settings, so a refusal that had already stored part of its change
    // would show.
    EXPECT_EQ(network(), before) << k.what;
  }
}

TEST_F(ChainTest, AFailedReapplyRestoresTheFieldsReappliesOnceAndShowsTheError) {
  start();
  run(actions().saveChainProxyProfile(saved("a", exitAt("a.test", 1080))));
  const NetworkProps before = network();
  // One failure is enough for both steps: the select's re-apply throws, then the rollback's
  // re-apply finds the counter at 0 and succeeds, which makes 2 in total.
  fake.failuresLeft = 1;
  run(page->runChainProxyChange([this] { return actions().selectChainProxy("a"); }));
  EXPECT_EQ(network(), before);
  EXPECT_EQ(fake.reapplies, 2);
  // Connections are dropped only after a re-apply that worked, so a failed select leaves the
  // running ones alone.
  EXPECT_EQ(fake.drops, 0);
  // The text of the core's own exception reaches the user, not a general message.
  EXPECT_EQ(notices.back(), "core refused the configuration");
  EXPECT_FALSE(page->busy());
}

TEST_F(ChainTest, ASaveAndASelectStartedTogetherBothHold) {
  // The select's re-apply is still running when the save starts; when it fails, its rollback must not take the
  // saved chain with it.
  for (const bool reapplyFails : {false, true}) {
    SCOPED_TRACE(reapplyFails ? "failing re-apply" : "re-apply");
    start();
    run(actions().saveChainProxyProfile(saved("a", exitAt("a.test", 1080))));
    // Set after the first save and before the select, so that the select's re-apply is the one
    // held.
    fake.gate = state::OneShot<bool>::make();
    fake.failuresLeft = reapplyFails ? 1 : 0;
    bool selected = false, stored = false;
    // Started without run(), which would wait for an end that cannot come while the gate is
    // closed. The catch is for the failing round, where the flag must still be set.
    auto select = [](state::ChainProxyActions& a, bool& flag) -> QCoro::Task<void> {
      try {
        co_await a.selectChainProxy("a");
      } catch (...) {
      }
      flag = true;
    }(actions(), selected);
    // Lets the select get as far as the gate before the save is started.
    drainEvents();
    const ChainProxyProfile b = saved("b", exitAt("b.test", 1081));
    auto save = [](state::ChainProxyActions& a, ChainProxyProfile p, bool& flag) -> QCoro::Task<void> {
      co_await a.saveChainProxyProfile(p);
      flag = true;
    }(actions(), b, stored);
    drainEvents();
    // Still only "a": the second action has started but may not store anything until the first has
    // finished with the settings.
    EXPECT_EQ(network().chainProxyProfiles.size(), 1u) << "the save waits for the select";
    fake.gate->complete(true);
    // The suspended re-apply holds its own pointer to the gate, so dropping this one does not pull
    // it away.
    fake.gate.reset();
    ASSERT_TRUE(waitUntil([&] { return selected && stored; }));
    // Two entries in both rounds. In the failing round the rollback takes back the selection and
    // the enabled flag but leaves "b" in the list.
    EXPECT_EQ(network().chainProxyProfiles.size(), 2u);
    EXPECT_EQ(network().selectedChainProxyId.has_value(), !reapplyFails);
    EXPECT_EQ(network().chainProxy.enabled, !reapplyFails);
    // The next round calls start() again. The page goes before the container it was built over,
    // and the fake gets fresh counters.
    page.reset();
    container_.reset();
    fake = FakeChainCore{};
  }
}

TEST_F(ChainTest, TheFormChecksPortsKeepsPasswordSpacesAndStoresNoClearPassword) {
  start();
  // Records what the form hands over before passing it to the real action, so the checks can tell
  // the form's own clean-up from what the settings store.
  std::vector<ChainProxyProfile> saves;
  auto form = std::make_unique<ChainProxyFormState>(*c, [&](ChainProxyProfile p) -> QCoro::Task<void> {
    saves.push_back(p);
    co_await actions().saveChainProxyProfile(p);
  });
  EXPECT_TRUE(form->adding());
  EXPECT_EQ(form->entryId().size(), 36);
  // Index 14 opens the third group: eight characters, a dash, four characters and another dash
  // fill 0 to 13.
  EXPECT_EQ(form->entryId().at(14), QChar('4'));  // a version 4 UUID
  form->setProperty("server", " exit.test ");
  // 0 and 65536 sit just outside the range 1 to 65535; the other two are no numbers at all.
  for (const char* port : {"0", "65536", "", "12a"}) {
    form->setProperty("port", QString::fromLatin1(port));
    run(form->submitChainProxyForm());
    EXPECT_EQ(form->errorText().toStdString(), kInvalid) << port;
  }
  // None of the four attempts may reach the save callback; the form stops them itself.
  EXPECT_TRUE(saves.empty());

  std::vector<std::string> console;
  // The logger is one instance for the whole process, and this hook writes into a local vector.
  state::AppLogger::instance().setConsole([&](const QString& line) { console.push_back(line.toStdString()); });
  form->setProperty("port", QStringLiteral(" 1080 "));
  form->setProperty("name", QStringLiteral("  home  "));
  // The spaces are part of the password and must survive, while those around the server, port and
  // name are trimmed away.
  form->setProperty("password", QStringLiteral("  pass word  "));
  run(form->submitChainProxyForm());
  // Takes the hook out again before the vector it refers to goes out of scope; later tests log
  // through the same instance.
  state::AppLogger::instance().setConsole({});
  ASSERT_EQ(saves.size(), 1u);
  EXPECT_EQ(saves[0].proxy.password, "  pass word  ");
  EXPECT_EQ(saves[0].proxy.server, "exit.test");
  EXPECT_EQ(saves[0].proxy.port, 1080);
  EXPECT_EQ(saves[0].name, "home");
  EXPECT_TRUE(form->errorText().isEmpty());
  EXPECT_EQ(network().chainProxyProfiles[0].proxy.password, "  pass word  ");

  // The settings file protects it (read back with jq); nothing logged holds it.
  QTemporaryDir home;
  // The key file lives in the temporary directory, so the test neither reads nor leaves a key
  // anywhere else.
  auto protector = secret::OpenUserProtector(std::filesystem::path(home.path().toStdString()) / "key");
  ASSERT_TRUE(protector);
  state::AppLogger logger;
  state::VirtualClock clock;
  state::PreferencesService preferences(home.path(), **protector, logger, clock);
  models::Config config;
  config.networkProps = network();
  bool written = false;
  auto save = [](state::PreferencesService& p, models::Config c, bool& done) -> QCoro::Task<void> {
    (void)co_await p.saveConfigToPreferences(c);
    done = true;
  }(preferences, config, written);
  ASSERT_TRUE(waitUntil([&] { return written; }));
  // Runs the external jq program, which must be installed. The -r option prints a string without
  // its JSON quotes, and trimmed() removes the newline after it.
  auto jq = [&](const char* filter) {
    QProcess p;
    p.start(QStringLiteral("jq"),
            {QStringLiteral("-r"), QString::fromLatin1(filter), preferences.getPreferencesFilePath()});
    EXPECT_TRUE(p.waitForFinished(30000));
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed().toStdString();
  };
  // The configuration is stored as a string that itself contains JSON, so fromjson has to parse it
  // again before a field can be reached.
  const char* profile = ".config | fromjson | .networkProps.chainProxyProfiles[0].proxy";
  EXPECT_EQ(jq((std::string(profile) + ".server").c_str()), "exit.test");
  const std::string storedPassword = jq((std::string(profile) + ".password").c_str());
  // The search below would also pass on an empty result, so that is ruled out first.
  EXPECT_FALSE(storedPassword.empty());
  EXPECT_EQ(storedPassword.find("pass word"), std::string::npos);
  // Searches the raw bytes of the whole file, so a readable copy in some other field would be
  // found too.
  QFile raw(preferences.getPreferencesFilePath());
  ASSERT_TRUE(raw.open(QIODevice::ReadOnly));
  EXPECT_FALSE(raw.readAll().contains("pass word"));
  for (const auto& line : console) EXPECT_EQ(line.find("pass word"), std::string::npos) << line;
}

TEST_F(ChainTest, EditingFillsTheFormFromTheSavedChain) {
  start();
  run(actions().saveChainProxyProfile(saved("a", exitAt("a.test", 1080, "pw"), "mine")));
  // The save callback is empty because this test never submits the form.
  ChainProxyFormState form(*c, {});
  form.setEditId("a");
  EXPECT_FALSE(form.adding());
  EXPECT_EQ(form.entryId(), "a");
  EXPECT_EQ(form.property("server").toString(), "a.test");
  EXPECT_EQ(form.property("port").toString(), "1080");
  EXPECT_EQ(form.property("name").toString(), "mine");
}

// The Features panel.
class FeaturesTest : public state::testing::StateTest {
 protected:
  // Both switch hooks count their call and then wait on one shared gate, so a switch stays busy
  // until the test completes it. The clipboard hook only keeps the text.
  void start(const models::Config& config = {}) {
    c = &startup(config);
    FeaturesPanelState::Hooks hooks;
    hooks.controls.setTunEnabled = [this](bool) -> QCoro::Task<bool> {
      ++tunCalls;
      (void)co_await gate->wait();
      co_return true;
    };
    hooks.controls.setupProfileWithRecovery = [this]() -> QCoro::Task<void> {
      ++reapplies;
      (void)co_await gate->wait();
    };
    hooks.setClipboard = [this](QString text) -> QCoro::Task<void> {
      clipboard = text;
      co_return;
    };
    panel = std::make_unique<FeaturesPanelState>(*c, std::move(hooks));
  }
  state::ProviderContainer* c = nullptr;
  // Created open-ended with the fixture. A test that presses a switch and wants it to finish has
  // to complete the gate.
  std::shared_ptr<state::OneShot<bool>> gate = state::OneShot<bool>::make();
  int tunCalls = 0, reapplies = 0;
  QString clipboard;
  std::unique_ptr<FeaturesPanelState> panel;
};

TEST_F(FeaturesTest, ASecondPressWhileBusyIsIgnored) {
  start();
  // No event runs between these four presses, so each switch must already be marked busy when its
  // first call returns.
  panel->toggleCampus(true);
  panel->toggleCampus(false);
  panel->toggleTun(true);
  panel->toggleTun(false);
  drainEvents();
  EXPECT_TRUE(panel->campusBusy());
  EXPECT_TRUE(panel->tunBusy());
  // One call each: the two switches have separate busy marks, so a campus change in progress does
  // not block the tunnel switch.
  EXPECT_EQ(reapplies, 1);
  EXPECT_EQ(tunCalls, 1);
  // The new position shows while the re-apply is still waiting.
  EXPECT_TRUE(panel->campusOn());
  gate->complete(true);
  ASSERT_TRUE(waitUntil([&] { return !panel->campusBusy() && !panel->tunBusy(); }));
  // Checked again after the release, because a second press that had been queued instead of
  // ignored would turn it off now.
  EXPECT_TRUE(panel->campusOn());
}

TEST_F(FeaturesTest, ScriptTileOnlyWithACurrentProfile) {
  start();
  EXPECT_FALSE(panel->hasScript());
  models::Config withProfile;
  withProfile.currentProfileId = 7;
  c->notifier(state::profilesProvider)->setState(models::List<models::Profile>{models::Profile{.id = 7}});
  c->notifier(state::currentProfileIdProvider)->setState(std::optional<std::int64_t>(7));
  // Read without draining events, so the answer has to come from the providers' present values.
  EXPECT_TRUE(panel->hasScript());
}

TEST_F(FeaturesTest, IntranetIpValue) {
  // Three separate states: no value yet stays without a value, an empty string becomes the
  // no-network text, and an address passes through unchanged.
  const std::vector<std::pair<std::optional<std::string>, std::optional<QString>>> cases{
      {std::nullopt, std::nullopt}, {"", QStringLiteral("No network")}, {"10.1.2.3", QStringLiteral("10.1.2.3")}};
  for (const auto& [in, out] : cases) EXPECT_EQ(intranetIpValue(in), out) << in.value_or("<detecting>");
}

TEST_F(FeaturesTest, TheSheetListsShellsInIndexOrderAndTheChosenCommandIsCopied) {
  models::Config config;
  // A port chosen here has to turn up in the copied command, which shows that the command reads
  // the configuration.
  config.patchVexloConfig = config.patchVexloConfig.copyWith([](models::PatchVexloConfig& p) { p.mixedPort = 7899; });
  start(config);
  // The position in this list is what chooseShell takes, so 1 means Fish and reordering the names
  // would change what is copied.
  EXPECT_EQ(panel->shellNames(), (QStringList{"Bash", "Fish", "Nushell", "CMD", "PowerShell"}));
  int asked = 0;
  QObject::connect(panel.get(), &FeaturesPanelState::shellSheetRequested, [&] { ++asked; });
  panel->copyEnvironment();
  // The request arrives as a signal, and the choice is made only once the sheet has been asked
  // for.
  ASSERT_TRUE(waitUntil([&] { return asked == 1; }));
  panel->chooseShell(1);
  ASSERT_TRUE(waitUntil([&] { return !clipboard.isEmpty(); }));
  EXPECT_EQ(clipboard, "set -x http_proxy http://127.0.0.1:7899; set -x https_proxy http://127.0.0.1:7899");
  // A dismissed sheet copies nothing.
  clipboard.clear();
  panel->copyEnvironment();
  ASSERT_TRUE(waitUntil([&] { return asked == 2; }));
  panel->dismissShellSheet();
  // Gives a wrong copy time to arrive before the clipboard is checked.
  drainEvents();
  EXPECT_TRUE(clipboard.isEmpty());
}

// The copied commands run in their shells and set the variables.
TEST(ProxyEnvCommand, RunsInBashAndFish) {
  struct Case {
    models::ProxyEnvironmentType shell;
    const char* program;
    std::vector<const char*> variables;
  };
  const std::vector<Case> cases{
      {models::ProxyEnvironmentType::bash, "bash",
       {"https_proxy=http://127.0.0.1:7890", "http_proxy=http://127.0.0.1:7890", "all_proxy=socks5://127.0.0.1:7890"}},
      {models::ProxyEnvironmentType::fish, "fish",
       {"http_proxy=http://127.0.0.1:7890", "https_proxy=http://127.0.0.1:7890"}},
  };
  for (const auto& k : cases) {
    const QString program = QStandardPaths::findExecutable(QString::fromLatin1(k.program));
    // A missing shell fails the test instead of skipping it, and the loop goes on so the other
    // shell is still tried.
    if (program.isEmpty()) {
      ADD_FAILURE() << k.program << " is not installed (scripts/deps.sh)";
      continue;
    }
    // A clean environment: no proxy variables of the machine's own, a home of the test's.
    QTemporaryDir home;
    QProcessEnvironment env;
    // The shell was already found through the test's own PATH; this one is for finding env inside
    // it.
    env.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
    env.insert(QStringLiteral("HOME"), home.path());
    QProcess p;
    p.setProcessEnvironment(env);
    // The appended env runs as a child of the shell, so it lists only variables that were
    // exported, not ones merely set in the shell.
    p.start(program, {QStringLiteral("-c"), state::proxyEnvCommand(7890, k.shell) + QStringLiteral("; env")});
    ASSERT_TRUE(p.waitForFinished(30000)) << k.program;
    EXPECT_EQ(p.exitCode(), 0) << k.program << p.readAllStandardError().toStdString();
    const QStringList lines = QString::fromUtf8(p.readAllStandardOutput()).split('\n');
    // Matches whole lines, so a value with anything added to it does not pass.
    for (const char* v : k.variables) EXPECT_TRUE(lines.contains(QString::fromLatin1(v))) << k.program << " " << v;
    if (k.shell == models::ProxyEnvironmentType::fish) {
      EXPECT_TRUE(lines.filter(QStringLiteral("all_proxy=")).isEmpty()) << "only bash sets all_proxy";
    }
  }
}

// Notices.
TEST(NoticeText, ImageAddress) {
  const QString base = QStringLiteral("https://panel.test/");
  struct Case {
    const char* content;
    const char* imageUrl;
    std::optional<QString> image;
  };
  // The cases cover an upper-case tag, a markdown image whose title is dropped, a refused ftp
  // address and a decoded ampersand entity. A separate image address wins over a picture in the
  // content and is trimmed.
  const std::vector<Case> cases{
      {R"(<p>x</p><IMG class="a" src="/img/a.png">)", "", QStringLiteral("https://panel.test/img/a.png")},
      {"text ![pic](img/b.png \"t\")", "", QStringLiteral("https://panel.test/img/b.png")},
      {R"(<img src="ftp://files.test/a.png">)", "", std::nullopt},
      {R"(<img src="https://cdn.test/a.png?x=1&amp;y=2">)", "", QStringLiteral("https://cdn.test/a.png?x=1&y=2")},
      {"", "data:image/png;base64,iVBORw0KGgo=", QStringLiteral("data:image/png;base64,iVBORw0KGgo=")},
      {R"(<img src="/ignored.png">)", " https://own.test/o.png ", QStringLiteral("https://own.test/o.png")},
      {"no picture", "", std::nullopt},
  };
  for (const auto& k : cases)
    EXPECT_EQ(account::noticeImageAddress(QString::fromUtf8(k.content), base, QString::fromUtf8(k.imageUrl)), k.image)
        << k.content << " | " << k.imageUrl;
  // With neither a base nor an image address of its own, a relative path cannot become a full
  // address.
  EXPECT_EQ(account::noticeImageAddress(R"(<img src="/a.png">)", "", ""), std::nullopt);
  // Twelve base64 characters with one pad give 12 / 4 * 3 - 1 = 8 bytes, the PNG signature.
  EXPECT_EQ(state::decodeBase64DataUri("data:image/png;base64,iVBORw0KGgo="), QByteArray("\x89PNG\r\n\x1a\n"));
}

TEST(NoticeText, HtmlToMarkdown) {
  // Blank text becomes empty, and text whose only tag is font is merely trimmed, not converted. A
  // link without an address keeps its words, an image without one disappears, and link addresses
  // stay relative because no base is given here.
  const std::vector<std::pair<const char*, const char*>> cases{
      {"   ", ""},
      {"  **md** <font>x</font> ", "**md** <font>x</font>"},
      {"<p>Hello</p><p>World</p>", "Hello\nWorld"},
      {"<H2>Title</H2><p>Body</p>", "## Title\nBody"},
      {"<ul><li>one</li><li>two</li></ul>", "- one\n- two"},
      {"<p><b>B</b> <em>I</em> <code>C</code></p>", "**B** *I* `C`"},
      {R"(<a href="/help">Help</a> <a>plain</a>)", "[Help](/help) plain"},
      {R"(<img src="/a.png" alt="Pic"><img alt="none"><img src="">)", "![Pic](/a.png)"},
      {"<p>a<br>b</p><hr>", "a\nb\n---"},
      {"<!-- c --><style>p{}</style><script>x()</script><p>kept &amp; done</p>", "kept & done"},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(account::noticeHtmlToMarkdown(QString::fromUtf8(in)).toStdString(), out) << in;
}

TEST(NoticeText, LinkPolicy) {
  const QString base = QStringLiteral("https://panel.test");
  EXPECT_EQ(account::resolveNoticeUrl("/img/a.png", base), QUrl("https://panel.test/img/a.png"));
  // A relative path needs the base, so without one there is no result.
  EXPECT_EQ(account::resolveNoticeUrl("/img/a.png", ""), std::nullopt);
  // Mail and ftp addresses are refused even with a valid base; the embedded image below is
  // accepted.
  EXPECT_EQ(account::resolveNoticeUrl("mailto:a@b.test", base), std::nullopt);
  EXPECT_EQ(account::resolveNoticeUrl("ftp://f.test/x", base), std::nullopt);
  EXPECT_TRUE(account::resolveNoticeUrl("data:image/png;base64,AAAA", base));
}

class AnnouncementsTest : public state::testing::StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    // Started with the default configuration, so no one is signed in.
    c = &startup();
  }
  std::unique_ptr<AnnouncementsState> makeState() {
    auto s = std::make_unique<AnnouncementsState>(*c, clock);
    // Connected after construction, so only later requests are seen. Dialogs that are not pop-ups
    // are left out, which lets an empty list mean that nothing opened by itself.
    QObject::connect(s.get(), &AnnouncementsState::dialogRequested, [this](qint64 id, bool popup) {
      if (popup) popups.push_back(id);
    });
    return s;
  }
  state::ProviderContainer* c = nullptr;
  state::VirtualClock clock;
  std::vector<qint64> popups;
};

TEST_F(AnnouncementsTest, SignedOutShowsTheFixedStripNoDotAndSignIn) {
  auto s = makeState();
  // Lets any check queued at construction run first; otherwise the empty pop-up list would prove
  // nothing.
  drainEvents();
  EXPECT_EQ(s->stripTitle(), "Official client announcements");
  EXPECT_FALSE(s->hasUnread());
  EXPECT_EQ(s->centreBody(), "signIn");
  EXPECT_TRUE(popups.empty());
}

// The pop-up, the marks and the cards over a signed-in session and the real notice state are tested with the
// notice state itself (app_account_service_test).

}  // namespace
}  // namespace tarvolen::screens::dashboard
