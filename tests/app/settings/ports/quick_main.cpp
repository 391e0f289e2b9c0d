// The ports dialog under Qt Quick Test: a settings container made as start-up makes it (over a database in a
// temporary folder), handed to the state module, with the modules the dialog stands on linked in.
#include <memory>

#include <QDir>
#include <QQmlContext>
#include <QQmlEngine>
#include <QTemporaryDir>
#include <QtQml/QQmlExtensionPlugin>
#include <QtQuickTest/quicktest.h>

#include "app/database/app_database.h"
#include "app/state/global/global_app_state.h"
#include "app/state/providers/app_state.h"
#include "app/state/providers/database_access.h"
#include "app/state/providers/run_state.h"
#include "app/state/providers/settings.h"
#include "app/state/providers/view_state_records.h"
#include "app/state/qml/state_scope.h"

Q_IMPORT_QML_PLUGIN(Tarvolen_Settings_PortsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_ControlsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_UiKitPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_StylePlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_StatePlugin)

using namespace tarvolen;

class Setup : public QObject {
  Q_OBJECT
 public slots:
  void qmlEngineAvailable(QQmlEngine* engine) {
    engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
    if (container_) return;
    db_ = std::make_unique<database::AppDatabase>(QDir(dir_.path()).filePath(QStringLiteral("home")));
    state::setStateDatabase(db_.get());
    container_ = state::makeStartupContainer(models::initialAppState(3, models::Brightness::light), models::Config{});
    // As the application's listeners do, something watches the settings, so changes to them stay.
    keep_ = container_->listen<models::Config>(state::configProvider, [](const auto&, const auto&) {});
    state::qml::setStateContainer(container_.get());
  }
  void cleanupTestCase() {
    state::qml::setStateContainer(nullptr);
    keep_ = {};
    container_.reset();
    state::setStateDatabase(nullptr);
    db_.reset();
  }

 private:
  QTemporaryDir dir_;
  std::unique_ptr<database::AppDatabase> db_;
  std::unique_ptr<state::ProviderContainer> container_;
  state::Subscription keep_;
};

QUICK_TEST_MAIN_WITH_SETUP(app_settings_ports_quick_test, Setup)

#include "quick_main.moc"
