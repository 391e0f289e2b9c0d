// The TUN switch of the application against the real core executable. The outer test makes two network
// namespaces joined by a veth (python3's http.server in the second) and runs the inner tests inside the first, so
// the core's device, routes and rules never touch the host. Inside, the switch starts the connection, restarts the
// core elevated (a pkexec stand-in: we already run as root) and brings the device up; a page from the other
// namespace comes through the core; switching off removes the device. A device the kernel cannot make leaves the
// connection, the system proxy and the TUN setting as they were.
#include <net/if.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <QDir>
#include <QFile>
#include <QProcess>

#include "app/core_link/actions/core_manager_root.h"
#include "app/core_link/actions/system_proxy_actions.h"
#include "app/core_link/actions/tun_switch_actions.h"
#include "app/core_link/core_failure.h"
#include "app/state/listeners/system_proxy_listener.h"
#include "app/state/logger/app_logger.h"
#include "app/state/providers/actions.h"
#include "app/state/providers/app_state.h"
#include "app/state/providers/other_state.h"
#include "app/state/providers/run_state.h"
#include "app/state/providers/settings.h"
#include "platform/elevation/elevation.h"
#include "tests/app/core_link/actions/real_core_fixture.h"
#include "tests/support/peer_process.h"
#include "tests/support/ports.h"

namespace tarvolen::state::testing {
namespace {

using namespace std::chrono_literals;

using testsupport::lowFreePort;

constexpr const char* kInside = "TV_APP_TUN_INSIDE";
constexpr const char* kPeer = "10.232.0.2";
constexpr int kPeerPort = 8080;
constexpr const char* kPage = "page from the other namespace\n";
constexpr std::size_t kBigFile = 4 << 20;

// Output and exit status of a shell command.
std::pair<int, std::string> sh(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!f) return {-1, ""};
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  const int st = ::pclose(f);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

// Rules and routes of both families; IPv6 link-local entries come and go with address configuration alone.
std::string routing() {
  return sh("{ ip rule; ip -6 rule; ip route show table all; ip -6 route show table all; } | grep -v fe80").second;
}

// The page from the peer with no proxy at all: the namespace's own routes carry it.
std::string fetchDirect(int seconds) {
  return sh("curl -s --noproxy '*' --max-time " + std::to_string(seconds) + " http://" + kPeer + ":" +
            std::to_string(kPeerPort) + "/page.txt")
      .second;
}

TEST(TunNamespaces, TheAppSwitchesTunThroughTheRealCore) {
  if (std::getenv(kInside)) GTEST_SKIP() << "inner run";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces and TUN devices";
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";
  const std::string id = std::to_string(::getpid());
  const std::string core = "tvac" + id, peer = "tvap" + id, vc = "tvac" + id, vp = "tvap" + id;
  if (sh("ip netns add " + core).first != 0) GTEST_SKIP() << "network namespaces are not available";
  const std::string before = routing();
  const std::string setup =
      "ip netns add " + peer + " && ip link add " + vc + " type veth peer name " + vp + " && ip link set " + vc +
      " netns " + core + " && ip link set " + vp + " netns " + peer + " && ip -n " + core +
      " addr add 10.232.0.1/24 dev " + vc + " && ip -n " + core + " link set " + vc + " up && ip -n " + core +
      " link set lo up && ip -n " + peer + " addr add " + kPeer + "/24 dev " + vp + " && ip -n " + peer +
      " link set " + vp + " up && ip -n " + peer + " link set lo up && ip -n " + core + " route add default via " +
      kPeer;
  auto [rc, out] = sh(setup);
  const auto dir = std::filesystem::temp_directory_path() / ("tvapptun" + id);
  std::filesystem::create_directories(dir);
  {
    std::ofstream(dir / "page.txt") << kPage;
    std::ofstream big(dir / "big", std::ios::binary);
    const std::string chunk(1 << 20, 'x');
    for (std::size_t i = 0; i < kBigFile / chunk.size(); ++i) big << chunk;
  }
  if (rc == 0) {
    testsupport::PeerProcess web{{"ip", "netns", "exec", peer, "python3", "-m", "http.server", std::to_string(kPeerPort),
                                  "--bind", kPeer, "--directory", dir.string()}};
    // Under the leak checker: a call in flight when the core link is replaced or closed ends with the empty
    // reply, so nothing waits at exit.
    auto inner = sh("ip netns exec " + core + " env " + kInside + "=1 /proc/" + id +
                    "/exe --gtest_filter='TunInNamespace.*:*TunFailureInNamespace.*' --gtest_color=no");
    EXPECT_EQ(inner.first, 0) << inner.second;
    EXPECT_NE(inner.second.find("[  PASSED  ] 4 tests"), std::string::npos) << inner.second;
    EXPECT_EQ(inner.second.find("LeakSanitizer"), std::string::npos) << inner.second;
    EXPECT_EQ(inner.second.find("SKIPPED"), std::string::npos) << inner.second;
  } else {
    ADD_FAILURE() << "namespace setup failed: " << out;
  }
  sh("ip netns del " + core + "; ip netns del " + peer);
  std::filesystem::remove_all(dir);
  EXPECT_EQ(routing(), before) << "the host's routes and rules changed";
}

// The application as the host wires it, its core elevated through a pkexec stand-in.
class TunOnRealCore : public RealCoreFixture {
 protected:
  void SetUp() override {
    if (!std::getenv(kInside)) GTEST_SKIP() << "runs inside the namespaces TunNamespaces makes";
    ensureApp();
    setUpCoreLink(QStringLiteral("\\\\.\\pipe\\tarvolenCore_tun"));
    // pkexec as root runs the program as it is.
    pkexec_ = QDir(dir_.path()).filePath(QStringLiteral("pkexec"));
    {
      QFile script(pkexec_);
      ASSERT_TRUE(script.open(QIODevice::WriteOnly));
      script.write("#!/bin/sh\nexec \"$@\"\n");
    }
    QFile::setPermissions(pkexec_, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    launcher_ = std::make_unique<elevation::PkexecLauncher>(pkexec_);
    corelink::CoreLaunchSetup launch;
    launch.corePath = QStringLiteral(REAL_CORE_PATH);
    launch.launcher = launcher_.get();
    controller_->setLaunchSetup(launch);
  }

  void TearDown() override {
    if (!std::getenv(kInside)) return;
    tun_.reset();
    proxy_.reset();
    listener_.reset();
    applier_.reset();
    if (root_) root_->dispose();
    root_.reset();
    stopCore();
    releaseCoreLink();
    if (curl_) {
      curl_->kill();
      curl_->waitForFinished(5000);
    }
    EXPECT_TRUE(waitUntil(corelink::testing::noChildren, 10000ms)) << "a child process was left behind";
  }

  // The core initialised with the profile and `tun` as the settings' TUN block; nothing runs yet.
  void startCore(const models::Tun& tun, bool systemProxy = true) {
    constexpr std::int64_t kProfile = 5;
    QDir(home_).mkpath(QStringLiteral("profiles"));
    {
      QFile profile(QDir(home_).filePath(QStringLiteral("profiles/5.yaml")));
      ASSERT_TRUE(profile.open(QIODevice::WriteOnly));
      profile.write("mixed-port: 7890\n"
                    "dns:\n  enable: true\n  nameserver: [127.0.0.1]\n  default-nameserver: [127.0.0.1]\n"
                    "rules:\n  - MATCH,DIRECT\n");
    }
    mixed_ = lowFreePort();
    models::Config config = loopbackConfig(kProfile, mixed_, lowFreePort());
    config.patchVexloConfig.tun = tun;
    config.networkProps.systemProxy = systemProxy;
    makeContainer(config, kProfile);
    ASSERT_TRUE(waitUntil([&] { return profileRowStored(*container_, kProfile); }));
    root_ = std::make_unique<CoreManagerRoot>(*container_, events_, clock_);
    // The desktop's proxy is left alone: its calls answer at once and the state follows them.
    applier_ = std::make_unique<NativeProxyApplier>(
        [this](std::int64_t, std::vector<std::string>) -> QCoro::Task<NativeProxyAnswer> {
          ++proxyStarts_;
          lastProxyCall_ = "start";
          co_return NativeProxyAnswer(true);
        },
        [this]() -> QCoro::Task<NativeProxyAnswer> {
          lastProxyCall_ = "stop";
          co_return NativeProxyAnswer(true);
        },
        [this](bool s) { container_->notifier(realSystemProxyEnableProvider)->setState(s); });
    // The desktop's proxy follows the proxy state, as the host makes it follow.
    listener_ = std::make_unique<SystemProxyListener>(*container_, *applier_, AppLogger::instance());
    proxy_ = std::make_unique<SystemProxyActions>(*container_, *applier_, clock_, AppLogger::instance(),
                                                  SystemProxyActions::RequestTun{}, SystemProxyActions::RefreshTun{});
    SystemProxyActions::ConnectionHooks hooks;
    hooks.ensureCoreConnected = [this] { return container_->notifier(commonActionProvider)->ensureCoreConnected(); };
    hooks.syncTrafficPolling = [this](bool running) {
      return container_->notifier(setupActionProvider)->syncTrafficPolling(running);
    };
    proxy_->setConnectionHooks(std::move(hooks));
    tun_ = std::make_unique<TunSwitchActions>(*container_, AppLogger::instance(), TunSwitchActions::Hooks{});
    connectTunSwitch(*tun_, *proxy_, *container_);

    auto init = container_->notifier(coreActionProvider)->initCoreQueued();
    ASSERT_TRUE(waitUntil([&] { return init.isReady(); }, 60000ms)) << trace();
    ASSERT_NO_THROW(run(init));
    container_->notifier(initProvider)->setState(true);
    ASSERT_FALSE(client_->isCorePrivileged());
  }

  // The switch's answer, or the kind of its failure.
  std::string setTun(bool on) {
    auto task = tun_->setTunEnabled(on);
    if (!waitUntil([&] { return task.isReady(); }, 90000ms)) return "<no answer>";
    try {
      return run(task) ? "true" : "false";
    } catch (const corelink::CoreFailure& f) {
      return "CoreFailure " + std::string(models::jsonText(f.kind())) + " (" + f.text().toStdString() + ")";
    } catch (const std::exception& e) {
      return std::string("error ") + e.what();
    }
  }

  bool coreTunStatus() {
    auto task = client_->getTunStatus();
    EXPECT_TRUE(waitUntil([&] { return task.isReady(); }, 10000ms));
    return run(task);
  }

  // Whether the core lists a connection to the peer's web port through DIRECT.
  bool coreListsThePeer() {
    auto task = client_->getConnections();
    if (!waitUntil([&] { return task.isReady(); }, 10000ms)) return false;
    for (const auto& c : run(task)) {
      const auto chains = c.chains.items();
      if (c.metadata.destinationIP == kPeer && c.metadata.destinationPort == std::to_string(kPeerPort) &&
          std::find(chains.begin(), chains.end(), "DIRECT") != chains.end())
        return true;
    }
    return false;
  }

  static std::string addressesOf(const std::string& device) { return sh("ip -4 -o addr show dev " + device).second; }

  QString pkexec_;
  std::unique_ptr<elevation::PkexecLauncher> launcher_;
  std::unique_ptr<CoreManagerRoot> root_;
  std::unique_ptr<NativeProxyApplier> applier_;
  std::unique_ptr<SystemProxyListener> listener_;
  std::unique_ptr<SystemProxyActions> proxy_;
  std::unique_ptr<TunSwitchActions> tun_;
  std::unique_ptr<QProcess> curl_;
  int mixed_ = 0;
  int proxyStarts_ = 0;
  std::string lastProxyCall_;
};

class TunInNamespace : public TunOnRealCore {};

TEST_F(TunInNamespace, OnCarriesTheNamespaceThroughTheCoreAndOffRemovesTheDevice) {
  // The peer answers over the veth before anything is switched; python starts slowly.
  ASSERT_TRUE(waitUntil([] { return fetchDirect(5) == kPage; }, 30000ms)) << "the peer's web server does not answer";
  const std::string plain = routing();
  models::Tun tun;
  tun.stack = models::TunStack::system;
  tun.device = "tvapp0";
  startCore(tun);
  ASSERT_EQ(::if_nametoindex("tvapp0"), 0u);

  // From stopped: the connection with its system proxy first, then the core restarted elevated for the device.
  ASSERT_EQ(setTun(true), "true") << trace();
  EXPECT_TRUE(client_->isCorePrivileged()) << trace();
  EXPECT_TRUE(container_->read(isStartProvider)) << trace();
  EXPECT_EQ(proxyStarts_, 1);
  EXPECT_TRUE(container_->read(networkSettingProvider).systemProxy);
  EXPECT_TRUE(container_->read(patchVexloConfigProvider).tun.enable);
  EXPECT_EQ(container_->read(networkSettingProvider).tunEnabledOnConnect, std::optional<bool>(true));

  EXPECT_TRUE(container_->read(realTunEnableProvider)) << "the state the core reported after the switch";
  EXPECT_TRUE(coreTunStatus());
  // The device carries the first address of the fake-IP range.
  EXPECT_NE(addressesOf("tvapp0").find("inet 198.18.0.1/30"), std::string::npos) << addressesOf("tvapp0");
  EXPECT_TRUE(waitUntil([&] { return accepts(mixed_); }, 10000ms)) << "the mixed port closed";

  // Plain traffic of the namespace goes into the device and out through the core's DIRECT.
  EXPECT_EQ(fetchDirect(20), kPage);
  curl_ = std::make_unique<QProcess>();
  curl_->start(QStringLiteral("curl"), {QStringLiteral("-s"), QStringLiteral("--noproxy"), QStringLiteral("*"),
                                        QStringLiteral("--limit-rate"), QStringLiteral("256k"), QStringLiteral("-o"),
                                        QStringLiteral("/dev/null"),
                                        QStringLiteral("http://%1:%2/big").arg(QLatin1String(kPeer)).arg(kPeerPort)});
  EXPECT_TRUE(waitUntil([&] { return coreListsThePeer(); }, 15000ms)) << "the core never saw the download";
  curl_->kill();
  curl_->waitForFinished(5000);

  // Off: the device and its routes go; the connection stays and the namespace reaches the peer directly again.
  ASSERT_EQ(setTun(false), "true") << trace();
  EXPECT_FALSE(container_->read(patchVexloConfigProvider).tun.enable);
  EXPECT_EQ(container_->read(networkSettingProvider).tunEnabledOnConnect, std::optional<bool>(false));
  EXPECT_FALSE(container_->read(realTunEnableProvider));
  EXPECT_FALSE(coreTunStatus());
  EXPECT_TRUE(waitUntil([] { return ::if_nametoindex("tvapp0") == 0; }, 10000ms)) << "the device stayed";
  EXPECT_TRUE(container_->read(isStartProvider));
  EXPECT_EQ(routing(), plain) << "routes or rules of the device stayed";
  EXPECT_EQ(fetchDirect(20), kPage);
  EXPECT_TRUE(notices_.notices.empty()) << notices_.notices.front().text.toStdString();

  // The connection off again, so no traffic poll outlives the test.
  auto off = proxy_->applyQuickConnection(false, false);
  ASSERT_TRUE(waitUntil([&] { return off.isReady(); }, 30000ms));
  ASSERT_NO_THROW(run(off));
  EXPECT_FALSE(container_->read(isStartProvider));
}

// A device the core cannot make: a name another device already holds, with the settings' default stack and with
// the system stack.
struct FailureCase {
  const char* name;
  models::TunStack stack;
  bool nameTaken;
  // The system-proxy setting before the switch (the switch turns it on with the connection).
  bool systemProxy;
};

class TunFailureInNamespace : public TunOnRealCore, public ::testing::WithParamInterface<FailureCase> {
 protected:
  void TearDown() override {
    TunOnRealCore::TearDown();
    if (std::getenv(kInside)) sh("ip link del tvbusy0");
  }
};

TEST_P(TunFailureInNamespace, AFailedSwitchPutsEverythingBack) {
  const FailureCase c = GetParam();
  if (c.nameTaken) {
    ASSERT_EQ(sh("ip link add tvbusy0 type veth peer name tvbusy1").first, 0);
  }
  const std::string plain = routing();
  models::Tun tun;
  tun.stack = c.stack;
  tun.device = "tvbusy0";
  startCore(tun, c.systemProxy);

  const std::string answer = setTun(true);
  EXPECT_EQ(answer.rfind("CoreFailure tunCreate", 0), 0u) << answer << "\n" << trace();
  // The TUN setting, the connection and the system proxy are as before the switch; the choice is not kept.
  EXPECT_FALSE(container_->read(patchVexloConfigProvider).tun.enable);
  EXPECT_FALSE(container_->read(isStartProvider));
  EXPECT_EQ(container_->read(networkSettingProvider).systemProxy, c.systemProxy);
  EXPECT_TRUE(waitUntil([&] { return !container_->read(realSystemProxyEnableProvider); }, 10000ms))
      << "the desktop's proxy still points at the closed port";
  EXPECT_EQ(lastProxyCall_, "stop");
  EXPECT_NE(container_->read(networkSettingProvider).tunEnabledOnConnect, std::optional<bool>(true));
  EXPECT_FALSE(container_->read(realTunEnableProvider));
  EXPECT_EQ(container_->read(coreStatusProvider), models::CoreStatus::connected) << trace();
  EXPECT_FALSE(coreTunStatus());
  EXPECT_TRUE(waitUntil([&] { return !accepts(mixed_); }, 10000ms)) << "the connection's port stayed open";
  // No device, route or rule was left behind; a taken name keeps its own device.
  EXPECT_EQ(routing(), plain);
  if (c.nameTaken) {
    EXPECT_NE(sh("ip -d link show tvbusy0").second.find("veth"), std::string::npos);
  } else {
    EXPECT_EQ(::if_nametoindex("tvbusy0"), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, TunFailureInNamespace,
                         ::testing::Values(FailureCase{"DefaultStack", models::TunStack::gvisor, true, true},
                                           FailureCase{"DefaultStackProxySettingOff", models::TunStack::gvisor, true,
                                                       false},
                                           FailureCase{"NameTaken", models::TunStack::system, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarvolen::state::testing
