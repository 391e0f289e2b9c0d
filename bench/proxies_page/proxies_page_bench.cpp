// The proxies page's one-list style. Flinging: 10,000 nodes in 100 unfolded groups scrolled 240 px a frame from
// top to bottom, each step one frame drawn (software, offscreen): the page's ProxiesListView over its flat row model
// with every extent given up front (1), against a plain ListView over a QAbstractListModel of the same rows with a
// delegate of the same heights (0); counters: the delegates made and the frames of one pass. Refresh: a groups
// refresh of 1,000 nodes in 20 unfolded groups, the row model's in-place update (1) against a model reset of the
// same rows (0), each with its frame, under the same plain ListView.
// Run with QT_QPA_PLATFORM=offscreen.
#include <benchmark/benchmark.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include <QAbstractListModel>
#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QtQml/QQmlExtensionPlugin>

#include "app/database/app_database.h"
#include "app/screens/proxies/proxies_page_state.h"
#include "app/screens/proxies/proxy_cards.h"
#include "app/state/container/container.h"
#include "app/state/providers/app_state.h"
#include "app/state/providers/database_access.h"
#include "app/state/providers/profiles.h"
#include "app/state/providers/proxies_view.h"
#include "app/state/providers/settings.h"
#include "app/state/qml/state_scope.h"

// Statically linked QML modules register only if something refers to them. The macros declare
// symbols of the global namespace, so they have to stand outside the anonymous one below.
Q_IMPORT_QML_PLUGIN(Tarvolen_StatePlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_UiKitPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_ControlsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_StylePlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_UiKit_ControlsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_UiKit_IconsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_Screens_ProxiesPlugin)

namespace {

namespace models = tarvolen::models;
namespace state = tarvolen::state;
namespace proxies = tarvolen::screens::proxies;

// The platform is read when the application is constructed and the graphics API must be chosen
// before the first window, so both are set ahead of the object. The environment variable is
// overwritten, whatever the caller had set.
QGuiApplication& app() {
  static int argc = 1;
  static char name[] = "proxies_page_bench";
  static char* argv[] = {name, nullptr};
  static QGuiApplication* a = [] {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    return new QGuiApplication(argc, argv);
  }();
  return *a;
}

// In odd generations every tenth node changes its type: with 50 nodes a group, those are 0, 10,
// 20, 30 and 40. Names, order and counts stay equal, so two generations differ only in the content
// of some cards.
std::vector<models::Group> groupsOf(int groups, int perGroup, int generation) {
  std::vector<models::Group> out;
  for (int g = 0; g < groups; ++g) {
    std::vector<models::Proxy> nodes;
    for (int n = 0; n < perGroup; ++n)
      nodes.push_back(models::Proxy{"node " + std::to_string(g) + "-" + std::to_string(n),
                                    generation % 2 && n % 10 == 0 ? "Trojan" : "Shadowsocks", {}});
    models::Group group;
    group.name = "group " + std::to_string(g);
    group.type = models::GroupType::Selector;
    group.all = models::List<models::Proxy>(std::move(nodes));
    group.hidden = false;
    out.push_back(std::move(group));
  }
  return out;
}

// A container with a current profile whose groups are all unfolded.
struct World {
  // Members are destroyed from last to first, so the database is closed before its temporary
  // directory is removed.
  QTemporaryDir dir;
  std::unique_ptr<tarvolen::database::AppDatabase> db;
  std::unique_ptr<state::ProviderContainer> c;
  state::Subscription keepId;
  World(int groups, int perGroup) {
    app();
    db = std::make_unique<tarvolen::database::AppDatabase>(QDir(dir.path()).filePath(QStringLiteral("home")));
    state::setStateDatabase(db.get());
    c = std::make_unique<state::ProviderContainer>();
    // The callback does nothing; the subscription keeps the current profile id observed for as
    // long as the World exists.
    keepId = c->listen<std::optional<std::int64_t>>(state::currentProfileIdProvider, [](const auto&, const auto&) {});
    c->notifier(state::proxiesStyleSettingProvider)->setState(
        c->read(state::proxiesStyleSettingProvider).copyWith(&models::ProxiesStyleProps::type, models::ProxiesType::list));
    // The same size as the windows in both QML texts, so the rows are laid out for the width at
    // which they are drawn.
    c->notifier(state::viewSizeProvider)->setState(models::ViewSize{900, 800});
    setGroups(groups, perGroup, 0);
    std::vector<std::string> names;
    for (int g = 0; g < groups; ++g) names.push_back("group " + std::to_string(g));
    models::Profile p;
    p.id = 1;
    p.label = "bench";
    // These names must equal those that groupsOf makes, or the groups stay folded and their nodes
    // give no rows.
    p.unfoldSet = models::Set<std::string>(std::move(names));
    c->notifier(state::profilesProvider)->putProfile(p);
    c->notifier(state::currentProfileIdProvider)->setState(std::optional<std::int64_t>(1));
    // The profile's row is written and read back before anything measures.
    QElapsedTimer t;
    t.start();
    // The unfold set fills only after the profile has gone through the database, so events are
    // processed until it has one name per group, for at most five seconds. Giving up is fatal,
    // because folded groups would leave almost nothing to scroll.
    while (t.elapsed() < 5000 && c->read(state::unfoldSetProvider).size() != std::size_t(groups))
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    if (c->read(state::unfoldSetProvider).size() != std::size_t(groups)) qFatal("the profile did not load");
    // Has to happen before any QML is loaded, since the page state created there takes its
    // container from here.
    state::qml::setStateContainer(c.get());
  }
  // Replaces the whole group list. Callers run drain() afterwards, before they read the rows
  // derived from it.
  void setGroups(int groups, int perGroup, int generation) {
    c->notifier(state::groupsProvider)->setState(models::List<models::Group>(groupsOf(groups, perGroup, generation)));
  }
  // Undoes the setup in reverse: QML lets go of the container first, then the subscription and the
  // container go, and the database pointer is cleared once nothing is left to use it.
  ~World() {
    state::qml::setStateContainer(nullptr);
    keepId.close();
    c.reset();
    state::setStateDatabase(nullptr);
  }
};

// The same rows as the page's, with a plain reset for every change.
class PlainRows final : public QAbstractListModel {
 public:
  // A list has no children, so a valid parent yields zero rows.
  int rowCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : int(rows_.size()); }
  QVariant data(const QModelIndex& index, int role) const override {
    const auto& r = rows_[std::size_t(index.row())];
    // The role numbers must agree with roleNames(), whose names are in turn the required
    // properties of the delegate in kPlain. A mismatch would leave the delegates without data.
    switch (role) {
      case Qt::UserRole + 1: return r.item.extent;
      case Qt::UserRole + 2: return r.groupName;
      case Qt::UserRole + 3: return r.cards;
      default: return {};
    }
  }
  QHash<int, QByteArray> roleNames() const override {
    return {{Qt::UserRole + 1, "extent"}, {Qt::UserRole + 2, "groupName"}, {Qt::UserRole + 3, "cards"}};
  }
  // The rows may change only between the begin and end calls. The reset tells the view that
  // nothing of the old content holds, so it rebuilds its delegates even if a single card changed.
  void reset(std::vector<proxies::ListRow> rows) {
    beginResetModel();
    rows_ = std::move(rows);
    endResetModel();
  }

 private:
  std::vector<proxies::ListRow> rows_;
};

// The page state is created inside the QML here, so the fling benchmark finds it through the
// window to read the row count.
constexpr char kPage[] = R"(
import QtQuick
import QtQuick.Window
import Tarvolen.Screens.Proxies
Window {
    width: 900; height: 800; visible: true
    ProxiesPageState { id: s }
    ProxiesListView { anchors.fill: parent; pageState: s }
}
)";

// The same heights and the same cards per row, drawn plainly.
constexpr char kPlain[] = R"(
import QtQuick
import QtQuick.Window
Window {
    width: 900; height: 800; visible: true
    property alias list: view
    ListView {
        id: view
        anchors.fill: parent
        anchors.margins: 16
        model: benchRows
        delegate: Item {
            id: d
            required property real extent
            required property string groupName
            required property var cards
            width: ListView.view.width
            height: extent
            Row {
                anchors.fill: parent
                spacing: 8
                Repeater {
                    model: d.cards
                    delegate: Rectangle {
                        required property var modelData
                        width: 200; height: parent.height; radius: 12; border.width: 1
                        Text { x: 12; y: 8; text: modelData.name || "" }
                    }
                }
            }
            Text { visible: cards.length === 0; text: groupName; font.pixelSize: 16 }
        }
    }
}
)";

// Searches depth first through the visual children, not the QObject children, because items made
// by a view are placed in the visual tree. Returns the first match, or null.
QQuickItem* itemNamed(QQuickItem* from, const QString& name) {
  if (!from) return nullptr;
  if (from->objectName() == name) return from;
  for (auto* child : from->childItems())
    if (auto* found = itemNamed(child, name)) return found;
  return nullptr;
}

// Several passes, because handling one event can post another: a changed group list first updates
// the providers and then the rows.
void drain() {
  for (int i = 0; i < 4; ++i) QCoreApplication::processEvents();
}

// The root of the text has to be a Window; any other root, or a QML error, ends the run. The 300
// ms of event processing let the window appear and settle, so this work doesn't fall into the
// first measured frame.
std::unique_ptr<QQuickWindow> load(QQmlEngine& engine, const char* qml) {
  engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
  QQmlComponent component(&engine);
  component.setData(qml, QUrl());
  std::unique_ptr<QQuickWindow> w(qobject_cast<QQuickWindow*>(component.create()));
  if (!w) qFatal("%s", qPrintable(component.errorString()));
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < 300) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  return w;
}

void BM_FlingTenThousandNodes(benchmark::State& s) {
  const bool page = s.range(0) == 1;
  // The order of these declarations matters: the window is destroyed first, then the row source,
  // the plain model, the engine and finally the world whose container they read.
  World world(100, 100);
  QQmlEngine engine;
  PlainRows plain;
  std::unique_ptr<proxies::ProxiesPageState> rowsSource;
  // The plain list gets its rows from the same page state class, so both variants show equal
  // content. The context property must exist before load(), since the QML refers to it when it is
  // created.
  if (!page) {
    rowsSource = std::make_unique<proxies::ProxiesPageState>(*world.c, nullptr);
    drain();
    plain.reset(rowsSource->listRows()->rows());
    engine.rootContext()->setContextProperty(QStringLiteral("benchRows"), &plain);
  }
  auto window = load(engine, page ? kPage : kPlain);
  // The page's list is found by its object name, the plain one through the alias on its window.
  auto* list = page ? itemNamed(window->contentItem(), QStringLiteral("proxiesList"))
                    : window->property("list").value<QQuickItem*>();
  if (!list) {
    s.SkipWithError("no list");
    return;
  }
  // Holds the distinct items seen under the list's content item. A delegate reused for another row
  // adds nothing, so the counter shows how far the view recycles.
  std::set<QQuickItem*> made;
  int frames = 0;
  bool down = true;
  for (auto _ : s) {
    // Read anew for each frame, because a plain ListView estimates its content height and corrects
    // it as rows are created.
    const double max = list->property("contentHeight").toDouble() - list->height();
    double y = list->property("contentY").toDouble() + (down ? 240 : -240);
    // Reverses at both ends, so the run can last for any number of iterations. With a maximum of
    // 9,200, the step from 9,120 to 9,360 turns it round and the next frame is at 9,120 again.
    if (y >= max || y <= 0) down = !down;
    // Moving the content only schedules work. The grab that follows draws the frame before it
    // returns, so creating delegates, layout and painting all fall into the measured time.
    list->setProperty("contentY", y);
    (void)window->grabWindow();
    ++frames;
    auto* content = list->property("contentItem").value<QQuickItem*>();
    for (auto* child : content->childItems()) made.insert(child);
  }
  s.counters["delegates_made"] = double(made.size());
  s.counters["frames"] = double(frames);
  // Both variants report their rows, which shows whether they scrolled the same list.
  auto* shown = page ? window->findChild<proxies::ProxiesPageState*>() : rowsSource.get();
  s.counters["rows"] = shown ? double(shown->listRows()->count()) : 0;
  s.SetItemsProcessed(frames);
}
BENCHMARK(BM_FlingTenThousandNodes)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_RowsAfterGroupsRefresh(benchmark::State& s) {
  const bool inPlace = s.range(0) == 1;
  World world(20, 50);
  proxies::ProxiesPageState source(*world.c, nullptr);
  std::vector<proxies::ListRow> generations[2];
  // Both row sets are computed and copied out before the loop, so deriving rows from groups isn't
  // measured, only handing them to the model and drawing.
  for (int g = 0; g < 2; ++g) {
    world.setGroups(20, 50, g);
    drain();
    generations[g] = source.listRows()->rows();
  }
  QQmlEngine engine;
  PlainRows plain;
  proxies::ProxiesListModel model;
  // Both models start from generation 0, but just one is given to the view.
  plain.reset(generations[0]);
  model.setRows(generations[0]);
  if (inPlace)
    engine.rootContext()->setContextProperty(QStringLiteral("benchRows"), &model);
  else
    engine.rootContext()->setContextProperty(QStringLiteral("benchRows"), &plain);
  auto window = load(engine, kPlain);
  int round = 0;
  for (auto _ : s) {
    // The first round takes generation 1, the second 0, and so on. The view starts on generation
    // 0, so each iteration brings a real change.
    const auto& next = generations[++round % 2];
    if (inPlace)
      model.setRows(next);
    else
      plain.reset(next);
    (void)window->grabWindow();
  }
  s.counters["rows"] = double(generations[0].size());
}
BENCHMARK(BM_RowsAfterGroupsRefresh)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
