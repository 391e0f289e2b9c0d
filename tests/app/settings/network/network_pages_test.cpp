// The basic, advanced, network and DNS pages in an offscreen window over the scripted core and the virtual clock:
// the rows in order, the dialogs' checks and what they store, the mapped switches, the TUN row following the
// core's real state, a refused system proxy shown as a connection failure, the bypass list reaching the desktop's
// proxy, what a running core is sent, and the DNS block of the next config.yaml.
#include <memory>
#include <string>
#include <vector>

#include <QDir>
#include <QFile>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QtQml/QQmlExtensionPlugin>
#include <yaml-cpp/yaml.h>

#include "app/core_link/actions/system_proxy_actions.h"
#include "app/core_link/actions/tun_switch_actions.h"
#include "app/settings/network/network_rows_state.h"
#include "app/state/listeners/listener_actions.h"
#include "app/state/listeners/listener_hub.h"
#include "app/state/listeners/system_proxy_listener.h"
#include "app/state/logger/app_logger.h"
#include "app/state/qml/state_scope.h"
#include "app/ui_kit/app_routes.h"
#include "app/ui_kit/dialog_states.h"
#include "tests/app/core_link/actions/connect_test_support.h"
#include "tests/app/state/listeners/fake_native_proxy.h"
#include "tests/support/quick_app.h"

// Builds a settings page in a new QML window over a provider container, taps rows by object name
// and compares what the providers, the scripted core, the fake desktop proxy or the written config
// then hold. `open` also makes the page the root navigator, so dialogs and editors appear in the
// same window and the same lookups reach them. Tests that need the core call `wireCore` before
// opening a page; its timed work runs on the fixture's clock and moves only when a test advances
// it. Teardown undoes this from the window inwards, ending with the base fixture.
Q_IMPORT_QML_PLUGIN(Tarvolen_StatePlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_UiKitPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_ControlsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_StylePlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_UiKit_ControlsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_UiKit_IconsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_Editors_ListsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_Editors_RulesPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_Editors_ScriptsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_Settings_PortsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_Settings_NetworkPlugin)

namespace tarvolen::state::testing {
namespace {

using namespace std::chrono_literals;
using ::tarvolen::testing::collect;
using ::tarvolen::testing::findVisibleItem;
using ::tarvolen::testing::warnings;
using Strings = std::vector<std::string>;

// The listeners' side of the application: the core's live update.
class AppSide final : public ListenerActions {
 public:
  // Null until `wireCore` sets it, so in the tests without a core a live update goes nowhere.
  TunSwitchActions* tun = nullptr;
  // Reports no connection whatever the core is doing; the listener calls below likewise report
  // success without acting.
  bool isConnectionStarted() const override { return false; }
  QCoro::Task<bool> stopListener() override { co_return true; }
  QCoro::Task<std::expected<bool, std::string>> startListener() override { co_return true; }
  // The one call passed on: the TUN switch object schedules the update, so a request reaches the
  // core only after the clock has been advanced.
  void updateRunningCore(bool needsRestart) override {
    if (tun) tun->scheduleCoreConfigUpdate(needsRestart);
  }
  void cancelAutoReconnect() override {}
  void scheduleSavePreferences() override {}
  void applyCurrentProfile() override {}
  void runIpCheck() override {}
};

// Each test gets its own container, core and clock from the base. The members here add the window
// and, after `wireCore`, the objects between the providers and the desktop.
class NetworkPagesTest : public ConnectTest {
 protected:
  void SetUp() override {
    ::tarvolen::testing::quickApp("app_settings_network_test");
    // The application exists before the base set-up, and `startup()` runs before the container is
    // handed to QML, so the pages never see a half-built state.
    ConnectTest::SetUp();
    startup();
    qml::setStateContainer(container_.get());
  }
  // The order matters: window before engine, then the objects that listen to the container, then
  // those they call. `hub_` reaches `tun_` through `side_`, so it has to go first.
  void TearDown() override {
    window_.reset();
    engine_.reset();
    // Null when the test never opened a page, in which case no handler was replaced.
    if (previous_) qInstallMessageHandler(previous_);
    // The navigator was the page in the window that has just been destroyed, so the global pointer
    // must not keep it.
    GlobalAppState::instance().setRootNavigator(nullptr);
    proxyListener_.reset();
    hub_.reset();
    tun_.reset();
    proxy_.reset();
    // Two days on the virtual clock let timers and delayed proxy calls run out. `applier_` is kept
    // until after that, so work still waiting on the clock ends while it exists.
    clock_.advance(48h);
    drainEvents();
    applier_.reset();
    qml::setStateContainer(nullptr);
    ConnectTest::TearDown();
  }

  // The core link, the TUN switch with the desktop's proxy as a recording fake, and the live update, as the host
  // wires them.
  void wireCore() {
    // The connection and a current profile come first, because the objects wired below act on a
    // core that is already initialised.
    connectAndInit();
    addCurrentProfile();
    // Scripts an empty text as the core's answer to every live update; without this line the
    // request would have no answer set here.
    core_.set("updateConfig", text(""));
    // The fake's start and stop stand in for the desktop's own calls, and the callback records in
    // a provider what was really applied.
    applier_ = std::make_unique<NativeProxyApplier>(
        native_.start(), native_.stop(),
        [this](bool s) { container_->notifier(realSystemProxyEnableProvider)->setState(s); });
    proxy_ = std::make_unique<SystemProxyActions>(*container_, *applier_, clock_, AppLogger::instance(),
                                                  SystemProxyActions::RequestTun{}, SystemProxyActions::RefreshTun{});
    tun_ = std::make_unique<TunSwitchActions>(*container_, AppLogger::instance(), TunSwitchActions::Hooks{});
    // Both objects must exist before they are joined. `proxy_` was built with empty TUN callbacks,
    // so the link between the two is made here.
    connectTunSwitch(*tun_, *proxy_, *container_);
    // Set before the hub is created, since the hub's live updates go through `side_` to this
    // pointer.
    side_.tun = tun_.get();
    hub_ = std::make_unique<ListenerHub>(*container_, side_, debouncer_, clock_, AppLogger::instance());
    proxyListener_ = std::make_unique<SystemProxyListener>(*container_, *applier_, AppLogger::instance());
    drainEvents();
  }
  // The shell's switches replaced: `tun` answers the TUN requests, `proxy` the system-proxy ones.
  void fakeSwitches(std::function<QCoro::Task<bool>(bool)> tun, std::function<QCoro::Task<bool>(bool)> proxy) {
    // Takes the current set of services, replaces two and installs the whole set again, so the
    // others stay. A test passes `{}` only for the switch it does not tap.
    ConnectServices services = connectServices();
    services.setTunEnabled = std::move(tun);
    services.applySystemProxy = std::move(proxy);
    setConnectServices(std::move(services));
  }

  // A window holding `body` as `page`; dialogs open over it.
  QQuickItem* open(const QString& body) {
    // Cleared on every open, so `firstWarning` speaks of the page now shown and not of an earlier
    // one in the same test.
    warnings().clear();
    // Saved only once: on a second `open` the installed handler is already `collect`, and saving
    // that would lose the original.
    if (!previous_) previous_ = qInstallMessageHandler(&collect);
    // The old window must be gone before the assignment below destroys the engine it was made
    // with.
    window_.reset();
    engine_ = std::make_unique<QQmlEngine>();
    std::string error;
    // `body` has to declare an item with the id `p`, which the window exposes as `page`. The
    // height of 2400 leaves room for long lists, since `click` does not scroll.
    const QString qml = "import QtQuick\nimport QtQuick.Window\nimport QtQuick.Controls\nimport Tarvolen.Settings.Network\n"
                        "Window { visible: true; width: 500; height: 2400\n  property Item page: p\n" + body + " }";
    window_.reset(::tarvolen::testing::createWindow(*engine_, qml.toUtf8(), error));
    // The fatal ASSERT macros need a void function, so a failure is recorded here and null
    // returned; the callers assert on the result.
    EXPECT_TRUE(window_) << error;
    if (!window_) return nullptr;
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
    auto* page = window_->property("page").value<QQuickItem*>();
    // The page itself serves as root navigator, so what it opens is found under the same content
    // item as its rows.
    GlobalAppState::instance().setRootNavigator(page);
    drainEvents();
    return page;
  }
  QQuickItem* page(const char* type) { return open(QString::fromLatin1(type) + " { id: p; anchors.fill: parent }"); }
  QQuickItem* find(const QString& name) const { return findVisibleItem(window_->contentItem(), name); }
  // Polls until the item is visible and gives null when the wait runs out, so callers check the
  // pointer rather than the wait.
  QQuickItem* waitFor(const QString& name) {
    QQuickItem* found = nullptr;
    waitUntil([&] { return (found = find(name)) != nullptr; });
    return found;
  }
  // Sends a real mouse click to the item's centre in window coordinates, so an item covered by
  // another does not get it. Events are drained afterwards, so what the click stored can be read
  // at once.
  void click(QQuickItem* item) {
    ASSERT_TRUE(item);
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(window_.get(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    drainEvents();
  }
  void tap(const char* name) { click(find(QString::fromLatin1(name))); }
  // Taps the input row `row` and gives its dialog's state once the dialog shows.
  ui_kit::TextInputDialogState* openInput(const char* row) {
    // The returned object is the state behind the dialog, which the tests drive directly instead
    // of typing. It belongs to the dialog and must not be used once that has closed.
    tap(row);
    QQuickItem* dialog = waitFor(QStringLiteral("textInputDialog"));
    if (!dialog) return nullptr;
    return qobject_cast<ui_kit::TextInputDialogState*>(dialog->property("form").value<QObject*>());
  }
  // Waits for the dialog to vanish and then drains events, so a value the page stores after the
  // dialog's result is in place for the next check.
  void closeDialog() {
    waitUntil([&] { return find(QStringLiteral("textInputDialog")) == nullptr; });
    drainEvents();
  }
  // False covers both an unchecked switch and a row without a visible one.
  bool switchShown(const char* row) {
    QQuickItem* s = findVisibleItem(find(QString::fromLatin1(row)), QStringLiteral("tileSwitch"));
    return s && s->property("checked").toBool();
  }
  // -1 means the row was not found, which keeps it apart from a count of zero.
  int rebuilds(const char* row) {
    QQuickItem* t = find(QString::fromLatin1(row));
    if (!t) return -1;
    return t->property("setting").value<QObject*>()->property("rebuilds").toInt();
  }
  // The rows of the page's list in order, by object name.
  std::vector<std::string> rowNames(QQuickItem* p) {
    // Takes only visible children that are item delegates, so other items in the column do not
    // count as rows. `inherits` goes by class name along the inheritance chain, so types derived
    // from the delegate match.
    auto* column = p->property("rowList").value<QQuickItem*>();
    std::vector<QQuickItem*> rows;
    for (QQuickItem* child : column->childItems())
      if (child->isVisible() && child->inherits("QQuickItemDelegate")) rows.push_back(child);
    // Child items come in the order of the item tree, not by position, so the rows are sorted by
    // their place on the page.
    std::sort(rows.begin(), rows.end(), [](auto* a, auto* b) { return a->y() < b->y(); });
    std::vector<std::string> names;
    for (auto* r : rows) names.push_back(r->objectName().toStdString());
    return names;
  }
  std::string firstWarning() const { return warnings().empty() ? std::string() : warnings().front(); }
  // Returned by value, so a test can keep one as a snapshot and compare it with a later state.
  models::PatchVexloConfig patch() const { return container_->read(patchVexloConfigProvider); }
  // Changes the stored configuration behind the page's back. `edit` works on a copy, so fields it
  // does not touch keep their values.
  void setPatch(const std::function<void(models::PatchVexloConfig&)>& edit) {
    container_->notifier(patchVexloConfigProvider)->updateStateIfChanged([&](const auto& p) { return p.copyWith(edit); });
  }
  // The list or key-value editor a row opened: its state, once shown.
  QObject* editorOf(const char* pageName) {
    // Gives the editor's state object, on which the tests call `applyEdit` or the selection
    // methods by name; null when the editor never showed.
    QQuickItem* editor = waitFor(QString::fromLatin1(pageName));
    return editor ? editor->property("editor").value<QObject*>() : nullptr;
  }
  void leaveEditor(const char* pageName) {
    QQuickItem* editor = find(QString::fromLatin1(pageName));
    ASSERT_TRUE(editor);
    // Leaving is what hands the edited items back to the row, so the tests read the stored value
    // only after this returns.
    QMetaObject::invokeMethod(editor, "leave");
    waitUntil([&] { return find(QString::fromLatin1(pageName)) == nullptr; });
    drainEvents();
  }

  QtMessageHandler previous_ = nullptr;
  // Declared before the window so that implicit destruction, which runs backwards, also removes
  // the window first. For the same reason `side_` stands before `hub_`, which holds a reference to
  // it.
  std::unique_ptr<QQmlEngine> engine_;
  std::unique_ptr<QQuickWindow> window_;
  // Takes the fixture's clock, so the fake desktop calls finish in virtual time.
  FakeNativeProxy native_{clock_};
  std::unique_ptr<NativeProxyApplier> applier_;
  std::unique_ptr<SystemProxyActions> proxy_;
  std::unique_ptr<TunSwitchActions> tun_;
  AppSide side_;
  std::unique_ptr<ListenerHub> hub_;
  std::unique_ptr<SystemProxyListener> proxyListener_;
};

// ---- checks of the basic page's inputs ----

TEST(NetworkRowChecks, KeepAliveAndTestUrlTexts) {
  ::tarvolen::testing::quickApp("app_settings_network_test");
  // Each text with its parsed value and its message; an empty message means accepted. Signs are
  // allowed, a leading space is not, and the accepted range is that of a signed 32-bit number:
  // 2147483647 passes and 2147483648 does not.
  struct Case {
    const char* text;
    std::optional<std::int64_t> value;
    const char* message;
  } keepAlive[] = {
      {"", std::nullopt, "Interval cannot be empty"},
      {"abc", std::nullopt, "Interval must be a number"},
      {"1.5", std::nullopt, "Interval must be a number"},
      {" 5", std::nullopt, "Interval must be a number"},
      {"0", 0, ""},
      {"-15", -15, ""},
      {"+7", 7, ""},
      {"2147483647", 2147483647, ""},
      // Past the kernel's 32-bit reading, which would refuse the whole configuration.
      {"2147483648", std::nullopt, "Interval must be a number"},
      {"-2147483649", std::nullopt, "Interval must be a number"},
      {"9999999999", std::nullopt, "Interval must be a number"},
  };
  for (const Case& c : keepAlive) {
    SCOPED_TRACE(c.text);
    // The parser and the check are run on the same text, because the two have to agree: no value
    // exactly where there is a message.
    EXPECT_EQ(settings::keepAliveFromText(QString::fromLatin1(c.text)), c.value);
    EXPECT_EQ(settings::keepAliveError(QString::fromLatin1(c.text)).value_or(QString()).toStdString(), c.message);
  }
  const std::pair<const char*, const char*> urls[] = {
      {"", "Test url cannot be empty"},
      {"www.gstatic.com/generate_204", "Test url must be a url"},
      {"ftp://example.com/file", "Test url must be a url"},
      {"http://", "Test url must be a url"},
      {"https://example.com/generate_204", ""},
      {"http://127.0.0.1:8080/", ""},
  };
  for (const auto& [text, message] : urls) {
    SCOPED_TRACE(text);
    EXPECT_EQ(settings::testUrlError(QString::fromLatin1(text)).value_or(QString()).toStdString(), message);
  }
}

// ---- the basic page ----

TEST_F(NetworkPagesTest, BasicPageListsItsThirteenRowsInOrder) {
  QQuickItem* p = page("BasicConfigPage");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->property("title").toString(), u"Basic configuration");
  // The comparison is exact, so an added, missing, hidden or moved row fails it.
  EXPECT_EQ(rowNames(p), (std::vector<std::string>{"userAgentItem", "keepAliveIntervalItem", "testUrlItem", "portItem",
                                                   "hostsItem", "ipv6Item", "allowLanItem", "unifiedDelayItem",
                                                   "appendSystemDnsItem", "findProcessItem", "tcpConcurrentItem",
                                                   "geodataLoaderItem", "externalControllerItem"}));
  EXPECT_EQ(find(QStringLiteral("keepAliveIntervalItem"))->property("subtitle").toString(), u"30 seconds");
  EXPECT_EQ(find(QStringLiteral("userAgentItem"))->property("subtitle").toString(), u"Default");
  EXPECT_TRUE(warnings().empty()) << firstWarning();

  // The User-Agent row does nothing when tapped.
  const models::Config before = container_->read(configProvider);
  tap("userAgentItem");
  drainEvents();
  // A dialog that should not appear needs a chance to do so: 100 ms of real time pass before its
  // absence is checked.
  QTest::qWait(100);
  EXPECT_EQ(find(QStringLiteral("textInputDialog")), nullptr);
  EXPECT_EQ(container_->read(configProvider), before);

  // The port row shows the mixed port and opens the ports dialog.
  EXPECT_EQ(find(QStringLiteral("portItem"))->property("subtitle").toString(), QString::number(patch().mixedPort));
  tap("portItem");
  QQuickItem* ports = waitFor(QStringLiteral("portsDialog"));
  ASSERT_TRUE(ports);
  // Dismissing asks the dialog to close without a result, and the whole configuration is compared
  // afterwards to show that nothing was stored.
  QMetaObject::invokeMethod(ports, "dismissRequested");
  waitUntil([&] { return find(QStringLiteral("portsDialog")) == nullptr; });
  EXPECT_EQ(container_->read(configProvider), before);
  EXPECT_TRUE(warnings().empty()) << firstWarning();
}

TEST_F(NetworkPagesTest, KeepAliveDialogChecksStoresAndResetsTo30) {
  ASSERT_TRUE(page("BasicConfigPage"));
  auto* form = openInput("keepAliveIntervalItem");
  ASSERT_TRUE(form);
  // The left button has two roles: Cancel while the value is the default 30, Reset once it
  // differs.
  EXPECT_FALSE(form->leftIsReset()) << "Cancel while the text is 30";
  EXPECT_EQ(form->property("suffixText").toString(), u"Seconds");
  struct Refused {
    const char* text;
    const char* message;
  } refused[] = {{"abc", "Interval must be a number"}, {"", "Interval cannot be empty"},
                 {"2147483648", "Interval must be a number"}};
  // A refused text leaves the dialog open with its message, so the same form takes the next one.
  // The stored value is checked every time to show that nothing slipped through.
  for (const Refused& r : refused) {
    form->setText(QString::fromLatin1(r.text));
    form->fieldEdited();
    form->submit();
    drainEvents();
    EXPECT_EQ(form->errorText().toStdString(), r.message) << r.text;
    EXPECT_EQ(patch().keepAliveInterval, 30) << r.text;
  }
  // Ten characters at most.
  form->setText(QStringLiteral("12345678901"));
  // Eleven characters were set; the form keeps the first ten.
  EXPECT_EQ(form->text(), u"1234567890");
  // Zero is a valid interval and not treated as missing: it is stored and shown as "0 seconds".
  form->setText(QStringLiteral("0"));
  form->submit();
  closeDialog();
  EXPECT_EQ(patch().keepAliveInterval, 0);
  EXPECT_EQ(find(QStringLiteral("keepAliveIntervalItem"))->property("subtitle").toString(), u"0 seconds");

  // Not 30: Reset, which stores 30 whatever the field holds.
  form = openInput("keepAliveIntervalItem");
  ASSERT_TRUE(form);
  EXPECT_TRUE(form->leftIsReset());
  form->setText(QStringLiteral("letters"));
  // Reset skips the check on the field's text, so "letters" is no obstacle.
  form->pressLeft();
  closeDialog();
  EXPECT_EQ(patch().keepAliveInterval, 30);

  // A dismissed dialog stores nothing.
  setPatch([](auto& p) { p.keepAliveInterval = 45; });
  form = openInput("keepAliveIntervalItem");
  ASSERT_TRUE(form);
  form->setText(QStringLiteral("12"));
  // The field holds 12, a valid value, so only the way of closing keeps it from being stored.
  QMetaObject::invokeMethod(form, "dismissRequested");
  closeDialog();
  EXPECT_EQ(patch().keepAliveInterval, 45);
}

TEST_F(NetworkPagesTest, TestUrlDialogTakesOnlyHttpUrlsAndResetsToTheBuiltInOne) {
  ASSERT_TRUE(page("BasicConfigPage"));
  // Reads the provider at each call, so later checks see the current settings and not a copy from
  // the start.
  auto app = [&] { return container_->read(appSettingProvider); };
  // Taken from the untouched settings before any edit; Reset must bring back exactly this text.
  const std::string builtIn = app().testUrl;
  auto* form = openInput("testUrlItem");
  ASSERT_TRUE(form);
  EXPECT_FALSE(form->leftIsReset());
  // Submitted without `fieldEdited`, so the check has to run on submit itself and not only while
  // typing.
  for (const char* bad : {"www.example.com/204", "ftp://example.com/204"}) {
    form->setText(QString::fromLatin1(bad));
    form->submit();
    drainEvents();
    EXPECT_EQ(form->errorText(), u"Test url must be a url") << bad;
  }
  form->setText(QStringLiteral("https://example.com/204"));
  form->submit();
  closeDialog();
  EXPECT_EQ(app().testUrl, "https://example.com/204");
  EXPECT_EQ(find(QStringLiteral("testUrlItem"))->property("subtitle").toString(), u"https://example.com/204");
  form = openInput("testUrlItem");
  ASSERT_TRUE(form);
  // The stored URL now differs from the built-in one, which turns the left button from Cancel into
  // Reset.
  ASSERT_TRUE(form->leftIsReset());
  form->pressLeft();
  closeDialog();
  EXPECT_EQ(app().testUrl, builtIn);
}

TEST_F(NetworkPagesTest, MappedSwitchesStoreTheirValueNames) {
  ASSERT_TRUE(page("BasicConfigPage"));
  // Each row stores one of two named values rather than a bool. `stored` reads the name back, and
  // `on` and `off` are the names expected for the switch's two positions.
  struct Case {
    const char* row;
    std::function<std::string(const models::PatchVexloConfig&)> stored;
    const char* on;
    const char* off;
  } cases[] = {
      {"findProcessItem", [](const auto& p) { return std::string(models::valueName(p.findProcessMode)); }, "always", "off"},
      {"geodataLoaderItem", [](const auto& p) { return std::string(models::valueName(p.geodataLoader)); },
       "memconservative", "standard"},
      {"externalControllerItem", [](const auto& p) { return std::string(models::valueName(p.externalController)); },
       "open", "close"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    // The starting position is read, not assumed, so the test holds whichever way a default is
    // set.
    const bool wasOn = c.stored(patch()) == c.on;
    EXPECT_EQ(switchShown(c.row), wasOn);
    const models::PatchVexloConfig before = patch();
    // Tapped twice: the first tap must move the stored name and the switch together, the second
    // must bring both back, which allows the comparison with `before`.
    tap(c.row);
    EXPECT_EQ(c.stored(patch()), wasOn ? c.off : c.on);
    EXPECT_EQ(switchShown(c.row), !wasOn);
    tap(c.row);
    EXPECT_EQ(c.stored(patch()), wasOn ? c.on : c.off);
    models::PatchVexloConfig after = patch();
    // Switching the controller on fills an empty secret, and that remains after switching off.
    // Copying the old one back keeps the comparison to the other fields.
    if (std::string(c.row) == "externalControllerItem") after.secret = before.secret;  // its own test below
    EXPECT_EQ(after, before) << "only its own field changed";
  }
  // The plain switches: one field each.
  tap("allowLanItem");
  EXPECT_TRUE(patch().allowLan);
  tap("appendSystemDnsItem");
  EXPECT_TRUE(container_->read(networkSettingProvider).appendSystemDns);
}

// Opened without a secret, the controller gets one, kept when it closes and opens again, and shown beside its
// address.
TEST_F(NetworkPagesTest, ExternalControllerSwitchMakesAndShowsASecret) {
  ASSERT_TRUE(page("BasicConfigPage"));
  // The test rests on an empty secret, since one is made only when none is stored.
  ASSERT_EQ(patch().secret, "");
  auto subtitle = [&] { return find(QStringLiteral("externalControllerItem"))->property("subtitle").toString(); };
  EXPECT_EQ(subtitle(), u"Once enabled, the Vexlo kernel can be controlled on port 9090");
  tap("externalControllerItem");
  const std::string made = patch().secret;
  // 64 hexadecimal digits, lower case only, which is 32 bytes.
  EXPECT_EQ(made.size(), 64u);
  EXPECT_EQ(made.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(subtitle(), QString::fromStdString("127.0.0.1:9090 · secret: " + made));
  // Off and on again: the secret from the first time has to survive the closed state.
  tap("externalControllerItem");
  tap("externalControllerItem");
  EXPECT_EQ(patch().secret, made);
  // A secret of the user's own is kept as it is; another installation makes another.
  tap("externalControllerItem");
  // Clears the secret while the controller is off, as on a new installation. The next switch-on
  // must then make a different one, which a fixed or derived secret would not do.
  setPatch([](auto& p) { p.secret = ""; });
  tap("externalControllerItem");
  EXPECT_EQ(patch().secret.size(), 64u);
  EXPECT_NE(patch().secret, made);
}

TEST_F(NetworkPagesTest, HostsEditorOpensWithTheStoredOrderAndStoresWhatItReturns) {
  // The keys are deliberately not in alphabetical order, so an editor or store that sorts them
  // would show "a.test" first and fail.
  setPatch([](auto& p) { p.hosts = models::Map<std::string, std::string>{{"z.test", "10.0.0.9"}, {"a.test", "10.0.0.1"}}; });
  ASSERT_TRUE(page("BasicConfigPage"));
  tap("hostsItem");
  QObject* editor = editorOf("keyValueEditorPage");
  ASSERT_TRUE(editor);
  const QVariantList opened = editor->property("items").toList();
  ASSERT_EQ(opened.size(), 2);
  EXPECT_EQ(opened[0].toMap().value("key").toString(), u"z.test");
  // Index -1 adds a new entry, given as a list of key and value. The two existing hosts stay,
  // which makes three.
  QMetaObject::invokeMethod(editor, "applyEdit", Q_ARG(int, -1),
                            Q_ARG(QVariant, QVariant(QStringList{QStringLiteral("origin.test"), QStringLiteral("127.0.0.1")})));
  leaveEditor("keyValueEditorPage");
  const auto hosts = patch().hosts;
  ASSERT_EQ(hosts.size(), 3u);
  // The order is also kept on the way back: the entry stored first is still first.
  EXPECT_EQ(hosts.begin()->first, "z.test");
  EXPECT_EQ(*hosts.find("origin.test"), "127.0.0.1");
}

// ---- the network page and the dashboard's rows ----

TEST_F(NetworkPagesTest, TunRowFollowsTheRealStateAndAFailedRequestLeavesIt) {
  std::vector<bool> asked;
  bool answer = false;
  // The fake records what was asked and answers with `answer`, which stays false here, so both
  // requests fail. The empty second argument is the system proxy, which this test does not tap.
  fakeSwitches(
      [&](bool on) -> QCoro::Task<bool> {
        asked.push_back(on);
        co_return answer;
      },
      {});
  QQuickItem* p = page("NetworkSettingsPage");
  ASSERT_TRUE(p);
  EXPECT_EQ(rowNames(p), (std::vector<std::string>{"systemProxyItem", "bypassDomainItem", "tunItem", "stackModeItem"}));
  EXPECT_FALSE(switchShown("tunItem"));
  tap("tunItem");
  // A tap asks for the opposite of what the row shows: true while it is off.
  EXPECT_EQ(asked, std::vector<bool>{true});
  EXPECT_FALSE(switchShown("tunItem")) << "the request failed";
  // The stored wish does not move the switch; the core's state does.
  setPatch([](auto& p) { p.tun.enable = true; });
  drainEvents();
  EXPECT_FALSE(switchShown("tunItem"));
  // This provider holds what the core really does. It alone moves the switch, whatever the stored
  // setting says.
  container_->notifier(realTunEnableProvider)->setState(true);
  drainEvents();
  EXPECT_TRUE(switchShown("tunItem"));
  tap("tunItem");
  // Now shown as on, the row asks for false; the request fails again and the switch stays where it
  // is.
  EXPECT_EQ(asked, (std::vector<bool>{true, false}));
  EXPECT_TRUE(switchShown("tunItem"));
}

TEST_F(NetworkPagesTest, ARefusedOrFailedSystemProxyIsAConnectionFailure) {
  bool fail = false;
  std::vector<bool> asked;
  // Fails in two ways, picked by `fail`: a plain refusal, or an exception that comes out where the
  // row's code awaits the result.
  fakeSwitches({}, [&](bool on) -> QCoro::Task<bool> {
    asked.push_back(on);
    if (fail) throw std::runtime_error("desktop proxy is gone");
    co_return false;
  });
  ASSERT_TRUE(page("NetworkSettingsPage"));
  // The proxy setting is on from the start, so the tap below asks to switch it off.
  ASSERT_TRUE(switchShown("systemProxyItem"));
  tap("systemProxyItem");
  ASSERT_TRUE(waitUntil([&] { return !notices_.notices.empty(); }));
  EXPECT_EQ(asked, std::vector<bool>{false});
  EXPECT_TRUE(notices_.notices.back().text.contains(u"The proxy connection failed")) << notices_.notices.back().text.toStdString();
  // The row follows the stored setting, and a refused request must not change it.
  EXPECT_TRUE(switchShown("systemProxyItem")) << "the refusal stored nothing";
  fail = true;
  tap("systemProxyItem");
  // Waiting for the second notice keeps the check off the first; this one has to carry the
  // exception's own text.
  ASSERT_TRUE(waitUntil([&] { return notices_.notices.size() == 2; }));
  EXPECT_TRUE(notices_.notices.back().text.contains(u"desktop proxy is gone")) << notices_.notices.back().text.toStdString();
}

TEST_F(NetworkPagesTest, StackPickerReplacesOnlyTheStack) {
  ASSERT_TRUE(page("NetworkSettingsPage"));
  setPatch([](auto& p) { p.tun.stack = models::TunStack::mixed; });
  EXPECT_EQ(find(QStringLiteral("stackModeItem"))->property("subtitle").toString(), u"mixed");
  const models::Tun before = patch().tun;
  int stores = 0;
  // Registered after the stack was set to mixed, so that change is not counted. The handle is kept
  // in a variable for as long as the count is needed.
  auto watch = container_->listen<models::PatchVexloConfig>(patchVexloConfigProvider,
                                                             [&](const auto&, const auto&) { ++stores; });
  auto pick = [&](const char* stack) {
    tap("stackModeItem");
    QQuickItem* picker = waitFor(QStringLiteral("optionPickerDialog"));
    ASSERT_TRUE(picker);
    EXPECT_EQ(picker->property("options").toStringList(), (QStringList{"gvisor", "system", "mixed"}));
    // Answers the picker with a value as a tap on an option would, then waits for it to close so
    // that the next `tap` reaches the row.
    QMetaObject::invokeMethod(picker, "popRequested", Q_ARG(QVariant, QString::fromLatin1(stack)));
    waitUntil([&] { return find(QStringLiteral("optionPickerDialog")) == nullptr; });
    drainEvents();
  };
  // Choosing the current stack must not even store an equal value, since the listener would count
  // it.
  pick("mixed");
  EXPECT_EQ(stores, 0) << "the stack already selected stores nothing";
  pick("system");
  EXPECT_EQ(stores, 1);
  // Compared with the old TUN settings changed in one field, so any other field that moved would
  // show.
  EXPECT_EQ(patch().tun, before.copyWith([](models::Tun& t) { t.stack = models::TunStack::system; }));
  EXPECT_EQ(find(QStringLiteral("stackModeItem"))->property("subtitle").toString(), u"system");
}

TEST_F(NetworkPagesTest, VpnRowsStoreTheirFields) {
  // The two rows are put in a bare column as the page, with no settings page around them.
  ASSERT_TRUE(open(QStringLiteral("Column { id: p; width: 500; VpnItem { width: 500 } VpnSystemProxyItem { width: 500 } }")));
  EXPECT_TRUE(warnings().empty()) << firstWarning();
  const models::VpnProps before = container_->read(vpnSettingProvider);
  tap("vpnItem");
  // Compared with the opposite of the earlier value, so the test does not depend on the defaults.
  EXPECT_EQ(container_->read(vpnSettingProvider).enable, !before.enable);
  tap("vpnSystemProxyItem");
  EXPECT_EQ(container_->read(vpnSettingProvider).systemProxy, !before.systemProxy);
}

// ---- what reaches the core and the desktop ----

TEST_F(NetworkPagesTest, WhileConnectedKeepAliveSendsNothingAndALiveFieldSendsOneUpdate) {
  wireCore();
  // Starts the core by way of the set-up action; `run` drives the task to its end, so the page
  // opens over a running core.
  auto start = notifier(setupActionProvider)->updateRunStatus(true, true);
  run(start);
  ASSERT_TRUE(page("BasicConfigPage"));
  // Starting may already have sent requests, so both counts are noted here and the checks look
  // only at what is added.
  const std::size_t updates = core_.count("updateConfig");
  const std::size_t setups = core_.count("setupConfig");
  auto* form = openInput("keepAliveIntervalItem");
  ASSERT_TRUE(form);
  form->setText(QStringLiteral("75"));
  form->submit();
  closeDialog();
  EXPECT_EQ(patch().keepAliveInterval, 75);
  // Five seconds go far past the 600 ms that are enough for the live update below, so an update
  // still waiting its turn would have been sent.
  clock_.advance(5s);
  drainEvents();
  EXPECT_EQ(core_.count("updateConfig"), updates) << "keep-alive waits for the next set-up";
  EXPECT_EQ(core_.count("setupConfig"), setups);

  tap("allowLanItem");
  clock_.advance(600ms);
  // Expects one update beyond the noted count, which also shows that the keep-alive edit was not
  // merely late.
  ASSERT_TRUE(waitUntil([&] { return core_.count("updateConfig") == updates + 1; }));
  // The request's `data` is itself JSON text inside the message, so it has to be parsed
  // separately.
  const json::value sent = json::parse(std::string(core_.lastRequest("updateConfig").at("data").as_string()));
  EXPECT_EQ(sent.at("allow-lan"), json::value(true));
  // The live update's keys, and none of the set-up's (keep-alive, hosts, DNS, geodata loader).
  std::vector<std::string> keys;
  for (const auto& kv : sent.as_object()) keys.emplace_back(kv.key());
  // The order is compared too, so a key added to or moved in the live update has to be changed
  // here as well.
  EXPECT_EQ(keys, (std::vector<std::string>{"tun", "mixed-port", "allow-lan", "find-process-mode", "mode", "log-level",
                                            "ipv6", "tcp-concurrent", "external-controller", "unified-delay",
                                            "geo-auto-update", "geo-update-interval", "secret"}));
  // Stopped within the test, so teardown does not meet a running core.
  auto stop = notifier(setupActionProvider)->updateRunStatus(false);
  run(stop);
}

TEST_F(NetworkPagesTest, ABypassEntryEditedWithTheSystemProxyOnReachesTheDesktop) {
  wireCore();
  auto start = notifier(setupActionProvider)->updateRunStatus(true, true);
  run(start);
  ASSERT_TRUE(container_->read(networkSettingProvider).systemProxy);
  // The start applies the proxy once. Waiting for that call to finish makes sure the entry seen
  // below comes from the edit.
  ASSERT_TRUE(waitUntil([&] { return !native_.finished.empty(); }));
  ASSERT_TRUE(page("NetworkSettingsPage"));
  tap("bypassDomainItem");
  QObject* editor = editorOf("listEditorPage");
  ASSERT_TRUE(editor);
  // Index -1 adds the entry at the end of the list, which is where it is looked for after leaving
  // the editor.
  QMetaObject::invokeMethod(editor, "applyEdit", Q_ARG(int, -1), Q_ARG(QVariant, QStringLiteral("*.bypass.test")));
  leaveEditor("listEditorPage");
  const auto bypass = container_->read(networkSettingProvider).bypassDomain;
  ASSERT_FALSE(bypass.size() == 0);
  EXPECT_EQ(bypass.items().back(), "*.bypass.test");
  // Polls the last call only, as the proxy is applied again with the whole list. The emptiness
  // test protects `back()`.
  ASSERT_TRUE(waitUntil([&] {
    return !native_.calls.empty() && native_.calls.back().find("*.bypass.test") != std::string::npos;
  })) << (native_.calls.empty() ? "no call" : native_.calls.back());
  // `rfind` with position 0 tests for a prefix: the call must begin with "start" and the mixed
  // port, so the proxy was set anew and not stopped.
  EXPECT_EQ(native_.calls.back().rfind("start " + std::to_string(patch().mixedPort), 0), 0u) << native_.calls.back();
  auto stop = notifier(setupActionProvider)->updateRunStatus(false);
  run(stop);
}

// ---- the DNS page ----

const char* const kDnsTiles[] = {
    "dns_override", "dns_enable", "dns_listen", "dns_useHosts", "dns_useSystemHosts", "dns_ipv6",
    "dns_respectRules", "dns_preferH3", "dns_enhancedMode", "dns_fakeIpRange", "dns_fakeIpFilter",
    "dns_defaultNameserver", "dns_nameserverPolicy", "dns_nameserver", "dns_fallback", "dns_proxyServerNameserver",
    "dns_fallbackFilter_geoip", "dns_fallbackFilter_geoipCode", "dns_fallbackFilter_geosite",
    "dns_fallbackFilter_ipcidr", "dns_fallbackFilter_domain"};

TEST_F(NetworkPagesTest, DnsPageShowsItsTwentyOneTilesInEveryModeAndTheModesName) {
  QQuickItem* p = page("DnsOverridePage");
  ASSERT_TRUE(p);
  EXPECT_TRUE(warnings().empty()) << firstWarning();
  // Goes through each mode with the override off and on, as neither may hide a tile or change the
  // order.
  for (models::DnsMode mode : models::enumValues<models::DnsMode>()) {
    for (bool override : {false, true}) {
      SCOPED_TRACE(std::string(models::valueName(mode)) + (override ? " override" : ""));
      setPatch([&](auto& q) { q.dns.enhancedMode = mode; });
      container_->notifier(overrideDnsProvider)->setState(override);
      drainEvents();
      EXPECT_EQ(rowNames(p), std::vector<std::string>(std::begin(kDnsTiles), std::end(kDnsTiles)));
      // The tile shows the model's name for the mode, which differs from the kernel's: "fakeIp"
      // against "fake-ip".
      EXPECT_EQ(find(QStringLiteral("dns_enhancedMode"))->property("subtitle").toString().toStdString(),
                models::valueName(mode));
    }
  }
  // Read from the stored "fake-ip".
  const auto stored = models::patchVexloConfigFromJson(json::parse(
      R"({"dns":{"enhanced-mode":"fake-ip"}})"));
  // Parsing must accept the kernel's spelling; the state is then stored directly so that the tile
  // has to show the model's name for it.
  ASSERT_TRUE(stored);
  container_->notifier(patchVexloConfigProvider)->setState(*stored);
  drainEvents();
  EXPECT_EQ(find(QStringLiteral("dns_enhancedMode"))->property("subtitle").toString(), u"fakeIp");
  // Picking redirHost writes the kernel's text.
  tap("dns_enhancedMode");
  QQuickItem* picker = waitFor(QStringLiteral("optionPickerDialog"));
  ASSERT_TRUE(picker);
  QMetaObject::invokeMethod(picker, "popRequested", Q_ARG(QVariant, QStringLiteral("redirHost")));
  waitUntil([&] { return find(QStringLiteral("optionPickerDialog")) == nullptr; });
  drainEvents();
  EXPECT_EQ(patch().dns.enhancedMode, models::DnsMode::redirHost);
  // The model keeps redirHost; only the conversion for the kernel turns it into "redir-host".
  EXPECT_EQ(models::kernelDnsToJson(patch()).at("enhanced-mode"), json::value("redir-host"));
}

TEST_F(NetworkPagesTest, DnsTextTilesStoreAsTypedAndAChangeRebuildsOnlyItsTile) {
  ASSERT_TRUE(page("DnsOverridePage"));
  // Collects the rebuild counts of the tiles in table order, so two snapshots can be compared
  // index by index.
  auto counts = [&] {
    std::vector<int> out;
    for (const char* t : kDnsTiles) out.push_back(rebuilds(t));
    return out;
  };
  const std::vector<int> before = counts();
  auto* form = openInput("dns_listen");
  ASSERT_TRUE(form);
  // The empty text is refused and stores nothing, so it must not add to the rebuild count compared
  // below.
  form->setText(QString());
  form->fieldEdited();
  form->submit();
  drainEvents();
  EXPECT_EQ(form->errorText(), u"Listen cannot be empty");
  // A single space counts as text: only an empty field is refused, and what is typed is kept as it
  // is.
  form->setText(QStringLiteral(" "));
  form->submit();
  closeDialog();
  EXPECT_EQ(patch().dns.listen, " ") << "untrimmed";
  const std::vector<int> after = counts();
  // Exactly one more rebuild for the edited tile and none for the others; a tile that watched the
  // whole configuration would be rebuilt here too.
  for (std::size_t i = 0; i < after.size(); ++i)
    EXPECT_EQ(after[i], before[i] + (std::string(kDnsTiles[i]) == "dns_listen" ? 1 : 0)) << kDnsTiles[i];

  // A fallback-filter edit changes only its own field.
  const models::PatchVexloConfig was = patch();
  form = openInput("dns_fallbackFilter_geoipCode");
  ASSERT_TRUE(form);
  form->setText(QStringLiteral("de"));
  form->submit();
  closeDialog();
  // The expected state is the old one with a single nested field changed, so the rest of the
  // fallback filter and of the configuration is checked along with it.
  EXPECT_EQ(patch(), was.copyWith([](auto& p) { p.dns.fallbackFilter.geoipCode = "de"; }));
  tap("dns_fallbackFilter_geoip");
  EXPECT_EQ(patch(), was.copyWith([](auto& p) {
    p.dns.fallbackFilter.geoipCode = "de";
    p.dns.fallbackFilter.geoip = false;
  }));
}

TEST_F(NetworkPagesTest, DnsEditorsLeftEmptyStoreAnEmptyListAndMap) {
  ASSERT_TRUE(page("DnsOverridePage"));
  // Makes sure there is something to delete; with an empty default the check after the editor
  // would prove nothing.
  ASSERT_FALSE(patch().dns.nameserver.size() == 0);
  tap("dns_nameserver");
  QObject* editor = editorOf("listEditorPage");
  ASSERT_TRUE(editor);
  QMetaObject::invokeMethod(editor, "selectAll");
  QMetaObject::invokeMethod(editor, "deleteSelected");
  leaveEditor("listEditorPage");
  EXPECT_TRUE(patch().dns.nameserver.size() == 0);
  // The list next to it keeps its default, so the empty result went to the right field.
  EXPECT_EQ(patch().dns.fallback, models::Dns{}.fallback);

  ASSERT_FALSE(patch().dns.nameserverPolicy.size() == 0);
  tap("dns_nameserverPolicy");
  editor = editorOf("keyValueEditorPage");
  ASSERT_TRUE(editor);
  // `value(0)` on an empty list gives an invalid variant and hence an empty key, so a missing
  // entry fails the comparison instead of crashing.
  EXPECT_EQ(editor->property("items").toList().value(0).toMap().value("key").toString(), u"www.baidu.com")
      << "opened in the stored order";
  QMetaObject::invokeMethod(editor, "selectAll");
  QMetaObject::invokeMethod(editor, "deleteSelected");
  leaveEditor("keyValueEditorPage");
  EXPECT_TRUE(patch().dns.nameserverPolicy.size() == 0);
}

TEST_F(NetworkPagesTest, DnsResetRestoresTheDefaultsKeepsTheFlagAndAtTheDefaultsStoresNothing) {
  ASSERT_TRUE(page("DnsOverridePage"));
  // Counts stores and not only values, because a reset that writes equal settings would otherwise
  // go unnoticed.
  int stores = 0;
  auto watch = container_->listen<models::PatchVexloConfig>(patchVexloConfigProvider,
                                                             [&](const auto&, const auto&) { ++stores; });
  auto confirmReset = [&](bool yes) {
    tap("dnsResetButton");
    QQuickItem* confirm = waitFor(QStringLiteral("confirmDialog"));
    ASSERT_TRUE(confirm);
    // Answers the confirmation directly: true resets, false cancels.
    QMetaObject::invokeMethod(confirm, "popRequested", Q_ARG(QVariant, yes));
    waitUntil([&] { return find(QStringLiteral("confirmDialog")) == nullptr; });
    drainEvents();
  };
  confirmReset(true);
  EXPECT_EQ(stores, 0) << "already the defaults";

  // The override flag lives in a provider of its own, outside the DNS settings, and has to survive
  // the reset.
  container_->notifier(overrideDnsProvider)->setState(true);
  // Changes fields of different kinds, among them lists, a map and the nested filter, so a reset
  // that forgets one is noticed. The port lies outside DNS and must stay.
  setPatch([](auto& p) {
    p.mixedPort = 7999;
    p.dns = p.dns.copyWith([](models::Dns& d) {
      d.enable = false;
      d.listen = "127.0.0.1:5353";
      d.ipv6 = true;
      d.enhancedMode = models::DnsMode::normal;
      d.nameserver = models::List<std::string>{"1.2.3.4"};
      d.nameserverPolicy = {};
      d.fallbackFilter.ipcidr = {};
      d.fallbackFilter.geoipCode = "US";
    });
  });
  // The edit above was counted as well, so the count starts over.
  stores = 0;
  confirmReset(false);
  EXPECT_EQ(stores, 0) << "cancelled";
  confirmReset(true);
  // The whole DNS block is replaced in one store; resetting field by field would notify the
  // listeners several times.
  EXPECT_EQ(stores, 1);
  EXPECT_EQ(patch().dns, models::Dns{});
  EXPECT_EQ(patch().mixedPort, 7999);
  EXPECT_TRUE(container_->read(overrideDnsProvider));
}

TEST_F(NetworkPagesTest, StatusOffWithTheOverrideOnReachesTheNextConfigYaml) {
  wireCore();
  ASSERT_TRUE(page("DnsOverridePage"));
  // Both tiles are toggles: the override goes from off to on, the DNS status from on to off. The
  // assertions after them confirm those starting positions.
  tap("dns_override");
  tap("dns_enable");
  ASSERT_TRUE(container_->read(overrideDnsProvider));
  ASSERT_FALSE(patch().dns.enable);
  // Applies the profile without starting the core; `run` returns when the task has ended, so the
  // file can be read next.
  auto apply = notifier(setupActionProvider)->applyProfile(ApplyOptions{.force = true});
  run(apply);
  const QString file = QDir(home_).filePath(QStringLiteral("config.yaml"));
  ASSERT_TRUE(QFile::exists(file));
  const YAML::Node config = YAML::LoadFile(file.toStdString());
  // Without the override the page's settings are not what this file is meant to carry, so the
  // block's presence is checked before its fields.
  ASSERT_TRUE(config["dns"].IsMap());
  EXPECT_FALSE(config["dns"]["enable"].as<bool>());
  // Kept on loopback while LAN access is off.
  EXPECT_EQ(config["dns"]["listen"].as<std::string>(), "127.0.0.1:1053");
}

TEST_F(NetworkPagesTest, EveryPageLoadsWithoutAWarning) {
  // `page` clears the list of warnings on each call, so a message is charged to the page that
  // caused it.
  for (const char* type : {"BasicConfigPage", "AdvancedConfigPage", "NetworkSettingsPage", "DnsOverridePage"}) {
    ASSERT_TRUE(page(type)) << type;
    EXPECT_TRUE(warnings().empty()) << type << ": " << firstWarning();
  }
  // The advanced page's entries open their pages.
  QQuickItem* p = page("AdvancedConfigPage");
  ASSERT_TRUE(p);
  EXPECT_EQ(rowNames(p), (std::vector<std::string>{"networkEntry", "onDemandEntry", "dnsEntry", "addedRulesEntry",
                                                   "scriptEntry"}));
  // Entries and the pages they open. The script entry is missing on purpose: it depends on the
  // current profile and is checked after the loop.
  const std::pair<const char*, const char*> entries[] = {{"networkEntry", "networkSettingsPage"},
                                                         {"dnsEntry", "dnsOverridePage"},
                                                         {"onDemandEntry", "onDemandPage"},
                                                         {"addedRulesEntry", "addedRulesPage"}};
  for (const auto& entry : entries) {
    SCOPED_TRACE(entry.first);
    tap(entry.first);
    const QString opened = QString::fromLatin1(entry.second);
    QQuickItem* shown = waitFor(opened);
    ASSERT_TRUE(shown);
    // Closed and waited for before the next round, because an open page would cover the entries
    // and take the clicks.
    ui_kit::AppDialogs().closeSheet(shown);
    waitUntil([&] { return find(opened) == nullptr; });
    drainEvents();
  }
  // The script entry: the scripts of the current profile, following it while open.
  container_->notifier(currentProfileIdProvider)->setState(std::int64_t(3));
  tap("scriptEntry");
  QQuickItem* scripts = waitFor(QStringLiteral("scriptsPage"));
  ASSERT_TRUE(scripts);
  // The page opens for profile 3, set just before. Changing the provider to 4 while it is open
  // must reach it without reopening.
  EXPECT_EQ(scripts->property("profileId").toLongLong(), 3);
  container_->notifier(currentProfileIdProvider)->setState(std::int64_t(4));
  drainEvents();
  EXPECT_EQ(scripts->property("profileId").toLongLong(), 4);
  ui_kit::AppDialogs().closeSheet(scripts);
  waitUntil([&] { return find(QStringLiteral("scriptsPage")) == nullptr; });
  EXPECT_TRUE(warnings().empty()) << firstWarning();
}

}  // namespace
}  // namespace tarvolen::state::testing
