/*
 * Runs the start-up sequence against a scripted host on a virtual clock and checks the shell's
 * view, status lines, error texts and the host's call counters. A test sets the host's fields,
 * starts the sequence and lets worker threads, event loop and clock settle; several then change
 * the host and start or retry the same sequence, so counters and status history add up across
 * runs. Two tests at the end stand apart: one builds the User-Agent text, the other parses locale
 * names.
 */
#include <gtest/gtest.h>

#include <QThreadPool>

#include <QFile>
#include <QGuiApplication>
#include <QTemporaryDir>
#include <QThread>

#include "app/database/bulk_import.h"
#include "app/models/settings.h"
#include "app/models/view_state.h"
#include "app/shell/app_host.h"
#include "app/shell/startup.h"
#include "app/state/http/app_http_service.h"
#include "platform/os/os.h"
#include "app/state/logger/app_logger.h"
#include "app/state/preferences/preferences_service.h"
#include "app/state/utils/clock.h"
#include "platform/secret/secret.h"
#include "tests/app/shell/shell_test_support.h"

namespace tarvolen::shell {
namespace {

using namespace std::chrono_literals;

// A host whose every answer the test sets; the preference store and the password key are real, in a temporary home.
class ScriptedHost final : public StartupHost {
 public:
  explicit ScriptedHost(state::Clock& clock) : clock_(clock) {
    auto opened = secret::OpenUserProtector(keys.path().toStdString());
    protector_ = std::move(*opened);
  }

  // Declared before the protector and the preference service, so the folders are removed only
  // after both are gone.
  QTemporaryDir home, keys;
  // The bridge: completes after `bridgeDelay` (never when none) with `bridgeError` (success when none).
  std::optional<std::chrono::milliseconds> bridgeDelay = 0ms;
  std::optional<std::string> bridgeError;
  int bridgeRuns = 0;
  std::optional<std::string> placementError;
  std::optional<models::WindowProps> placement;
  int errorWindows = 0, bootstrapShows = 0, installs = 0, imports = 0;
  std::optional<std::string> importError;
  std::vector<QString> warnings, infos;

  QCoro::Task<std::expected<void, std::string>> initNativeBridge() override {
    // Counted before the sleep, so a run that has not finished is included.
    ++bridgeRuns;
    // A year of virtual time is far past the sequence's timeout, yet it ends: a test that advances
    // the clock beyond it lets the coroutine finish.
    if (!bridgeDelay) co_await clock_.sleep(std::chrono::hours(24 * 365));
    else co_await clock_.sleep(*bridgeDelay);
    if (bridgeError) co_return std::unexpected(*bridgeError);
    co_return std::expected<void, std::string>();
  }
  // Fixed, so that the result does not depend on the machine's own locale.
  l10n::LocaleTag systemLocale() override { return {QStringLiteral("en"), std::nullopt, QStringLiteral("US")}; }
  state::PreferencesService& preferences() override {
    // Made on first use, so writePreferences can put the file on disk before the service exists.
    // Later runs get the same instance and see what a test has stored through it.
    if (!prefs_) {
      prefs_ = std::make_unique<state::PreferencesService>(home.path(), *protector_, state::AppLogger::instance(),
                                                           clock_);
    }
    return *prefs_;
  }
  const secret::Protector& protector() override { return *protector_; }
  QCoro::Task<std::expected<void, std::string>> importMigrationData(database::MigrationData) override {
    // Failed imports count too: one failure followed by one success gives 2.
    ++imports;
    if (importError) co_return std::unexpected(*importError);
    co_return std::expected<void, std::string>();
  }
  QCoro::Task<std::expected<void, std::string>> installState(const models::AppState&,
                                                             const models::Config&) override {
    ++installs;
    co_return std::expected<void, std::string>();
  }
  std::expected<int, std::string> osMajorVersion() override { return 6; }
  bool showBootstrapWindow() override {
    ++bootstrapShows;
    return true;
  }
  // The wanted placement is ignored; the test's error comes first, then its placement, which may
  // be empty.
  std::expected<std::optional<models::WindowProps>, std::string> bringUpMainWindow(
      const models::WindowProps&) override {
    if (placementError) return std::unexpected(*placementError);
    return placement;
  }
  void prepareErrorWindow() override { ++errorWindows; }
  void logInfo(const QString& l) override { infos.push_back(l); }
  void logWarning(const QString& l) override { warnings.push_back(l); }
  QCoro::Task<std::expected<void, std::string>> resolveServiceConfig() override {
    ++resolves;
    // Keeps the status line as it stood at the moment of the call, which a check after the run
    // could no longer see. It stays empty unless the test has set shell.
    resolvedAfter = shell ? shell->bootstrapStatus() : QString();
    if (resolveError) co_return std::unexpected(*resolveError);
    co_return std::expected<void, std::string>();
  }
  int resolves = 0;
  std::optional<std::string> resolveError;
  ShellState* shell = nullptr;
  QString resolvedAfter;

  // Writes the preference file as it stands on disk before the start.
  void writePreferences(const QByteArray& json) {
    QFile f(home.filePath(QStringLiteral("shared_preferences.json")));
    // WriteOnly truncates, so a second call replaces the earlier content. A failed open is
    // recorded as fatal but leaves only this helper, not the calling test.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(json);
  }

 private:
  state::Clock& clock_;
  std::unique_ptr<secret::Protector> protector_;
  std::unique_ptr<state::PreferencesService> prefs_;
};

class StartupTest : public ::testing::Test {
 protected:
  StartupTest() { testApp(); }
  void run() {
    sequence.runStartup();
    settle();
  }
  // Lets the event loop and the virtual clock finish what is due now.
  // The store's writes run on worker threads: each turn lets them end before their results are delivered.
  void settle(std::chrono::milliseconds by = 0ms) {
    // Twenty rounds, because a delivered result can start further work on a thread or post another
    // event.
    auto turns = [] {
      for (int i = 0; i < 20; ++i) {
        QThreadPool::globalInstance()->waitForDone(5000);
        QCoreApplication::processEvents();
      }
    };
    // Turns come before the advance so that coroutines have reached their sleeps: a 500 ms sleep
    // begun only after a 500 ms advance would still be waiting. The turns after it deliver what
    // the advance made due.
    turns();
    clock.advance(by);
    turns();
  }
  // The clock comes first because the others keep using it, and the sequence last because it works
  // on the shell and the host; they are destroyed in reverse.
  state::VirtualClock clock;
  ShellState shell{clock};
  ScriptedHost host{clock};
  StartupSequence sequence{shell, host, clock};
};

TEST_F(StartupTest, StatusLinesInOrderThenTheRootFrame) {
  // The starting text is there before any run and does not appear in the history, which holds just
  // the three phases checked below.
  EXPECT_EQ(shell.bootstrapStatus(), QString::fromUtf8(kStatusStarting));
  run();
  EXPECT_EQ(shell.view(), u"root");
  const std::vector<QString> want{QString::fromUtf8(kStatusCore), QString::fromUtf8(kStatusServiceConfig),
                                  QString::fromUtf8(kStatusLocalData)};
  EXPECT_EQ(shell.statusHistory(), want);
  EXPECT_EQ(host.installs, 1);
  EXPECT_EQ(host.bootstrapShows, 1);
  EXPECT_EQ(host.errorWindows, 0);
}

TEST_F(StartupTest, TheServiceConfigurationIsResolvedUnderItsStatusLineAndItsFailureEndsTheStart) {
  host.shell = &shell;
  run();
  EXPECT_EQ(shell.view(), u"root");
  EXPECT_EQ(host.resolves, 1);
  EXPECT_EQ(host.resolvedAfter, QString::fromUtf8(kStatusServiceConfig));
  host.resolveError = "Bad state: Shared preferences are unavailable";
  sequence.runStartup();
  settle();
  ASSERT_EQ(shell.view(), u"error");
  EXPECT_EQ(shell.errorText(), u"Bad state: Shared preferences are unavailable");
  // The 1 is left from the first run; a second run that got past the failed resolve would have
  // made it 2.
  EXPECT_EQ(host.installs, 1) << "nothing after it ran";
}

TEST_F(StartupTest, ASilentBridgeTimesOutAfterEightSecondsWithoutRetry) {
  host.bridgeDelay.reset();
  run();
  // run() advances the clock by nothing, so virtual time now stands at 7999 ms, one short of the
  // limit; the next millisecond reaches 8000.
  settle(7999ms);
  EXPECT_EQ(shell.view(), u"bootstrap");
  settle(1ms);
  ASSERT_EQ(shell.view(), u"error");
  EXPECT_FALSE(shell.storageFailure());
  EXPECT_FALSE(shell.canRetry());
  EXPECT_EQ(shell.errorText(), u"Timed out after 8 s waiting for the native bridge");
  EXPECT_EQ(shell.bootstrapStatus(), QString::fromUtf8(kStatusFailed));
  EXPECT_EQ(host.errorWindows, 1);
  // The bridge run goes on in the background; let it end before the clock goes.
  settle(std::chrono::hours(24 * 366));
}

TEST_F(StartupTest, AFailedConfigReadOffersRetryThatReusesTheBridgeRun) {
  host.bridgeDelay = 500ms;
  // Here config is the number 5 instead of a string with JSON in it, so the read itself fails and
  // counts as a storage failure, which can be retried.
  host.writePreferences(R"({"config":5,"version":2})");
  run();
  settle(500ms);
  ASSERT_EQ(shell.view(), u"error");
  EXPECT_TRUE(shell.storageFailure());
  EXPECT_TRUE(shell.canRetry());
  EXPECT_EQ(host.bridgeRuns, 1);
  // The store is mended; Retry runs the whole start again without a second bridge run.
  ASSERT_TRUE(host.preferences().tryGetPreferences()->setString("config", "{}"));
  // The history is not cleared between runs, so the retry is measured as growth: three more
  // phases.
  const std::size_t before = shell.statusHistory().size();
  shell.retry();
  // No virtual time passes here. A new bridge run would sleep another 500 ms and hold the start
  // back, so reaching the root view also shows that the finished run was reused.
  settle();
  // The bootstrap screen's phases ran again.
  EXPECT_EQ(shell.statusHistory().size(), before + 3);
  EXPECT_EQ(shell.view(), u"root");
  EXPECT_EQ(host.bridgeRuns, 1);
}

TEST_F(StartupTest, AFailedBridgeIsForgottenAndDamagedDataAndALostLockShowTheirTexts) {
  host.bridgeError = "bridge library missing";
  run();
  ASSERT_EQ(shell.view(), u"error");
  EXPECT_EQ(shell.errorText(), u"bridge library missing");
  EXPECT_EQ(host.warnings.back(), u"startup failed: bridge library missing");

  host.bridgeError.reset();
  // Now config is a proper string, but appSettingProps is 7 where an object belongs. The read
  // succeeds and the content is what fails, so the text speaks of damage and no Retry is offered.
  host.writePreferences(R"({"config":"{\"appSettingProps\":7}","version":2})");
  sequence.runStartup();
  settle();
  // A failed bridge run is not kept as a good one is: the second start asks the host again.
  EXPECT_EQ(host.bridgeRuns, 2);
  ASSERT_EQ(shell.view(), u"error");
  EXPECT_EQ(shell.errorText(), u"Local data is damaged. A reset is required to fix this issue.");
  EXPECT_FALSE(shell.canRetry());

  ASSERT_TRUE(host.preferences().tryGetPreferences()->setString("config", "{}"));
  // The data is good again, so the start gets as far as placing the window; the host's text
  // reaches the error view unchanged.
  host.placementError = "Bad state: Another tarvolen instance is already running";
  sequence.runStartup();
  settle();
  ASSERT_EQ(shell.view(), u"error");
  EXPECT_EQ(shell.errorText(), u"Bad state: Another tarvolen instance is already running");
}

TEST_F(StartupTest, ALockThatCannotBeMadeShowsInitFailedOnAnErrorWindowWithoutTheLock) {
  sequence.showLockFailure("open /tmp/plain/data/tarvolen/tarvolen.lock: Not a directory");
  ASSERT_EQ(shell.view(), u"error");
  // The general form ("Init Failed"), without Retry; nothing of the start-up ran.
  EXPECT_FALSE(shell.storageFailure());
  EXPECT_FALSE(shell.canRetry());
  EXPECT_EQ(shell.errorText(), u"open /tmp/plain/data/tarvolen/tarvolen.lock: Not a directory");
  EXPECT_EQ(host.errorWindows, 1);
  EXPECT_EQ(host.bootstrapShows, 0);
  EXPECT_EQ(host.bridgeRuns, 0);
  EXPECT_EQ(host.installs, 0);
}

TEST_F(StartupTest, CopyDetailsCopiesTheMarkedTextWithHostsMasked) {
  QString copied;
  // A sink in place of the system clipboard, so the copied text can be checked directly.
  shell.setClipboard([&](const QString& t) { copied = t; });
  host.bridgeError = "connect to core.example.com failed";
  run();
  shell.copyErrorDetails();
  // Only the host name has to go. What replaces it is left open, while the words on both sides,
  // "connect to " and " failed", must survive.
  EXPECT_FALSE(copied.contains(u"example.com")) << copied.toStdString();
  EXPECT_TRUE(copied.startsWith(u"=== ERROR ===\nconnect to "));
  EXPECT_TRUE(copied.contains(u" failed\n\n=== STACK TRACE ===\nat runStartup (initNativeBridge)"));
  EXPECT_FALSE(copied.endsWith(u'\n'));
  EXPECT_EQ(errorDetailsText(StartupFailure{false, "e", "t"}), u"=== ERROR ===\ne\n\n=== STACK TRACE ===\nt");
}

TEST_F(StartupTest, ThePlacementThatDiffersIsSavedAndTheStoredLanguageLoads) {
  host.writePreferences(R"({"config":"{\"appSettingProps\":{\"locale\":\"zh_CN\"}}","version":2})");
  models::WindowProps placed;
  placed.width = 800;
  placed.height = 580;
  placed.left = 240;
  placed.top = 110;
  host.placement = placed;
  run();
  ASSERT_EQ(shell.view(), u"root");
  EXPECT_EQ(l10n::currentLocaleName(), u"zh_CN");
  auto stored = host.preferences().readConfigFromPreferences();
  // Two layers: the outer one tells whether the read worked, the inner one whether a config is
  // stored at all.
  ASSERT_TRUE(stored && *stored);
  const auto& window = (*stored)->at("windowProps").as_object();
  EXPECT_EQ(window.at("left").to_number<double>(), 240);
  EXPECT_EQ(window.at("top").to_number<double>(), 110);
}

TEST_F(StartupTest, AFailedImportOfOlderDataSavesNothingAndTheRetryImportsOnce) {
  // Older data: no version, the settings in the old form.
  const QByteArray legacy = R"({"config":"{\"proxiesStyle\":{},\"profiles\":[],\"rules\":[]}"})";
  host.writePreferences(legacy);
  host.importError = "database or disk is full";
  sequence.runStartup();
  // The conversion runs on a worker thread: real time passes.
  auto waitFor = [&](auto done) {
    // Bounded at 5000 turns of at least 1 ms, roughly five seconds; if the state never comes, the
    // assertion after the wait fails instead of the test hanging.
    for (int i = 0; i < 5000 && !done(); ++i) {
      QCoreApplication::processEvents();
      QThread::msleep(1);
    }
  };
  waitFor([&] { return shell.view() != u"bootstrap"; });
  ASSERT_EQ(shell.view(), u"error");
  EXPECT_EQ(shell.errorText(), u"database or disk is full");
  EXPECT_EQ(host.imports, 1);
  QFile file(host.home.filePath(QStringLiteral("shared_preferences.json")));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  // Compared byte for byte, so even a rewrite with the same meaning would be noticed.
  EXPECT_EQ(file.readAll(), legacy) << "nothing saved: the next start migrates from the same data";
  file.close();

  host.importError.reset();
  sequence.runStartup();
  // Relies on runStartup having left the error view by the time it returns; otherwise the wait
  // would end at once on the old error.
  waitFor([&] { return shell.view() != u"bootstrap"; });
  ASSERT_EQ(shell.view(), u"root");
  // One failed import from the first start and one good one from the second.
  EXPECT_EQ(host.imports, 2);
  auto version = host.preferences().readStoredVersion();
  ASSERT_TRUE(version);
  EXPECT_EQ(*version, 2);
}

// The one User-Agent the application gives its subscriptions and its config.yaml: the build's version and the system.
TEST(AppIdentity, TheUserAgentNamesTheBuildsVersionAndTheSystem) {
  testApp();
  EXPECT_EQ(packageInfo().version, QStringLiteral(TARVOLEN_TEST_APP_VERSION));
  state::VirtualClock clock;
  state::AppHttpService http(
      clock,
      []() -> QCoro::Task<std::expected<::platform::os::DeviceInfo, std::string>> {
        // The report fails, so the system part has to come from the description below: "linux
        // 6.1.0" and "x64" are joined by a semicolon, and the empty field between them leaves no
        // gap.
        co_return std::unexpected(std::string("no device report"));
      },
      state::SystemDescription{QStringLiteral("linux 6.1.0"), QString(), QStringLiteral("x64")});
  http.setAppVersion(packageInfo().version);
  auto resolve = http.resolveSystemDescription();
  // The task finishes through event turns; the limit turns one that never ends into a failed
  // assertion.
  for (int i = 0; i < 200 && !resolve.isReady(); ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  ASSERT_TRUE(resolve.isReady());
  EXPECT_EQ(appUserAgent(http), "dravonet/" TARVOLEN_TEST_APP_VERSION " (linux 6.1.0; x64)");
}

// One to three parts joined by underscores are accepted and come back under the same name, as
// zh_Hans_CN does. Four parts, an empty part as in "ja_", an empty text or no text at all give no
// tag.
TEST(ParseLocaleTag, Table) {
  struct Case {
    std::optional<std::string> text;
    std::optional<QString> name;
  } cases[] = {
      {"ja", QStringLiteral("ja")},       {"zh_CN", QStringLiteral("zh_CN")},
      {"zh_Hans_CN", QStringLiteral("zh_Hans_CN")}, {"a_b_c_d", std::nullopt},
      {"", std::nullopt},                 {"_", std::nullopt},
      {"ja_", std::nullopt},              {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto tag = parseLocaleTag(c.text);
    EXPECT_EQ(tag.has_value(), c.name.has_value()) << c.text.value_or("<none>");
    // The names are compared only when both sides have a value, so a mismatch reported above does
    // not lead to reading an empty optional.
    if (tag && c.name) {
      EXPECT_EQ(l10n::localeNameOf(*tag), *c.name);
    }
  }
}

}  // namespace
}  // namespace tarvolen::shell
