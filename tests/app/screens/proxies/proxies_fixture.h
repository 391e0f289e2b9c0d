// The proxies screens' test fixture: a started test container with groups, a profile and scripted node calls, and
// a window loading one of the screen's pages offscreen with Qt's warnings collected.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QTimer>
#include <QCoro/QCoroTimer>

#include "app/models/core_data.h"
#include "app/state/providers/app_state.h"
#include "app/state/providers/node_actions.h"
#include "app/state/providers/profiles.h"
#include "app/state/providers/settings.h"
#include "app/state/qml/state_scope.h"
#include "app/state/utils/clock.h"
#include "app/state/utils/keyed_debouncer.h"
#include "tests/app/state/providers/providers_test_support.h"
#include "tests/support/quick_app.h"

namespace tarvolen::screens::proxies::testing {

// Node calls that answer every delay test with 42 after a turn and record which nodes were tested.
class RecordingNodeCalls final : public state::NodeCoreCalls {
 public:
  // Keeps the change as "group/proxy" and answers at once with an empty string.
  QCoro::Task<std::string> changeProxy(std::string group, std::string proxy) override {
    changes.push_back(group + "/" + proxy);
    co_return std::string();
  }
  QCoro::Task<bool> closeConnections() override { co_return true; }
  QCoro::Task<bool> resetConnections() override { co_return true; }
  QCoro::Task<models::Delay> asyncTestDelay(std::string proxy, std::string url,
                                            std::optional<models::ChainProxyProps>) override {
    // Noted before the wait, so a delay test still under way is already in the list.
    tested.push_back(proxy);
    QTimer later;
    later.setSingleShot(true);
    // The 1 ms timer makes the answer arrive through the event loop, so callers go through a real
    // pending state. The arguments are taken by value and so outlive the wait.
    later.start(1);
    co_await later;
    co_return models::Delay{proxy, url, 42};
  }
  std::vector<std::string> tested;
  std::vector<std::string> changes;
};

// Builds a visible group whose members are all Shadowsocks nodes. Without now the group has no
// chosen node.
inline models::Group group(std::string name, std::vector<std::string> members,
                           models::GroupType type = models::GroupType::Selector,
                           std::optional<std::string> now = std::nullopt) {
  std::vector<models::Proxy> nodes;
  for (auto& m : members) nodes.push_back(models::Proxy{m, "Shadowsocks", {}});
  models::Group g;
  g.name = std::move(name);
  g.type = type;
  g.all = models::List<models::Proxy>(std::move(nodes));
  g.hidden = false;
  g.now = std::move(now);
  return g;
}

// Prepares state, clock, debouncer and node actions in SetUp, while the window is made later by
// open. Tests therefore put their groups, profile and style in place first, or change them
// afterwards and call settle or frames before looking.
class ProxiesFixture : public state::testing::StateTest {
 protected:
  void SetUp() override {
    ::tarvolen::testing::quickApp("app_screen_proxies_test");
    StateTest::SetUp();
    c = &startup();
    // The application's preferences watch the current profile's id; without a watcher it would be released.
    keepProfileId = c->listen<std::optional<std::int64_t>>(state::currentProfileIdProvider,
                                                           [](const auto&, const auto&) {});
    c->notifier(state::sideWidthProvider)->setState(0.0);
    c->notifier(state::viewSizeProvider)->setState(models::ViewSize{900, 700});
    debouncer = std::make_unique<state::KeyedDebouncer>(clock);
    // The actions work on the fixture's own debouncer, calls and clock, which must outlive them.
    // Messages go to an empty callback.
    actions = std::make_unique<state::NodeActions>(*c, *debouncer, calls, clock, [](const QString&) {});
  }
  void TearDown() override {
    // The window is destroyed before the engine that made its objects, and both before the
    // container they read from is withdrawn.
    window.reset();
    engine.reset();
    keepProfileId.close();
    // Previous is set by open, so a test without a window leaves the handler alone. Warnings
    // raised while the scene is torn down are still collected.
    if (previous) qInstallMessageHandler(previous);
    state::qml::setStateContainer(nullptr);
    // Pending work is finished while the database and the container still exist.
    settle();
    // The global pointer is cleared before the object behind it is deleted.
    state::NodeActions::setInstance(nullptr);
    actions.reset();
    debouncer.reset();
    StateTest::TearDown();
  }
  void settle() {
    // Each round waits for an empty database job and then handles the events that are due. One
    // round is not enough when an event starts another database job, whose result again arrives as
    // an event.
    for (int round = 0; round < 4; ++round) {
      QCoro::waitFor(db().run<int>([](database::Session&) -> database::DbResult<int> { return 0; }));
      state::testing::drainEvents();
    }
  }
  void groups(std::vector<models::Group> g) {
    c->notifier(state::groupsProvider)->setState(models::List<models::Group>(std::move(g)));
  }
  // A current profile (id 1) with the stored picks.
  void profile(models::Map<std::string, std::string> selected = {}, std::optional<std::string> current = {}) {
    models::Profile p;
    p.id = 1;
    p.label = "P";
    p.selectedMap = std::move(selected);
    p.currentGroupName = std::move(current);
    // The profile is stored before its id is made current, so that watchers of the id find it.
    c->notifier(state::profilesProvider)->putProfile(p);
    c->notifier(state::currentProfileIdProvider)->setState(std::optional<std::int64_t>(1));
  }
  void style(models::ProxiesType type) {
    c->notifier(state::proxiesStyleSettingProvider)->updateStateIfChanged([&](const models::ProxiesStyleProps& s) {
      return s.copyWith(&models::ProxiesStyleProps::type, type);
    });
  }
  // `qml` inside a 900 × 700 window; the root's `page` property names the page item.
  QQuickWindow* open(const QByteArray& qml) {
    // The container and the actions are installed before the QML is loaded, because bindings are
    // evaluated while the objects are created.
    state::qml::setStateContainer(c);
    state::NodeActions::setInstance(actions.get());
    ::tarvolen::testing::warnings().clear();
    previous = qInstallMessageHandler(&::tarvolen::testing::collect);
    engine = std::make_unique<QQmlEngine>();
    std::string error;
    window.reset(::tarvolen::testing::createWindow(*engine, qml, error));
    // ASSERT cannot be used in a function that returns a value. After a failed load frames does
    // nothing and the caller gets null.
    EXPECT_TRUE(window) << error;
    settle();
    frames();
    return window.get();
  }
  // A few frames drawn: the views lay out and make their delegates.
  void frames() {
    if (!window) return;
    for (int i = 0; i < 3; ++i) {
      (void)window->grabWindow();
      // Grabbing forces a frame even offscreen. The wait and settle let delegates and late state
      // arrive for the next of the three frames.
      QTest::qWait(20);
      settle();
    }
  }
  // The item of that name in the scene (views' and repeaters' delegates included).
  static QQuickItem* itemNamed(QQuickItem* from, const QString& name) {
    // Searches depth first and returns the first match. It follows childItems, the visual tree,
    // because delegates need not be QObject children of their view.
    if (!from) return nullptr;
    if (from->objectName() == name) return from;
    for (auto* child : from->childItems())
      if (auto* found = itemNamed(child, name)) return found;
    return nullptr;
  }
  bool shown(const QString& name) {
    auto* item = itemNamed(window->contentItem(), name);
    // An item counts as hidden when one of its parents is hidden, and a name that is not found
    // gives false. A window must be open.
    return item && item->isVisible();
  }
  std::string firstWarning() {
    const auto& w = ::tarvolen::testing::warnings();
    // An empty string means no warning, so a test can compare with "" and see the warning's text
    // when it fails.
    return w.empty() ? std::string() : w.front();
  }

  state::ProviderContainer* c = nullptr;
  state::Subscription keepProfileId;
  state::QtClock clock;
  std::unique_ptr<state::KeyedDebouncer> debouncer;
  RecordingNodeCalls calls;
  std::unique_ptr<state::NodeActions> actions;
  QtMessageHandler previous = nullptr;
  std::unique_ptr<QQmlEngine> engine;
  std::unique_ptr<QQuickWindow> window;
};

}  // namespace tarvolen::screens::proxies::testing
