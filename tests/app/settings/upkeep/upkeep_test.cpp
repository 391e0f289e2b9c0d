// The resources page (size and age texts, the interval and URL checks, Edit, Sync and the file lines) and the
// developer page (its options, the prune over a real database) over a start-up container; both pages load in an
// offscreen window without a QML warning.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QCoro/QCoroTimer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>
#include <QThreadPool>
#include <QTimer>
#include <QtQml/QQmlExtensionPlugin>

#include "app/database/bulk_import.h"
#include "app/models/core_data.h"
#include "app/models/patch.h"
#include "app/settings/developer/developer_page_state.h"
#include "app/settings/resources/geo_resources_state.h"
#include "app/state/global/global_app_state.h"
#include "app/state/listeners/prune_cache.h"
#include "app/state/providers/core_access.h"
#include "app/state/providers/families.h"
#include "app/state/providers/run_state.h"
#include "app/state/providers/settings.h"
#include "app/state/qml/state_scope.h"
#include "app/state/utils/clock.h"
#include "app/ui_kit/format_time_ago.h"
#include "tests/app/state/providers/fake_core.h"
#include "tests/app/state/providers/providers_test_support.h"
#include "tests/support/quick_app.h"

// Checks the settings state objects first on their own, with stored settings, signals and fake
// services as evidence, and then through the real QML pages. Changes go into one container that
// the fixture publishes globally, so a state object, a page and the test all read the same values.
// File and core work finishes asynchronously, so tests wait on signals or poll before they
// compare. The plugin imports below link the static QML modules into the executable; without them
// the import lines in the page sources would not resolve.
Q_IMPORT_QML_PLUGIN(Tarvolen_StatePlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_UiKitPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_ControlsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_StylePlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_UiKit_ControlsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_UiKit_IconsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_Screens_ResourcesPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_Screens_DeveloperPlugin)

namespace tarvolen::settings {
namespace {

namespace fs = std::filesystem;
using models::GeoResource;
using ::tarvolen::testing::collect;
using ::tarvolen::testing::warnings;

// Makes the missing parent directories first, since an ofstream does not. The stream is a
// temporary, so the file is flushed and closed when the statement ends and its full size is
// visible to the caller.
void writeFile(const fs::path& p, std::size_t bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << std::string(bytes, 'x');
}

TEST(UpkeepTexts, SizesAndAges) {
  struct Size {
    double bytes;
    const char* text;
  };
  const double tb = 1024.0 * 1024 * 1024 * 1024;
  // The rows sit on the edges of the units. 1536 / 1024 gives 1.5KB. 1048575 is one byte short of
  // 1MB, so it stays in KB and its 1023.999 rounds to 1024. 1024TB shows that TB is the last unit:
  // nothing larger takes over.
  for (const auto& [bytes, text] : {Size{0, "0B"}, Size{1023, "1023B"}, Size{1024, "1KB"}, Size{1536, "1.5KB"},
                                    Size{1048575, "1024KB"}, Size{1024 * tb, "1024TB"}})
    EXPECT_EQ(models::trafficShowText(models::trafficShowOf(bytes)), text) << bytes;

  // A fixed time serves as both the reference and the base of each age, so the results do not
  // depend on when the test runs.
  const QDateTime now = QDateTime::fromMSecsSinceEpoch(1'760'000'000'000);
  struct Age {
    qint64 seconds;
    const char* text;
  };
  // Ages are cut down, not rounded: 23 h 59 min is still 23 hours, and 729 days, one short of two
  // years, is still 1 year. The negative age is a time ten minutes ahead of now, which reads as
  // "Just now" instead of a negative count.
  for (const auto& [ago, text] : {Age{59, "Just now"}, Age{60, "1 minute ago"}, Age{23 * 3600 + 59 * 60, "23 hours ago"},
                                  Age{30 * 86400, "1 month ago"}, Age{365 * 86400, "1 year ago"},
                                  Age{729 * 86400, "1 year ago"}, Age{-600, "Just now"}})
    EXPECT_EQ(ui_kit::formatTimeAgo(now.addSecs(-ago), now), QString::fromUtf8(text)) << ago;
}

TEST(UpkeepChecks, IntervalAndUrl) {
  struct Interval {
    const char* text;
    const char* error;  // "" for none
    std::optional<std::int64_t> stored;
  };
  // The order of the checks shows in the texts: empty first, then not a number, then not positive.
  // The limit is a signed 32-bit integer, so 2147483647 is stored while 2147483648 counts as no
  // number at all.
  for (const auto& [text, error, stored] :
       {Interval{"", "Auto Update Interval cannot be empty", std::nullopt},
        Interval{"abc", "Auto Update Interval must be a number", std::nullopt},
        Interval{"2147483648", "Auto Update Interval must be a number", std::nullopt},
        Interval{"0", "Auto update interval must be greater than 0", std::nullopt},
        Interval{"-5", "Auto update interval must be greater than 0", std::nullopt},
        Interval{"12", "", 12}, Interval{"2147483647", "", 2147483647}}) {
    // A missing error becomes an empty string here, which lets the table use "" for accepted
    // input.
    EXPECT_EQ(geoIntervalError(QString::fromUtf8(text)).value_or(QString()), QString::fromUtf8(error)) << text;
    // The parsed value must agree with the error: each refused row gives nullopt, so a caller
    // cannot store a number that the form rejected.
    EXPECT_EQ(geoIntervalValue(QString::fromUtf8(text)), stored) << text;
  }
  struct Url {
    const char* text;
    const char* error;
  };
  for (const auto& [text, error] : {Url{"", "cannot be empty"}, Url{"ftp://example.com/geo.dat", "must be a url"},
                                    Url{"file:///tmp/geo.dat", "must be a url"}, Url{"https://", "must be a url"},
                                    Url{"not a url", "must be a url"}, Url{"https://example.com/GEOIP.dat", ""},
                                    Url{"http://127.0.0.1:8080/a", ""}})
    EXPECT_EQ(geoUrlError(QString::fromUtf8(text)).value_or(QString()), QString::fromUtf8(error)) << text;
}

// Gives each test a started container, a fake core and an empty home directory. State tests use
// these alone; page tests also call open(), which fills the engine and window.
class UpkeepTest : public state::testing::StateTest {
 protected:
  // The application object has to exist before the base class starts the state and before a window
  // is made. The container and the fake core are then published through global pointers, which
  // TearDown must clear because they refer to objects of this one test.
  void SetUp() override {
    ::tarvolen::testing::quickApp("app_settings_upkeep_test");
    StateTest::SetUp();
    c = &startup();
    // The listener does nothing; holding the subscription keeps the config provider listened to
    // for the whole test.
    keep = c->listen<models::Config>(state::configProvider, [](const auto&, const auto&) {});
    state::qml::setStateContainer(c);
    state::setStateCoreApi(&core);
    home = fs::path(dir_.path().toStdString()) / "home";
    fs::create_directories(home);
  }
  // The order matters: the window's items belong to the engine, so the window goes first, and the
  // global pointers are cleared only after pending work has run. The container is released by the
  // base class at the very end.
  void TearDown() override {
    window.reset();
    engine.reset();
    // Null unless open() replaced the handler, so tests without a page leave the handler alone.
    if (previous) qInstallMessageHandler(previous);
    state::GlobalAppState::instance().setRootNavigator(nullptr);
    // The file reads run on the pool; their coroutines end before the state goes.
    QThreadPool::globalInstance()->waitForDone(5000);
    state::testing::drainEvents();
    state::setStateCoreApi(nullptr);
    state::qml::setStateContainer(nullptr);
    keep = {};
    StateTest::TearDown();
  }
  // Wraps the body in a window and returns its page. The body must give its root item the id p,
  // because the window's page property is bound to that name. Returns null when the QML does not
  // compile, so callers assert the result before they use it.
  QQuickItem* open(const QString& imports, const QString& body) {
    warnings().clear();
    // Saved only once: a second install would return collect itself, and TearDown would then
    // restore that instead of the original handler.
    if (!previous) previous = qInstallMessageHandler(&collect);
    engine = std::make_unique<QQmlEngine>();
    std::string error;
    const QString qml = "import QtQuick\nimport QtQuick.Window\nimport QtQuick.Controls\n" + imports +
                        "\nWindow { visible: true; width: 500; height: 900\n  property Item page: p\n" + body + " }";
    window.reset(::tarvolen::testing::createWindow(*engine, qml.toUtf8(), error));
    EXPECT_TRUE(window) << error;
    if (!window) return nullptr;
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    auto* page = window->property("page").value<QQuickItem*>();
    // The page serves as the root navigator from here on. The drain lets work queued during
    // loading run before the test looks at the items.
    state::GlobalAppState::instance().setRootNavigator(page);
    state::testing::drainEvents();
    return page;
  }
  // Null when no visible item has the name, which the tests also use to see that a dialog has
  // closed. Needs a window from open().
  QQuickItem* find(const QString& name) const { return ::tarvolen::testing::findVisibleItem(window->contentItem(), name); }
  // Builds the row afresh on each call, so a result does not follow later changes. Row 0 is MMDB,
  // row 2 GEOIP and row 3 GEOSITE.
  QVariantMap item(const GeoResourcesState& s, int i) const { return s.items()[i].toMap(); }
  models::PatchVexloConfig patch() const { return c->read(state::patchVexloConfigProvider); }
  // Flips the flag that core events would set during a download. The key must be spelled exactly
  // as the state reads it, the prefix followed by the resource's value name, or the flag would
  // reach no row.
  void setUpdating(GeoResource r, bool on) {
    c->notifier(state::isUpdatingProvider("geo_resource_" + std::string(models::valueName(r))))->setState(on);
  }
  // Waits until the state's file lines have been read.
  bool settled(GeoResourcesState& s, int i, const QString& line) {
    return state::testing::waitUntil([&] { return item(s, i)["fileLine"].toString() == line; });
  }

  // Not owned: it points at the container that startup() returned.
  state::ProviderContainer* c = nullptr;
  state::Subscription keep;
  // Declared before the core, which is constructed with it.
  state::VirtualClock clock;
  state::testing::FakeCore core{clock};
  fs::path home;
  QtMessageHandler previous = nullptr;
  // Declared before the window, so that even plain member destruction removes the window first.
  std::unique_ptr<QQmlEngine> engine;
  std::unique_ptr<QQuickWindow> window;
};


TEST_F(UpkeepTest, TheGeoOptionsStoreOnlyValidChanges) {
  GeoResourcesState s(*c, QString::fromStdString(home.string()));
  EXPECT_FALSE(s.autoUpdate());
  EXPECT_EQ(s.intervalText(), "24 hours");
  s.setAutoUpdate(true);
  EXPECT_TRUE(patch().geoAutoUpdate);
  // The last good value survives each refusal: the stored interval is still the default 24 after
  // all five.
  for (const char* bad : {"0", "-5", "abc", "2147483648", ""}) EXPECT_FALSE(s.submitInterval(bad)) << bad;
  EXPECT_EQ(patch().geoUpdateInterval, 24);
  EXPECT_TRUE(s.submitInterval("12"));
  EXPECT_EQ(patch().geoUpdateInterval, 12);
  EXPECT_EQ(s.intervalText(), "12 hours");
}

TEST_F(UpkeepTest, EditStoresANewHttpUrlAndRefusesTheRestInADialogOfTheResource) {
  GeoResourcesState s(*c, QString::fromStdString(home.string()));
  QSignalSpy refused(&s, &GeoResourcesState::urlRefused);
  int patches = 0;
  // Counts changes of the stored settings, which tells "nothing stored" apart from "the same value
  // stored". The subscription has to stay in a variable, or the counting would end at once.
  auto watch = c->listen<models::PatchVexloConfig>(state::patchVexloConfigProvider,
                                                   [&](const auto&, const auto&) { ++patches; });
  const QString current = item(s, 3)["url"].toString();
  ASSERT_FALSE(current.isEmpty());
  EXPECT_EQ(item(s, 3)["defaultUrl"], current);  // the built-in map to start with
  s.submitUrl(3, current);                       // unchanged: nothing stored
  EXPECT_EQ(patches, 0);
  // A refusal emits the resource's name and a message, and leaves the settings untouched.
  s.submitUrl(0, "ftp://example.com/GEOIP.orbdb");
  ASSERT_EQ(refused.count(), 1);
  EXPECT_EQ(refused[0][0].toString(), "MMDB");
  EXPECT_EQ(refused[0][1].toString(), "Invalid url");
  EXPECT_EQ(patches, 0);
  s.submitUrl(3, "https://mirror.example/GEOSITE.dat");
  EXPECT_EQ(patches, 1);
  EXPECT_EQ(*patch().geoXUrl.find(GeoResource::GEOSITE), "https://mirror.example/GEOSITE.dat");
  // One entry of the map is replaced; the others keep their built-in URLs.
  EXPECT_EQ(*patch().geoXUrl.find(GeoResource::MMDB), *models::defaultGeoXUrl().find(GeoResource::MMDB));
  state::testing::drainEvents();
  EXPECT_EQ(item(s, 3)["url"], "https://mirror.example/GEOSITE.dat");
}

TEST_F(UpkeepTest, SyncAsksTheCoreAndOnlyTheUpdatingItemSpinsThenShowsTheNewFile) {
  GeoResourcesState s(*c, QString::fromStdString(home.string()));
  // No file yet: an empty line (the page keeps its height).
  ASSERT_TRUE(settled(s, 2, ""));
  QSignalSpy ended(&s, &GeoResourcesState::syncEnded);
  QSignalSpy failed(&s, &GeoResourcesState::syncFailed);
  s.sync(2);
  // The signal may already have come during sync(). QSignalSpy::wait only counts new emissions, so
  // waiting without the first test could time out on a finished call.
  ASSERT_TRUE(ended.count() == 1 || ended.wait(3000));
  EXPECT_EQ(core.geoUpdates, std::vector<GeoResource>{GeoResource::GEOIP});
  EXPECT_EQ(failed.count(), 0);

  // The events set the flag of one file; its download lands, then the flag goes.
  setUpdating(GeoResource::GEOIP, true);
  state::testing::drainEvents();
  // The flag belongs to one resource, so of the four rows just index 2 may report updating.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(item(s, i)["updating"].toBool(), i == 2) << i;
  // The file is in place before the flag drops, as after a real download. Its 1536 bytes give the
  // 1.5KB in the line below, and its fresh modification time gives "Just now".
  writeFile(home / "GEOIP.dat", 1536);
  setUpdating(GeoResource::GEOIP, false);
  ASSERT_TRUE(settled(s, 2, QStringLiteral("1.5KB  \u00b7  Just now")));
  EXPECT_EQ(item(s, 1)["fileLine"], "");

  // A call that fails (no core) is reported for the tip dialog.
  core.geoUpdateError = "core is not connected";
  s.sync(0);
  ASSERT_TRUE(failed.count() == 1 || failed.wait(3000));
  EXPECT_EQ(failed[0][0].toString(), "core is not connected");
}

TEST_F(UpkeepTest, ResourcesPageShowsItsTilesAndOpensTheIntervalAndUrlDialogs) {
  writeFile(home / "ASN.mmdb", 1024);
  GeoResourcesState* s = nullptr;
  QQuickItem* page = open(QStringLiteral("import Tarvolen.Screens.Resources"),
                          QStringLiteral("ResourcesPage { id: p; anchors.fill: parent }"));
  ASSERT_TRUE(page);
  // The page owns this state, so the pointer is valid only while the window exists.
  s = page->property("geo").value<GeoResourcesState*>();
  ASSERT_TRUE(s);
  EXPECT_EQ(page->property("title").toString(), "Resources");
  for (const char* name : {"geoResource_MMDB", "geoResource_ASN", "geoResource_GEOIP", "geoResource_GEOSITE",
                           "geoAutoUpdateTile", "geoIntervalTile"})
    EXPECT_TRUE(find(QString::fromLatin1(name))) << name;
  EXPECT_EQ(find("geoIntervalText")->property("text").toString(), "24 hours");
  EXPECT_FALSE(find("geoSpinner"));
  setUpdating(GeoResource::ASN, true);
  ASSERT_TRUE(state::testing::waitUntil([&] { return find("geoSpinner") != nullptr; }));
  // The spinner takes the place of the sync button inside the updating tile alone; the search is
  // limited to one tile at a time to prove it.
  auto* asn = find("geoResource_ASN");
  EXPECT_TRUE(::tarvolen::testing::findVisibleItem(asn, "geoSpinner"));
  EXPECT_FALSE(::tarvolen::testing::findVisibleItem(asn, "geoSync"));
  EXPECT_TRUE(::tarvolen::testing::findVisibleItem(find("geoResource_GEOIP"), "geoSync"));

  // The URL dialog: Cancel while the URL is the built-in one, Reset once it differs.
  QMetaObject::invokeMethod(page, "editUrl", Q_ARG(QVariant, 3));
  ASSERT_TRUE(state::testing::waitUntil([&] { return find("geoUrlDialog") != nullptr; }));
  EXPECT_TRUE(find("cancelButton"));
  EXPECT_FALSE(find("resetButton"));
  QMetaObject::invokeMethod(find("cancelButton"), "clicked");
  // Waits until the first dialog is gone, so that the next search for the same name cannot find
  // the old one.
  ASSERT_TRUE(state::testing::waitUntil([&] { return find("geoUrlDialog") == nullptr; }));
  // Stores a URL that differs from the default, which makes the reopened dialog offer Reset.
  s->submitUrl(3, "https://mirror.example/GEOSITE.dat");
  state::testing::drainEvents();
  QMetaObject::invokeMethod(page, "editUrl", Q_ARG(QVariant, 3));
  ASSERT_TRUE(state::testing::waitUntil([&] { return find("geoUrlDialog") != nullptr; }));
  ASSERT_TRUE(find("resetButton"));
  QMetaObject::invokeMethod(find("resetButton"), "clicked");
  ASSERT_TRUE(state::testing::waitUntil(
      [&] { return *patch().geoXUrl.find(GeoResource::GEOSITE) == *models::defaultGeoXUrl().find(GeoResource::GEOSITE); }));

  // The interval dialog refuses what its check refuses and stores a valid number.
  QMetaObject::invokeMethod(page, "editInterval");
  ASSERT_TRUE(state::testing::waitUntil([&] { return find("textInputDialog") != nullptr; }));
  auto* form = find("textInputDialog")->property("form").value<QObject*>();
  ASSERT_TRUE(form);
  form->setProperty("text", "0");
  // The text was set from code, so the test calls the edit handler itself to run the check.
  QMetaObject::invokeMethod(form, "fieldEdited");
  EXPECT_EQ(form->property("errorText").toString(), "Auto update interval must be greater than 0");
  QMetaObject::invokeMethod(form, "submit");
  state::testing::drainEvents();
  // Submitting "0" must leave the dialog open; the form pointer therefore still holds for the
  // second try with 12.
  EXPECT_TRUE(find("textInputDialog"));
  form->setProperty("text", "12");
  QMetaObject::invokeMethod(form, "submit");
  ASSERT_TRUE(state::testing::waitUntil([&] { return patch().geoUpdateInterval == 12; }));
  ASSERT_TRUE(state::testing::waitUntil([&] { return find("geoIntervalText")->property("text").toString() == "12 hours"; }));
  // Comparing with an empty list, instead of testing for emptiness, prints the QML warnings when
  // the test fails.
  EXPECT_EQ(warnings(), std::vector<std::string>{});
}

// ---- the developer page ----

struct DeveloperCalls {
  int crashes = 0, clears = 0, prunes = 0;
  std::string pruneError;
  // The lambdas capture this, so the object must outlive each page state that received its
  // services. They read pruneError when they run, so a test can set it after handing them over.
  DeveloperServices services() {
    DeveloperServices s;
    s.crashCore = [this]() -> QCoro::Task<bool> {
      ++crashes;
      co_return true;
    };
    s.clearAllData = [this]() -> QCoro::Task<void> {
      ++clears;
      co_return;
    };
    s.pruneStaleFiles = [this]() -> QCoro::Task<std::size_t> {
      ++prunes;
      // Thrown inside a coroutine, the error is kept in the task and rethrown where the caller
      // awaits it. The call has been counted by then.
      if (!pruneError.empty()) throw std::runtime_error(pruneError);
      co_return std::size_t(0);
    };
    return s;
  }
};

TEST_F(UpkeepTest, DeveloperOptionsRunTheirServicesAndCrashOnlyInAPreRelease) {
  DeveloperCalls calls;
  DeveloperPageState release(*c, calls.services(), false);
  // Both states share one container and one set of counters; they differ only in the pre-release
  // flag.
  DeveloperPageState pre(*c, calls.services(), true);
  EXPECT_FALSE(release.showCrashTest());
  // Confirming directly bypasses the hidden option, which shows that the state itself refuses the
  // crash outside a pre-release.
  release.crashConfirmed();
  EXPECT_EQ(calls.crashes, 0);
  pre.crashConfirmed();
  EXPECT_EQ(calls.crashes, 1);

  QSignalSpy notices(&release, &DeveloperPageState::notice);
  release.messageTest();
  ASSERT_EQ(notices.count(), 1);
  EXPECT_EQ(notices[0][0].toString(), "This is a message.");

  QSignalSpy finished(&release, &DeveloperPageState::finished);
  release.clearDataConfirmed();
  ASSERT_TRUE(finished.count() == 1 || finished.wait(3000));
  EXPECT_EQ(calls.clears, 1);

  calls.pruneError = "database is locked";
  release.pruneCache();
  // The spy keeps counting across operations: clearing was the first finish, the prune is the
  // second. A failed prune still finishes, and its error text arrives as a notice.
  ASSERT_TRUE(finished.count() == 2 || finished.wait(3000));
  ASSERT_EQ(notices.count(), 2);
  EXPECT_EQ(notices[1][0].toString(), "database is locked");

  release.setDeveloperMode(true);
  EXPECT_TRUE(c->read(state::appSettingProvider).developerMode);
  // The mode lives in the shared settings, so a change made through one state is seen by the
  // other.
  EXPECT_TRUE(pre.developerMode());
}

TEST_F(UpkeepTest, PruneKeepsFilesOfStoredProfilesAndScriptsAndSendsTheRestInOneRound) {
  models::Profile p;
  p.id = 12;
  p.label = "twelve";
  models::Script script;
  script.id = 7;
  script.label = "seven";
  ASSERT_TRUE(QCoro::waitFor(database::importMigrationData(db(), {p}, {script}, {}, {}, {})));
  // Profile 12 and script 7 are stored, so their files stay. 13.yaml has no stored profile and
  // notes.txt no script id, so both are stale. The files in the subdirectories of profiles are not
  // candidates, whatever their names.
  for (const char* f : {"profiles/12.yaml", "profiles/13.yaml", "profiles/providers/12.yaml", "profiles/keep/1.yaml",
                        "scripts/7.js", "scripts/notes.txt"})
    writeFile(home / f, 1);

  std::vector<std::string> asked;
  int inFlight = 0, maxInFlight = 0;
  // Stands in for the deletion: it records the path relative to the home and reports success with
  // an empty string, but removes nothing from disk.
  auto deleteFile = [&](QString path) -> QCoro::Task<std::string> {
    asked.push_back(fs::relative(path.toStdString(), home).string());
    // Counts the calls that have started and not ended. The 20 ms pause below keeps the first one
    // open while the second starts; calls made one after another would never get above 1.
    maxInFlight = std::max(maxInFlight, ++inFlight);
    QTimer t;
    t.setSingleShot(true);
    t.start(20);
    co_await t;
    --inFlight;
    co_return std::string();
  };
  const QString h = QString::fromStdString(home.string());
  EXPECT_EQ(QCoro::waitFor(state::pruneStaleFiles(databasePruneSteps(db(), h, deleteFile))), 2u);
  // Directory listings have no fixed order, so the paths are sorted before the comparison.
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"profiles/13.yaml", "scripts/notes.txt"}));
  EXPECT_EQ(maxInFlight, 2);  // all at once

  // Nothing stale left: no call at all.
  asked.clear();
  // Removed by hand because the fake deletion left them in place; otherwise the second prune would
  // find them again.
  for (const char* f : {"profiles/13.yaml", "scripts/notes.txt"}) fs::remove(home / f);
  EXPECT_EQ(QCoro::waitFor(state::pruneStaleFiles(databasePruneSteps(db(), h, deleteFile))), 0u);
  EXPECT_TRUE(asked.empty());
}

TEST_F(UpkeepTest, PruneWaitsForBothListsAndPrunesNothingWhenOneFails) {
  writeFile(home / "profiles" / "13.yaml", 1);
  int deletes = 0;
  bool loaded = false;
  state::PruneSteps steps;
  steps.homeDir = QString::fromStdString(home.string());
  // The profiles arrive late; nothing may be sent before.
  steps.profileIds = [&]() -> QCoro::Task<state::IdsResult> {
    QTimer t;
    t.setSingleShot(true);
    t.start(100);
    co_await t;
    loaded = true;
    // The late list contains 13, so its file is not stale. A prune that took the missing list for
    // an empty one would send 13.yaml, and the deletion count would show it.
    co_return std::set<std::int64_t>{13};
  };
  steps.scriptIds = []() -> QCoro::Task<state::IdsResult> { co_return std::set<std::int64_t>{}; };
  steps.deleteFile = [&](QString) -> QCoro::Task<std::string> {
    // Runs only if a deletion is sent, and then fails the test if the profiles had not arrived.
    EXPECT_TRUE(loaded);
    ++deletes;
    co_return std::string();
  };
  EXPECT_EQ(QCoro::waitFor(state::pruneStaleFiles(steps)), 0u);
  EXPECT_EQ(deletes, 0);

  // A failed read prunes nothing, and its text reaches the page's notice.
  steps.profileIds = []() -> QCoro::Task<state::IdsResult> { co_return std::unexpected(std::string("no such table")); };
  // Turns the exception into a value that waitFor can return. The steps are taken by value, so the
  // coroutine holds its own copy while it is suspended.
  auto caught = [](state::PruneSteps s) -> QCoro::Task<std::string> {
    try {
      co_await state::pruneStaleFiles(s);
    } catch (const std::exception& e) {
      co_return std::string(e.what());
    }
    co_return std::string("no failure");
  };
  EXPECT_EQ(QCoro::waitFor(caught(steps)), "no such table");
  EXPECT_EQ(deletes, 0);
  EXPECT_TRUE(fs::exists(home / "profiles" / "13.yaml"));
}

TEST_F(UpkeepTest, DeveloperPageLoadsAndSwitchingTheModeOffKeepsItOpen) {
  // The mode is switched on before the page loads, so that the later switch to off is a real
  // change.
  c->notifier(state::appSettingProvider)->updateStateIfChanged([](const models::AppSettingProps& a) {
    return a.copyWith(&models::AppSettingProps::developerMode, true);
  });
  QQuickItem* page = open(QStringLiteral("import Tarvolen.Screens.Developer"),
                          QStringLiteral("DeveloperPage { id: p; anchors.fill: parent }"));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->property("title").toString(), "Developer mode");
  for (const char* name : {"option_messageTest", "option_clearData", "option_pruneCache", "developerModeTile"})
    EXPECT_TRUE(find(QString::fromLatin1(name))) << name;
  // Not a pre-release build here.
  EXPECT_FALSE(find("option_crashTest"));
  auto* dev = page->property("dev").value<DeveloperPageState*>();
  ASSERT_TRUE(dev);
  dev->setDeveloperMode(false);
  state::testing::drainEvents();
  EXPECT_FALSE(c->read(state::appSettingProvider).developerMode);
  // Turning the mode off stores the setting but does not close the page the user is on.
  EXPECT_TRUE(find("developerPage"));
  EXPECT_EQ(warnings(), std::vector<std::string>{});
}

}  // namespace
}  // namespace tarvolen::settings
