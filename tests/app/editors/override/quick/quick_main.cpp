// The custom rule editor sheet under Qt Quick Test over a real database file: `fixture` stores a profile's custom
// rules, serves its configuration (a group, a proxy, two rule sets, a sub rule), opens editors through the custom
// rules page whose questions it records and answers, and reads the file back with sqlite3.
#include <memory>
#include <vector>

#include <QDir>
#include <QPointer>
#include <QProcess>
#include <QQmlContext>
#include <QQmlEngine>
#include <QTemporaryDir>
#include <QtQml/QQmlExtensionPlugin>
#include <QtQuickTest/quicktest.h>
#include <QCoro/QCoroTask>

#include "app/database/app_database.h"
#include "app/database/rules_dao.h"
#include "app/editors/override/custom_rules_state.h"
#include "app/models/settings.h"
#include "app/state/global/global_app_state.h"
#include "app/state/providers/database_access.h"
#include "app/state/providers/families.h"
#include "app/state/providers/override_state.h"
#include "app/state/providers/view_state_records.h"
#include "app/state/qml/state_scope.h"

Q_IMPORT_QML_PLUGIN(Tarvolen_ControlsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_UiKitPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_UiKit_ControlsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_StylePlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_StatePlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_UiKit_IconsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_Editors_ProxyGroupsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_Editors_OverridePlugin)

using namespace tarvolen;

namespace {

models::VexloConfig profileConfig() {
  models::VexloConfig c;
  models::ProxyGroup g;
  g.id = 900;
  g.name = "G1";
  c.proxyGroups = models::List<models::ProxyGroup>({g});
  models::Proxy p;
  p.name = "P1";
  p.type = "Shadowsocks";
  c.proxies = models::List<models::Proxy>({p});
  c.ruleProviders = models::List<std::string>({"setA", "setB"});
  c.subRules = models::List<std::string>({"subA"});
  return c;
}
QCoro::Task<models::VexloConfig> configOf(std::int64_t) { co_return profileConfig(); }

std::optional<std::string> textOf(const QVariantMap& m, const char* key) {
  if (!m.contains(QLatin1String(key))) return std::nullopt;
  return m.value(QLatin1String(key)).toString().toStdString();
}

}  // namespace

class Fixture : public QObject {
  Q_OBJECT
  Q_PROPERTY(QStringList asked READ asked NOTIFY askedChanged)
  Q_PROPERTY(bool answer MEMBER answer_)

 public:
  static constexpr std::int64_t kProfile = 7;

  QStringList asked() const { return asked_; }

  // A fresh database file and state with the profile's custom rules: maps of id, type, content, target, set, sub,
  // order (absent keys stay absent).
  Q_INVOKABLE void reset(const QVariantList& rules) {
    // An editor's scope hangs off the container that goes now.
    for (auto& e : editors_) delete e.data();
    editors_.clear();
    page_.reset();
    container_.reset();
    state::qml::setStateContainer(nullptr);
    state::setStateDatabase(nullptr);
    if (db_) QCoro::waitFor(db_->closeDatabase());
    db_.reset();
    dir_ = std::make_unique<QTemporaryDir>();
    db_ = std::make_unique<database::AppDatabase>(QDir(dir_->path()).filePath(QStringLiteral("home")));
    state::setStateDatabase(db_.get());
    state::setVexloConfigLoader(&configOf);
    for (const auto& v : rules) {
      const QVariantMap m = v.toMap();
      models::Rule r;
      r.id = m.value(QStringLiteral("id")).toLongLong();
      for (auto a : models::enumValues<models::RuleAction>())
        if (models::valueName(a) == m.value(QStringLiteral("type")).toString().toStdString()) r.ruleAction = a;
      r.content = textOf(m, "content");
      r.ruleTarget = textOf(m, "target");
      r.ruleProvider = textOf(m, "set");
      r.subRule = textOf(m, "sub");
      r.order = textOf(m, "order");
      QCoro::waitFor(db_->rulesDao().upsertCustomRule(kProfile, r));
    }
    container_ = state::makeStartupContainer(models::initialAppState(3, models::Brightness::light), models::Config{});
    state::qml::setStateContainer(container_.get());
    editors::CustomRulesState::Services s;
    s.confirm = [this](QString, QString message) { return record(message); };
    s.showNotice = [this](QString t) { note(QStringLiteral("notice: ") + t); };
    s.editor.confirm = [this](QString message, bool) { return record(message); };
    s.editor.showNotice = s.showNotice;
    page_ = std::make_unique<editors::CustomRulesState>(*container_, kProfile, s);
    asked_.clear();
    answer_ = true;
  }
  // The rows the custom rules page shows, once its list has come.
  Q_INVOKABLE int count() const { return page_ ? int(page_->rules().size()) : -1; }
  // The editor the page opens for a new rule (-1) or the stored rule at `index`; the sheet owns it.
  Q_INVOKABLE QObject* editor(int index) {
    QObject* e = index < 0 ? page_->newEditor() : page_->editorFor(index);
    editors_.emplace_back(e);
    return e;
  }
  Q_INVOKABLE QString sql(const QString& query) {
    QCoro::waitFor(db_->run<int>([](database::Session&) -> database::DbResult<int> { return 0; }));
    QProcess p;
    p.start(QStringLiteral("sqlite3"), {QDir(dir_->path()).filePath(QStringLiteral("home/database.sqlite")), query});
    p.waitForFinished(10000);
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
  }

 signals:
  void askedChanged();

 private:
  QCoro::Task<bool> record(QString message) {
    note(message);
    co_return answer_;
  }
  void note(const QString& text) {
    asked_.push_back(text);
    emit askedChanged();
  }

  std::unique_ptr<QTemporaryDir> dir_;
  std::unique_ptr<database::AppDatabase> db_;
  std::unique_ptr<state::ProviderContainer> container_;
  std::unique_ptr<editors::CustomRulesState> page_;
  std::vector<QPointer<QObject>> editors_;
  QStringList asked_;
  bool answer_ = true;
};

class Setup : public QObject {
  Q_OBJECT
 public slots:
  void qmlEngineAvailable(QQmlEngine* engine) {
    engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
    if (!fixture_) fixture_ = std::make_unique<Fixture>();
    engine->rootContext()->setContextProperty(QStringLiteral("fixture"), fixture_.get());
  }
  void cleanupTestCase() { state::setVexloConfigLoader({}); }

 private:
  std::unique_ptr<Fixture> fixture_;
};

QUICK_TEST_MAIN_WITH_SETUP(app_editors_override_quick_test, Setup)

#include "quick_main.moc"
