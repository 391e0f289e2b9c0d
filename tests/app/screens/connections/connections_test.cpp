// The connections, requests and logs pages' texts and states: scripted core calls, a virtual clock, frames run
// when the test says.
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "app/core_link/connections_reply.h"
#include "app/screens/connections/hotkey_list_state.h"
#include "app/screens/connections/page_states.h"
#include "app/screens/connections/tracker_texts.h"
#include "app/screens/connections/value_cards.h"
#include "app/state/providers/app_state.h"
#include "app/state/providers/settings.h"
#include "app/state/utils/keyed_throttler.h"
#include "tests/app/state/providers/providers_test_support.h"
#include "tests/support/quick_app.h"
#include "app/state/utils/clock.h"

namespace tarvolen::screens::connections {
namespace {

using namespace std::chrono_literals;
using models::TrackerInfo;

// Drives the page states and text functions of the connections, requests, logs, hotkey and memory
// views without drawing a page. This builder and logEntry supply the entries that the text and
// filter tests compare directly. The page tests share a fixture with a virtual clock and a queue
// of frame callbacks, so a page moves on when a test advances the clock and then calls frame().
// ScriptedCore stands behind the connections page and answers after fixed delays on that same
// clock, which makes the order of requests, replies and refreshes exact.
TrackerInfo info(std::string id, std::string process, std::vector<std::string> chains, std::string host = "example.com",
                 std::string ip = "93.184.216.34") {
  TrackerInfo t;
  t.id = std::move(id);
  t.metadata.network = "tcp";
  t.metadata.host = std::move(host);
  t.metadata.destinationIP = std::move(ip);
  t.metadata.destinationPort = "443";
  t.metadata.process = std::move(process);
  t.chains = models::List<std::string>(std::move(chains));
  t.rule = "Match";
  return t;
}

// A keyword may name a chain or the process, and an entry has to satisfy the whole list: firefox
// passes "proxy-a" with "Auto", but fails "proxy-a" with "DIRECT".
TEST(TrackerTexts, TheFilterTrimsTheQueryForNamesButNotForTheAddressAndKeywordsAllHold) {
  const TrackerInfo curl = info("1", "curl", {"DIRECT"});
  const TrackerInfo firefox = info("2", "firefox", {"proxy-a", "Auto"}, "", "10.0.0.1");
  struct Case {
    QStringList keywords;
    QString query;
    bool curlShown, firefoxShown;
  };
  for (const Case& c : {Case{{}, "", true, true},
                        // Padded capitals: the trimmed, lower-cased query names the process.
                        Case{{}, "  CURL ", true, false},
                        // The destination IP is compared with the query as typed: padded, it matches nothing.
                        Case{{}, " 10.0.0.1", false, false},
                        Case{{}, "10.0.0.1", false, true},
                        Case{{}, "autO", false, true},
                        Case{{}, "EXAMPLE", true, false},
                        Case{{"DIRECT"}, "", true, false},
                        Case{{"firefox"}, "", false, true},
                        Case{{"proxy-a", "Auto"}, "", false, true},
                        Case{{"proxy-a", "DIRECT"}, "", false, false}}) {
    EXPECT_EQ(trackerInfoShown(curl, c.keywords, c.query), c.curlShown) << c.keywords.join(',').toStdString() << "|"
                                                                         << c.query.toStdString();
    EXPECT_EQ(trackerInfoShown(firefox, c.keywords, c.query), c.firefoxShown)
        << c.keywords.join(',').toStdString() << "|" << c.query.toStdString();
  }
}

TEST(TrackerTexts, RowsShowTheAddressTheProcessAndTheTraffic) {
  TrackerInfo t = info("1", "curl", {"DIRECT"});
  // One reading of the time serves both the start and the subtitle. With a second reading, a slow
  // run could drift away from the exact 180 seconds that read as 3 minutes.
  const QDateTime now = QDateTime::currentDateTime();
  t.start = models::DateTime::fromMilliseconds(now.addSecs(-180).toMSecsSinceEpoch());
  t.upload = 1536;
  t.download = 20 * 1024 * 1024;
  EXPECT_EQ(trackerInfoTitle(t), u"tcp://example.com/93.184.216.34:443");
  EXPECT_EQ(trackerInfoSubtitle(t, now), QString::fromUtf8("3 minutes ago \u00b7 curl \u00b7 1.5KB \u2191 20MB \u2193"));
  // A uid other than 0 is put in brackets after the process name. Setting it back to 0 below
  // removes it, so 0 counts as unknown.
  t.metadata.uid = 1000;
  EXPECT_EQ(trackerProcessText(t.metadata), u"curl(1000)");
  // No process: from the time straight to the traffic; no host: the IP alone.
  t.metadata.process.clear();
  t.metadata.uid = 0;
  t.metadata.host.clear();
  EXPECT_EQ(trackerInfoSubtitle(t, now), QString::fromUtf8("3 minutes ago \u00b7 1.5KB \u2191 20MB \u2193"));
  EXPECT_EQ(trackerInfoTitle(t), u"tcp://93.184.216.34:443");
}

TEST(TrackerTexts, DetailsLeaveOutWhatIsUnknown) {
  TrackerInfo t = info("1", "", {}, "", "");
  // The builder sets port 443 on its own, so it has to be cleared by hand to get an entry without
  // any destination.
  t.metadata.destinationPort.clear();
  auto labels = [](const QVariantList& rows) {
    QStringList out;
    for (const QVariant& r : rows) out.push_back(r.toMap().value("label").toString());
    return out;
  };
  // These five rows remain even for an entry with nothing else known, and the traffic rows stay
  // although both counters are 0.
  EXPECT_EQ(labels(connectionDetailRows(t)),
            (QStringList{"Creation time", "Network type", "Rule", "Upload", "Download"}));
  // A uid without a process name is enough to bring the process row back. It goes in at index 1
  // and pushes the rule from index 2 to 3, which the indexes below depend on.
  t.metadata.uid = 7;
  t.rulePayload = "example.com";
  t.metadata.sourceIP = "127.0.0.1";
  const QVariantList rows = connectionDetailRows(t);
  EXPECT_EQ(rows[1].toMap().value("value").toString(), u"(7)");
  EXPECT_EQ(rows[3].toMap().value("value").toString(), u"Match(example.com)");
  EXPECT_EQ(rows[4].toMap().value("value").toString(), u"127.0.0.1") << "a source without a port is the address alone";
}

models::Log logEntry(models::LogLevel level, std::string payload) {
  models::Log l;
  l.logLevel = level;
  l.payload = std::move(payload);
  l.dateTime = "2026-12-14 10:00:00";
  return l;
}

TEST(LogTexts, LevelsAndSearchFilterAndTheExportIsByteExact) {
  const models::Log error = logEntry(models::LogLevel::error, "[APP] dial failed");
  const models::Log warning = logEntry(models::LogLevel::warning, "[APP] slow answer");
  const models::Log info = logEntry(models::LogLevel::info, "[APP] warn the user");
  const std::vector<models::Log> all{error, warning, info};
  auto shown = [&](QStringList keywords, QString query) { return int(shownLogs(all, keywords, query).size()); };
  EXPECT_EQ(shown({"error"}, ""), 1);
  // Keywords must hold together and an entry has a single level, so two different levels can match
  // nothing.
  EXPECT_EQ(shown({"error", "info"}, ""), 0);
  // "warn": the warning through its level name, the info entry through its payload.
  EXPECT_EQ(shown({}, "warn"), 2);
  EXPECT_EQ(shown({}, "failed"), 1);
  EXPECT_EQ(shown({}, "failed "), 0) << "a trailing space is part of the search";

  EXPECT_EQ(logExportLine(warning),
            u"Log(logLevel: LogLevel.warning, payload: [APP] slow answer, dateTime: 2026-12-14 10:00:00)");
  // Entries are joined by a line break with none after the last, so n entries give n - 1 breaks.
  // The export test further down relies on this when it expects 19 breaks for 20 entries.
  EXPECT_EQ(logsExportText({error, info}),
            QByteArray("Log(logLevel: LogLevel.error, payload: [APP] dial failed, dateTime: 2026-12-14 10:00:00)\n"
                       "Log(logLevel: LogLevel.info, payload: [APP] warn the user, dateTime: 2026-12-14 10:00:00)"));
  EXPECT_EQ(logsExportText({}), QByteArray());
  // The name carries the day alone, so a time just before midnight must still give the 14th.
  EXPECT_EQ(logsExportFileName(QDateTime(QDate(2026, 12, 14), QTime(23, 59, 30))), u"tarvolen_2026-12-14.log");
}

TEST(ConnectionsReply, ABadEntryIsSkippedAndCountedAndTheRestRead) {
  // This entry is complete and also names a remote destination, which the decoder is expected to
  // leave empty.
  const char* good = R"({"id":"a","start":"2026-12-14T10:00:00Z","chains":["DIRECT"],"rule":"Match","rulePayload":"",
                         "metadata":{"network":"tcp","host":"x","remoteDestination":"1.2.3.4","uid":0}})";
  // Two entries are broken in different places: one has a number where the metadata object
  // belongs, the other a text as its uid. Both must be counted in skipped without costing the good
  // entry before them.
  const std::string reply = std::string(R"({"connections":[)") + good +
                            R"(,{"id":"b","start":"2026-12-14T10:00:00Z","chains":[],"rule":"","rulePayload":"","metadata":7},)"
                            R"({"id":"c","start":"2026-12-14T10:00:00Z","chains":[],"rule":"","rulePayload":"","metadata":{"uid":"x"}}]})";
  auto r = corelink::decodeConnectionsReply(reply);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->connections.size(), 1u);
  EXPECT_EQ(r->connections[0].id, "a");
  EXPECT_EQ(r->connections[0].metadata.remoteDestination, "") << "read without its remote destination";
  EXPECT_EQ(r->skipped, 2);
  // A null or absent list means that nothing is open and is a success. It must not be confused
  // with the replies below, which are errors: no text, a top-level array, text that is not JSON,
  // and a list of the wrong type.
  for (const char* none : {R"({"connections":null})", "{}"}) {
    auto empty = corelink::decodeConnectionsReply(std::string_view(none));
    ASSERT_TRUE(empty) << none;
    EXPECT_TRUE(empty->connections.empty());
  }
  for (const char* bad : {"", "[]", "not json", R"({"connections":{}})"})
    EXPECT_FALSE(corelink::decodeConnectionsReply(std::string_view(bad))) << bad;
}

TEST(TrackerListModel, UpdatesByIdInPlace) {
  TrackerListModel model;
  const QDateTime now = QDateTime::currentDateTime();
  model.update({info("a", "p", {}), info("b", "p", {}), info("c", "p", {})}, now);
  // The spies are attached after the first fill, so they count the signals of the later updates
  // alone.
  QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
  QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
  QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
  QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
  TrackerInfo b = info("b", "p", {});
  b.upload = 4096;
  // Against a, b, c this takes out c, adds d and changes b's upload, which must give one signal of
  // each kind. A reset would make a view rebuild its rows and lose its position, so none is
  // allowed.
  model.update({info("a", "p", {}), b, info("d", "p", {})}, now);
  EXPECT_EQ(removed.size(), 1);
  EXPECT_EQ(inserted.size(), 1);
  EXPECT_EQ(changed.size(), 1) << "only b's texts changed";
  EXPECT_EQ(reset.size(), 0);
  QStringList ids;
  for (int i = 0; i < model.rowCount(); ++i) ids.push_back(model.data(model.index(i), TrackerListModel::idRole).toString());
  EXPECT_EQ(ids, (QStringList{"a", "b", "d"}));
  // The same ids in another order must end up in the new order, with b gone.
  model.update({info("d", "p", {}), info("a", "p", {})}, now);
  EXPECT_EQ(model.count(), 2);
  EXPECT_EQ(model.data(model.index(0), TrackerListModel::idRole).toString(), u"d");
}

// Gives the page tests their time and their frames. A step that sleeps first and then waits for a
// frame needs clock_.advance() followed by frame(), and calling them the other way round leaves it
// waiting.
class PageStateTest : public state::testing::StateTest {
 protected:
  void SetUp() override {
    // The binary's one application is the GUI one its page tests need, whichever test runs first.
    ::tarvolen::testing::quickApp("app_screen_connections_test");
    StateTest::SetUp();
    container_ = &startup();
  }
  // The long jump lets whatever still sleeps on the virtual clock run out before the base class
  // takes its state down.
  void TearDown() override {
    clock_.advance(1h);
    StateTest::TearDown();
  }
  // Frames run when the test calls frame().
  AfterFrame frames() {
    return [this](std::function<void()> then) { pendingFrames_.push_back(std::move(then)); };
  }
  // The queue is moved out before it runs, because a callback may ask for another frame. That
  // request lands in the emptied queue and waits for the next call, and the loop does not walk a
  // vector that grows under it.
  void frame() {
    auto now = std::move(pendingFrames_);
    pendingFrames_.clear();
    for (auto& f : now) f();
  }
  state::VirtualClock clock_;
  // Built from clock_, so it has to stay declared after it: members are constructed in this order
  // and destroyed in reverse.
  state::KeyedThrottler throttler_{clock_};
  state::ProviderContainer* container_ = nullptr;
  std::vector<std::function<void()>> pendingFrames_;
};

// A core whose getConnections answers when the test says, with the list it holds then.
struct ScriptedCore {
  // What the core holds now. It is read when a reply is due, not when it was asked for, so a test
  // can still change it during the 100 ms in between.
  std::vector<TrackerInfo> open;
  bool answers = true;
  // maxInFlight keeps the highest number of overlapping fetches, so a value of 1 at the end shows
  // that no two passes ran together.
  int asked = 0, inFlight = 0, maxInFlight = 0;
  std::vector<std::string> closed;
  int closeAllCalls = 0;
  // Must be set before the first call of a service, since each of the coroutines sleeps on it
  // without a check.
  state::VirtualClock* clock = nullptr;

  // Plain lambdas over member coroutines: a coroutine lambda would read its captures from a closure that goes
  // with the page.
  ConnectionsServices services() {
    ConnectionsServices s;
    // The lambdas hold a pointer to this object, so it must outlive the page and any call still
    // waiting on the clock. The tests declare it before the page for that reason.
    s.getConnections = [this] { return fetch(); };
    s.closeConnections = [this] { return closeAll(); };
    s.closeConnection = [this](std::string id) { return closeOne(std::move(id)); };
    return s;
  }
  QCoro::Task<std::vector<TrackerInfo>> fetch() {
    ++asked;
    maxInFlight = std::max(maxInFlight, ++inFlight);
    co_await clock->sleep(100ms);
    // Lowered before the possible throw, so that a failed fetch also counts as finished.
    --inFlight;
    if (!answers) throw std::runtime_error("no reply");
    // A named copy: g++ 12 moves a member named in co_return.
    std::vector<TrackerInfo> reply = open;
    co_return reply;
  }
  // The list is emptied after 500 ms while a fetch takes 100 ms, so a refresh sent together with
  // this call still sees the old connections.
  QCoro::Task<bool> closeAll() {
    ++closeAllCalls;
    co_await clock->sleep(500ms);
    open.clear();
    co_return true;
  }
  // The id is taken by value because the coroutine reads it after the sleep, when the caller's
  // argument may be gone.
  QCoro::Task<bool> closeOne(std::string id) {
    co_await clock->sleep(500ms);
    closed.push_back(id);
    std::vector<TrackerInfo> left;
    for (const TrackerInfo& t : open)
      if (t.id != id) left.push_back(t);
    open = std::move(left);
    co_return true;
  }
};

TEST_F(PageStateTest, TheConnectionsLoopKeepsOnePassInFlightAndGoesOnWithoutAReply) {
  ScriptedCore core;
  core.clock = &clock_;
  core.open = {info("a", "curl", {"DIRECT"}), info("b", "wget", {"proxy"})};
  auto page = std::make_unique<ConnectionsPageState>();
  page->setClock(&clock_);
  page->setAfterFrame(frames());
  page->setServices(core.services());
  page->start();
  EXPECT_EQ(core.asked, 0) << "the first pass waits for the first frame";
  frame();
  EXPECT_EQ(core.asked, 1);
  clock_.advance(100ms);
  EXPECT_EQ(page->model()->count(), 2);
  // The next pass 1 s after this one ended, after a frame.
  clock_.advance(999ms);
  // At 999 ms the pause is not over and no callback has been queued, so this frame must start
  // nothing. The last millisecond queues it and the following frame runs it.
  frame();
  EXPECT_EQ(core.asked, 1);
  clock_.advance(1ms);
  frame();
  EXPECT_EQ(core.asked, 2);
  // No reply: the list stays and the loop goes on.
  core.answers = false;
  // The list is emptied while the second fetch is in flight. If the page took a failed fetch for
  // an empty reply, its count would fall to 0 instead of staying at 2.
  core.open.clear();
  clock_.advance(100ms);
  EXPECT_EQ(page->model()->count(), 2);
  clock_.advance(1s);
  frame();
  EXPECT_EQ(core.asked, 3);
  EXPECT_EQ(core.maxInFlight, 1);
  // The filter applies to what the loop brings.
  core.answers = true;
  core.open = {info("a", "curl", {"DIRECT"}), info("b", "wget", {"proxy"})};
  // The third pass has not answered yet, so the filter works on the entries kept from the first.
  // The model shrinks to one row while trackerInfos() still holds both.
  page->setKeywords({"DIRECT"});
  EXPECT_EQ(page->model()->count(), 1);
  EXPECT_EQ(page->trackerInfos().size(), 2u);

  // A page gone while its pass waits for the core: the answer finds nothing and no pass follows.
  clock_.advance(1100ms);
  frame();
  ASSERT_EQ(core.asked, 4);
  // The page goes while the fourth fetch sleeps. The core lives on and finishes that fetch during
  // the next advance, so the continuation has to notice that the page is gone.
  page.reset();
  clock_.advance(10s);
  frame();
  EXPECT_EQ(core.asked, 4);
}

TEST_F(PageStateTest, CloseAllRefreshesAtOnceAndCloseOneAfterTheAnswer) {
  ScriptedCore core;
  core.clock = &clock_;
  core.open = {info("a", "curl", {}), info("b", "wget", {})};
  ConnectionsPageState page;
  page.setClock(&clock_);
  page.setAfterFrame(frames());
  page.setServices(core.services());
  // The refresh is called directly and the loop is not started, so asked counts this call and the
  // refreshes that closing causes.
  auto first = page.refreshConnections();
  clock_.advance(100ms);
  ASSERT_EQ(page.model()->count(), 2);

  // The core takes 500 ms to close and the refresh another 100 ms, so the row disappears after 600
  // ms in all.
  page.close("a");
  clock_.advance(499ms);
  EXPECT_EQ(core.asked, 1) << "closing one waits for the core's answer";
  clock_.advance(1ms);
  EXPECT_EQ(core.asked, 2);
  clock_.advance(100ms);
  EXPECT_EQ(page.model()->count(), 1);

  // The refresh goes out at once and is answered after 100 ms, 400 ms before the core has closed
  // anything. That is why b is still listed below.
  page.closeAll();
  EXPECT_EQ(core.closeAllCalls, 1);
  EXPECT_EQ(core.asked, 3) << "closing all refreshes without waiting";
  clock_.advance(100ms);
  EXPECT_EQ(page.model()->count(), 1) << "the core has not closed them yet";
  // The core's close finishes while the scripted core is still there.
  clock_.advance(1s);
  EXPECT_TRUE(core.open.empty());
}

TEST_F(PageStateTest, RequestsComeThrottledToOneUpdateAfterAFrameAndNotWhenUnchanged) {
  RequestsPageState page(*container_, throttler_);
  page.setClock(&clock_);
  page.setAfterFrame(frames());
  auto requests = container_->notifier(state::requestsProvider);
  // Twenty changes 15 ms apart span 300 ms. They must merge into one list update that contains all
  // twenty entries, not just the first or the last.
  for (int i = 0; i < 20; ++i) {
    requests->updateStateIfChanged([&](const models::BoundedList<TrackerInfo>& l) {
      return l.added(info(std::to_string(i), "curl", {"DIRECT"}));
    });
    clock_.advance(15ms);
  }
  clock_.advance(1s);
  frame();
  EXPECT_EQ(page.listUpdates(), 1);
  EXPECT_EQ(page.model()->count(), 20);
  // A change back to the same items: nothing to update.
  requests->setState(models::BoundedList<TrackerInfo>(500, container_->read(state::requestsProvider).items().items()));
  clock_.advance(1s);
  frame();
  EXPECT_EQ(page.listUpdates(), 1);
}

TEST_F(PageStateTest, LogsFollowThrottledAndTheExportLeavesNoTemporaryFile) {
  auto logs = container_->notifier(state::logsProvider);
  LogsPageState page(*container_, throttler_);
  page.setClock(&clock_);
  page.setAfterFrame(frames());
  for (int i = 0; i < 20; ++i) {
    logs->updateStateIfChanged([&](const models::BoundedList<models::Log>& l) {
      // Odd numbers are errors and even ones infos, so the keyword "error" later leaves 10 of the
      // 20.
      return l.added(logEntry(i % 2 ? models::LogLevel::error : models::LogLevel::info, "[APP] line " + std::to_string(i)));
    });
    clock_.advance(15ms);
  }
  clock_.advance(1s);
  frame();
  EXPECT_EQ(page.listUpdates(), 1);
  EXPECT_EQ(page.logs().size(), 20);
  page.setKeywords({"error"});
  EXPECT_EQ(page.logs().size(), 10);

  QTemporaryDir temp;
  // Runs the export once with a chosen place and once with a cancelled dialog. The temporary file
  // must be gone after both, and the result must tell them apart.
  for (bool save : {true, false}) {
    QByteArray handed;
    QString suggested;
    LogsExportServices s;
    s.tempDir = temp.path();
    s.save = [&](const QByteArray& bytes, const QString& name) -> std::optional<QString> {
      handed = bytes;
      suggested = name;
      // Checked inside the callback because this is the one moment when the file has to exist: the
      // directory is empty again once the export ends.
      EXPECT_EQ(QDir(temp.path()).entryList(QDir::Files).size(), 1) << "the text waits in a temporary file";
      if (!save) return std::nullopt;
      return QStringLiteral("/chosen/place.log");
    };
    page.setExportServices(s);
    // Starts as the opposite of the expected result, so the wait below can end only when the
    // export has finished with the right one.
    bool result = !save;
    // The coroutine lambda is kept in a named variable because its captures live in the closure,
    // which must exist until the task has finished.
    auto run = [&]() -> QCoro::Task<void> { result = co_await page.exportLogs(); };
    auto task = run();
    EXPECT_TRUE(state::testing::waitUntil([&] { return result == save; })) << save;
    // Every kept entry, not only the shown errors.
    EXPECT_EQ(handed.count('\n'), 19);
    EXPECT_EQ(suggested, logsExportFileName(clock_.now()));
    EXPECT_TRUE(QDir(temp.path()).entryList(QDir::Files).isEmpty()) << "saved " << save;
  }
}


TEST_F(PageStateTest, AnExportWithNoKeptEntriesWritesAnEmptyFile) {
  LogsPageState page(*container_, throttler_);
  page.setClock(&clock_);
  QTemporaryDir temp;
  // An optional, so that a save called with no bytes differs from a save that was not called. The
  // file must be written even when it is empty.
  std::optional<QByteArray> handed;
  LogsExportServices s;
  s.tempDir = temp.path();
  s.save = [&](const QByteArray& bytes, const QString&) -> std::optional<QString> {
    handed = bytes;
    return QStringLiteral("/chosen/place.log");
  };
  page.setExportServices(s);
  std::optional<bool> result;
  auto run = [&]() -> QCoro::Task<void> { result = co_await page.exportLogs(); };
  auto task = run();
  ASSERT_TRUE(state::testing::waitUntil([&] { return result.has_value(); }));
  EXPECT_TRUE(*result);
  ASSERT_TRUE(handed);
  EXPECT_TRUE(handed->isEmpty());
}

TEST_F(PageStateTest, TheModeCardsChangeTheModeAndTheVpnCardTurnsOnlyItsSwitchEitherWay) {
  SwitchCardsState cards(*container_);
  QSignalSpy changed(&cards, &SwitchCardsState::changed);
  EXPECT_EQ(cards.mode(), u"rule");
  cards.setMode("global");
  EXPECT_EQ(container_->read(state::patchVexloConfigProvider).mode, models::Mode::global);
  EXPECT_EQ(cards.mode(), u"global");
  // An unknown mode name is ignored and the last valid mode stays; it does not fall back to
  // "rule".
  cards.setMode("sideways");
  EXPECT_EQ(cards.mode(), u"global");
  // Off and on again, the other VPN settings kept each way.
  models::VpnProps others = container_->read(state::vpnSettingProvider);
  others.ipv6 = false;
  others.dnsHijacking = true;
  container_->notifier(state::vpnSettingProvider)->setState(others);
  for (const bool enable : {false, true, false}) {
    cards.setVpn(enable);
    const models::VpnProps after = container_->read(state::vpnSettingProvider);
    EXPECT_EQ(after.enable, enable);
    EXPECT_EQ(cards.vpnEnabled(), enable);
    // With the switch put back to its earlier value the whole settings object must compare equal,
    // so a change to any other compared field fails here, not just one to the two set above.
    EXPECT_EQ(after.copyWith([&](models::VpnProps& v) { v.enable = others.enable; }), others)
        << "the other VPN settings are kept";
  }
  // A lower bound, because the direct write of the settings above may be signalled as well.
  EXPECT_GE(changed.size(), 4);
}

TEST_F(PageStateTest, TheHotkeyListShowsEveryActionWithItsBindingAndFollowsChanges) {
  HotkeyListState list(*container_);
  auto bindings = [&] {
    QStringList out;
    for (const QVariant& r : list.rows()) out.push_back(r.toMap().value("action").toString() + "=" +
                                                        r.toMap().value("binding").toString());
    return out;
  };
  // The five actions are listed in a fixed order even when nothing is bound, so a row's index
  // identifies its action.
  EXPECT_EQ(bindings(), (QStringList{"start=No HotKey", "view=No HotKey", "mode=No HotKey", "proxy=No HotKey",
                                     "tun=No HotKey"}));
  models::HotKeyAction view;
  view.action = models::HotAction::view;
  view.key = 0x70004;
  view.modifiers = models::Set<models::KeyboardModifier>(
      std::vector<models::KeyboardModifier>{models::KeyboardModifier::control, models::KeyboardModifier::shift});
  // The stored list now holds a single action, yet "view" must still appear at index 1. The rows
  // follow the fixed order and look their binding up in the list.
  container_->notifier(state::hotKeyActionsProvider)->setState(models::List<models::HotKeyAction>(std::vector<models::HotKeyAction>{view}));
  EXPECT_EQ(bindings()[1], u"view=CTRL SHIFT+A");
  EXPECT_EQ(list.rows()[1].toMap().value("title").toString(), u"Show/Hide");
}

TEST(StatusMarks, TheInfoTipComesFirstThenTheSuccessMarkThenTheCount) {
  // While the first argument is false the second makes no difference. It decides between the
  // success mark and the count once the first is true.
  EXPECT_EQ(statusMarkFor(false, true), StatusMark::infoTip);
  EXPECT_EQ(statusMarkFor(false, false), StatusMark::infoTip);
  EXPECT_EQ(statusMarkFor(true, true), StatusMark::success);
  EXPECT_EQ(statusMarkFor(true, false), StatusMark::count);
}


TEST(ValueCards, TheRingTheLegendAndTheSpeed) {
  // Zero traffic still draws two equal segments.
  const auto ring = trafficRingValues(models::Traffic{0, 0});
  EXPECT_EQ(ring.first, 1);
  EXPECT_EQ(ring.second, 1);
  // The limit is inclusive: with 50 and 60 as the other two values, 84 is just enough and 83.9 is
  // not.
  EXPECT_TRUE(trafficLegendShown(84, 50, 60));
  EXPECT_FALSE(trafficLegendShown(83.9, 50, 60));
  // The text shows the last sample and not a sum: the 1 and 2 of the first one do not appear.
  EXPECT_EQ(networkSpeedText({models::Traffic{1, 2}, models::Traffic{1536, 20 * 1024 * 1024}}),
            QString::fromUtf8("\u2191 1.5KB/s   \u2193 20MB/s"));
  EXPECT_EQ(networkSpeedText({}), QString::fromUtf8("\u2191 0B/s   \u2193 0B/s"));
  // No sample: the flat line of the two starting points.
  EXPECT_EQ(networkSpeedPoints({}), (std::vector<QPointF>{{0, 0}, {1, 0}}));
  // A sample adds upload and download into one height, 3 + 4 = 7, and comes after the two starting
  // points, so its x is 2.
  EXPECT_EQ(networkSpeedPoints({models::Traffic{3, 4}}), (std::vector<QPointF>{{0, 0}, {1, 0}, {2, 7}}));
  EXPECT_GT(ownResidentBytes(), 1 << 20) << "a running test holds more than a megabyte";
}

TEST_F(PageStateTest, MemoryIsTheOwnPlusTheCoresEveryTwoSecondsAndATapFreesTheCore) {
  bool connected = false;
  std::int64_t core = 0;
  int gcs = 0, asked = 0;
  MemoryServices s;
  s.ownBytes = [] { return std::int64_t(1000); };
  s.coreConnected = [&] { return connected; };
  // This can be a coroutine lambda because it returns without suspending, so its captures are not
  // read after the call.
  s.coreMemory = [&]() -> QCoro::Task<std::int64_t> {
    ++asked;
    co_return core;
  };
  s.forceGc = [&] { ++gcs; };
  s.afterFrame = frames();
  s.clock = &clock_;
  {
    MemoryCardState card;
    card.setServices(s);
    card.start();
    // start() only asks for a frame; the first reading is taken when that frame runs.
    EXPECT_EQ(card.bytes(), 0);
    frame();
    EXPECT_EQ(card.bytes(), 1000) << "not connected: the application's own memory only";
    EXPECT_EQ(asked, 0);
    connected = true;
    core = 24;
    // The core is connected from here on, but the card must not notice before its next step. The
    // two seconds are split at the last millisecond to fix that moment.
    clock_.advance(1999ms);
    frame();
    EXPECT_EQ(card.bytes(), 1000);
    clock_.advance(1ms);
    frame();
    // 1000 of its own plus 24 from the core make 1024, chosen so that the text is exactly 1KB.
    EXPECT_EQ(card.bytes(), 1024);
    EXPECT_EQ(card.value() + card.unit(), u"1KB");
    // An empty reply reads as 0.
    core = 0;
    clock_.advance(2s);
    frame();
    EXPECT_EQ(card.bytes(), 1000);
    // A tap asks the core to free memory but takes no reading itself, so the figure stays until
    // the next step.
    card.tap();
    EXPECT_EQ(gcs, 1);
    EXPECT_EQ(card.bytes(), 1000);
  }
  // Gone: no further step.
  const int before = asked;
  clock_.advance(10s);
  frame();
  EXPECT_EQ(asked, before);
}

}  // namespace
}  // namespace tarvolen::screens::connections
