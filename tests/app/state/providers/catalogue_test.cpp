/*
 * Checks the rules the providers keep when run together in a container: where their first values
 * come from, which assignments count as changes, and what is dropped or cancelled when a notifier
 * or container ends. Most tests get their container from startup(), read providers through it,
 * change them through their notifiers and count listener calls. A notifier without listeners may
 * be released once events are drained, so a test that depends on a value staying put also holds a
 * subscription. The last test goes through the process-wide GlobalAppState instead.
 */
#include <memory>
#include <stdexcept>
#include <string>

#include <QSignalSpy>

#include <gtest/gtest.h>

#include "app/state/container/container.h"
#include "app/state/logger/app_logger.h"
#include "app/state/providers/actions.h"
#include "app/state/providers/app_state.h"
#include "app/state/providers/families.h"
#include "app/state/providers/other_state.h"
#include "app/state/providers/profiles.h"
#include "app/state/providers/run_state.h"
#include "app/state/providers/settings.h"
#include "tests/app/state/providers/manual_frames.h"
#include "tests/app/state/providers/providers_test_support.h"

namespace tarvolen::state {
namespace {

using models::List;
using testing::drainEvents;

// Adds nothing to StateTest, which supplies startup() and the container_ that some tests reset to
// end the state early.
class CatalogueTest : public testing::StateTest {};

// Sets one or more values in many separate parts of the config, so comparing the whole record
// after start-up shows that each of these parts survived the way through its settings provider.
models::Config sampleConfig() {
  models::Config c;
  c.currentProfileId = 5;
  c.overrideDns = true;
  c.hotKeyActions = List<models::HotKeyAction>{models::HotKeyAction{models::HotAction::mode, 65, {}}};
  c.appSettingProps.testUrl = "http://probe.invalid/204";
  c.networkProps.systemProxy = false;
  c.themeProps.pureBlack = true;
  c.windowProps.width = 900;
  c.patchVexloConfig.mixedPort = 7000;
  c.excludeSSIDs = List<std::string>{"home"};
  c.davProps = models::DAVProps{"https://dav.invalid", "u", "p", "b.zip"};
  return c;
}

TEST_F(CatalogueTest, StartUpSeedsTheStateFromTheRecordAndTheSettings) {
  const models::Config config = sampleConfig();
  auto& c = startup(config);
  // The status, version and list limits come from the app state that startup() supplies, not from
  // the config; the bare container below gives other values for the same providers.
  EXPECT_EQ(c.read(coreStatusProvider), models::CoreStatus::connecting);
  EXPECT_EQ(c.read(versionProvider), 3);
  EXPECT_EQ(c.read(logsProvider).maxLength(), 1000);
  EXPECT_TRUE(c.read(logsProvider).isEmpty());
  EXPECT_EQ(c.read(requestsProvider).maxLength(), 1000);
  EXPECT_EQ(c.read(trafficsProvider).maxLength(), 30);
  EXPECT_EQ(c.read(configProvider), config);
  EXPECT_FALSE(c.read(androidVpnActiveProvider));

  // Family members and their text forms.
  EXPECT_EQ(profileProvider(7).toString(), "profileProvider(7)");
  EXPECT_EQ(loadingProvider(models::LoadingTag::profiles).toString(), "loadingProvider(LoadingTag.profiles)");
  EXPECT_EQ(profileProvider(3), profileProvider(3));
  EXPECT_NE(profileProvider(3), profileProvider(4));
  // Two members made separately with the same argument lead to one notifier object, so callers
  // need not share the provider instance.
  EXPECT_EQ(c.notifier(loadingProvider(models::LoadingTag::profiles)),
            c.notifier(loadingProvider(models::LoadingTag::profiles)));

  // Unseeded, the notifiers start from their own build steps.
  ProviderContainer plain;
  // No seed is given here, hence disconnected instead of connecting and a log limit of 500 instead
  // of 1000.
  EXPECT_EQ(plain.read(coreStatusProvider), models::CoreStatus::disconnected);
  EXPECT_EQ(plain.read(logsProvider).maxLength(), 500);
  EXPECT_EQ(plain.read(requestsProvider).maxLength(), 0);
  EXPECT_EQ(plain.read(systemBrightnessProvider), models::Brightness::dark);
  EXPECT_FALSE(plain.read(themeSettingProvider).primaryColor.has_value());
  EXPECT_EQ(plain.read(patchVexloConfigProvider).tun.stack, models::TunStack::mixed);
  EXPECT_EQ(plain.read(locationPermissionsProvider), PermissionStatus::denied);
}

TEST_F(CatalogueTest, AReleasedSettingsNotifierMadeAgainHoldsTheStartUpValue) {
  auto& c = startup(sampleConfig());
  c.notifier(appSettingProvider)->updateStateIfChanged([](models::AppSettingProps a) {
    return a.copyWith(&models::AppSettingProps::testUrl, std::string("http://changed.invalid"));
  });
  EXPECT_EQ(c.read(appSettingProvider).testUrl, "http://changed.invalid");
  drainEvents();
  // Must come before the next read, because reading builds the notifier again and it would then be
  // held.
  EXPECT_FALSE(c.holds(appSettingProvider));
  EXPECT_EQ(c.read(appSettingProvider).testUrl, "http://probe.invalid/204");

  // While configProvider is listened to, the settings stay.
  auto sub = c.listen<models::Config>(configProvider, [](const models::Config&, const models::Config&) {});
  // configProvider is composed from the settings, so listening to it keeps this notifier in use
  // through the drain. The changed address therefore survives, where the earlier one fell back to
  // the start-up value.
  c.notifier(appSettingProvider)->updateStateIfChanged([](models::AppSettingProps a) {
    return a.copyWith(&models::AppSettingProps::testUrl, std::string("http://kept.invalid"));
  });
  drainEvents();
  EXPECT_EQ(c.read(configProvider).appSettingProps.testUrl, "http://kept.invalid");
}

TEST_F(CatalogueTest, ChangeRules) {
  auto& c = startup();
  int profileChanges = 0;
  auto s1 = c.listen<ProfileList>(profilesProvider, [&](const ProfileList&, const ProfileList&) { ++profileChanges; });
  models::Profile a, b;
  a.id = 1;
  a.label = "A";
  b.id = 2;
  b.label = "B";
  c.notifier(profilesProvider)->setProfilesState(ProfileList{a, b});
  EXPECT_EQ(profileChanges, 1);
  // The copies are new objects in a new list, yet the count stays at 1: profiles are compared
  // element by element.
  c.notifier(profilesProvider)->setProfilesState(ProfileList{a.copyWith(), b.copyWith()});  // equal elements
  EXPECT_EQ(profileChanges, 1);
  // Order is part of the comparison, so the same two profiles in another order notify again.
  c.notifier(profilesProvider)->setProfilesState(ProfileList{b, a});  // reordered
  EXPECT_EQ(profileChanges, 2);

  using Ids = AsyncValue<List<std::int64_t>>;
  int idChanges = 0;
  auto member = profileDisabledRuleIdsProvider(9);
  auto s2 = c.listen<Ids>(member, [&](const Ids&, const Ids&) { ++idChanges; });
  auto ids = c.notifier(member);
  ids->setState(Ids::loading());
  ids->setState(Ids::data(List<std::int64_t>{}));  // loading without data to []
  EXPECT_EQ(idChanges, 1);
  ids->setState(Ids::data(List<std::int64_t>{1, 2}));
  EXPECT_EQ(idChanges, 2);
  // Going back to loading while keeping the same ids is not a change for listeners, so the count
  // stays at 2 although the state object differs.
  ids->setState(Ids::loading(List<std::int64_t>{1, 2}));  // loading with previous [1, 2]
  EXPECT_EQ(idChanges, 2);

  // Collections of other providers compare as objects; an unchanged transform assigns nothing.
  int ssidChanges = 0;
  auto s3 = c.listen<List<std::string>>(excludeSSIDsProvider,
                                        [&](const List<std::string>&, const List<std::string>&) { ++ssidChanges; });
  auto ssids = c.notifier(excludeSSIDsProvider);
  // False reports that the transform gave back what it received. The count of 1 below therefore
  // belongs to setState() alone.
  EXPECT_FALSE(ssids->updateStateIfChanged([](const List<std::string>& l) { return l; }));
  ssids->setState(List<std::string>{});  // a new, equal (empty) collection
  EXPECT_EQ(ssidChanges, 1);

  auto counter = c.notifier(checkIpNumProvider);
  // Returns the value from before the step: the calls give 0 and 1, and the state ends at 2.
  EXPECT_EQ(counter->incrementCounterState(), 0);
  EXPECT_EQ(counter->incrementCounterState(), 1);
  EXPECT_EQ(c.read(checkIpNumProvider), 2);
}

TEST_F(CatalogueTest, EditorStatesExistOnlyInTheirScope) {
  auto& root = startup();
  // Caught by hand because the message is checked as well as the type; FAIL() catches the case
  // where the read returns normally.
  try {
    root.read(ruleProvider);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Initialization RuleProvider error");
  }
  try {
    root.read(proxyGroupProvider);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Initialization proxyGroupProvider error");
  }
  models::Rule rule;
  rule.id = 77;
  rule.content = "example.org";
  // A child container that overrides only the rule and passes other reads on to root. It is a
  // local, so it ends before the parent it points to.
  ProviderContainer editor({ruleProvider.overrideWithState(rule)}, &root);
  EXPECT_EQ(editor.read(ruleProvider), rule);
  EXPECT_EQ(editor.read(coreStatusProvider), models::CoreStatus::connecting);  // the rest is the root's
}

TEST_F(CatalogueTest, ANewChainDelayTokenEmptiesTheChainDelays) {
  auto& c = startup();
  // Keeps the delay map in use for the whole test, so that an empty map later is the work of a new
  // token and not of a released notifier.
  auto sub = c.listen<models::DelayMap>(chainDelayDataSourceProvider,
                                        [](const models::DelayMap&, const models::DelayMap&) {});
  const ChainDelayToken first = c.read(chainDelaySessionProvider);
  c.notifier(chainDelayDataSourceProvider)
      ->setState(models::DelayMap{{"http://u", models::Map<std::string, std::optional<std::int64_t>>{{"n", 120}}}});
  EXPECT_EQ(c.read(chainDelayDataSourceProvider).size(), 1u);
  // The session token depends on the current profile id; changing the id makes a new token, and
  // the map that follows the token starts again empty.
  c.notifier(currentProfileIdProvider)->setState(std::optional<std::int64_t>(8));
  EXPECT_TRUE(c.read(chainDelayDataSourceProvider).isEmpty());
  EXPECT_NE(c.read(chainDelaySessionProvider), first);

  // Invalidating the session (a profile switch) does the same.
  c.notifier(chainDelayDataSourceProvider)
      ->setState(models::DelayMap{{"http://u", models::Map<std::string, std::optional<std::int64_t>>{{"n", 90}}}});
  c.invalidate(chainDelaySessionProvider);
  EXPECT_TRUE(c.read(chainDelayDataSourceProvider).isEmpty());
}

TEST_F(CatalogueTest, NetworkDetectionCountsRequestsAndCancelsTheTokenItReplaces) {
  auto& c = startup();
  EXPECT_TRUE(c.read(networkDetectionProvider).isLoading);
  auto n = c.notifier(networkDetectionProvider);
  auto timer = std::make_unique<QTimer>();
  QTimer* raw = timer.get();
  // One minute is far longer than the test runs, so the timer can only disappear by being dropped,
  // not by firing.
  raw->start(60000);
  // A QPointer turns null when its object is destroyed, which makes the deletion visible after
  // ownership has moved to the notifier.
  QPointer<QTimer> watched(raw);
  n->setRetryTimer(std::move(timer));
  auto first = std::make_shared<CancelToken>();
  auto second = std::make_shared<CancelToken>();
  // Returns the running number of the request, 1 and then 2, and drops the pending retry timer
  // since a new attempt replaces it.
  EXPECT_EQ(n->beginNetworkDetection(first), 1);
  EXPECT_TRUE(watched.isNull());  // stopped and forgotten
  EXPECT_FALSE(first->isCancelled());
  EXPECT_EQ(n->beginNetworkDetection(second), 2);
  EXPECT_TRUE(first->isCancelled());
  EXPECT_FALSE(second->isCancelled());
  // Ending the state cancels what is in flight.
  container_.reset();
  // The test's own shared_ptr keeps the token readable after the container and its notifier are
  // gone.
  EXPECT_TRUE(second->isCancelled());
}

TEST_F(CatalogueTest, ThemeActionAssignsAfterTheNextFrame) {
  auto frames = std::make_shared<testing::ManualFrames>();
  setViewPlatform(frames);
  auto& c = startup();
  auto theme = c.notifier(themeActionProvider);
  theme->updateViewSize(models::ViewSize{1024, 700});
  theme->updateSystemBrightness();
  // Both updates have only been requested so far; the providers keep their old values until a
  // frame is drawn.
  EXPECT_EQ(c.read(viewSizeProvider), models::ViewSize{});
  EXPECT_EQ(c.read(systemBrightnessProvider), models::Brightness::light);
  frames->drawFrame();
  EXPECT_EQ(c.read(viewSizeProvider), (models::ViewSize{1024, 700}));
  // The width follows from the stored size and needs no assignment of its own.
  EXPECT_EQ(c.read(viewWidthProvider), 1024);
  EXPECT_EQ(c.read(systemBrightnessProvider), models::Brightness::dark);
  // A frame after the container ended changes nothing and touches nothing freed.
  theme->updateViewSize(models::ViewSize{1, 1});
  container_.reset();
  frames->drawFrame();
  // The view platform is set outside the container and would otherwise stay in place for later
  // tests.
  setViewPlatform(nullptr);
}

TEST_F(CatalogueTest, LogEntriesAppendToTheBoundedList) {
  models::AppState state = models::initialAppState(1, models::Brightness::light);
  // A limit of 2 makes the third entry push out the oldest: [one], [one, two], then [two, three].
  state.logs = models::BoundedList<models::Log>(2);
  auto& c = startup(models::Config{}, state);
  int changes = 0;
  using Logs = models::BoundedList<models::Log>;
  auto sub = c.listen<Logs>(logsProvider, [&](const Logs&, const Logs&) { ++changes; });
  for (const char* text : {"one", "two", "three at 10.1.2.3"})
    c.notifier(logsProvider)->appendLogEntry(models::Log{models::LogLevel::info, text, ""});
  const auto logs = c.read(logsProvider);
  ASSERT_EQ(logs.size(), 2);
  EXPECT_EQ(logs.items()[0].payload, "two");
  EXPECT_EQ(logs.items()[1].payload.find("10.1.2.3"), std::string::npos);  // redacted on the way in
  // The third append counts too, although the list had 2 entries before and after it.
  EXPECT_EQ(changes, 3);
}

}  // namespace
}  // namespace tarvolen::state

namespace tarvolen::state {
namespace {

TEST_F(CatalogueTest, GlobalStateHoldsOneContainerAndSignalsNotices) {
  auto& global = GlobalAppState::instance();
  EXPECT_EQ(&global, &GlobalAppState::instance());
  // Needs a process in which no container has been created yet, as the instance is shared by the
  // whole program.
  EXPECT_EQ(global.container(), nullptr);
  auto& c = global.createContainer(models::initialAppState(1, models::Brightness::light), models::Config{});
  EXPECT_EQ(global.container(), &c);
  // A second container is refused while the first exists, and c stays usable afterwards.
  EXPECT_THROW(global.createContainer(models::initialAppState(1, models::Brightness::light), models::Config{}),
               StateError);
  EXPECT_EQ(c.read(coreStatusProvider), models::CoreStatus::connecting);

  // The spies must exist before the calls below, since they record only signals emitted after they
  // connect.
  QSignalSpy notices(&global, &GlobalAppState::noticeRequested);
  QSignalSpy details(&global, &GlobalAppState::detailsDialogRequested);
  global.showNotice(QString());
  global.showNotice(QStringLiteral("Saved"));
  global.showDetailsDialog(QStringLiteral("Error details"), QStringLiteral("cause"));
  // Two notices were asked for but one was signalled: the null text is dropped without a signal.
  ASSERT_EQ(notices.count(), 1);
  EXPECT_EQ(notices.at(0).at(0).toString(), QStringLiteral("Saved"));
  EXPECT_FALSE(notices.at(0).at(2).toBool());
  EXPECT_EQ(details.count(), 1);

  // Logged lines join the log list once capture is on.
  AppLogger::instance().logAppMessage(QStringLiteral("before capture"));
  EXPECT_TRUE(c.read(logsProvider).isEmpty());
  global.enableLogCapture();
  AppLogger::instance().logAppMessage(QStringLiteral("after capture"));
  // One entry, not two: lines logged before capture was turned on are not added afterwards. The
  // stored text carries the "[APP] " prefix put in front of the message.
  ASSERT_EQ(c.read(logsProvider).size(), 1);
  EXPECT_EQ(c.read(logsProvider).items()[0].payload, "[APP] after capture");
}

}  // namespace
}  // namespace tarvolen::state
