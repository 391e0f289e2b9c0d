#include <gtest/gtest.h>

#include "app/state/listeners/quick_actions.h"
#include "app/state/listeners/tray_listener.h"
#include "app/state/providers/app_state.h"
#include "app/state/providers/other_state.h"
#include "app/state/providers/run_state.h"
#include "app/state/providers/settings.h"
#include "tests/app/state/providers/providers_test_support.h"

namespace tarvolen::state {
namespace {

using models::Mode;
using models::ProxyEnvironmentType;
using tray::ItemType;
using tray::TrayEvent;

class FakeTray final : public tray::TrayService {
 public:
  void setIcon(const QString& path) override { icons.push_back(path); }
  void setToolTip(const QString& text) override { tooltip = text; }
  void setContextMenu(std::vector<tray::MenuItem> items) override {
    menu = std::move(items);
    ++menus;
  }
  void popUpContextMenu(bool front) override { popUps += front ? 1 : 0; }
  void destroy() override {}
  void reshow() override { ++reshows; }
  void setEventHandler(std::function<void(TrayEvent, int)> h) override { handler = std::move(h); }
  int nextItemId() override { return ++counter; }
  int reshows = 0;

  // The menu as "type:label[*]" lines, "*" for a checked item; separators as "-".
  std::vector<std::string> shape() const {
    std::vector<std::string> out;
    for (const auto& i : menu) {
      if (i.type == ItemType::separator) {
        out.push_back("-");
        continue;
      }
      std::string s = i.label.toStdString() + (i.checked ? "*" : "");
      if (i.type == ItemType::checkbox) s = "[" + s + "]";
      if (i.type == ItemType::submenu) s += " >" + std::to_string(i.submenu.size());
      out.push_back(s);
    }
    return out;
  }
  const tray::MenuItem& item(const std::string& label) const {
    for (const auto& i : menu) {
      if (i.label.toStdString() == label) return i;
      for (const auto& s : i.submenu)
        if (s.label.toStdString() == label) return s;
    }
    throw std::runtime_error("no item " + label);
  }
  void click(const std::string& label) { handler(TrayEvent::menuItemClicked, item(label).id); }

  std::vector<QString> icons;
  QString tooltip;
  std::vector<tray::MenuItem> menu;
  int menus = 0, popUps = 0, counter = 0;
  std::function<void(TrayEvent, int)> handler;
};

class TrayListenerTest : public testing::StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    models::Config config;
    config.patchVexloConfig = config.patchVexloConfig.copyWith([](models::PatchVexloConfig& p) {
      p.mixedPort = 7890;
      p.mode = Mode::direct;
    });
    container_ = &startup(config);
    TrayActions actions;
    actions.showMainWindow = [this] { log.push_back("show"); };
    actions.changeOutboundMode = [this](Mode m) {
      log.push_back("mode " + std::string(models::valueName(m)));
      changeOutboundMode(*container_, m);
    };
    actions.toggleTun = [this] { log.push_back("tun"); };
    actions.toggleSystemProxy = [this] { toggleSystemProxy(*container_); };
    actions.copyProxyEnvironment = [this](ProxyEnvironmentType t, std::int64_t port) {
      log.push_back("copy " + std::string(models::valueName(t)) + " " + std::to_string(port));
    };
    actions.exitApp = [this] { log.push_back("exit"); };
    actions.resumeRendering = [this] { log.push_back("resume"); };
    actions.scheduleRenderPause = [this] { log.push_back("pause"); };
    listener_ = std::make_unique<TrayListener>(*container_, tray_, std::move(actions), QStringLiteral("/opt/tv"));
  }
  void TearDown() override {
    listener_.reset();
    StateTest::TearDown();
  }
  void run(bool on) {
    container_->notifier(runTimeProvider)->setState(on ? std::optional<std::int64_t>(0) : std::nullopt);
  }

  FakeTray tray_;
  std::vector<std::string> log;
  ProviderContainer* container_ = nullptr;
  std::unique_ptr<TrayListener> listener_;
};

TEST_F(TrayListenerTest, StoppedMenuHasNoDirectItemAndTheFirstIcon) {
  run(false);
  EXPECT_EQ(tray_.menus, 0);  // nothing before the first frame
  listener_->start();
  EXPECT_EQ(tray_.icons, std::vector<QString>{"/opt/tv/assets/images/icon/status_1.ico"});
  EXPECT_EQ(tray_.tooltip, "tarvolen");
  EXPECT_EQ(tray_.shape(), (std::vector<std::string>{"Show", "-", "[Rule]", "[Global]", "-",
                                                     "Copying environment variables >5", "-", "Exit"}));
  // TUN on while stopped still shows the stopped icon.
  container_->notifier(realTunEnableProvider)->setState(true);
  EXPECT_EQ(tray_.icons.back(), "/opt/tv/assets/images/icon/status_1.ico");
}

TEST_F(TrayListenerTest, RunningAddsTheSwitchesAndEachChangeRebuilds) {
  listener_->start();
  run(true);
  EXPECT_EQ(tray_.icons.back(), "/opt/tv/assets/images/icon/status_2.ico");
  EXPECT_EQ(tray_.shape(), (std::vector<std::string>{"Show", "-", "[Rule]", "[Global]", "-", "[TUN]",
                                                     "[System proxy*]", "-", "Copying environment variables >5", "-",
                                                     "Exit"}));
  container_->notifier(realTunEnableProvider)->setState(true);
  EXPECT_EQ(tray_.icons.back(), "/opt/tv/assets/images/icon/status_3.ico");
  EXPECT_EQ(tray_.item("TUN").checked, true);
  const int before = tray_.menus;
  // A run-time tick alone is no change of the tray state.
  container_->notifier(runTimeProvider)->setState(std::optional<std::int64_t>(5));
  EXPECT_EQ(tray_.menus, before);
  // The item runs through the settings; the rebuilt menu carries the new check.
  tray_.click("System proxy");
  EXPECT_FALSE(container_->read(systemProxyDisplayEnabledProvider));
  EXPECT_FALSE(tray_.item("System proxy").checked);
  EXPECT_EQ(tray_.menus, before + 1);
}

TEST_F(TrayListenerTest, ClicksAndButtons) {
  listener_->start();
  tray_.click("Global");
  EXPECT_EQ(container_->read(patchVexloConfigProvider).mode, Mode::global);
  EXPECT_EQ(tray_.shape()[3], "[Global*]");
  tray_.click("Fish");
  tray_.click("Exit");
  EXPECT_EQ(log, (std::vector<std::string>{"mode global", "resume", "pause", "copy fish 7890", "resume", "pause",
                                           "exit", "resume", "pause"}));
  log.clear();
  tray_.handler(TrayEvent::leftButtonDown, 0);
  tray_.handler(TrayEvent::leftButtonUp, 0);
  tray_.handler(TrayEvent::rightButtonDown, 0);
  tray_.handler(TrayEvent::menuItemClicked, 9999);  // an id of an older menu
  EXPECT_EQ(log, std::vector<std::string>{"show"});
  EXPECT_EQ(tray_.popUps, 1);
}

TEST(ProxyEnvCommand, OneFormPerShell) {
  const std::pair<ProxyEnvironmentType, QString> cases[] = {
      {ProxyEnvironmentType::bash,
       "export https_proxy=http://127.0.0.1:7890 http_proxy=http://127.0.0.1:7890 all_proxy=socks5://127.0.0.1:7890"},
      {ProxyEnvironmentType::fish, "set -x http_proxy http://127.0.0.1:7890; set -x https_proxy http://127.0.0.1:7890"},
      {ProxyEnvironmentType::nushell,
       "load-env { http_proxy: \"http://127.0.0.1:7890\", https_proxy: \"http://127.0.0.1:7890\" }"},
      {ProxyEnvironmentType::cmd, "set http_proxy=http://127.0.0.1:7890\r\nset https_proxy=http://127.0.0.1:7890"},
      {ProxyEnvironmentType::powershell,
       "$env:HTTP_PROXY=\"http://127.0.0.1:7890\"; $env:HTTPS_PROXY=\"http://127.0.0.1:7890\""},
  };
  for (const auto& [shell, text] : cases) EXPECT_EQ(proxyEnvCommand(7890, shell), text) << int(shell);
}

}  // namespace
}  // namespace tarvolen::state
