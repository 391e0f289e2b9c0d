// A new mixed port from the ports dialog against the real core executable: the running connection's listener
// moves to it in one live update, a python3 origin answers curl through it over SOCKS5, the old port closes and
// the preference file holds the new port. The application's listeners, store and TUN switch are wired as the
// host wires them; time is real.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include <QDir>
#include <QFile>
#include <QProcess>

#include "app/core_link/actions/core_manager_root.h"
#include "app/core_link/actions/system_proxy_actions.h"
#include "app/core_link/actions/tun_switch_actions.h"
#include "app/settings/ports/ports_dialog_state.h"
#include "app/state/listeners/listener_hub.h"
#include "app/state/logger/app_logger.h"
#include "app/state/preferences/preferences_service.h"
#include "app/state/preferences/store_action.h"
#include "app/state/providers/actions.h"
#include "app/state/providers/run_state.h"
#include "app/state/providers/settings.h"
#include "platform/secret/secret.h"
#include "tests/app/core_link/actions/real_core_fixture.h"
#include "tests/support/ports.h"

namespace tarvolen::state::testing {
namespace {

using namespace std::chrono_literals;

using testsupport::lowFreePort;

// `jq -r <filter> <file>`, trimmed.
std::string jq(const QString& file, const std::string& filter) {
  // The failure marker never equals a port number, so the poll on the preference file keeps going
  // while the file is absent or jq fails.
  QProcess p;
  p.start(QStringLiteral("jq"), {QStringLiteral("-r"), QString::fromStdString(filter), file});
  if (!p.waitForFinished(30000) || p.exitCode() != 0) return "<jq failed>";
  return p.readAllStandardOutput().trimmed().toStdString();
}

// Fixture for a test on real time with real child processes. The test makes the container first,
// then calls wireAsTheHost(), and only then starts the core; TearDown also copes with a test that
// stopped before the wiring.
class PortsOnRealCore : public RealCoreFixture {
 protected:
  void SetUp() override {
    ensureApp();
    setUpCoreLink(QStringLiteral("\\\\.\\pipe\\tarvolenCore_ports"));
  }
  void TearDown() override {
    // Users go before what they use: the hub calls listenerActions_, whose liveUpdate holds a raw
    // pointer to tun_, and the actions refer to root_. With the hub gone first, no settings change
    // can reach a destroyed object.
    hub_.reset();
    tun_.reset();
    proxy_.reset();
    applier_.reset();
    listenerActions_.reset();
    // A failed assertion before the wiring leaves these members null, so root_ and store_ are
    // checked before they are used.
    if (root_) root_->dispose();
    root_.reset();
    if (store_) {
      // A save still on the store's worker finishes before the store goes.
      EXPECT_TRUE(waitUntil([&] { return finished_ == writes_; }, 10000ms));
    }
    store_.reset();
    prefs_.reset();
    stopCore();
    releaseCoreLink();
    if (http_) {
      // Waiting after the kill reaps the python3 process; otherwise it could still count as a
      // child in the check at the end.
      http_->kill();
      http_->waitForFinished(5000);
    }
    EXPECT_TRUE(waitUntil(corelink::testing::noChildren, 5000ms)) << "a child process was left behind";
  }

  // python3's http.server on a loopback port, serving `root`; the port, or 0.
  int startHttpServer(const QString& root) {
    const int port = lowFreePort();
    http_ = std::make_unique<QProcess>();
    http_->setWorkingDirectory(root);
    // The server logs its requests to stderr. Forwarding them puts the log in the test output and
    // leaves no pipe to be drained.
    http_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    http_->start(QStringLiteral("python3"),
                 {QStringLiteral("-m"), QStringLiteral("http.server"), QString::number(port), QStringLiteral("--bind"),
                  QStringLiteral("127.0.0.1")});
    if (!http_->waitForStarted(5000)) return 0;
    // The wait also ends when python3 exits, so a port lost to another process fails quickly
    // instead of after 30 s. Since either reason can end it, the port is tried once more for the
    // result.
    waitUntil([&] { return accepts(port) || http_->state() == QProcess::NotRunning; }, 30000ms);
    return accepts(port) ? port : 0;
  }

  // What the host makes once the container stands: the delayed save into a real preference file, the core's
  // root state and listener actions, the TUN switch as the core's live update, and the listeners.
  void wireAsTheHost() {
    protector_ = std::move(*secret::OpenUserProtector(std::filesystem::path(home_.toStdString()) / "key"));
    prefs_ = std::make_unique<PreferencesService>(home_, *protector_, AppLogger::instance(), clock_);
    // Saving works on a config copied into the coroutine. writes_ goes up before the file work and
    // finished_ after it, which lets TearDown wait for a save in flight.
    store_ = std::make_unique<StoreAction>(
        [this] { return container_->read(configProvider); },
        [this](models::Config config) -> QCoro::Task<StoreAction::SaveResult> {
          ++writes_;
          auto saved = co_await prefs_->saveConfigToPreferences(config);
          ++finished_;
          co_return saved;
        },
        debouncer_, clock_);
    root_ = std::make_unique<CoreManagerRoot>(*container_, events_, clock_);
    listenerActions_ = std::make_unique<ConnectListenerActions>(*container_, *root_);
    // The lambda looks store_ up when it is called, so the member has to stay alive for as long as
    // the listeners can fire.
    listenerActions_->savePreferences = [this] { store_->scheduleSavePreferences(); };
    // The desktop's proxy is left alone: its calls answer at once.
    applier_ = std::make_unique<NativeProxyApplier>(
        [](std::int64_t, std::vector<std::string>) -> QCoro::Task<NativeProxyAnswer> { co_return NativeProxyAnswer(true); },
        []() -> QCoro::Task<NativeProxyAnswer> { co_return NativeProxyAnswer(true); },
        [this](bool s) { container_->notifier(realSystemProxyEnableProvider)->setState(s); });
    proxy_ = std::make_unique<SystemProxyActions>(*container_, *applier_, clock_, AppLogger::instance(),
                                                  SystemProxyActions::RequestTun{}, SystemProxyActions::RefreshTun{});
    tun_ = std::make_unique<TunSwitchActions>(*container_, AppLogger::instance(), TunSwitchActions::Hooks{});
    connectTunSwitch(*tun_, *proxy_, *container_);
    // This captures the plain pointer, not the owner. Replacing or resetting tun_ while the hub
    // still runs would leave the callback dangling.
    listenerActions_->liveUpdate = [tun = tun_.get()](bool fullReapply) { tun->scheduleCoreConfigUpdate(fullReapply); };
    // The hub comes last, when both savePreferences and liveUpdate are set, so the first change it
    // hears already reaches the store and the core.
    hub_ = std::make_unique<ListenerHub>(*container_, *listenerActions_, debouncer_, clock_, AppLogger::instance());
  }

  std::unique_ptr<QProcess> http_;
  std::unique_ptr<secret::Protector> protector_;
  std::unique_ptr<PreferencesService> prefs_;
  std::unique_ptr<StoreAction> store_;
  int writes_ = 0;
  int finished_ = 0;
  std::unique_ptr<CoreManagerRoot> root_;
  std::unique_ptr<ConnectListenerActions> listenerActions_;
  std::unique_ptr<NativeProxyApplier> applier_;
  std::unique_ptr<SystemProxyActions> proxy_;
  std::unique_ptr<TunSwitchActions> tun_;
  std::unique_ptr<ListenerHub> hub_;
};

TEST_F(PortsOnRealCore, ANewMixedPortMovesTheRunningListenerInOneUpdate) {
  const QString www = QDir(dir_.path()).filePath(QStringLiteral("www"));
  QDir().mkpath(www);
  {
    QFile page(QDir(www).filePath(QStringLiteral("page.txt")));
    ASSERT_TRUE(page.open(QIODevice::WriteOnly));
    page.write("origin behind the new port\n");
  }
  const int web = startHttpServer(www);
  ASSERT_NE(web, 0) << "python3 http.server did not start";
  const int before = lowFreePort();
  // 7990 unless another run holds it.
  const int next = testsupport::bindsNow(SOCK_STREAM, 7990) && testsupport::bindsNow(SOCK_DGRAM, 7990) ? 7990 : lowFreePort();
  const int dns = lowFreePort();
  // Equal ports would make the edit no change at all, and the later checks that one port opens and
  // the other closes would contradict each other.
  ASSERT_NE(before, next);

  // The id ties three things together: the file name 3.yaml, the stored profile row and the
  // profile chosen in the config.
  constexpr std::int64_t kProfile = 3;
  QDir(home_).mkpath(QStringLiteral("profiles"));
  {
    QFile profile(QDir(home_).filePath(QStringLiteral("profiles/3.yaml")));
    ASSERT_TRUE(profile.open(QIODevice::WriteOnly));
    // The profile names port 7890 on purpose unlike the configured one: the core must listen on
    // the application's port, which the accepts(before) check confirms. The MATCH,DIRECT rule
    // sends every connection straight out, so the local origin is reachable through the proxy.
    profile.write("mixed-port: 7890\n"
                  "dns:\n  enable: true\n  nameserver: [127.0.0.1]\n  default-nameserver: [127.0.0.1]\n"
                  "rules:\n  - MATCH,DIRECT\n");
  }
  // The profile row is stored asynchronously, so the test waits for it before the listeners and
  // the core start to rely on the container.
  makeContainer(loopbackConfig(kProfile, before, dns), kProfile);
  ASSERT_TRUE(waitUntil([&] { return profileRowStored(*container_, kProfile); }));
  wireAsTheHost();

  auto init = container_->notifier(coreActionProvider)->initCoreQueued();
  // Waiting for readiness first gives a time limit and a trace on a hang; run() then takes the
  // finished task's result and brings out any exception it holds.
  ASSERT_TRUE(waitUntil([&] { return init.isReady(); }, 60000ms)) << trace();
  ASSERT_NO_THROW(run(init));
  container_->notifier(initProvider)->setState(true);
  auto on = container_->notifier(setupActionProvider)->updateRunStatus(true, true);
  ASSERT_TRUE(waitUntil([&] { return on.isReady(); }, 30000ms));
  ASSERT_NO_THROW(run(on));
  ASSERT_TRUE(waitUntil([&] { return accepts(before); }, 10000ms)) << trace();
  // A fetch through the old port first proves that the origin, the rules and SOCKS5 work, so a
  // later failure points at the port change. With socks5h the proxy resolves host names, not curl.
  EXPECT_EQ(curlPage("socks5h://127.0.0.1:" + std::to_string(before), web, 20), "origin behind the new port\n");

  // Starting the connection may have sent updates of its own, so the base is taken only now.
  const std::size_t updates = server_.count("updateConfig");
  settings::PortsDialogState dialog(*container_);
  EXPECT_EQ(dialog.texts().value(0), QString::number(before));
  dialog.edit(0, QString::number(next));
  ASSERT_TRUE(dialog.submitPorts());
  ASSERT_TRUE(waitUntil([&] { return server_.count("updateConfig") == updates + 1; }, 10000ms)) << trace();
  // The request count rises when the core is told, not when it has rebound its listener, so the
  // new port gets its own wait.
  ASSERT_TRUE(waitUntil([&] { return accepts(next); }, 10000ms)) << "nothing accepts on " << next << "\n" << trace();
  EXPECT_EQ(curlPage("socks5h://127.0.0.1:" + std::to_string(next), web, 20), "origin behind the new port\n");
  // Opening the new port does not prove that the old one is gone; a core that merely added a
  // listener would pass every check before this one.
  EXPECT_TRUE(waitUntil([&] { return !accepts(before); }, 10000ms)) << "the old port " << before << " stayed open";

  const QString file = prefs_->getPreferencesFilePath();
  EXPECT_TRUE(waitUntil([&] { return jq(file, ".config | fromjson | .patchVexloConfig.\"mixed-port\"") == std::to_string(next); },
                        10000ms));
  // Nothing further reaches the core once the debounce has passed.
  waitUntil([] { return false; }, 1500ms);
  // The 1.5 s wait is real time and longer than the 600 ms debounce, so a repeated update would
  // have been counted by now.
  EXPECT_EQ(server_.count("updateConfig"), updates + 1);
  // GoogleTest evaluates the streamed message only on failure, so front() is never called on an
  // empty list.
  EXPECT_TRUE(notices_.notices.empty()) << notices_.notices.front().text.toStdString();

  // The connection is stopped through the normal path while the host wiring still stands, before
  // TearDown dismantles it.
  auto off = container_->notifier(setupActionProvider)->updateRunStatus(false);
  ASSERT_TRUE(waitUntil([&] { return off.isReady(); }, 30000ms));
  ASSERT_NO_THROW(run(off));
}

}  // namespace
}  // namespace tarvolen::state::testing
