// The group editor sheet under Qt Quick Test over a real database file: `fixture` stores groups, opens editors
// whose confirmations it records and answers, and reads the file back with sqlite3.
#include <memory>

#include <QDir>
#include <QProcess>
#include <QQmlContext>
#include <QQmlEngine>
#include <QTemporaryDir>
#include <QtQml/QQmlExtensionPlugin>
#include <QtQuickTest/quicktest.h>
#include <QCoro/QCoroTask>

#include "app/database/app_database.h"
#include "app/database/proxy_groups_dao.h"
#include "app/editors/proxy_groups/proxy_groups_page_state.h"
#include "app/models/settings.h"
#include "app/state/global/global_app_state.h"
#include "app/state/providers/database_access.h"
#include "app/state/providers/families.h"
#include "app/state/providers/view_state_records.h"
#include "app/state/qml/state_scope.h"
#include "app/state/utils/clock.h"
#include "app/state/utils/keyed_debouncer.h"

// Gives the QML cases one C++ object, `fixture`, through which they drive group editors and check
// what was stored. Setup puts it in the root context of the engine; a case calls reset() with
// group names, takes editors from editor(), then checks count(), asked and sql(). The editors'
// questions and the preset reply live in the fixture and reset() restores both, so `answer` is set
// after reset(). editor() and sql() need a reset() first, since page and database do not exist
// before it.
Q_IMPORT_QML_PLUGIN(Tarvolen_ControlsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_UiKitPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_UiKit_ControlsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_StylePlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_StatePlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_UiKit_IconsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_Editors_ProxyGroupsPlugin)

using namespace tarvolen;

class Fixture : public QObject {
  Q_OBJECT
  Q_PROPERTY(QStringList asked READ asked NOTIFY askedChanged)
  Q_PROPERTY(bool answer MEMBER answer_)

 public:
  static constexpr std::int64_t kProfile = 7;

  QStringList asked() const { return asked_; }

  // A fresh database file and state; every group stored again from the list of names.
  Q_INVOKABLE void reset(const QStringList& names) {
    // Users go before what they use: the page and the subscription before the container, the
    // container before the database.
    page_.reset();
    keep_.reset();
    container_.reset();
    state::qml::setStateContainer(nullptr);
    state::setStateDatabase(nullptr);
    if (db_) QCoro::waitFor(db_->closeDatabase());
    db_.reset();
    // The assignment destroys the previous QTemporaryDir, which removes its files, so the old
    // database has to be closed by now.
    dir_ = std::make_unique<QTemporaryDir>();
    db_ = std::make_unique<database::AppDatabase>(QDir(dir_->path()).filePath(QStringLiteral("home")));
    state::setStateDatabase(db_.get());
    for (int i = 0; i < names.size(); ++i) {
      models::ProxyGroup g;
      // Ids start at 1: names {"A", "B"} are stored with ids 1 and 2.
      g.id = i + 1;
      g.name = names[i].toStdString();
      QCoro::waitFor(db_->proxyGroupsDao().insertProxyGroupRow(kProfile, std::nullopt, g));
    }
    container_ = state::makeStartupContainer(models::initialAppState(3, models::Brightness::light), models::Config{});
    state::qml::setStateContainer(container_.get());
    // The listener does nothing; holding the subscription keeps the group list observed between
    // reads.
    keep_.emplace(container_->listen<state::AsyncValue<state::ProxyGroupList>>(state::proxyGroupsProvider(kProfile),
                                                                              [](const auto&, const auto&) {}));
    editors::ProxyGroupEditorServices s;
    // `answer_` is read when the question comes, so a case can change it between two actions.
    s.confirm = [this](QString message, bool) -> QCoro::Task<bool> {
      asked_.push_back(message);
      emit askedChanged();
      co_return answer_;
    };
    // Notices share the list with the questions and differ by prefix: "Saved" is kept as "notice:
    // Saved".
    s.showNotice = [this](QString t) { asked_.push_back(QStringLiteral("notice: ") + t); };
    s.debouncer = &debouncer_;
    page_ = std::make_unique<editors::ProxyGroupsPageState>(*container_, kProfile, s);
    asked_.clear();
    answer_ = true;
  }
  // -1 means no reset() yet, as distinct from 0 for an empty list.
  Q_INVOKABLE int count() const { return page_ ? page_->count() : -1; }
  // The stored group at `index` in a new editor (-1: a new group); the sheet owns it.
  Q_INVOKABLE QObject* editor(int index) { return index < 0 ? page_->newEditor() : page_->editorFor(index); }
  Q_INVOKABLE QString sql(const QString& query) {
    // An empty job on the database: once it returns, statements queued earlier have run and
    // sqlite3 can see them in the file.
    QCoro::waitFor(db_->run<int>([](database::Session&) -> database::DbResult<int> { return 0; }));
    QProcess p;
    p.start(QStringLiteral("sqlite3"), {QDir(dir_->path()).filePath(QStringLiteral("home/database.sqlite")), query});
    p.waitForFinished(10000);
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
  }

 signals:
  void askedChanged();

 private:
  // Members are destroyed in reverse order, so page, subscription, container, database and
  // directory go in the same order as in reset().
  std::unique_ptr<QTemporaryDir> dir_;
  std::unique_ptr<database::AppDatabase> db_;
  std::unique_ptr<state::ProviderContainer> container_;
  std::optional<state::Subscription> keep_;
  std::unique_ptr<editors::ProxyGroupsPageState> page_;
  state::KeyedDebouncer debouncer_{state::appClock()};
  QStringList asked_;
  bool answer_ = true;
};

class Setup : public QObject {
  Q_OBJECT
 public slots:
  // Qt Quick Test finds this slot by name and may call it for several engines; they share one
  // fixture, which the context property does not own.
  void qmlEngineAvailable(QQmlEngine* engine) {
    engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
    if (!fixture_) fixture_ = std::make_unique<Fixture>();
    engine->rootContext()->setContextProperty(QStringLiteral("fixture"), fixture_.get());
  }

 private:
  std::unique_ptr<Fixture> fixture_;
};

QUICK_TEST_MAIN_WITH_SETUP(app_editors_proxy_groups_quick_test, Setup)

#include "quick_main.moc"
