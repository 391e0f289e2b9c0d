// The groups store over a real database file (read back with sqlite3), the editor sheet's save and close, and the
// member pickers' pending marks on a virtual clock.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QDir>
#include <QImage>
#include <QNetworkAccessManager>
#include <QProcess>
#include <QTemporaryDir>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtQml/qqmlextensionplugin.h>

#include <gtest/gtest.h>

#include "app/database/icon_records_dao.h"
#include "app/database/proxy_groups_dao.h"
#include "app/database/rules_dao.h"
#include "app/editors/proxy_groups/icon_edit_state.h"
#include "app/editors/proxy_groups/member_views_state.h"
#include "app/editors/proxy_groups/proxy_group_editor_state.h"
#include "app/editors/proxy_groups/proxy_group_fields.h"
#include "app/editors/proxy_groups/proxy_groups_page_state.h"
#include "app/state/providers/families.h"
#include "app/state/providers/other_state.h"
#include "app/state/providers/override_state.h"
#include "app/state/providers/app_state.h"
#include "app/state/providers/proxies_view.h"
#include "app/state/utils/clock.h"
#include "app/state/qml/state_scope.h"
#include "app/state/utils/keyed_debouncer.h"
#include "tests/app/state/providers/providers_test_support.h"
#include "tests/support/event_pump.h"
#include "tests/support/quick_app.h"

// Drives proxy groups from the provider down to the rows on disk, and up to the QML pages that
// show them. The fixtures build on one another: the first opens the database and keeps profile 7's
// list loaded, the next adds an editor whose questions are recorded and answered by the test, and
// the icon and QML fixtures extend that one with a local web server or a window. A write through
// store() shows in listed(), while sql() waits for the queued statements before it reads the file.
// Two kinds of time are in play: debounce delays pass only through clock_.advance(), whereas
// database, network and process work needs waitUntil() or drainEvents().
Q_IMPORT_QML_PLUGIN(Tarvolen_StatePlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_UiKitPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_ControlsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_StylePlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_UiKit_ControlsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_UiKit_IconsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_Editors_ProxyGroupsPlugin)

namespace tarvolen::editors {
namespace {

using models::ItemPosition;
using models::ProxyGroup;

// An empty proxies vector leaves the field absent rather than storing an empty list, so such a
// group prints as '-' in groupRows().
ProxyGroup group(std::int64_t id, std::string name, std::vector<std::string> proxies = {},
                 std::optional<std::string> order = std::nullopt) {
  ProxyGroup g;
  g.id = id;
  g.name = std::move(name);
  if (!proxies.empty()) g.proxies = models::List<std::string>(std::move(proxies));
  g.order = std::move(order);
  return g;
}

class ProxyGroupsTest : public state::testing::StateTest {
 protected:
  // The expected rows spell this number out ("7|Auto|...") and the QML page is given profileId 7,
  // so all of them change together.
  static constexpr std::int64_t kProfile = 7;

  // home_ serves sql() alone, so it must name the directory in which startup() has the database
  // opened.
  void SetUp() override {
    tarvolen::testing::quickApp("app_editors_proxy_groups_test");
    StateTest::SetUp();
    home_ = QDir(dir_.path()).filePath("home");
    startup();
    // The subscription is held for the whole test so that the provider stays listened to. Waiting
    // for the first value means that no test begins with a list that is still loading.
    keep_.push_back(container_->listen<state::AsyncValue<state::ProxyGroupList>>(
        state::proxyGroupsProvider(kProfile), [](const auto&, const auto&) {}));
    ASSERT_TRUE(state::testing::waitUntil([&] { return loaded(); }));
  }
  void TearDown() override {
    // The subscriptions are dropped while the container they listen to still exists; the base
    // class is torn down after that.
    keep_.clear();
    StateTest::TearDown();
  }
  bool loaded() { return container_->read(state::proxyGroupsProvider(kProfile)).valueOrNull() != nullptr; }
  std::shared_ptr<state::ProxyGroupsNotifier> store() {
    return container_->notifier(state::proxyGroupsProvider(kProfile));
  }
  std::vector<std::string> listed() {
    std::vector<std::string> out;
    for (const auto& g : store()->groupsOrEmpty()) out.push_back(g.name);
    return out;
  }
  // Runs a coroutine to its end from plain test code: a wrapper stores the result in a local
  // optional while waitUntil() turns the event loop. On a timeout the expectation fails and T{} is
  // returned, which for bool reads as false, so T must be default constructible.
  template <class T>
  T await(QCoro::Task<T> task) {
    std::optional<T> out;
    // Everything is passed as a parameter because parameters live in the coroutine's frame, while
    // captures would live in the lambda object.
    auto run = [](QCoro::Task<T> t, std::optional<T>& o) -> QCoro::Task<void> { o = co_await std::move(t); };
    auto r = run(std::move(task), out);
    EXPECT_TRUE(state::testing::waitUntil([&] { return out.has_value(); }));
    return out ? std::move(*out) : T{};
  }
  // Inserts through the DAO, past the store's check for taken names. The list follows from the
  // database a little later, hence the wait; rows of another profile never reach listed(), so for
  // them there is nothing to wait for.
  void storeRows(const std::vector<ProxyGroup>& groups, std::int64_t profile = kProfile) {
    for (const auto& g : groups) ASSERT_TRUE(await(db().proxyGroupsDao().insertProxyGroupRow(profile, g.order, g)));
    if (profile == kProfile) {
      ASSERT_TRUE(state::testing::waitUntil([&] { return listed().size() >= groups.size(); }));
    }
  }
  // What the database file holds, as sqlite3 prints it.
  std::string sql(const QString& query) {
    // The list can be ahead of the file. The flag is set once the statements queued so far are
    // through, and only then is sqlite3 started.
    bool done = false;
    auto last = state::testing::afterQueuedStatements(db(), done);
    EXPECT_TRUE(state::testing::waitUntil([&] { return done; }));
    // A second process sees committed data only, so a match proves the write and not just the
    // app's own view. The output is trimmed, so a query without rows gives an empty string.
    QProcess p;
    p.start("sqlite3", {QDir(home_).filePath("database.sqlite"), query});
    EXPECT_TRUE(p.waitForFinished(10000));
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed().toStdString();
  }
  std::string groupRows() {
    // sqlite3 prints NULL as nothing, so ifnull makes an absent value visible as '-'. The column
    // name order is an SQL keyword and has to be quoted.
    return sql("select profile_id, name, ifnull(proxies, '-'), ifnull(\"order\", '-') from proxy_groups order by "
               "profile_id, id");
  }

  QString home_;
  std::vector<state::Subscription> keep_;
  std::vector<std::string> failures_;
};

TEST_F(ProxyGroupsTest, ANewGroupUnderATakenNameIsRefusedAndNamesCompareExactly) {
  storeRows({group(1, "Auto")});
  const std::string before = groupRows();
  // The id differs and the name alone decides. A refusal is the false return, with both the list
  // and the file left as they were.
  EXPECT_FALSE(store()->upsertProxyGroup(group(2, "Auto")));
  EXPECT_EQ(listed(), std::vector<std::string>{"Auto"});
  EXPECT_EQ(groupRows(), before);
  EXPECT_TRUE(store()->upsertProxyGroup(group(3, "auto")));
  EXPECT_EQ(listed(), (std::vector<std::string>{"Auto", "auto"}));
  EXPECT_EQ(groupRows(), "7|Auto|-|-\n7|auto|-|-");
}

TEST_F(ProxyGroupsTest, ARenameFollowsIntoThisProfilesCustomRulesAndMembersOnly) {
  // The name is A, a double quote, q and a backslash. JSON has to escape two of these, so the text
  // stored in a member list differs from the name itself.
  const std::string quoted = "A\"q\\";
  storeRows({group(1, "A"), group(2, "G", {"A", "AB", "x"}), group(3, "H", {quoted, "A"})});
  storeRows({group(4, "O", {"A"})}, 8);
  auto customRule = [&](std::int64_t id, std::int64_t profile, std::string target) {
    models::Rule r;
    r.id = id;
    r.ruleAction = models::RuleAction::MATCH;
    r.ruleTarget = std::move(target);
    r.order = "a" + std::to_string(id);
    ASSERT_TRUE(await(db().rulesDao().upsertCustomRule(profile, r)));
  };
  // Only rule 11 should follow the rename. Rule 12 merely starts with the name, rule 13 belongs to
  // profile 8, and rule 14 is not a custom rule of this profile, so the last two still read A
  // afterwards.
  customRule(11, kProfile, "A");
  customRule(12, kProfile, "AB");
  customRule(13, 8, "A");
  models::Rule global;
  global.id = 14;
  global.ruleAction = models::RuleAction::MATCH;
  global.ruleTarget = "A";
  ASSERT_TRUE(await(db().rulesDao().upsertRuleWithLink(global)));

  // A renamed onto another group's name is refused like a new duplicate.
  auto a = store()->groupsOrEmpty()[0];
  a.name = "G";
  EXPECT_FALSE(store()->upsertProxyGroup(a));
  // The copy still carries id 1, so this upsert renames the stored group instead of adding one.
  a.name = "B";
  EXPECT_TRUE(store()->upsertProxyGroup(a));
  EXPECT_EQ(sql("select id, rule_target from rules order by id"), "11|B\n12|AB\n13|A\n14|A");
  // AB survives because whole entries are compared, not prefixes. In row H the quote and the
  // backslash carry JSON's escapes, with the C++ escapes on top.
  EXPECT_EQ(groupRows(), "7|B|-|-\n7|G|[\"B\",\"AB\",\"x\"]|-\n7|H|[\"A\\\"q\\\\\",\"B\"]|-\n8|O|[\"A\"]|-");

  // Names holding quotes and backslashes are compared decoded, too.
  storeRows({group(5, quoted)});
  // storeRows() waits for as many rows as it was given, here one, and three are listed already.
  // The fourth needs a wait of its own.
  ASSERT_TRUE(state::testing::waitUntil([&] { return listed().size() == 4; }));
  ProxyGroup q;
  for (const auto& g : store()->groupsOrEmpty())
    if (g.id == 5) q = g;
  ASSERT_EQ(q.name, quoted);
  q.name = "Q";
  EXPECT_TRUE(store()->upsertProxyGroup(q));
  EXPECT_EQ(sql("select proxies from proxy_groups where id = 3"), "[\"Q\",\"B\"]");
}

TEST_F(ProxyGroupsTest, ADropBetweenKeylessGroupsStoresA0AndRemovalGoesByName) {
  storeRows({group(1, "x"), group(2, "y"), group(3, "z")});
  // The target index counts in the list with the moved row taken out: without x the list is y, z,
  // and inserting at 1 gives y, x, z.
  store()->moveProxyGroup(0, 1);
  EXPECT_EQ(listed(), (std::vector<std::string>{"y", "x", "z"}));
  // Sorted by id, the query shows which rows were written rather than the display order. Only the
  // moved row gets a key; its neighbours stay without one.
  EXPECT_EQ(sql("select name, ifnull(\"order\", '-') from proxy_groups order by id"), "x|a0\ny|-\nz|-");
  store()->removeProxyGroup("x");
  EXPECT_EQ(sql("select name from proxy_groups order by id"), "y\nz");
}

TEST_F(ProxyGroupsTest, FailedWritesRestoreTheListAndReportIt) {
  storeRows({group(1, "x"), group(2, "y")});
  ASSERT_TRUE(state::testing::waitUntil([&] { return listed().size() == 2; }));
  keep_.clear();  // the stream would end with the database; the state stays
  auto s = store();
  keep_.push_back(container_->listen<state::AsyncValue<state::ProxyGroupList>>(
      state::proxyGroupsProvider(kProfile), [](const auto&, const auto&) {}));
  ASSERT_TRUE(state::testing::waitUntil([&] { return listed().size() == 2; }));
  bool closed = false;
  // With the database closed under a list that is still loaded, each write below has to fail.
  auto close = [](database::AppDatabase& d, bool& c) -> QCoro::Task<void> {
    co_await d.closeDatabase();
    c = true;
  };
  auto t = close(db(), closed);
  ASSERT_TRUE(state::testing::waitUntil([&] { return closed; }));
  auto failed = [this](const std::string& e) { failures_.push_back(e); };
  auto current = [this] {
    std::vector<std::string> out;
    for (const auto& g : container_->notifier(state::proxyGroupsProvider(kProfile))->groupsOrEmpty())
      out.push_back(g.name);
    return out;
  };
  const auto before = current();
  // With an empty list the three comparisons below would hold without showing that anything was
  // restored.
  ASSERT_EQ(before.size(), 2u);
  container_->notifier(state::proxyGroupsProvider(kProfile))->upsertProxyGroup(group(3, "new"), failed);
  // The failure is reported some time after the call. Waiting for the callback first means the
  // list is compared after the rollback, not while it may still show the change.
  ASSERT_TRUE(state::testing::waitUntil([&] { return failures_.size() == 1; }));
  EXPECT_EQ(current(), before);
  container_->notifier(state::proxyGroupsProvider(kProfile))->removeProxyGroup("x", failed);
  ASSERT_TRUE(state::testing::waitUntil([&] { return failures_.size() == 2; }));
  EXPECT_EQ(current(), before);
  container_->notifier(state::proxyGroupsProvider(kProfile))->moveProxyGroup(0, 1, failed);
  ASSERT_TRUE(state::testing::waitUntil([&] { return failures_.size() == 3; }));
  EXPECT_EQ(current(), before);
}

TEST_F(ProxyGroupsTest, TheThousandAndFirstIconEvictsTheLeastRecentAndEmptyRecordsNothing) {
  auto g = group(1, "i");
  // The icon is present but empty, which is a different case from a group without an icon.
  g.icon = "";
  EXPECT_TRUE(store()->upsertProxyGroup(g));
  EXPECT_EQ(sql("select count(*) from icon_records"), "0");
  std::string values;
  for (int i = 0; i < 1000; ++i)
    values += (i ? "," : "") + std::string("('http://h/") + std::to_string(i) + "', " + std::to_string(1000 + i) + ")";
  sql(QString::fromStdString("insert into icon_records(url, last_accessed) values " + values));
  g.icon = "http://h/new";
  EXPECT_TRUE(store()->upsertProxyGroup(g));
  // The new icon would make 1001 records. The one with time 1000 goes, leaving 1000 records, and
  // the lowest time becomes 1001.
  EXPECT_EQ(sql("select count(*), min(last_accessed) from icon_records"), "1000|1001");
  EXPECT_EQ(sql("select count(*) from icon_records where url = 'http://h/0'"), "0");
  // Milliseconds, as the table stores them.
  EXPECT_GT(std::stoll(sql("select last_accessed from icon_records where url = 'http://h/new'")), 1'600'000'000'000);
}

TEST(ItemPositionSkippingMarked, MarkedRowsCountAsGone) {
  const std::vector<std::string> names{"a", "b", "c", "d"};
  // i is an index in the full list, and want is that row's place among the rows left unmarked.
  // With a, b and d marked, c is alone and so both start and end. A row that is itself marked is
  // drawn as middle. With "zz" marked, 4 names less 1 mark leave 3, so index 2 counts as the last.
  struct Case {
    int i;
    std::vector<std::string> marked;
    ItemPosition want;
  } cases[] = {
      {0, {}, ItemPosition::start},          {3, {}, ItemPosition::end},
      {1, {}, ItemPosition::middle},         {1, {"a"}, ItemPosition::start},
      {2, {"d"}, ItemPosition::end},         {1, {"b"}, ItemPosition::middle},
      {2, {"a", "b", "d"}, ItemPosition::startAndEnd},
      {0, {"a", "b", "c", "d"}, ItemPosition::middle},
      // The set's size counts, not the names found in the list.
      {2, {"zz"}, ItemPosition::end},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(itemPositionSkippingMarked(c.i, names, c.marked), c.want) << c.i << " " << c.marked.size();
    // The rebuild's one pass gives the same.
    EXPECT_EQ(itemPositionsSkippingMarked(names, c.marked)[std::size_t(c.i)], c.want) << c.i;
  }
}

TEST(GroupFields, TextKeepsEmptyApartFromAbsentAndNumbersMapEmptyToAbsent) {
  ProxyGroup g;
  g = withGroupText(g, GroupTextField::filter, "x");
  g = withGroupText(g, GroupTextField::filter, "");
  EXPECT_EQ(g.filter, std::optional<std::string>(""));
  g = withGroupNumber(g, GroupNumberField::interval, "30");
  EXPECT_EQ(g.interval, std::optional<std::int64_t>(30));
  // Text that is not a whole number leaves the group unchanged, so the interval is still 30 and is
  // not cut down to 3.
  EXPECT_EQ(withGroupNumber(g, GroupNumberField::interval, "3a").interval, g.interval);
  g = withGroupNumber(g, GroupNumberField::interval, "");
  EXPECT_FALSE(g.interval.has_value());
  // A name of blanks is kept as typed; the setter does not trim.
  EXPECT_EQ(withGroupText(g, GroupTextField::name, "  ").name, "  ");
  // The test never sets lazy, and one flip makes it true: an untouched switch counts as off.
  EXPECT_TRUE(withGroupSwitchFlipped(g, GroupSwitchField::lazy).lazy.value());
}

// The editor sheet: confirmations answered by the test.
class ProxyGroupEditorTest : public ProxyGroupsTest {
 protected:
  std::unique_ptr<ProxyGroupEditorState> open(ProxyGroup g) {
    ProxyGroupEditorServices s;
    // Records the question and answers with the value answer_ has when it is asked, so a test sets
    // answer_ before it acts. A question that offers no cancel gets a suffix, which lets the
    // expected texts tell the two kinds apart.
    s.confirm = [this](QString message, bool cancel) -> QCoro::Task<bool> {
      asked_.push_back(message.toStdString() + (cancel ? "" : " (no cancel)"));
      co_return answer_;
    };
    s.showNotice = [this](QString t) { notices_.push_back(t.toStdString()); };
    s.debouncer = &debouncer_;
    auto e = std::make_unique<ProxyGroupEditorState>(*container_, kProfile, std::move(g), s);
    // Closing compares the group with this snapshot, so it has to be taken before the test edits
    // anything.
    e->takeSnapshot();
    return e;
  }
  // The id -1 marks a group that is not stored yet: the editor is then titled "Add proxy group",
  // and saving gives the row an id of its own.
  ProxyGroup fresh() {
    ProxyGroup g;
    g.id = -1;
    return g;
  }

  // Declared before debouncer_, which is initialized with it and is destroyed first.
  state::VirtualClock clock_;
  state::KeyedDebouncer debouncer_{clock_};
  std::vector<std::string> asked_, notices_;
  bool answer_ = true;
};

TEST_F(ProxyGroupEditorTest, CloseAsksOnlyWhenTheGroupDiffersFromTheSnapshot) {
  storeRows({group(1, "A")});
  auto e = open(store()->groupsOrEmpty()[0]);
  // True means that the sheet may close, whether or not anything was saved.
  EXPECT_TRUE(await(e->closeProxyGroupEditor()));
  EXPECT_TRUE(asked_.empty());
  // A number field typed and emptied is absent again: no question.
  e->setNumber("testInterval", "5");
  e->setNumber("testInterval", "");
  EXPECT_TRUE(await(e->closeProxyGroupEditor()));
  EXPECT_TRUE(asked_.empty());
  // A text field typed and emptied holds "": asked.
  e->setText("proxyFilter", "x");
  e->setText("proxyFilter", "");
  // Declining discards the edit and does not keep the sheet open: the close still returns true,
  // and the filter column stays NULL.
  answer_ = false;
  EXPECT_TRUE(await(e->closeProxyGroupEditor()));
  EXPECT_EQ(asked_, std::vector<std::string>{"Data changes detected, do you want to save?"});
  EXPECT_EQ(sql("select ifnull(filter, '-') from proxy_groups"), "-");
}

TEST_F(ProxyGroupEditorTest, AnEmptyNameKeepsTheSheetOpenAndDuplicatesTakeANewIdEachTime) {
  storeRows({group(1, "A")});
  auto e = open(fresh());
  e->setText("proxyFilter", "f");
  // The question is answered yes, the save then stops at the missing name, and so the close is
  // refused as well. That is why two questions are recorded.
  EXPECT_FALSE(await(e->closeProxyGroupEditor()));
  EXPECT_EQ(asked_, (std::vector<std::string>{"Data changes detected, do you want to save?",
                                              "Proxy group name cannot be empty (no cancel)"}));
  e->setText("name", "A");
  EXPECT_FALSE(await(e->saveProxyGroupDraft()));
  EXPECT_FALSE(await(e->saveProxyGroupDraft()));
  EXPECT_EQ(asked_.back(), "Proxy group name is duplicate (no cancel)");
  EXPECT_EQ(e->group().id, -1);
  EXPECT_EQ(e->title(), "Add proxy group");
  e->setText("name", "B");
  // The new id goes to the stored row and not back into the editor. The next save is therefore a
  // new group once more, and meets the name that this one took.
  EXPECT_TRUE(await(e->saveProxyGroupDraft()));
  EXPECT_TRUE(await(e->saveProxyGroupDraft()) == false);  // the first save took "B"
  EXPECT_EQ(sql("select count(*), count(distinct id) from proxy_groups where name = 'B'"), "1|1");
  EXPECT_NE(sql("select id from proxy_groups where name = 'B'"), "-1");
}

TEST_F(ProxyGroupEditorTest, DeleteRemovesTheStoredNameNotTheTypedOne) {
  storeRows({group(1, "A"), group(2, "C")});
  auto e = open(store()->groupsOrEmpty()[0]);
  // C is the name of another stored group, so deleting by the typed text would remove the wrong
  // row.
  e->setText("name", "C");
  EXPECT_TRUE(await(e->deleteProxyGroup()));
  EXPECT_EQ(asked_, std::vector<std::string>{"Are you sure you want to delete the current proxy group?"});
  EXPECT_EQ(listed(), std::vector<std::string>{"C"});
  EXPECT_EQ(sql("select name from proxy_groups"), "C");
}

TEST_F(ProxyGroupEditorTest, PickersApplyTheirMarksInOneChangeAndOnClose) {
  storeRows({group(1, "Self"), group(2, "Other")});
  auto e = open(group(1, "Self", {"a", "b", "c", "a", "d"}));
  // Counts changes to the editor's own copy in its scope. The pickers edit that copy; nothing in
  // this test saves it to the store.
  int changes = 0;
  auto watch = e->scope().listen<ProxyGroup>(state::proxyGroupProvider, [&](const auto&, const auto&) { ++changes; });
  {
    ProxyGroupMembersState edit(e.get(), ProxyGroupMembersState::EditProxies);
    // Unloaded configuration: only DIRECT, REJECT and stored groups are valid.
    EXPECT_TRUE(edit.rows()[0].toMap()["invalid"].toBool());
    edit.mark("a");
    clock_.advance(std::chrono::milliseconds(200));
    edit.mark("b");
    clock_.advance(std::chrono::milliseconds(200));
    edit.mark("c");
    edit.mark("c");  // already marked: nothing
    // Each new mark restarts a 450 ms delay. The marks fall at 0, 200 and 400 ms, so nothing is
    // applied at 849 ms and all three go in one change at 850 ms.
    clock_.advance(std::chrono::milliseconds(449));
    EXPECT_EQ(changes, 0);
    clock_.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(changes, 1);
    // "a" was listed twice: both went.
    EXPECT_EQ(membersOf(e->group(), MemberList::proxies), std::vector<std::string>{"d"});
    EXPECT_TRUE(edit.pending().empty());
    // A close 100 ms after a mark applies it.
    edit.mark("d");
    clock_.advance(std::chrono::milliseconds(100));
    // close() applies what is pending at once: the members are checked right after it, with the
    // clock standing still.
    edit.close();
    EXPECT_TRUE(membersOf(e->group(), MemberList::proxies).empty());
    EXPECT_EQ(edit.emptyText(), "Proxies is empty");
    EXPECT_TRUE(edit.empty());
  }
  changes = 0;
  {
    ProxyGroupMembersState add(e.get(), ProxyGroupMembersState::AddProxies);
    // Neither the group itself nor its members are offered.
    auto sectionNames = [&] {
      std::vector<std::string> out;
      for (const auto& s : add.rows())
        for (const auto& r : s.toMap()["rows"].toList())
          out.push_back(s.toMap()["key"].toString().toStdString() + ":" + r.toMap()["name"].toString().toStdString());
      return out;
    };
    EXPECT_EQ(sectionNames(), (std::vector<std::string>{"targets:DIRECT", "targets:REJECT", "groups:Other"}));
    // Each section has its own 350 ms delay. Other is marked at 0 and applied at 350 ms; REJECT at
    // 100 and DIRECT at 200 share the targets delay, which ends at 550 ms. At 549 ms there is thus
    // one change, at 550 ms two.
    add.mark("Other", "groups");
    clock_.advance(std::chrono::milliseconds(100));
    add.mark("REJECT", "targets");
    clock_.advance(std::chrono::milliseconds(100));
    add.mark("DIRECT", "targets");
    clock_.advance(std::chrono::milliseconds(349));
    EXPECT_EQ(changes, 1);  // the groups section's own delay ended
    clock_.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(changes, 2);
    // Names are appended in the order in which their sections were applied, and within a section
    // in the order of marking.
    EXPECT_EQ(membersOf(e->group(), MemberList::proxies), (std::vector<std::string>{"Other", "REJECT", "DIRECT"}));
    EXPECT_TRUE(add.rows().isEmpty());
  }
}

TEST_F(ProxyGroupEditorTest, ProviderPickersAppendAndRemoveInUse) {
  auto e = open(group(1, "Self"));
  ProxyGroupMembersState edit(e.get(), ProxyGroupMembersState::EditProviders);
  EXPECT_EQ(edit.emptyText(), "Proxy providers is empty");
  ProxyGroupMembersState add(e.get(), ProxyGroupMembersState::AddProviders);
  EXPECT_TRUE(add.rows().isEmpty());  // no configuration: nothing offered
  // The picker was built before this update. Its rows follow the group's current members, so p1
  // and p2 show without reopening it.
  e->updateGroup([](const ProxyGroup& g) { return withMembers(g, MemberList::use, {"p1", "p2"}); });
  EXPECT_EQ(edit.rows()[0].toMap()["invalidText"].toString(), "p1 is an invalid proxy provider");
  edit.mark("p2");
  edit.close();
  EXPECT_EQ(membersOf(e->group(), MemberList::use), std::vector<std::string>{"p1"});
}

TEST_F(ProxyGroupsTest, ProxyDescriptionNamesTheSelectedMemberOfARunningGroup) {
  // Publishes one running group named Pick whose selected member is now. The description finds it
  // by the proxy's name; "n" matches no running group, so only its type is returned.
  auto running = [&](std::optional<std::string> now) {
    models::Group g;
    g.name = "Pick";
    g.type = models::GroupType::Selector;
    g.all = models::List<models::Proxy>({models::Proxy{"B", "Socks5", std::nullopt}});
    g.now = std::move(now);
    container_->notifier(state::groupsProvider)->setState(models::List<models::Group>({g}));
  };
  const models::Proxy pick{"Pick", "Selector", std::nullopt};
  running("B");
  EXPECT_EQ(container_->read(state::proxyDescProvider(pick)), "Selector(B)");
  EXPECT_EQ(container_->read(state::proxyDescProvider(models::Proxy{"n", "Shadowsocks", std::nullopt})), "Shadowsocks");
}

// The icon page against a python3 file server on loopback that logs every path it serves.
class IconEditTest : public ProxyGroupEditorTest {
 protected:
  void SetUp() override {
    ProxyGroupEditorTest::SetUp();
    ASSERT_TRUE(www_.isValid());
    QImage png(8, 8, QImage::Format_ARGB32);
    png.fill(Qt::red);
    ASSERT_TRUE(png.save(QDir(www_.path()).filePath("a.png"), "PNG"));
    QFile svg(QDir(www_.path()).filePath("b.svg"));
    ASSERT_TRUE(svg.open(QIODevice::WriteOnly));
    svg.write("<svg xmlns='http://www.w3.org/2000/svg' width='8' height='8'><rect width='8' height='8' "
              "fill='blue'/></svg>");
    svg.close();
    server_.setProgram("/usr/bin/python3");
    // Port 0 lets the system choose a free port, which is printed as the first line. After that
    // each request prints its path before the file is sent, so once a download has finished its
    // line has been written.
    server_.setArguments({"-u", "-c",
                          "import http.server, sys, functools\n"
                          "class H(http.server.SimpleHTTPRequestHandler):\n"
                          "  def log_message(self, *a): pass\n"
                          "  def do_GET(self):\n"
                          "    print('GET ' + self.path, flush=True); super().do_GET()\n"
                          "s = http.server.ThreadingHTTPServer(('127.0.0.1', 0), functools.partial(H, directory=sys.argv[1]))\n"
                          "print(s.server_address[1], flush=True)\n"
                          "s.serve_forever()\n",
                          www_.path()});
    server_.start();
    // With -u the port and its newline can come in two writes: the whole line is read, so that the newline does
    // not show up later as a request line.
    for (int i = 0; i < 100 && !server_.canReadLine(); ++i) server_.waitForReadyRead(100);
    ASSERT_TRUE(server_.canReadLine());
    port_ = QString::fromUtf8(server_.readLine()).trimmed().toInt();
    ASSERT_GT(port_, 0);
    ASSERT_TRUE(cacheDir_.isValid());
    files_ = std::make_unique<ui_kit::IconFileCache>(http_, clock_, cacheDir_.path());
  }
  void TearDown() override {
    // The cache is released while the network manager and the clock it was given still exist.
    files_.reset();
    // serve_forever() does not return by itself, so the process is killed and then waited for.
    server_.kill();
    server_.waitForFinished(5000);
    ProxyGroupEditorTest::TearDown();
  }
  // start() runs a first search right away, so searches() is already 1 before anything is typed.
  std::unique_ptr<IconEditState> dialog(const QString& icon) {
    auto d = std::make_unique<IconEditState>(files_.get(), db().iconRecordsDao(), clock_, debouncer_);
    d->start(icon);
    return d;
  }
  QString url(const char* path) const { return QStringLiteral("http://127.0.0.1:%1%2").arg(port_).arg(path); }
  // Takes in the lines that have arrived, without waiting, and returns every request since the
  // server started, not just the new ones.
  std::vector<std::string> served() {
    while (server_.canReadLine()) served_.push_back(QString::fromUtf8(server_.readLine()).trimmed().toStdString());
    return served_;
  }

  QTemporaryDir www_, cacheDir_;
  QProcess server_;
  int port_ = 0;
  QNetworkAccessManager http_;
  std::unique_ptr<ui_kit::IconFileCache> files_;
  std::vector<std::string> served_;
};

TEST_F(IconEditTest, AnEmptyTextListsEveryRecordWithoutPreviewAndClosesWithEmpty) {
  sql("insert into icon_records(url, last_accessed) values ('http://x/1.png', 1), ('http://x/2.png', 2)");
  auto d = dialog("");
  ASSERT_TRUE(state::testing::waitUntil([&] { return d->records().size() == 2; }));
  // The latest access comes first, so the record with time 2 leads and pick(1) gives the older
  // one.
  EXPECT_EQ(d->records()[0].url, "http://x/2.png");
  EXPECT_TRUE(d->previewFile().isEmpty());
  EXPECT_EQ(d->downloads(), 0);
  EXPECT_EQ(d->closeResult(), "");
  EXPECT_EQ(d->pick(1), "http://x/1.png");
}

TEST_F(IconEditTest, AFileNameDownloadsNothingAndTheTextIsCapped) {
  auto d = dialog("");
  d->setText("icon.png");
  clock_.advance(std::chrono::milliseconds(600));
  // One search came from start() and one from the typed text. A bare file name still searches the
  // records, though it is no address to download from.
  EXPECT_EQ(d->searches(), 2);
  EXPECT_EQ(d->downloads(), 0);
  EXPECT_TRUE(d->previewFile().isEmpty());
  // 2048 characters is the longest text accepted in full; one more leaves the length at 2048.
  d->setText(QString(2048, 'a'));
  EXPECT_EQ(d->text().size(), 2048);
  d->setText(QString(2049, 'a'));
  EXPECT_EQ(d->text().size(), 2048);
}

TEST_F(IconEditTest, PngAndSvgPreviewsAndOneSearchAfterTheLastKey) {
  auto d = dialog("");
  EXPECT_EQ(d->searches(), 1);
  d->setText(url("/a"));
  clock_.advance(std::chrono::milliseconds(300));
  d->setText(url("/a.p"));
  clock_.advance(std::chrono::milliseconds(300));
  d->setText(url("/a.png"));
  // Each key restarts a 600 ms delay. The keys fall at 0, 300 and 600 ms, so the search is still
  // missing at 1199 ms and runs at 1200 ms.
  clock_.advance(std::chrono::milliseconds(599));
  EXPECT_EQ(d->searches(), 1);
  clock_.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(d->searches(), 2);
  // The download takes real time while the virtual clock stands still. The preview is ready when
  // it names the file in which the cache keeps this address.
  ASSERT_TRUE(state::testing::waitUntil([&] { return d->previewFile() == files_->filePathFor(url("/a.png")); }));
  EXPECT_FALSE(d->previewSvg());
  // The half-typed addresses never reached the server.
  EXPECT_EQ(served(), std::vector<std::string>{"GET /a.png"});
  d->setText(url("/b.svg"));
  clock_.advance(std::chrono::milliseconds(600));
  ASSERT_TRUE(state::testing::waitUntil([&] { return d->previewFile() == files_->filePathFor(url("/b.svg")); }));
  EXPECT_TRUE(d->previewSvg());
}

// The pages offscreen: no QML warning, the empty text, the rows, and the sheet's back and outside tap.
class ProxyGroupsQmlTest : public ProxyGroupEditorTest {
 protected:
  void TearDown() override {
    // The window goes before the engine that created it. The global container pointer is cleared
    // before the base class tears the container down, so that no QML code can reach a dead one.
    window_.reset();
    engine_.reset();
    if (previous_) qInstallMessageHandler(previous_);
    state::qml::setStateContainer(nullptr);
    ProxyGroupEditorTest::TearDown();
  }
  // Hides the editor fixture's open(). The container is set before the engine loads the page, and
  // the old warnings are cleared before the handler goes in, so that the ones collected belong to
  // this page alone.
  QQuickWindow* open(const QByteArray& qml) {
    state::qml::setStateContainer(container_.get());
    tarvolen::testing::warnings().clear();
    previous_ = qInstallMessageHandler(&tarvolen::testing::collect);
    engine_ = std::make_unique<QQmlEngine>();
    std::string error;
    window_.reset(tarvolen::testing::createWindow(*engine_, qml, error));
    EXPECT_TRUE(window_) << error;
    state::testing::drainEvents();
    return window_.get();
  }
  // Only visible items are found, so a null result means hidden or absent. The tests use this to
  // see which view is showing.
  QQuickItem* find(const char* name) {
    return tarvolen::testing::findVisibleItem(window_->contentItem(), QString::fromUtf8(name));
  }
  // Joins all collected warnings, one to a line, for the failure message.
  std::string firstWarning() {
    std::string all;
    for (const auto& w : tarvolen::testing::warnings()) all += w + "\n";
    return all;
  }

  QtMessageHandler previous_ = nullptr;
  std::unique_ptr<QQmlEngine> engine_;
  std::unique_ptr<QQuickWindow> window_;
};

TEST_F(ProxyGroupsQmlTest, ThePageShowsItsEmptyTextThenItsRows) {
  ASSERT_TRUE(open("import QtQuick\nimport QtQuick.Window\nimport Tarvolen.Editors.ProxyGroups\n"
                   "Window { visible: true; width: 600; height: 500\n"
                   " ProxyGroupsPage { objectName: \"page\"; profileId: 7; anchors.fill: parent } }"));
  auto* empty = find("groupsEmpty");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->property("label").toString(), "Proxy group is empty");
  // The rows go straight into the database, and the open page has to pick them up without being
  // loaded again.
  storeRows({group(1, "A"), group(2, "B")});
  state::testing::drainEvents();
  EXPECT_TRUE(find("groupRows"));
  EXPECT_FALSE(find("groupsEmpty"));
  EXPECT_TRUE(tarvolen::testing::warnings().empty()) << firstWarning();
}

TEST_F(ProxyGroupsQmlTest, BackWithAPickerOpenClosesOnlyItAndAnOutsideTapAsksFirst) {
  storeRows({group(1, "A", {"DIRECT"})});
  ProxyGroupEditorServices s;
  s.confirm = [this](QString message, bool) -> QCoro::Task<bool> {
    asked_.push_back(message.toStdString());
    co_return answer_;
  };
  s.debouncer = &debouncer_;
  ProxyGroupsPageState page(*container_, kProfile, s);
  state::testing::drainEvents();
  ASSERT_EQ(page.count(), 1);
  ASSERT_TRUE(open("import QtQuick\nimport QtQuick.Window\nimport Tarvolen.Editors.ProxyGroups\n"
                   "Window { id: w; visible: true; width: 600; height: 600; property var editor: null\n"
                   " property alias sheet: s\n"
                   " ProxyGroupEditorSheet { id: s; editor: w.editor; anchors.fill: parent } }"));
  ProxyGroupEditorState* editor = page.editorFor(0);
  // Setting the property hands the editor to the sheet through its binding. The snapshot is taken
  // after that and not by the test, so it has to be awaited before any edit.
  window_->setProperty("editor", QVariant::fromValue(editor));
  ASSERT_TRUE(state::testing::waitUntil([&] { return editor->snapshot().has_value(); })) << firstWarning();
  QObject* sheet = window_->property("sheet").value<QObject*>();
  auto* form = find("proxyGroupEditorPage");
  ASSERT_TRUE(form);
  // The editor only asks to be closed, and nothing here acts on the signal, so the sheet stays
  // usable and the requests can be counted.
  int closes = 0;
  QObject::connect(editor, &ProxyGroupEditorState::closeRequested, [&] { ++closes; });
  // The form alone is depth 1, and each picker or icon page opened over it adds one.
  auto depth = [&] { return sheet->property("navigator").value<QObject*>()->property("depth").toInt(); };
  QMetaObject::invokeMethod(form, "openPicker", Q_ARG(QVariant, int(ProxyGroupMembersState::EditProxies)));
  state::testing::drainEvents();
  ASSERT_EQ(depth(), 2);
  EXPECT_TRUE(find("memberView"));
  QMetaObject::invokeMethod(sheet, "back");
  state::testing::drainEvents();
  EXPECT_EQ(depth(), 1);
  EXPECT_TRUE(asked_.empty());
  // Every picker loads; back closes them one by one.
  for (int kind : {int(ProxyGroupMembersState::AddProxies), int(ProxyGroupMembersState::EditProviders),
                   int(ProxyGroupMembersState::AddProviders)})
    QMetaObject::invokeMethod(form, "openPicker", Q_ARG(QVariant, kind));
  state::testing::drainEvents();
  EXPECT_EQ(depth(), 4);
  for (int i = 0; i < 3; ++i) QMetaObject::invokeMethod(sheet, "back");
  state::testing::drainEvents();
  EXPECT_EQ(depth(), 1);
  EXPECT_EQ(closes, 0);
  // The icon page: its frame's back gives the field's text to the group.
  QMetaObject::invokeMethod(form, "run", Q_ARG(QVariant, QStringLiteral("icon")));
  state::testing::drainEvents();
  ASSERT_EQ(depth(), 2);
  auto* iconPage = find("iconEditDialog");
  ASSERT_TRUE(iconPage);
  auto* iconState = iconPage->property("iconState").value<IconEditState*>();
  ASSERT_TRUE(iconState);
  iconState->setText("http://127.0.0.1:1/i.png");
  QMetaObject::invokeMethod(iconPage, "pressSheetButton");
  state::testing::drainEvents();
  EXPECT_EQ(depth(), 1);
  EXPECT_EQ(editor->group().icon, std::optional<std::string>("http://127.0.0.1:1/i.png"));
  editor->setIcon(QVariant());  // left another way: nothing
  EXPECT_EQ(editor->group().icon, std::optional<std::string>("http://127.0.0.1:1/i.png"));
  // Undoes the icon so that the group equals its snapshot again. Otherwise the accepted tap below
  // would also raise the question about unsaved changes.
  editor->updateGroup([](const ProxyGroup& g) {
    auto next = g;
    next.icon.reset();
    return next;
  });
  // An outside tap over an open picker asks first; declined, everything stays.
  QMetaObject::invokeMethod(form, "openPicker", Q_ARG(QVariant, int(ProxyGroupMembersState::EditProxies)));
  state::testing::drainEvents();
  answer_ = false;
  QMetaObject::invokeMethod(sheet, "outsideTap");
  state::testing::drainEvents();
  EXPECT_EQ(asked_, std::vector<std::string>{"Are you sure you want to exit the current window?"});
  EXPECT_EQ(depth(), 2);
  EXPECT_EQ(closes, 0);
  answer_ = true;
  // The confirmation is a coroutine, so the close request may come after the call returns. One
  // accepted tap gives one request, even with a picker still open.
  QMetaObject::invokeMethod(sheet, "outsideTap");
  EXPECT_TRUE(state::testing::waitUntil([&] { return closes == 1; }));
  // Unchanged: no unsaved-changes question.
  EXPECT_EQ(asked_.size(), 2u);
  EXPECT_TRUE(tarvolen::testing::warnings().empty()) << firstWarning();
}

}  // namespace
}  // namespace tarvolen::editors
