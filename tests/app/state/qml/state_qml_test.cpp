/*
 * Checks the bridge that lets QML read providers by name and call notifier operations. The fixture
 * publishes its container globally, compiles small QML snippets against it, changes state from C++
 * and then inspects the resulting objects and their signals. Signal counts matter as much as
 * values here, since each extra signal would make bindings or list rows update for nothing. One
 * test instead scans the application's QML sources, so that a misspelt provider name is found
 * without opening the page that uses it.
 */
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include <QDirIterator>
#include <QFile>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QtQml/QQmlExtensionPlugin>

#include "app/models/core_data.h"
#include "app/state/container/container.h"
#include "app/core_link/actions/core_notice_bridge.h"
#include "app/state/global/global_app_state.h"
#include "app/state/providers/app_state.h"
#include "app/state/providers/core_access.h"
#include "app/state/providers/families.h"
#include "app/state/providers/settings.h"
#include "app/state/qml/notifiers.h"
#include "app/state/qml/provider_index.h"
#include "app/state/qml/provider_list.h"
#include "app/state/qml/provider_value.h"
#include "app/state/qml/state_scope.h"
#include "app/state/utils/clock.h"
#include "tests/app/state/container/container_test_support.h"
#include "tests/app/state/providers/fake_core.h"
#include "tests/app/state/providers/providers_test_support.h"

// Links in the static QML plugin so that the snippets' import of Tarvolen.State resolves. It stays
// outside the namespaces because the macro declares a symbol at global scope.
Q_IMPORT_QML_PLUGIN(Tarvolen_StatePlugin)

namespace tarvolen::state::qml {
namespace {

using models::Group;
using models::List;

// The bridge finds its container through a global pointer, so a snippet must be made between
// SetUp() and TearDown().
class StateQmlTest : public testing::StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    c = &startup();
    setStateContainer(c);
  }
  void TearDown() override {
    // Both globals are reset before the base teardown, so neither carries over into the next test.
    setStateContainer(nullptr);
    setStateCoreApi(nullptr);
    StateTest::TearDown();
  }
  // A QML object made from `body` (imports added), owned by the test.
  std::unique_ptr<QObject> make(const QString& body) {
    // The source is compiled from memory with no URL. A compile error leaves create() returning
    // null, and its text goes into the failure message.
    QQmlComponent component(&engine);
    component.setData(("import QtQml\nimport Tarvolen.State\n" + body).toUtf8(), QUrl());
    std::unique_ptr<QObject> object(component.create());
    // An ASSERT cannot be used in a function that returns a value, so this records the failure and
    // still returns null. Callers check the pointer themselves before using it.
    EXPECT_TRUE(object) << component.errorString().toStdString();
    return object;
  }

  // Members are constructed in declaration order, so this one creates the Qt application before
  // the QML engine below is built. Keep it above `engine`.
  struct AppFirst {
    AppFirst() { testing::ensureApp(); }
  } appFirst;
  QQmlEngine engine;
  ProviderContainer* c = nullptr;
};

// A different tag renames every row, which gives a list of the same length with no row equal to
// the earlier one.
List<Group> groups(int n, const std::string& tag = "") {
  std::vector<Group> out;
  out.reserve(std::size_t(n));
  for (int i = 0; i < n; ++i) {
    Group g;
    g.name = "group-" + std::to_string(i) + tag;
    g.now = "node";
    out.push_back(std::move(g));
  }
  return out;
}

// Works on a copy, so the caller's list is untouched. The row must exist, as the index is not
// checked.
List<Group> withRow(const List<Group>& list, std::size_t row, const std::string& name) {
  std::vector<Group> out = list.items();
  out[row].name = name;
  return out;
}

// Every ProviderValue and ProviderList in the application's QML names a provider the index has.
TEST_F(StateQmlTest, EveryProviderNameInTheQmlResolves) {
  // The match stays inside one pair of braces, because the part before `name` may not cross a
  // closing brace; the second capture is the name. The backslash before the last quote keeps the
  // raw string from ending there, since a bracket followed directly by a quote would close it.
  const QRegularExpression use(QStringLiteral(R"((ProviderValue|ProviderList)\s*\{[^}]*?\bname\s*:\s*"([^"]*)\")"));
  int seen = 0;
  std::vector<std::string> missing;
  // Reads the source tree while the test runs, so the directory compiled in must still exist then.
  QDirIterator files(QStringLiteral(TARVOLEN_SOURCE_DIR "/app"), {QStringLiteral("*.qml")}, QDir::Files,
                     QDirIterator::Subdirectories);
  while (files.hasNext()) {
    QFile f(files.next());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(f.readAll());
    for (auto it = use.globalMatch(text); it.hasNext();) {
      const QString name = it.next().captured(2);
      ++seen;
      if (!ProviderIndex::instance().find(name.toStdString()))
        missing.push_back(f.fileName().toStdString() + ": " + name.toStdString());
    }
  }
  // Guards against passing on nothing: a wrong directory or pattern would also leave `missing`
  // empty.
  EXPECT_GT(seen, 0) << "the walk found no provider use";
  // The message is evaluated only on failure, so front() is not called on an empty vector.
  EXPECT_TRUE(missing.empty()) << missing.front();
  // A provider without a state (an action notifier) is not there to be named.
  EXPECT_FALSE(ProviderIndex::instance().find("coreActionProvider"));
  EXPECT_GE(ProviderIndex::instance().names().size(), 100u);
}

TEST_F(StateQmlTest, ValueFollowsTheProviderOncePerChange) {
  auto object = make(QStringLiteral(R"(
    QtObject {
      property ProviderValue mode: ProviderValue { name: "viewModeProvider" }
      property ProviderValue size: ProviderValue { name: "viewSizeProvider" }
      property ProviderValue query: ProviderValue { name: "queryProvider"; arg: "proxies" }
      property string modeText: mode.value
      property real width: size.value.width
    })"));
  ASSERT_TRUE(object);
  auto* mode = object->property("mode").value<ProviderValue*>();
  ASSERT_TRUE(mode);
  // No view size has been set yet, and the mode starts as mobile. A width of 1000 later turns it
  // to desktop.
  EXPECT_EQ(object->property("modeText").toString(), u"mobile");
  // Attached after the object is complete, so the first evaluation of the bindings is not counted.
  QSignalSpy changes(mode, &ProviderValue::valueChanged);

  c->notifier(viewSizeProvider)->setState(models::ViewSize{1000, 700});
  EXPECT_EQ(object->property("modeText").toString(), u"desktop");
  EXPECT_EQ(object->property("width").toDouble(), 1000.0);
  EXPECT_EQ(changes.count(), 1);
  // Another width in the same mode: the mode announces nothing.
  c->notifier(viewSizeProvider)->setState(models::ViewSize{1100, 700});
  EXPECT_EQ(changes.count(), 1);
  EXPECT_EQ(object->property("width").toDouble(), 1100.0);

  auto* query = object->property("query").value<ProviderValue*>();
  EXPECT_EQ(query->value().toString(), u"");
  // The text argument "proxies" in QML and the enum tag here lead to the same provider instance,
  // so a write from C++ shows up in QML.
  c->notifier(queryProvider(models::QueryTag::proxies))->setState("hk");
  EXPECT_EQ(query->value().toString(), u"hk");
  EXPECT_TRUE(query->error().isEmpty());
}

TEST_F(StateQmlTest, NamesAndArgumentsThatDoNotResolve) {
  struct Case {
    const char* body;
    const char* error;
  } cases[] = {
      {R"(ProviderValue { name: "noSuchProvider" })", "noSuchProvider: no such provider"},
      {R"(ProviderValue { name: "queryProvider"; arg: "nowhere" })", "queryProvider: the argument nowhere does not fit"},
      {R"(ProviderValue { name: "viewModeProvider"; arg: 3 })", "viewModeProvider: not a family, it takes no argument"},
      // The rule editor's provider fails outside an editor's scope.
      {R"(ProviderValue { name: "ruleProvider" })", "ruleProvider: Initialization RuleProvider error"},
      {R"(ProviderList { name: "viewModeProvider" })", "viewModeProvider: not a list"},
  };
  // A bad name or argument does not stop the object from being created. It is reported in the
  // `error` property, so one mistake need not break a whole page.
  for (const Case& c : cases) {
    auto object = make(QString::fromUtf8(c.body));
    ASSERT_TRUE(object) << c.body;
    EXPECT_EQ(object->property("error").toString().toStdString(), c.error) << c.body;
    // The cast gives null for the ProviderList case, which has no single value to check. For the
    // others, a failed lookup leaves an invalid QVariant.
    if (auto* value = qobject_cast<ProviderValue*>(object.get())) {
      EXPECT_FALSE(value->value().isValid()) << c.body;
    }
  }
}

TEST_F(StateQmlTest, ListUpdatesRowsNotResets) {
  c->notifier(groupsProvider)->setState(groups(10000));
  auto object = make(QStringLiteral(R"(ProviderList { name: "groupsProvider" })"));
  ASSERT_TRUE(object);
  auto* model = qobject_cast<ProviderList*>(object.get());
  ASSERT_EQ(model->rowCount(), 10000);
  const int nameRole = model->roleNames().key("name");
  // key() returns 0 when no role has that name, so a result above 0 shows that the role exists.
  ASSERT_GT(nameRole, 0);
  EXPECT_TRUE(model->roleNames().values().contains("modelData"));
  EXPECT_EQ(model->data(model->index(42), nameRole).toString(), u"group-42");

  QSignalSpy resets(model, &QAbstractItemModel::modelReset);
  QSignalSpy changed(model, &QAbstractItemModel::dataChanged);
  QSignalSpy inserted(model, &QAbstractItemModel::rowsInserted);
  QSignalSpy removed(model, &QAbstractItemModel::rowsRemoved);
  // Checks the size, then every 997th row and the last one, which is enough to notice shifted rows
  // without comparing all 10000. The list must not be empty, since the last row is read.
  auto expectRows = [&](const List<Group>& list) {
    ASSERT_EQ(model->rowCount(), int(list.size()));
    for (std::size_t i = 0; i < list.size(); i += 997)
      EXPECT_EQ(model->data(model->index(int(i)), nameRole).toString().toStdString(), list[i].name) << i;
    EXPECT_EQ(model->data(model->index(int(list.size() - 1)), nameRole).toString().toStdString(), list.items().back().name);
  };
  auto groupsNow = [&] { return c->read(groupsProvider); };

  // One row changed: one dataChanged for that row alone.
  c->notifier(groupsProvider)->setState(withRow(groupsNow(), 5000, "renamed"));
  ASSERT_EQ(changed.count(), 1);
  // The signal's first two arguments are the top and bottom index, so equal rows mean a range of
  // one.
  EXPECT_EQ(changed[0][0].value<QModelIndex>().row(), 5000);
  EXPECT_EQ(changed[0][1].value<QModelIndex>().row(), 5000);
  EXPECT_EQ(model->data(model->index(5000), nameRole).toString(), u"renamed");

  // A row inserted in the middle, then one removed at the head.
  std::vector<Group> rows = groupsNow().items();
  Group extra;
  extra.name = "extra";
  rows.insert(rows.begin() + 300, extra);
  c->notifier(groupsProvider)->setState(List<Group>(rows));
  ASSERT_EQ(inserted.count(), 1);
  // Arguments 1 and 2 are the first and last new row; argument 0 is the parent.
  EXPECT_EQ(inserted[0][1].toInt(), 300);
  EXPECT_EQ(inserted[0][2].toInt(), 300);
  expectRows(groupsNow());
  // Removing the head shifts every later row up by one. The model has to recognise this as one
  // removal, not as thousands of changed rows.
  rows.erase(rows.begin());
  c->notifier(groupsProvider)->setState(List<Group>(rows));
  ASSERT_EQ(removed.count(), 1);
  EXPECT_EQ(removed[0][1].toInt(), 0);
  EXPECT_EQ(removed[0][2].toInt(), 0);
  expectRows(groupsNow());
  // Still 1 from the rename: neither the insertion nor the removal reported its neighbours as
  // changed.
  EXPECT_EQ(changed.count(), 1);

  // Every row replaced, then a shorter list: rows change in place and the rest goes.
  c->notifier(groupsProvider)->setState(groups(10000, "-b"));
  // All 10000 rows differ, yet they are announced with a single signal for the range.
  EXPECT_EQ(changed.count(), 2);
  expectRows(groupsNow());
  c->notifier(groupsProvider)->setState(groups(10, "-c"));
  // The first 10 rows change in place with one signal, and the other 9990 leave in one removal.
  EXPECT_EQ(changed.count(), 3);
  EXPECT_EQ(removed.count(), 2);
  expectRows(groupsNow());
  // An equal list assigned again: nothing.
  c->notifier(groupsProvider)->setState(groups(10, "-c"));
  EXPECT_EQ(changed.count(), 3);
  c->notifier(groupsProvider)->setState(List<Group>{});
  EXPECT_EQ(model->rowCount(), 0);
  // Even emptying the list removes rows instead of resetting. A reset would make a view drop its
  // delegates and scroll position.
  EXPECT_EQ(resets.count(), 0);
}

TEST_F(StateQmlTest, NotifierOperationsReportFailureAndUpdateBoundValues) {
  corelink::installCoreNoticeSink();
  // The clock and core are declared before the QML object, so they outlive it when the test
  // returns.
  VirtualClock clock;
  testing::FakeCore core(clock);
  setStateCoreApi(&core);
  // The two functions show both ways of reporting: open() hands back a result at once, while
  // refresh() returns nothing and its outcome arrives with the finished signal.
  auto object = make(QStringLiteral(R"(
    QtObject {
      property ProviderValue page: ProviderValue { name: "currentPageLabelProvider" }
      property ProviderValue groups: ProviderValue { name: "groupsProvider" }
      function open(label) { return Notifiers.setCurrentPageLabel(label) }
      function refresh() { Notifiers.updateGroups() }
    })"));
  ASSERT_TRUE(object);
  auto* page = object->property("page").value<ProviderValue*>();
  auto* bound = object->property("groups").value<ProviderValue*>();
  EXPECT_EQ(page->value().toString(), u"dashboard");

  QVariant ok;
  // Functions declared in QML without types take and return QVariant, so the arguments have to be
  // wrapped that way for the call to be found.
  QMetaObject::invokeMethod(object.get(), "open", Q_RETURN_ARG(QVariant, ok), Q_ARG(QVariant, QStringLiteral("tools")));
  EXPECT_TRUE(ok.toBool());
  EXPECT_EQ(page->value().toString(), u"tools");
  QMetaObject::invokeMethod(object.get(), "open", Q_RETURN_ARG(QVariant, ok), Q_ARG(QVariant, QStringLiteral("nowhere")));
  // An unknown label is refused with false, and the page stays on tools.
  EXPECT_FALSE(ok.toBool());
  EXPECT_EQ(page->value().toString(), u"tools");

  QSignalSpy notices(&GlobalAppState::instance(), &GlobalAppState::noticeRequested);
  QSignalSpy finished(&Notifiers::instance(), &Notifiers::finished);
  // The core lists no node: the operation fails with its notice.
  core.listings = {testing::Listing{testing::makeListing(1, 0)}};
  QMetaObject::invokeMethod(object.get(), "refresh");
  // The refresh ends in a later turn of the event loop, so the test waits for its signal. The
  // second signal argument tells whether it succeeded.
  ASSERT_TRUE(testing::waitUntil([&] { return finished.count() == 1; }));
  EXPECT_FALSE(finished[0][1].toBool());
  ASSERT_EQ(notices.count(), 1);
  EXPECT_EQ(notices[0][0].toString(), u"Core returned no proxy nodes");

  // With nodes: the groups reach the bound value in the turn the operation ends in.
  core.listings = {testing::Listing{testing::makeListing(2, 3)}};
  // Attached after the failed refresh, so the one change counted below belongs to the successful
  // one.
  QSignalSpy groupsChanged(bound, &ProviderValue::valueChanged);
  QMetaObject::invokeMethod(object.get(), "refresh");
  ASSERT_TRUE(testing::waitUntil([&] { return finished.count() == 2; }));
  EXPECT_TRUE(finished[1][1].toBool());
  // Both groups arrive in one change, and the bound value is already up to date when finished is
  // seen.
  EXPECT_EQ(groupsChanged.count(), 1);
  EXPECT_EQ(bound->value().toList().size(), 2);
  // The count is still 1 from the failure, so success shows no notice.
  EXPECT_EQ(notices.count(), 1);
}

// The root frame's scheme: made again for the primary colour or the variant, not for the theme mode or other settings.
TEST_F(StateQmlTest, GeneratedSchemeFollowsTheSeedSettingsOnly) {
  // The argument list is the family's key. It fixes the brightness to dark, which is why the theme
  // mode set below has no effect on this scheme. The last item is the ignore flag.
  auto object = make(QStringLiteral(R"(ProviderValue { name: "genColorSchemeProvider"; arg: ["dark", null, false] })"));
  ASSERT_TRUE(object);
  auto* scheme = qobject_cast<ProviderValue*>(object.get());
  ASSERT_TRUE(scheme->error().isEmpty()) << scheme->error().toStdString();
  // Kept as the reference from before any colour is chosen; both comparisons of the primary colour
  // below use it.
  const QVariantMap first = scheme->value().toMap();
  ASSERT_TRUE(first.contains(QStringLiteral("surface")));
  QSignalSpy changes(scheme, &ProviderValue::valueChanged);
  // Applies one edit to a copy of the theme settings, so the edits add up over the test.
  auto theme = [&](auto edit) {
    c->notifier(themeSettingProvider)->updateStateIfChanged([&](const models::ThemeProps& t) { return t.copyWith(edit); });
  };
  theme([](models::ThemeProps& t) { t.themeMode = models::ThemeMode::dark; });
  theme([](models::ThemeProps& t) { t.pureBlack = true; });
  // The scheme is not made again for the theme mode or pure black, since neither feeds into it.
  EXPECT_EQ(changes.count(), 0);
  theme([](models::ThemeProps& t) { t.primaryColor = 0xFF2D936C; });
  EXPECT_EQ(changes.count(), 1);
  EXPECT_NE(scheme->value().toMap().value(QStringLiteral("primary")), first.value(QStringLiteral("primary")));
  // The ignore flag keeps the brand seed whatever the user chose.
  auto brand = make(QStringLiteral(R"(ProviderValue { name: "genColorSchemeProvider"; arg: ["dark", null, true] })"));
  // The stored colour is already the new one here, so matching the first scheme shows that the
  // flag bypasses it.
  EXPECT_EQ(brand->property("value").toMap().value(QStringLiteral("primary")), first.value(QStringLiteral("primary")));
}

}  // namespace
}  // namespace tarvolen::state::qml
